#include "SampleBank.h"

#include "BinaryData.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace
{
// Beyond any recording of ours; a header that claims more is not worth an allocation.
constexpr juce::int64 kMaxSamplesPerFile = juce::int64 { 1 } << 27;
} // namespace

SampleBank::Catalogue SampleBank::Catalogue::embedded()
{
    Catalogue c;
    for (int i = 0; i < velto::kNumKeys; ++i)
        c.keyFiles.add (juce::String (velto::kFirstKeyNote + i).paddedLeft ('0', 3) + ".ogg");
    c.layerRows.assign (std::begin (velto::kStringInfo), std::end (velto::kStringInfo));
    c.layerRows.insert (c.layerRows.end(), std::begin (velto::kSynthInfo), std::end (velto::kSynthInfo));
    c.decoder = &SampleBank::decode;
    return c;
}

SampleBank::SampleBank() : SampleBank (Catalogue::embedded()) { }

SampleBank::SampleBank (Catalogue catalogue)
    : juce::Thread ("VEL.TO samples"),
      state (new Store (std::move (catalogue))),
      keyData (state->keyData),
      keyTable (state->keyTable),
      layerData (state->layerData),
      layerTable (state->layerTable),
      keySampleRate (state->keySampleRate),
      keysReady (state->keysReady),
      layersReady (state->layersReady)
{
    startThread (juce::Thread::Priority::normal);
}

SampleBank::~SampleBank()
{
    // A thread that has not stopped may still be writing into the store: leave it alone.
    if (stopDecoding())
        delete state;
}

bool SampleBank::stopDecoding()
{
    state->exitRequested = true;
    return stopThread (kStopTimeoutMs);
}

int16_t SampleBank::toStored (float x) noexcept
{
    if (std::isnan (x))
        return 0;
    const float y = std::clamp (x * 32767.0f, -32767.0f, 32767.0f);
    // Adding and removing 1.5 * 2^23 rounds to the nearest integer, ties to even.
    const float rounded = (y + 12582912.0f) - 12582912.0f;
    return (int16_t) rounded;
}

std::vector<int16_t> SampleBank::storeChannel (const float* samples, int n)
{
    std::vector<int16_t> out ((size_t) n + kGuardFrames, 0);
    for (int i = 0; i < n; ++i)
        out[(size_t) i] = toStored (samples[i]);
    return out;
}

bool SampleBank::decode (const juce::String& fileName, juce::AudioBuffer<float>& buffer, double& sampleRate)
{
    int index = -1;
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
        if (fileName == BinaryData::originalFilenames[i])
        {
            index = i;
            break;
        }
    if (index < 0)
        return false;

    int size = 0;
    const char* data = BinaryData::getNamedResource (BinaryData::namedResourceList[index], size);
    if (data == nullptr)
        return false;

    return decodeData (data, (size_t) size, buffer, sampleRate);
}

bool SampleBank::decodeData (const void* data, size_t size, juce::AudioBuffer<float>& buffer, double& sampleRate)
{
    juce::OggVorbisAudioFormat format;
    // reads the bytes in place; the reader owns the stream
    std::unique_ptr<juce::AudioFormatReader> reader (
        format.createReaderFor (new juce::MemoryInputStream (data, size, false), true));
    if (reader == nullptr)
        return false;

    const int channels = (int) reader->numChannels;
    const juce::int64 length = reader->lengthInSamples;
    if (channels < 1 || length < 0 || length * channels > kMaxSamplesPerFile)
        return false;

    sampleRate = reader->sampleRate;
    buffer.setSize (channels, (int) length, false, false, true);
    // A reader that stops short must not leave the rest of the buffer undefined.
    for (int c = 0; c < channels; ++c)
        juce::FloatVectorOperations::clear (buffer.getWritePointer (c), (int) length);
    reader->read (buffer.getArrayOfWritePointers(), channels, 0, (int) length);
    return true;
}

bool SampleBank::waitForTables (int timeoutMs) const
{
    state->decodingEnded.wait ((double) timeoutMs);
    return keysReady.load() && layersReady.load();
}

void SampleBank::run()
{
    Store& s = *state;
    // Whichever way the thread ends, whoever waits for the tables stops waiting.
    const juce::ScopeGuard announceEnd { [&s] { s.decodingEnded.signal(); } };
    const Decoder& decoder = s.catalogue.decoder ? s.catalogue.decoder : Decoder (&SampleBank::decode);
    juce::AudioBuffer<float> buffer;

    for (int i = 0; i < velto::kNumKeys; ++i)
    {
        if (s.exitRequested)
            break;
        double rate = 48000.0;
        if (! decoder (s.catalogue.keyFiles[i], buffer, rate) || buffer.getNumChannels() < 1)
            continue;
        const int frames = buffer.getNumSamples();
        s.keySampleRate = rate;
        s.keyData[i] = storeChannel (buffer.getReadPointer (0), frames);
        s.keyTable[i] = { s.keyData[i].data(), frames, velto::kKeyInfo[i].tuneCents, velto::kKeyInfo[i].gain };
    }
    s.keysReady.store (true);

    const auto& rows = s.catalogue.layerRows;
    s.layerData.reserve (kReservedLayerArrays);
    std::vector<velto::LayerSample> records;
    std::vector<std::pair<size_t, size_t>> channels;
    records.reserve (rows.size());
    channels.reserve (rows.size());

    for (const auto& row : rows)
    {
        if (s.exitRequested)
            return;
        double rate = 48000.0;
        if (! decoder (juce::String (row.file), buffer, rate) || buffer.getNumChannels() < 1)
            continue;
        const int frames = buffer.getNumSamples();
        const size_t left = s.layerData.size();
        s.layerData.push_back (storeChannel (buffer.getReadPointer (0), frames));
        size_t right = left;
        if (buffer.getNumChannels() >= 2)
        {
            right = s.layerData.size();
            s.layerData.push_back (storeChannel (buffer.getReadPointer (1), frames));
        }
        channels.emplace_back (left, right);
        records.push_back (
            { nullptr, nullptr, frames, rate, row.group, row.rootNote, row.tuneCents, row.gain, row.loopStart, row.loopEnd });
    }

    // layerData has stopped growing: only now are its addresses final
    for (size_t k = 0; k < records.size(); ++k)
    {
        records[k].left = s.layerData[channels[k].first].data();
        records[k].right = s.layerData[channels[k].second].data();
    }
    s.layerTable.addArray (records.data(), (int) records.size());
    s.layersReady.store (true);
}
