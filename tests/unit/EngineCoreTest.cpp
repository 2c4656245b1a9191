/*
 * Tests the engine's timing and per-chunk state. walkControlGrid cuts each render call at a
 * free-running 32-sample grid whose position lives on in chunkPos between calls, and the chunk
 * update runs whenever a span starts on the grid. updateChunk moves the smoothed values toward
 * their targets at fixed fractions and tames nonsense targets. It applies the hall's size and
 * shine on the first chunk after prepare and fades the key meter by 0.985 per chunk down to an
 * exact +0. prepare resets the grid, the smoothing and the tine voices but leaves the clock and
 * the bansuri voice running. The key meter maps a note to index note − 28, with tine notes outside
 * the keys clamped to the ends and layer notes outside them ignored.
 */
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

using velto::Engine;

namespace
{
// One test row: where the grid starts, the lengths of successive render calls, and what must come
// out.
struct GridCase
{
    int startPos;
    std::vector<int> calls;         // render call lengths, one after the other
    std::vector<int> expectedSpans; // spans handed to the voices and the bus
    int expectedUpdates;
    int expectedEndPos;
};

class ControlGrid : public testing::TestWithParam<GridCase>
{ };

TEST_P (ControlGrid, SplitsSpansAtTheFreeRunningGrid)
{
    const auto& c = GetParam();
    // chunkPos is carried across calls and updated by walkControlGrid, which the end position
    // check relies on.
    int32_t chunkPos = c.startPos;
    std::vector<int> spans;
    int updates = 0, offsetErrors = 0;
    for (int n : c.calls)
    {
        // Offsets restart at 0 for each call and must run on without gaps: each span begins where
        // the last one ended.
        int expectedOffset = 0;
        velto::walkControlGrid (
            chunkPos, n, [&] { ++updates; },
            [&] (int offset, int m)
            {
                offsetErrors += offset != expectedOffset;
                expectedOffset += m;
                spans.push_back (m);
            });
    }
    EXPECT_EQ (spans, c.expectedSpans);
    EXPECT_EQ (updates, c.expectedUpdates);
    EXPECT_EQ (chunkPos, c.expectedEndPos);
    EXPECT_EQ (offsetErrors, 0);
}

// Worked case {30, {5, 64}}: 2 samples reach the grid, the update runs, 3 more leave the position
// at 3; the next call spans 29 to the grid, then updates before 32, then updates before the last
// 3, which gives spans 2, 3, 29, 32, 3, three updates and an end position of 3. With start 31 and
// one sample the position wraps to 0, but no update runs until a span starts there.
INSTANTIATE_TEST_SUITE_P (Cases, ControlGrid,
                          testing::Values (GridCase { 20, { 100 }, { 12, 32, 32, 24 }, 3, 24 },
                                           GridCase { 0, { 10, 22 }, { 10, 22 }, 1, 0 }, GridCase { 0, { 32 }, { 32 }, 1, 0 },
                                           GridCase { 31, { 1 }, { 1 }, 0, 0 }, GridCase { 0, { 1, 1 }, { 1, 1 }, 1, 2 },
                                           GridCase { 30, { 5, 64 }, { 2, 3, 29, 32, 3 }, 3, 3 },
                                           GridCase { 0, { 4096 }, std::vector<int> (128, 32), 128, 0 }));

// The engine's clock advances once per chunk update, so it counts the updates.
TEST (EngineGrid, RenderCallsTheChunkUpdateOnTheGridAcrossCalls)
{
    auto e = qktest::quietEngine (48000.0);
    std::vector<float> l (200), r (200);
    // One chunk is 32 samples at 48 kHz.
    const double chunk = 32.0 / 48000.0;

    e->render (l.data(), r.data(), 10);
    e->render (l.data(), r.data(), 22);
    // 10 + 22 samples make one full chunk: the update ran once at position 0, so the clock stands
    // at one chunk.
    EXPECT_NEAR (e->clock, chunk, 1e-12);
    EXPECT_EQ (e->chunkPos, 0);

    e->render (l.data(), r.data(), 20);  // one more update, then 20 into the chunk
    e->render (l.data(), r.data(), 100); // 12 + 32 + 32 + 24: three more
    EXPECT_NEAR (e->clock, 5 * chunk, 1e-12);
    EXPECT_EQ (e->chunkPos, 24);

    // A new rate puts the grid back to 0 but leaves the clock where it was.
    e->prepare (44100.0);
    EXPECT_EQ (e->chunkPos, 0);
    EXPECT_NEAR (e->clock, 5 * chunk, 1e-12); // the clock is never reset
}

TEST (EngineSmoothing, StepsAQuarterPerChunkOrCopies)
{
    Engine e;
    e.targets.rhodesLevel = 0.0f;
    e.targets.decay = 0.2f;
    e.prepare (48000.0);
    e.targets.rhodesLevel = 1.0f;
    e.targets.decay = 0.7f;
    e.targets.size = 0.9f;
    e.targets.basstype = 3;

    // Levels move a quarter of the remaining distance per chunk: 0 → 0.25 → 0.25 + 0.75 × 0.25 =
    // 0.4375 → 0.578125. decay, size and basstype jump to their targets at once.
    const float expected[] { 0.25f, 0.4375f, 0.578125f };
    for (float want : expected)
    {
        e.updateChunk();
        EXPECT_FLOAT_EQ (e.smoothed.rhodesLevel, want);
        EXPECT_FLOAT_EQ (e.smoothed.decay, 0.7f);
        EXPECT_FLOAT_EQ (e.smoothed.size, 0.9f);
        EXPECT_EQ (e.smoothed.basstype, 3);
    }
}

TEST (EngineSmoothing, SwitchesPitchAndLfoMoveAtTheirOwnRates)
{
    Engine e;
    e.prepare (48000.0);
    e.targets.rhodesOn = false;
    e.targets.bansuri = true;
    e.targets.effectOn[2] = false;
    e.pitchBend = 1.0f;
    e.tuningOffset = 1.0f;

    e.updateChunk();
    // A switched-off sound loses 20% per chunk (1 → 0.8 → 0.64) and the bansuri gains 8% of the
    // way (0 → 0.08). Effect 2 fades like a sound while effect 0, still on, stays at 1.
    EXPECT_FLOAT_EQ (e.rhodesAmount, 0.8f);
    EXPECT_FLOAT_EQ (e.bansuriMix, 0.08f);
    EXPECT_FLOAT_EQ (e.effectAmount[2], 0.8f);
    EXPECT_FLOAT_EQ (e.effectAmount[0], 1.0f);
    // The pitch moves 35% toward bend + tuning = 2: first 0.7, then 0.7 + (2 − 0.7) × 0.35.
    EXPECT_FLOAT_EQ (e.smoothedPitch, 0.7f);
    e.updateChunk();
    EXPECT_FLOAT_EQ (e.rhodesAmount, 0.64f);
    EXPECT_FLOAT_EQ (e.smoothedPitch, 0.7f + 1.3f * 0.35f);

    // A 0.23 Hz sway around 4.9 Hz: after one second the LFO has run about 4.9 cycles.
    Engine f;
    f.prepare (48000.0);
    // Sums the phase advance per chunk, adding 1 at each wrap; 1500 chunks of 32 samples at 48 kHz
    // is one second.
    double cycles = 0.0, lastPhase = f.vibratoPhase;
    for (int i = 0; i < 1500; ++i)
    {
        f.updateChunk();
        cycles += f.vibratoPhase - lastPhase + (f.vibratoPhase < lastPhase ? 1.0 : 0.0);
        lastPhase = f.vibratoPhase;
        ASSERT_LE (std::abs (f.vibratoLfo), 1.0f);
    }
    EXPECT_NEAR (cycles, 4.9, 0.5);
}

TEST (EngineSmoothing, SettlesExactlyWithoutDenormals)
{
    Engine e;
    e.targets.bansuri = true;
    e.targets.phase = 1.0f;
    e.prepare (48000.0);
    e.targets.bansuri = false;
    e.targets.phase = 0.0f;
    for (int i = 0; i < 5000; ++i)
        e.updateChunk();
    // Exact equality: the smoothing must land on 0, not keep shrinking through tiny or denormal
    // values.
    EXPECT_EQ (e.bansuriMix, 0.0f);
    EXPECT_EQ (e.smoothed.phase, 0.0f);
}

TEST (EngineHall, FirstChunkAfterPrepareAppliesSizeAndShine)
{
    Engine e;
    // −1 marks size and shine as not yet applied, and prepare sets it back so the first chunk at a
    // new rate pushes both to the hall.
    EXPECT_EQ (e.appliedSize, -1.0f);
    e.prepare (48000.0);
    EXPECT_EQ (e.appliedSize, -1.0f);
    EXPECT_EQ (e.appliedShine, -1.0f);
    e.updateChunk();
    EXPECT_FLOAT_EQ (e.appliedSize, e.targets.size);
    EXPECT_FLOAT_EQ (e.appliedShine, e.targets.shine);

    e.prepare (96000.0);
    EXPECT_EQ (e.appliedSize, -1.0f);
}

TEST (EnginePrepare, ResetsGridSmoothingAndVoicesButKeepsBansuri)
{
    qktest::SyntheticKeys keys (48000.0, 48000);
    Engine e;
    keys.install (e);
    e.targets.bansuri = true;
    e.prepare (48000.0);
    e.noteOn (60, 0.8f);
    std::vector<float> l (40), r (40);
    e.render (l.data(), r.data(), 40);
    e.targets.volume = 0.1f;

    // prepare at a new rate zeroes the grid position, the tine serial and the key meter. It snaps
    // the smoothed values to their targets (volume is 0.1 at once), stops the tines and keeps the
    // bansuri voice playing.
    e.prepare (44100.0);
    EXPECT_EQ (e.chunkPos, 0);
    EXPECT_EQ (e.tineSerial, 0u);
    EXPECT_FLOAT_EQ (e.smoothed.volume, 0.1f);
    EXPECT_EQ (e.sampleRate, 44100.0);
    EXPECT_EQ (e.layers.layerRate, 44100.0);
    for (const auto& t : e.tineVoices)
        EXPECT_FALSE (t.active);
    EXPECT_TRUE (e.bansuriVoices[0].active);
    for (float level : e.keyMeter)
        EXPECT_EQ (level, 0.0f);
}

TEST (EngineParams, NonsenseValuesAreTamed)
{
    Engine e;
    e.prepare (48000.0);
    e.targets.tone = std::numeric_limits<float>::quiet_NaN();
    e.targets.size = 7.0f;
    e.targets.release = -3.0f;
    e.targets.basstype = 9;
    e.tuningOffset = std::numeric_limits<float>::quiet_NaN();
    // After one chunk a NaN tone target is replaced by 0.5 in the targets themselves. size and
    // release are clamped into 0..1, basstype into 0..3 from both sides, and a NaN tuning still
    // gives a finite pitch.
    e.updateChunk();
    EXPECT_FLOAT_EQ (e.targets.tone, 0.5f);
    EXPECT_FLOAT_EQ (e.smoothed.size, 1.0f);
    EXPECT_FLOAT_EQ (e.smoothed.release, 0.0f);
    EXPECT_EQ (e.smoothed.basstype, 3);
    EXPECT_EQ (e.layers.layerParams.basstype, 3);
    EXPECT_TRUE (std::isfinite (e.smoothedPitch));

    e.targets.basstype = -4;
    e.updateChunk();
    EXPECT_EQ (e.layers.layerParams.basstype, 0);
}

TEST (EnginePrepare, NonsenseSampleRateFallsBackToAWorkingOne)
{
    Engine e;
    // Both a zero and a NaN rate leave the engine at 48000.
    e.prepare (0.0);
    EXPECT_EQ (e.sampleRate, 48000.0);
    e.prepare (std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ (e.sampleRate, 48000.0);
}

// A note and the key-meter index it must light: note − 28, clamped into the key range for tine
// voices.
struct MeterCase
{
    int note;
    int litIndex;
};

class KeyMeter : public testing::TestWithParam<MeterCase>
{ };

TEST_P (KeyMeter, TineVoicesLightTheirKeyOrTheNearestEnd)
{
    const auto c = GetParam();
    qktest::SyntheticKeys keys (48000.0, 48000);
    auto e = qktest::quietEngine (48000.0);
    keys.install (*e);
    e->noteOn (c.note, 1.0f);
    // 4800 samples, 100 ms at 48 kHz, let the voice's level show in the meter.
    qktest::renderSamples (*e, 4800);
    for (int i = 0; i < velto::kNumKeys; ++i)
    {
        if (i == c.litIndex)
            EXPECT_GT (e->keyMeter[i], 0.01f) << i;
        else
            EXPECT_EQ (e->keyMeter[i], 0.0f) << i;
    }

    // With the voice gone the level falls by 0.985 per chunk.
    e->allNotesOff();
    qktest::renderSamples (*e, 9600); // 20 ms fade: below 0.001 within 140 ms
    for (auto& t : e->tineVoices)
        ASSERT_FALSE (t.active);
    const float before = e->keyMeter[c.litIndex];
    e->updateChunk();
    // One update multiplies an idle key's level by exactly 0.985.
    EXPECT_FLOAT_EQ (e->keyMeter[c.litIndex], before * 0.985f);
}

INSTANTIATE_TEST_SUITE_P (Cases, KeyMeter,
                          testing::Values (MeterCase { 60, 32 }, MeterCase { 28, 0 }, MeterCase { 100, 72 },
                                           MeterCase { 105, 72 }, MeterCase { 20, 0 }));

// Entries at both ends, in the middle and in between fade chunk by chunk exactly
// as a fade of every entry would, down to +0, and a key lit afterwards shows again.
TEST (KeyMeterFade, EveryEntryFadesToZeroAndLightsAgain)
{
    qktest::SyntheticKeys keys (48000.0, 48000);
    auto e = qktest::quietEngine (48000.0);
    keys.install (*e);
    for (const int note : { 20, 60, 66, 105 })
        e->noteOn (note, 1.0f);
    qktest::renderSamples (*e, 4800);
    e->allNotesOff();
    qktest::renderSamples (*e, 9600);
    for (auto& t : e->tineVoices)
        ASSERT_FALSE (t.active);

    // A model of the fade, checked bit for bit by memcmp each chunk, so a −0 or a denormal left in
    // the meter fails.
    float expected[velto::kNumKeys];
    std::copy (std::begin (e->keyMeter), std::end (e->keyMeter), expected);
    int chunks = 0;
    for (; chunks < 4000 &&
           std::any_of (std::begin (expected), std::end (expected), [] (float x) { return std::bit_cast<uint32_t> (x) != 0u; });
         ++chunks)
    {
        e->updateChunk();
        for (float& x : expected)
        {
            x *= 0.985f;
            // Levels below 1e-12 flush to +0; from a level of 1 that takes ln(1e-12) / ln(0.985),
            // about 1830 chunks, hence the 1000 to 4000 bounds.
            if (x < 1.0e-12f)
                x = 0.0f;
        }
        ASSERT_EQ (std::memcmp (expected, e->keyMeter, sizeof (expected)), 0) << "chunk " << chunks;
    }
    EXPECT_GT (chunks, 1000);
    EXPECT_LT (chunks, 4000);
    for (const float x : e->keyMeter)
        EXPECT_EQ (std::bit_cast<uint32_t> (x), 0u);

    e->noteOn (40, 1.0f);
    qktest::renderSamples (*e, 4800);
    // Note 40 lights index 40 − 28 = 12 again after the meter has reached zero.
    EXPECT_GT (e->keyMeter[40 - 28], 0.01f);
}

TEST (KeyMeterLayers, LayerVoicesLightKeysInsideTheRangeOnly)
{
    std::vector<qktest::SyntheticLayer> layers;
    // Four layer groups rooted at 60 to stand in for the strings.
    for (int g = 0; g < 4; ++g)
        layers.push_back (qktest::makeLayer (g, 60, 48000.0, 48000, 100, 47000));
    auto e = qktest::quietEngine (48000.0);
    qktest::installLayers (*e, layers);
    e->targets.rhodesOn = false;
    e->targets.stringsOn = true;
    e->noteOn (64, 1.0f);
    // Notes 20 and 101 fall outside the keys: unlike tine notes they are not clamped and light
    // nothing.
    e->noteOn (20, 1.0f);
    e->noteOn (101, 1.0f);
    qktest::renderSamples (*e, 9600);
    for (int i = 0; i < velto::kNumKeys; ++i)
    {
        if (i == 64 - 28)
            EXPECT_GT (e->keyMeter[i], 0.1f);
        else
            EXPECT_EQ (e->keyMeter[i], 0.0f) << i;
    }

    // With both groups switched off (smoothed below 0.01) layer voices light nothing.
    e->targets.stringsOn = false;
    // One second lets the switched-off strings fade before a new note is tried.
    qktest::renderSamples (*e, 48000);
    e->noteOn (70, 1.0f);
    qktest::renderSamples (*e, 9600);
    EXPECT_EQ (e->keyMeter[70 - 28], 0.0f);
}
} // namespace
