/*
 * Stress tests for the engine. At six sample rates a seeded random run plays blocks of random size
 * with random automation, sometimes nonsense, and notes, sustain and all-off events at random
 * sample positions. It counts heap calls inside an AllocationScope and rejects any sample or
 * key-meter value that is not finite or that is denormal. Further tests check that the counter
 * sees each kind of heap call, that notes dying to silence leave no denormals, and that the tines
 * render bit for bit the same however a passage is cut into render calls.
 */
#include "AllocationCounter.h"
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>

using velto::Engine;

namespace
{
// Synthetic keys and layers shared by all tests: groups 0 to 5 rooted at 48, 60 and 72 (odd groups
// with the last flag set), and groups 8 to 11 rooted at 24, 48 and 72.
struct Sounds
{
    qktest::SyntheticKeys keys { 44100.0, 2 * 44100 };
    std::vector<qktest::SyntheticLayer> layers;

    Sounds()
    {
        for (int g = 0; g <= 5; ++g)
            for (int root : { 48, 60, 72 })
                layers.push_back (qktest::makeLayer (g, root, 44100.0, 30000, 2000, 29000, g % 2 == 1));
        for (int g = 8; g <= 11; ++g)
            for (int root : { 24, 48, 72 })
                layers.push_back (qktest::makeLayer (g, root, 44100.0, 20000));
    }

    // The comma operator runs both installs in order.
    void install (Engine& e) { keys.install (e), qktest::installLayers (e, layers); }
};

Sounds& sounds()
{
    // Built on the first call, which comes before any AllocationScope opens, so building the
    // sounds is never counted as the engine allocating.
    static Sounds s;
    return s;
}

// Random parameter values as a host's automation might send them, now and then nonsense.
void randomTargets (Engine& e, std::mt19937& rng, bool nonsense)
{
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);
    auto& t = e.targets;
    for (float* f : { &t.tone,   &t.decay, &t.trem,        &t.rate,      &t.drive,      &t.phase,   &t.volume,  &t.stringsLevel,
                      &t.air,    &t.swell, &t.bassLevel,   &t.space,     &t.size,       &t.shine,   &t.vibrato, &t.meend,
                      &t.chorus, &t.speed, &t.rhodesLevel, &t.rhodesPan, &t.stringsPan, &t.bassPan, &t.attack,  &t.release })
        *f = unit (rng);
    // Squaring u gives attack < 0.25 whenever u < 0.5, so half the attacks fall in the bottom
    // quarter.
    t.attack *= t.attack; // mostly short attacks
    t.rhodesOn = unit (rng) < 0.8f;
    t.stringsOn = unit (rng) < 0.6f;
    t.bassOn = unit (rng) < 0.6f;
    t.bansuri = unit (rng) < 0.4f;
    // unit is below 1, so this gives 0 to 3 with equal chances.
    t.basstype = (int) (unit (rng) * 4.0f);
    for (auto& on : t.effectOn)
        on = unit (rng) < 0.7f;
    std::shuffle (std::begin (t.effectOrder), std::end (t.effectOrder), rng);
    e.modWheel = unit (rng);
    e.pitchBend = unit (rng) * 4.0f - 2.0f;
    // Tuning in semitones for 400 to 480 Hz against 440: about −1.65 to +1.51.
    e.tuningOffset = 12.0f * std::log2 ((400.0f + 80.0f * unit (rng)) / 440.0f);
    // Called with nonsense on every 50th block (block % 50 == 49): NaN, infinity, out-of-range and
    // negative values.
    if (nonsense)
    {
        t.size = std::numeric_limits<float>::quiet_NaN();
        t.basstype = 17;
        t.release = -5.0f;
        t.meend = std::numeric_limits<float>::infinity();
        e.tuningOffset = std::numeric_limits<float>::quiet_NaN();
    }
}

void randomEvent (Engine& e, std::mt19937& rng)
{
    std::uniform_int_distribution<int> kind (0, 99), note (0, 127);
    std::uniform_real_distribution<float> velocity (0.0f, 1.0f);
    // k picks the event kind: 50% note on, 35% note off, 7% sustain on, 6% sustained release, 2%
    // all notes off.
    const int k = kind (rng);
    if (k < 50)
        e.noteOn (note (rng), velocity (rng));
    else if (k < 85)
        e.noteOff (note (rng));
    else if (k < 92)
        e.sustain = e.layerSustain = true;
    else if (k < 98)
        e.releaseSustained();
    else
        e.allNotesOff();
}

bool clean (float x)
{
    // Rejects NaN, infinities and subnormals: a nonzero value must be at least FLT_MIN in size.
    return std::isfinite (x) && (std::fpclassify (x) == FP_ZERO || std::abs (x) >= FLT_MIN);
}

class EngineAtRate : public testing::TestWithParam<double>
{ };

// A long passage of random notes and automation with every voice kind, effect and
// the hall: nothing allocates and every sample is a normal number.
TEST_P (EngineAtRate, RandomPlayingStaysCleanAndAllocatesNothing)
{
    const double rate = GetParam();
    auto e = std::make_unique<Engine>();
    sounds().install (*e);
    e->prepare (rate);

    std::mt19937 rng (1234);
    std::uniform_int_distribution<int> blockSize (0, 1100), events (0, 6);
    std::vector<float> left (4096), right (4096);
    size_t rendered = 0, dirty = 0, allocations = 0, loud = 0;
    const size_t total = (size_t) (3.0 * rate);
    int block = 0;

    while (rendered < total)
    {
        // Every seventh block uses the largest size of 4096; other sizes include 0.
        const int n = block % 7 == 3 ? 4096 : blockSize (rng);
        {
            qktest::AllocationScope scope;
            randomTargets (*e, rng, block % 50 == 49);
            int done = 0;
            for (int ev = events (rng); ev > 0; --ev)
            {
                // Event positions never go back, and each render call covers only the samples up
                // to the next event.
                const int pos = std::uniform_int_distribution<int> (done, n) (rng);
                if (pos > done)
                    e->render (left.data() + done, right.data() + done, pos - done);
                done = pos;
                randomEvent (*e, rng);
            }
            if (n > done)
                e->render (left.data() + done, right.data() + done, n - done);
            // Targets, events and rendering all run inside the scope; the checks below run outside
            // it.
            allocations += scope.count();
        }
        for (int i = 0; i < n; ++i)
        {
            dirty += (size_t) (! clean (left[(size_t) i])) + (size_t) (! clean (right[(size_t) i]));
            loud += std::abs (left[(size_t) i]) > 0.01f;
        }
        // The key meter is held to the same rule as the audio.
        for (float k : e->keyMeter)
            dirty += ! clean (k);
        rendered += (size_t) n;
        ++block;
    }
    EXPECT_EQ (allocations, 0u);
    EXPECT_EQ (dirty, 0u);
    // More than a tenth of the left samples above 0.01 shows that sound was really made.
    EXPECT_GT (loud, total / 10); // it did play
}

// Every way of taking or giving back heap memory counts once, whichever way the build counts.
TEST (AllocationCounter, SeesEveryHeapCallOfThisThread)
{
    // Blocks pass through a volatile slot so that no call can be optimised away.
    void* volatile block = nullptr;
    struct Case
    {
        const char* call;
        std::function<void()> run;
    };
    // The cases run in order and share block: each free releases what the call before it took.
    const Case cases[] = {
        { "malloc", [&] { block = std::malloc (24); } },
        { "free", [&] { std::free (block); } },
        { "calloc", [&] { block = std::calloc (3, 8); } },
        { "realloc", [&] { block = std::realloc (block, 4000); } },
        { "free", [&] { std::free (block); } },
        { "aligned_alloc", [&] { block = std::aligned_alloc (64, 128); } },
        { "free", [&] { std::free (block); } },
        { "posix_memalign",
          [&]
          {
              void* b = nullptr;
              EXPECT_EQ (posix_memalign (&b, 32, 40), 0);
              block = b;
          } },
        { "free", [&] { std::free (block); } },
        { "new", [&] { block = new int (3); } },
        { "delete", [&] { delete static_cast<int*> (block); } },
        { "vector",
          [&]
          {
              // The vector takes its block and gives it back within the call, which counts as two.
              std::vector<float> v (10);
              block = v.data();
          } },
    };
    // A realloc that moves the block is one call, or, seen by a sanitizer, a new block and a
    // release; a vector takes its block and gives it back.
    const std::size_t least[] = { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2 };
    // Only realloc may count two, as a new block and a release.
    const std::size_t most[] = { 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 2 };
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        qktest::AllocationScope scope;
        cases[i].run();
        EXPECT_GE (scope.count(), least[i]) << cases[i].call;
        EXPECT_LE (scope.count(), most[i]) << cases[i].call;
    }
    // Prints which counting method the build uses, since the bounds above allow for both.
    std::cout << "heap calls counted by "
              << (qktest::countedBySanitizerHooks() ? "the sanitizer's allocation hooks" : "the replaced heap functions") << "\n";
}

INSTANTIATE_TEST_SUITE_P (Rates, EngineAtRate, testing::Values (22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0));

// Notes held until the voices have died away naturally and then a long silence:
// nothing sinks into denormals on the way down.
TEST (EngineSafety, FadingToSilenceLeavesNoDenormals)
{
    for (double rate : { 22050.0, 192000.0 })
    {
        auto e = std::make_unique<Engine>();
        velto::applyPlayedConstants (e->targets); // the bansuri as loud as the plug-in plays it
        sounds().install (*e);
        e->targets.stringsOn = e->targets.bassOn = e->targets.bansuri = true;
        // Every voice kind is on and notes are held, so all of them fade down together.
        e->targets.decay = 0.0f;
        e->prepare (rate);
        for (int note : { 30, 60, 90 })
            e->noteOn (note, 1.0f);
        // One second of holding, then release and eight seconds in blocks of 4096 to reach
        // silence.
        qktest::renderSamples (*e, (int) rate);
        e->allNotesOff();
        e->targets.bansuri = false;
        const auto out = qktest::renderSamples (*e, (int) (8.0 * rate), 4096);
        size_t dirty = 0;
        for (size_t i = 0; i < out.left.size(); ++i)
            dirty += (size_t) (! clean (out.left[i])) + (size_t) (! clean (out.right[i]));
        EXPECT_EQ (dirty, 0u) << rate;
        // Every tine and layer voice must have ended by itself in that time.
        for (const auto& t : e->tineVoices)
            EXPECT_FALSE (t.active);
        for (const auto& l : e->layers.layerVoices)
            EXPECT_FALSE (l.active);
    }
}

// The control grid runs free of the spans: the tines sound the same whichever way a
// passage is cut into render calls.
TEST (EngineSpans, TinesRenderTheSameInAnySpans)
{
    // Each cutting's lengths are used in turn and repeated until 48000 samples are done, from one
    // call for the whole passage down to blocks of 7.
    const std::vector<std::vector<int>> cuttings { { 48000 }, { 1, 31, 32, 100, 5000 }, { 7 }, { 513, 4096 } };
    std::vector<float> reference;
    for (const auto& cutting : cuttings)
    {
        auto e = qktest::quietEngine (48000.0);
        e->targets.effectOn[1] = e->targets.effectOn[5] = true; // phaser and chorus run per sample
        e->prepare (48000.0);
        sounds().keys.install (*e);
        std::vector<float> l (48000), r (48000);
        const std::pair<int, int> notes[] { { 0, 60 }, { 1000, 64 }, { 1003, 67 }, { 20000, 40 }, { 30011, 100 } };
        size_t next = 0, ci = 0;
        int done = 0;
        while (done < 48000)
        {
            // Notes start exactly at their sample, including two only 3 samples apart.
            while (next < std::size (notes) && notes[next].first == done)
                e->noteOn (notes[next++].second, 0.8f);
            int m = std::min (cutting[ci++ % cutting.size()], 48000 - done);
            if (next < std::size (notes))
                m = std::min (m, notes[next].first - done);
            e->render (l.data() + done, r.data() + done, m);
            done += m;
        }
        // The first cutting's left channel is the reference, and the others must equal it sample
        // for sample.
        if (reference.empty())
            reference = l;
        else
            EXPECT_EQ (l, reference);
    }
}
} // namespace
