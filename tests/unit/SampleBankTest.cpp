#include "BinaryData.h"
#include "engine/SampleBank.h"
#include "support/TableDigest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

namespace
{
// Waits for a flag the bank thread raises; the limit only keeps a broken bank from hanging the run.
bool waitFor (const std::atomic<bool>& flag, int limitMs = 120000)
{
    for (int waited = 0; ! flag.load(); waited += 2)
    {
        if (waited > limitMs)
            return false;
        juce::Thread::sleep (2);
    }
    return true;
}

float ramp (int i)
{
    return (float) (i % 64) / 64.0f - 0.5f;
}

// A decoder of made-up files: "mono*" one channel, "stereo*" two (the second the negated first),
// "keyN" one channel at 32000 + N Hz, anything else is missing.
bool fakeDecode (const juce::String& name, size_t maxChannels, velto::StoredFile& file)
{
    const size_t channels = name.startsWith ("stereo") ? 2 : 1;
    if (! (name.startsWith ("mono") || name.startsWith ("stereo") || name.startsWith ("key")))
        return false;
    const int frames = name.startsWith ("key") ? 100 : 40;
    std::vector<float> samples[2];
    for (int i = 0; i < frames; ++i)
    {
        samples[0].push_back (ramp (i));
        samples[1].push_back (-ramp (i));
    }
    file.channels.clear();
    for (size_t c = 0; c < std::min (channels, maxChannels); ++c)
        file.channels.push_back (SampleBank::storeChannel (samples[c].data(), frames));
    file.numFrames = frames;
    file.sampleRate = name.startsWith ("key") ? 32000.0 + name.getTrailingIntValue() : 22050.0;
    return true;
}

SampleBank::Catalogue fakeCatalogue()
{
    SampleBank::Catalogue c;
    for (int i = 0; i < velto::kNumKeys; ++i)
        c.keyFiles.add (i == 5 || i == 72 ? "absent.ogg" : "key" + juce::String (i));
    c.layerRows = { { 0, 48, 1.5f, 2.0f, 10, 30, "mono.ogg" },
                    { 1, 50, 0.0f, 1.0f, -1, -1, "missing.ogg" },
                    { 2, 52, -3.0f, 4.0f, -1, -1, "stereo.ogg" } };
    c.decoder = fakeDecode;
    return c;
}

// A decoder that holds the thread inside one file until the bank asks it to exit.
struct HoldingDecoder
{
    juce::String holdAt;
    std::atomic<bool> held { false };

    SampleBank::Decoder decoder()
    {
        return [this] (const juce::String& name, size_t maxChannels, velto::StoredFile& file)
        {
            if (name == holdAt)
            {
                held = true;
                for (int waited = 0; ! juce::Thread::currentThreadShouldExit() && waited < 20000; ++waited)
                    juce::Thread::sleep (1);
            }
            return fakeDecode (name.startsWith ("layer") ? "mono" : name, maxChannels, file);
        };
    }
};

// A thread held inside key 10's file, with this many decoding threads.
SampleBank::Catalogue heldAtKey10 (HoldingDecoder& hold, int threads)
{
    hold.holdAt = "key10";
    auto c = fakeCatalogue();
    c.decoder = hold.decoder();
    c.decodingThreads = threads;
    return c;
}

// Three layer files, the thread held inside the second: the keys are done, the layers not.
SampleBank::Catalogue threeLayersHeldBy (HoldingDecoder& hold)
{
    hold.holdAt = "layer2";
    auto c = fakeCatalogue();
    c.decodingThreads = 3;
    c.layerRows = { { 0, 48, 0.0f, 1.0f, -1, -1, "layer1" },
                    { 0, 50, 0.0f, 1.0f, -1, -1, "layer2" },
                    { 0, 52, 0.0f, 1.0f, -1, -1, "layer3" } };
    c.decoder = hold.decoder();
    return c;
}
} // namespace

TEST (SampleBank, StoredFormatRoundsToNearestEvenAndClamps)
{
    struct Case
    {
        float x;
        int16_t stored;
    };
    const Case cases[] = { { 1.0f, 32767 },
                           { -1.0f, -32767 },
                           { -1.5f, -32767 },
                           { 1.5f, 32767 },
                           // clang-format off
                           { 0.5f, 16384 },   { -0.5f, -16384 },         { 0.25f, 8192 },    { 0.0f, 0 },
                           { -0.0f, 0 },      { 1.5f / 32767.0f, 2 },    { 1.0e-9f, 0 },     { NAN, 0 },
                           // clang-format on
                           { INFINITY, 32767 },
                           { -INFINITY, -32767 } };
    for (const auto& c : cases)
        EXPECT_EQ (SampleBank::toStored (c.x), c.stored) << c.x;

    // the bulk conversion the decoder uses stores every sample by the same rule, wherever it
    // falls in a run (the wide steps, and the ends that do not fill one)
    std::vector<float> xs;
    for (int i = 0; i < 4099; ++i)
        xs.push_back (cases[(size_t) i % std::size (cases)].x + (i % 7 == 0 ? 0.0f : (float) (i - 2048) / 2048.0f));
    for (size_t offset : { size_t { 0 }, size_t { 1 }, size_t { 3 } })
    {
        std::vector<int16_t> out (xs.size() - offset, 1234);
        velto::storeSamples (xs.data() + offset, out.data(), out.size());
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ (out[i], SampleBank::toStored (xs[i + offset])) << xs[i + offset];
    }
}

TEST (SampleBank, StoredChannelsEndInFourZeroFrames)
{
    const float samples[] = { 1.0f, -1.0f, 0.5f };
    const auto stored = SampleBank::storeChannel (samples, 3);
    EXPECT_EQ (std::vector<int16_t> (stored.begin(), stored.end()), (std::vector<int16_t> { 32767, -32767, 16384, 0, 0, 0, 0 }));
    const auto empty = SampleBank::storeChannel (samples, 0);
    EXPECT_EQ (std::vector<int16_t> (empty.begin(), empty.end()), (std::vector<int16_t> (4, 0)));
}

// One decoding thread or several, the tables come out the same, in table order.
class SampleBankThreads : public ::testing::TestWithParam<int>
{ };
INSTANTIATE_TEST_SUITE_P (OneOrSeveral, SampleBankThreads, ::testing::Values (1, 3, 8));

TEST_P (SampleBankThreads, BuildsKeyAndLayerTablesFromTheCatalogue)
{
    auto catalogue = fakeCatalogue();
    catalogue.decodingThreads = GetParam();
    SampleBank bank (std::move (catalogue));
    ASSERT_TRUE (waitFor (bank.layersReady));
    ASSERT_TRUE (bank.keysReady);

    EXPECT_EQ (bank.keySampleRate, 32071.0) << "the rate of the last key that decoded";
    for (int i = 0; i < velto::kNumKeys; ++i)
    {
        const auto& key = bank.keyTable[i];
        if (i == 5 || i == 72)
        {
            EXPECT_EQ (key.data, nullptr);
            EXPECT_EQ (key.numFrames, 0);
            EXPECT_EQ (key.tuneCents, 0.0f);
            EXPECT_EQ (key.gain, 1.0f);
            continue;
        }
        ASSERT_NE (key.data, nullptr) << i;
        EXPECT_EQ (key.numFrames, 100);
        EXPECT_EQ (key.tuneCents, velto::kKeyInfo[i].tuneCents);
        EXPECT_EQ (key.gain, velto::kKeyInfo[i].gain);
        EXPECT_EQ (key.data[99], SampleBank::toStored (ramp (99)));
        for (int g = 0; g < 4; ++g)
            EXPECT_EQ (key.data[100 + g], 0) << "guard frame " << g;
    }

    // the missing row is left out and the later record keeps its order
    ASSERT_EQ (bank.layerTable.size(), 2);
    EXPECT_EQ (bank.layerData.size(), 3u);
    const auto& mono = bank.layerTable.getReference (0);
    const auto& stereo = bank.layerTable.getReference (1);

    EXPECT_EQ (mono.left, mono.right);
    EXPECT_EQ (mono.numFrames, 40);
    EXPECT_EQ (mono.sourceRate, 22050.0);
    EXPECT_EQ (mono.group, 0);
    EXPECT_EQ (mono.rootNote, 48);
    EXPECT_EQ (mono.tuneCents, 1.5f);
    EXPECT_EQ (mono.gain, 2.0f);
    EXPECT_EQ (mono.loopStart, 10);
    EXPECT_EQ (mono.loopEnd, 30);

    EXPECT_NE (stereo.left, stereo.right);
    EXPECT_EQ (stereo.group, 2);
    EXPECT_EQ (stereo.loopStart, -1);
    EXPECT_EQ (stereo.loopEnd, -1);
    for (int i = 0; i < 40; ++i)
    {
        EXPECT_EQ (stereo.left[i], SampleBank::toStored (ramp (i)));
        EXPECT_EQ (stereo.right[i], SampleBank::toStored (-ramp (i)));
    }
    for (int g = 0; g < 4; ++g)
    {
        EXPECT_EQ (mono.left[40 + g], 0);
        EXPECT_EQ (stereo.left[40 + g], 0);
        EXPECT_EQ (stereo.right[40 + g], 0);
    }
}

TEST (SampleBank, WithNoKeyDecodedTheKeysAreStillReadyAt48k)
{
    SampleBank::Catalogue c;
    c.decoder = fakeDecode; // no key files, no layer rows
    SampleBank bank (std::move (c));
    ASSERT_TRUE (waitFor (bank.layersReady));
    EXPECT_TRUE (bank.keysReady);
    EXPECT_EQ (bank.keySampleRate, 48000.0);
    EXPECT_EQ (bank.keyTable[0].data, nullptr);
    EXPECT_EQ (bank.layerTable.size(), 0);
}

TEST (SampleBank, AStopDuringTheKeysPublishesTheKeysSoFarAndNoLayers)
{
    HoldingDecoder hold;
    SampleBank bank (heldAtKey10 (hold, 1));
    ASSERT_TRUE (waitFor (hold.held));

    EXPECT_TRUE (bank.stopDecoding());
    EXPECT_TRUE (bank.keysReady);
    EXPECT_FALSE (bank.layersReady);
    EXPECT_EQ (bank.layerTable.size(), 0);
    EXPECT_NE (bank.keyTable[10].data, nullptr); // the file in hand is finished
    EXPECT_EQ (bank.keySampleRate, 32010.0);
    for (int i = 11; i < velto::kNumKeys; ++i)
        EXPECT_EQ (bank.keyTable[i].data, nullptr) << i;
}

// With several threads the others go on while one holds a key: a stop still publishes every key
// that was finished, complete, and no layers.
TEST (SampleBank, AStopWhileOneThreadHoldsAKeyPublishesTheFinishedKeysAndNoLayers)
{
    HoldingDecoder hold;
    SampleBank bank (heldAtKey10 (hold, 3));
    ASSERT_TRUE (waitFor (hold.held));
    EXPECT_FALSE (bank.keysReady) << "key 10 is still in hand";

    EXPECT_TRUE (bank.stopDecoding());
    EXPECT_TRUE (bank.keysReady);
    EXPECT_FALSE (bank.layersReady);
    EXPECT_EQ (bank.layerTable.size(), 0);
    // files are claimed in order and every claimed file is finished: the keys out are a prefix
    bool gap = false;
    for (int i = 0; i < velto::kNumKeys; ++i)
    {
        if (i == 5 || i == 72)
            continue;
        const auto& key = bank.keyTable[i];
        if (key.data == nullptr)
        {
            gap = true;
            continue;
        }
        EXPECT_FALSE (gap) << "key " << i << " is out after a key that is not";
        EXPECT_EQ (key.numFrames, 100);
        EXPECT_EQ (key.data[100 + 3], 0);
    }
    EXPECT_NE (bank.keyTable[10].data, nullptr);
}

TEST (SampleBank, AStopDuringTheLayersPublishesNoLayers)
{
    HoldingDecoder hold;
    SampleBank bank (threeLayersHeldBy (hold));
    ASSERT_TRUE (waitFor (hold.held));

    EXPECT_TRUE (bank.stopDecoding());
    EXPECT_TRUE (bank.keysReady);
    EXPECT_FALSE (bank.layersReady);
    EXPECT_EQ (bank.layerTable.size(), 0);
}

TEST (SampleBank, DestroyingTheBankMidDecodeStopsItsThread)
{
    HoldingDecoder hold;
    hold.holdAt = "key3";
    auto c = fakeCatalogue();
    c.decoder = hold.decoder();
    auto bank = std::make_unique<SampleBank> (std::move (c));
    ASSERT_TRUE (waitFor (hold.held));
    bank.reset(); // must not hang or touch freed memory (the sanitizer build watches)
}

TEST (SampleBank, ProcessesShareOneBankUntilTheLastHolderGoes)
{
    const SampleBank* first = nullptr;
    {
        juce::SharedResourcePointer<SampleBank> a;
        juce::SharedResourcePointer<SampleBank> b;
        EXPECT_EQ (&a.get(), &b.get());
        first = &a.get();
        ASSERT_TRUE (waitFor (a->layersReady));
    }
    juce::SharedResourcePointer<SampleBank> c;
    // a new bank decodes from the start: its layers cannot be ready straight after construction
    EXPECT_FALSE (c->layersReady) << "the bank at " << first << " was kept alive";
    ASSERT_TRUE (waitFor (c->layersReady));
}

TEST (SampleBank, TheEmbeddedBankDecodesEveryRecording)
{
    juce::SharedResourcePointer<SampleBank> bank;
    ASSERT_TRUE (waitFor (bank->layersReady));
    ASSERT_TRUE (bank->keysReady);

    EXPECT_EQ (bank->keySampleRate, 44100.0);
    for (int i = 0; i < velto::kNumKeys; ++i)
    {
        const auto& key = bank->keyTable[i];
        ASSERT_NE (key.data, nullptr) << i;
        EXPECT_GT (key.numFrames, 0);
        EXPECT_EQ (key.gain, velto::kKeyInfo[i].gain);
        for (int g = 0; g < 4; ++g)
            EXPECT_EQ (key.data[key.numFrames + g], 0);
    }

    ASSERT_EQ (bank->layerTable.size(), velto::kNumStringRows + velto::kNumSynthRows);
    for (int k = 0; k < bank->layerTable.size(); ++k)
    {
        const auto& rec = bank->layerTable.getReference (k);
        const auto& row = k < velto::kNumStringRows ? velto::kStringInfo[k] : velto::kSynthInfo[k - velto::kNumStringRows];
        EXPECT_EQ (rec.group, row.group);
        EXPECT_EQ (rec.rootNote, row.rootNote);
        EXPECT_EQ (rec.loopEnd, row.loopEnd);
        EXPECT_EQ (rec.sourceRate, 44100.0);
        EXPECT_LE (rec.loopEnd, rec.numFrames) << row.file;
        ASSERT_NE (rec.left, nullptr);
        // strings are stereo recordings, basses mono
        EXPECT_EQ (rec.left == rec.right, row.group >= 8) << row.file;
        EXPECT_EQ (rec.right[rec.numFrames + 3], 0);
    }

    // Every sample of both tables, guard frames included, as the bank decoded them when it read
    // the files through the framework's reader one by one on a single thread: how the bank
    // decodes is its own business, what it stores is not.
    uint64_t keys = tabledigest::addValue (tabledigest::kEmpty, (uint64_t) bank->keySampleRate);
    for (const auto& key : bank->keyTable)
        keys = tabledigest::addValue (keys, tabledigest::ofKey (key));
    uint64_t layers = tabledigest::kEmpty;
    for (const auto& layer : bank->layerTable)
        layers = tabledigest::addValue (layers, tabledigest::ofLayer (layer));
    EXPECT_EQ (keys, 0x919c587a0a082b8eull);
    EXPECT_EQ (layers, 0xf82f1a273961533full);
}

namespace
{
// What the bank stores of a file when it goes through the framework's reader.
std::vector<velto::StoredSamples> storedThroughTheReader (const void* data, size_t size, int& frames, double& rate)
{
    juce::AudioBuffer<float> buffer;
    std::vector<velto::StoredSamples> channels;
    if (! SampleBank::decodeData (data, size, buffer, rate))
        return channels;
    frames = buffer.getNumSamples();
    for (int c = 0; c < std::min (2, buffer.getNumChannels()); ++c)
        channels.push_back (SampleBank::storeChannel (buffer.getReadPointer (c), frames));
    return channels;
}

void expectSameAsTheReader (const void* data, size_t size, const std::string& what)
{
    int frames = 0;
    double rate = 0.0;
    const auto expected = storedThroughTheReader (data, size, frames, rate);
    velto::StoredFile file;
    const bool opened = velto::decodeVorbisToStore (data, size, 2, file);
    ASSERT_EQ (opened, ! expected.empty()) << what;
    if (! opened)
        return;
    EXPECT_EQ (file.numFrames, frames) << what;
    EXPECT_EQ (file.sampleRate, rate) << what;
    ASSERT_EQ (file.channels.size(), expected.size()) << what;
    for (size_t c = 0; c < expected.size(); ++c)
        EXPECT_TRUE (file.channels[c] == expected[c]) << what << " channel " << c;
}
} // namespace

// The bank's own decoder stores exactly what the framework's reader gives, converted: for whole
// files of every kind, for files cut short, and for bytes that are no Ogg Vorbis at all.
TEST (SampleBank, TheDirectDecoderStoresWhatTheFrameworksReaderGives)
{
    for (const char* name : { "_028_ogg", "_100_ogg", "S0_048_ogg", "S5_082_ogg", "K8_024_ogg", "K11_084_ogg" })
    {
        int size = 0;
        const char* data = BinaryData::getNamedResource (name, size);
        ASSERT_NE (data, nullptr) << name;
        for (int cut : { size, size / 2, 4000, 200, 0 })
            expectSameAsTheReader (data, (size_t) cut, std::string (name) + " cut at " + std::to_string (cut));
    }
    const char garbage[] = "OggS but not really an Ogg Vorbis stream at all";
    expectSameAsTheReader (garbage, sizeof garbage, "garbage");
    velto::StoredFile file;
    EXPECT_FALSE (velto::decodeVorbisToStore (nullptr, 0, 2, file));

    // a key file keeps its first channel only
    ASSERT_TRUE (SampleBank::decodeToStore ("S0_048.ogg", 1, file));
    EXPECT_EQ (file.channels.size(), 1u);
    EXPECT_FALSE (SampleBank::decodeToStore ("missing.ogg", 2, file));
}

namespace
{
uint32_t oggCrc (const uint8_t* data, size_t size)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < size; ++i)
    {
        crc ^= (uint32_t) data[i] << 24;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}
} // namespace

TEST (SampleBank, BytesThatAreNotOggVorbisDoNotDecode)
{
    juce::AudioBuffer<float> buffer;
    double rate = 0.0;
    const char garbage[] = "OggS but not really an Ogg Vorbis stream at all";
    EXPECT_FALSE (SampleBank::decodeData (garbage, sizeof garbage, buffer, rate));
    EXPECT_FALSE (SampleBank::decodeData (garbage, 0, buffer, rate));

    // a file cut short either does not open or decodes to sane samples
    int size = 0;
    const char* data = BinaryData::getNamedResource ("S0_048_ogg", size);
    ASSERT_NE (data, nullptr);
    for (int cut : { 20, 200, 4000, size / 2 })
    {
        if (! SampleBank::decodeData (data, (size_t) cut, buffer, rate))
            continue;
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                ASSERT_LE (std::abs (buffer.getSample (c, i)), 2.0f) << "cut " << cut;
    }
}

TEST (SampleBank, AFileThatReadsShortLeavesZerosNotStaleSamples)
{
    int size = 0;
    const char* data = BinaryData::getNamedResource ("_028_ogg", size);
    ASSERT_NE (data, nullptr);
    std::vector<uint8_t> bytes (data, data + size);

    // the last page claims far more frames than its packets hold
    constexpr int extra = 50000;
    size_t last = bytes.size() - 4;
    while (last > 0 && std::memcmp (&bytes[last], "OggS", 4) != 0)
        --last;
    ASSERT_GT (last, 0u);
    int64_t granule = 0;
    std::memcpy (&granule, &bytes[last + 6], 8);
    granule += extra;
    std::memcpy (&bytes[last + 6], &granule, 8);
    std::memset (&bytes[last + 22], 0, 4);
    const uint32_t crc = oggCrc (&bytes[last], bytes.size() - last);
    std::memcpy (&bytes[last + 22], &crc, 4);

    juce::AudioBuffer<float> buffer;
    double rate = 0.0;
    ASSERT_TRUE (SampleBank::decode ("028.ogg", buffer, rate));
    const int frames = buffer.getNumSamples();
    // stale samples from an earlier, larger decode
    buffer.setSize (1, frames + extra);
    for (int i = 0; i < frames + extra; ++i)
        buffer.setSample (0, i, 7.0f);

    ASSERT_TRUE (SampleBank::decodeData (bytes.data(), bytes.size(), buffer, rate));
    ASSERT_EQ (buffer.getNumSamples(), frames + extra);
    for (int i = 0; i < frames + extra; ++i)
        ASSERT_LE (std::abs (buffer.getSample (0, i)), 1.5f) << i;
    // past the last decodable block (at most 2048 frames) nothing is left but zeros
    for (int i = frames + 4096; i < frames + extra; ++i)
        ASSERT_EQ (buffer.getSample (0, i), 0.0f) << i;

    // the bank's own decoder writes its store without clearing it first: what the stream does
    // not hold must still come out as zeros, the very ones the reader gives
    for (int round = 0; round < 3; ++round)
    {
        {
            // memory just freed is likely handed out again: leave it full of something else
            std::vector<int16_t> stale ((size_t) frames + extra + SampleBank::kGuardFrames, 0x5555);
            asm volatile("" : : "r"(stale.data()) : "memory");
        }
        velto::StoredFile file;
        ASSERT_TRUE (velto::decodeVorbisToStore (bytes.data(), bytes.size(), 2, file));
        ASSERT_EQ (file.numFrames, frames + extra);
        const auto& stored = file.channels[0];
        for (int i = frames + 4096; i < frames + extra + SampleBank::kGuardFrames; ++i)
            ASSERT_EQ (stored[(size_t) i], 0) << i;
        expectSameAsTheReader (bytes.data(), bytes.size(), "a file that claims more frames than it holds");
    }
}

// An offline render blocks on the bank: the wait ends when both tables are out, or when the
// decoding ends without them, and a bound that passes first ends it with no tables.
TEST (SampleBank, AWaitForTheTablesEndsWithThemOrWithTheDecoding)
{
    // Far beyond the decoding of the made-up files: a wait that lasts it out was never woken.
    constexpr int bound = 60000;
    const auto wokenWithin = [] (SampleBank& bank, bool expected)
    {
        const auto start = juce::Time::getMillisecondCounter();
        EXPECT_EQ (bank.waitForTables (bound), expected);
        return juce::Time::getMillisecondCounter() - start < (juce::uint32) bound / 2;
    };
    {
        SampleBank bank (fakeCatalogue());
        EXPECT_TRUE (wokenWithin (bank, true));
        EXPECT_TRUE (bank.keysReady && bank.layersReady);
    }
    HoldingDecoder hold;
    SampleBank bank (threeLayersHeldBy (hold));
    ASSERT_TRUE (waitFor (hold.held));
    EXPECT_FALSE (bank.waitForTables (20)) << "the bound passes while a file is in hand";
    EXPECT_TRUE (bank.stopDecoding());
    EXPECT_TRUE (wokenWithin (bank, false)) << "stopped during the layers: no layers come";
    EXPECT_TRUE (bank.keysReady);
}
