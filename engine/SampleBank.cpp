#include "SampleBank.h"

#include "BinaryData.h"

#include <algorithm>
#include <iterator>

#if JUCE_LINUX
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace
{
// Beyond any recording of ours; a header that claims more is not worth an allocation.
constexpr juce::int64 kMaxSamplesPerFile = juce::int64 { 1 } << 27;
} // namespace

namespace
{
SampleBank::Catalogue withDecoder (SampleBank::Catalogue c)
{
    if (! c.decoder)
        c.decoder = &SampleBank::decodeToStore;
    return c;
}
} // namespace

SampleBank::Store::Store (Catalogue c)
    : catalogue (withDecoder (std::move (c))),
      work (velto::kNumKeys + (int) catalogue.layerRows.size(),
            [this] (int index, velto::StoredFile& file)
            {
                file.arena = &arena;
                if (index < velto::kNumKeys)
                    return catalogue.decoder (catalogue.keyFiles[index], 1, file);
                // a key file's further channels are not kept; a layer file's first two are
                return catalogue.decoder (juce::String (catalogue.layerRows[(size_t) (index - velto::kNumKeys)].file), 2, file);
            })
{ }

SampleBank::Catalogue SampleBank::Catalogue::embedded()
{
    Catalogue c;
    for (int i = 0; i < velto::kNumKeys; ++i)
        c.keyFiles.add (juce::String (velto::kFirstKeyNote + i).paddedLeft ('0', 3) + ".ogg");
    c.layerRows.assign (std::begin (velto::kStringInfo), std::end (velto::kStringInfo));
    c.layerRows.insert (c.layerRows.end(), std::begin (velto::kSynthInfo), std::end (velto::kSynthInfo));
    c.decoder = &SampleBank::decodeToStore;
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
    // The decoding threads start here, not on the bank's thread: a new thread bears its
    // creator's name until it takes its own, and only the bank's thread is "VEL.TO samples".
    const auto& c = state->catalogue;
    state->work.start (c.decodingThreads > 0 ? c.decodingThreads : DecodingWork::threadsForThisMachine());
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
    state->work.requestStop();
    return stopThread (kStopTimeoutMs);
}

velto::StoredSamples SampleBank::storeChannel (const float* samples, int n)
{
    velto::StoredSamples out ((size_t) juce::jmax (0, n) + kGuardFrames);
    velto::storeSamples (samples, out.data(), (size_t) juce::jmax (0, n));
    std::fill (out.end() - kGuardFrames, out.end(), int16_t { 0 });
    return out;
}

namespace
{
// The bytes of an embedded file, found by its file name; null when there is none.
const char* embeddedFile (const juce::String& fileName, int& size)
{
    size = 0;
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
        if (fileName == BinaryData::originalFilenames[i])
            return BinaryData::getNamedResource (BinaryData::namedResourceList[i], size);
    return nullptr;
}
} // namespace

bool SampleBank::decode (const juce::String& fileName, juce::AudioBuffer<float>& buffer, double& sampleRate)
{
    int size = 0;
    const char* data = embeddedFile (fileName, size);
    return data != nullptr && decodeData (data, (size_t) size, buffer, sampleRate);
}

namespace
{
// The compressed bytes of an embedded file are read once per bank; afterwards their pages need
// not stay in memory (they are the plug-in binary's own, read again from it if ever touched).
void letGoOfEmbeddedBytes ([[maybe_unused]] const char* data, [[maybe_unused]] int size)
{
#if JUCE_LINUX
    const auto page = (uintptr_t) sysconf (_SC_PAGESIZE);
    const auto first = ((uintptr_t) data + page - 1) / page * page;
    const auto end = ((uintptr_t) data + (uintptr_t) size) / page * page;
    if (end > first)
        madvise ((void*) first, end - first, MADV_DONTNEED);
#endif
}
} // namespace

bool SampleBank::decodeToStore (const juce::String& fileName, size_t maxChannels, velto::StoredFile& file)
{
    int size = 0;
    const char* data = embeddedFile (fileName, size);
    const bool decoded = data != nullptr && velto::decodeVorbisToStore (data, (size_t) size, maxChannels, file);
    if (data != nullptr)
        letGoOfEmbeddedBytes (data, size);
    return decoded;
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
    // Whichever way the thread ends, the decoding threads have ended first, and whoever waits
    // for the tables stops waiting.
    const juce::ScopeGuard announceEnd { [&s] { s.decodingEnded.signal(); } };
    const juce::ScopeGuard endDecoding { [&s] { s.work.stopAndJoin(); } };

    const bool allKeys = s.work.waitForFirst (velto::kNumKeys);
    // After a stop the threads finish the files in hand: the keys decoded by then are published.
    if (! allKeys)
        s.work.stopAndJoin();
    publishKeys (s);
    s.keysReady.store (true);
    if (! allKeys)
        return;

    if (! s.work.waitForFirst (velto::kNumKeys + (int) s.catalogue.layerRows.size()))
        return;
    publishLayers (s);
    s.layersReady.store (true);
    s.work.stopAndJoin();
    s.work.releaseFiles();
}

void SampleBank::publishKeys (Store& s)
{
    for (int i = 0; i < velto::kNumKeys; ++i)
    {
        auto& file = s.work.file (i);
        if (! s.work.decoded (i) || file.channels.empty())
            continue;
        s.keySampleRate = file.sampleRate;
        s.keyData[i] = std::move (file.channels[0]);
        s.keyTable[i] = { s.keyData[i].data(), file.numFrames, velto::kKeyInfo[i].tuneCents, velto::kKeyInfo[i].gain };
        file = {};
    }
}

void SampleBank::publishLayers (Store& s)
{
    const auto& rows = s.catalogue.layerRows;
    s.layerData.reserve (kReservedLayerArrays);
    std::vector<velto::LayerSample> records;
    std::vector<std::pair<size_t, size_t>> channels;
    records.reserve (rows.size());
    channels.reserve (rows.size());

    for (size_t r = 0; r < rows.size(); ++r)
    {
        const int index = velto::kNumKeys + (int) r;
        auto& file = s.work.file (index);
        if (! s.work.decoded (index) || file.channels.empty())
            continue;
        const auto& row = rows[r];
        const size_t left = s.layerData.size();
        s.layerData.push_back (std::move (file.channels[0]));
        size_t right = left;
        if (file.channels.size() >= 2)
        {
            right = s.layerData.size();
            s.layerData.push_back (std::move (file.channels[1]));
        }
        channels.emplace_back (left, right);
        records.push_back ({ nullptr, nullptr, file.numFrames, file.sampleRate, row.group, row.rootNote, row.tuneCents, row.gain,
                             row.loopStart, row.loopEnd });
        file = {};
    }

    // layerData has stopped growing: only now are its addresses final
    for (size_t k = 0; k < records.size(); ++k)
    {
        records[k].left = s.layerData[channels[k].first].data();
        records[k].right = s.layerData[channels[k].second].data();
    }
    s.layerTable.addArray (records.data(), (int) records.size());
}
