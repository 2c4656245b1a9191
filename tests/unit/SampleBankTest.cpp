#include "BinaryData.h"
#include "engine/SampleBank.h"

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
// "key*" one channel at 32 kHz, anything else is missing.
bool fakeDecode (const juce::String& name, juce::AudioBuffer<float>& buffer, double& rate)
{
    const int channels = name.startsWith ("stereo") ? 2 : 1;
    if (! (name.startsWith ("mono") || name.startsWith ("stereo") || name.startsWith ("key")))
        return false;
    const int frames = name.startsWith ("key") ? 100 : 40;
    buffer.setSize (channels, frames);
    for (int i = 0; i < frames; ++i)
    {
        buffer.setSample (0, i, ramp (i));
        if (channels == 2)
            buffer.setSample (1, i, -ramp (i));
    }
    rate = name.startsWith ("key") ? 32000.0 : 22050.0;
    return true;
}

SampleBank::Catalogue fakeCatalogue()
{
    SampleBank::Catalogue c;
    for (int i = 0; i < velto::kNumKeys; ++i)
        c.keyFiles.add (i == 5 ? "absent.ogg" : "key" + juce::String (i));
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
        return [this] (const juce::String& name, juce::AudioBuffer<float>& buffer, double& rate)
        {
            if (name == holdAt)
            {
                held = true;
                for (int waited = 0; ! juce::Thread::currentThreadShouldExit() && waited < 20000; ++waited)
                    juce::Thread::sleep (1);
            }
            return fakeDecode (name.startsWith ("layer") ? "mono" : name, buffer, rate);
        };
    }
};

// Three layer files, the thread held inside the second: the keys are done, the layers not.
SampleBank::Catalogue threeLayersHeldBy (HoldingDecoder& hold)
{
    hold.holdAt = "layer2";
    auto c = fakeCatalogue();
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
}

TEST (SampleBank, StoredChannelsEndInFourZeroFrames)
{
    const float samples[] = { 1.0f, -1.0f, 0.5f };
    const auto stored = SampleBank::storeChannel (samples, 3);
    EXPECT_EQ (stored, (std::vector<int16_t> { 32767, -32767, 16384, 0, 0, 0, 0 }));
    EXPECT_EQ (SampleBank::storeChannel (samples, 0), (std::vector<int16_t> (4, 0)));
}

TEST (SampleBank, BuildsKeyAndLayerTablesFromTheCatalogue)
{
    SampleBank bank (fakeCatalogue());
    ASSERT_TRUE (waitFor (bank.layersReady));
    ASSERT_TRUE (bank.keysReady);

    EXPECT_EQ (bank.keySampleRate, 32000.0);
    for (int i = 0; i < velto::kNumKeys; ++i)
    {
        const auto& key = bank.keyTable[i];
        if (i == 5)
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
    hold.holdAt = "key10";
    auto c = fakeCatalogue();
    c.decoder = hold.decoder();
    SampleBank bank (std::move (c));
    ASSERT_TRUE (waitFor (hold.held));

    EXPECT_TRUE (bank.stopDecoding());
    EXPECT_TRUE (bank.keysReady);
    EXPECT_FALSE (bank.layersReady);
    EXPECT_EQ (bank.layerTable.size(), 0);
    EXPECT_NE (bank.keyTable[10].data, nullptr); // the file in hand is finished
    for (int i = 11; i < velto::kNumKeys; ++i)
        EXPECT_EQ (bank.keyTable[i].data, nullptr) << i;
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
