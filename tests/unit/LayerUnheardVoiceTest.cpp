#include "EngineTestSupport.h"
#include "engine/ExactSteps.h"
#include "engine/LayerPlayerRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <vector>

using velto::Engine;

namespace
{
// Strings looped over `loopFrames` frames, bass one-shots of half a second.
std::vector<qktest::SyntheticLayer> layerSet (int loopFrames, bool strings = true)
{
    std::vector<qktest::SyntheticLayer> layers;
    if (strings)
        for (int g = 0; g <= 5; ++g)
            for (int root : { 48, 60, 72 })
                layers.push_back (qktest::makeLayer (g, root, 48000.0, 24000, 1000, 1000 + loopFrames, g == 3));
    for (int g = 8; g <= 11; ++g)
        layers.push_back (qktest::makeLayer (g, 48, 44100.0, 22050));
    return layers;
}

bool sameBits (float a, float b)
{
    return std::memcmp (&a, &b, sizeof (float)) == 0;
}

// Every voice of two layer parts, field by field as far as the output depends on it.
void expectSameVoices (const velto::Layers& a, const velto::Layers& b, const std::string& where)
{
    const auto compare = [&] (const velto::LayerVoice& x, const velto::LayerVoice& y, int v)
    {
        ASSERT_EQ (x.active, y.active) << where << ", voice " << v;
        if (! x.active)
            return;
        ASSERT_EQ (x.releasing, y.releasing) << where << ", voice " << v;
        ASSERT_TRUE (sameBits (x.env, y.env)) << where << ", voice " << v;
        ASSERT_TRUE (sameBits (x.age, y.age)) << where << ", voice " << v;
        ASSERT_TRUE (sameBits (x.glide, y.glide) && sameBits (x.glideFast, y.glideFast)) << where << ", voice " << v;
        ASSERT_TRUE (sameBits (x.lpLeft, y.lpLeft) && sameBits (x.lpRight, y.lpRight)) << where << ", voice " << v;
        ASSERT_TRUE (sameBits (x.lpCoef, y.lpCoef)) << where << ", voice " << v;
        for (int p = 0; p < velto::kNumLayerPlayers; ++p)
        {
            ASSERT_EQ (x.players[p].active, y.players[p].active) << where << ", voice " << v << ", player " << p;
            if (x.players[p].active)
            {
                ASSERT_EQ (x.players[p].position, y.players[p].position) << where << ", voice " << v << ", player " << p;
            }
        }
    };
    for (int v = 0; v < velto::kNumLayerVoices; ++v)
        compare (a.layerVoices[v], b.layerVoices[v], v);
    for (int v = 0; v < velto::kNumFadingLayerVoices; ++v)
        compare (a.fadingVoices[v], b.fadingVoices[v], 100 + v);
}

// Something done to the engine before render call `call`.
struct Event
{
    int call;
    std::function<void (Engine&)> act;
};

struct UnheardCase
{
    const char* what;
    std::vector<int> spans; // span lengths, used in turn
    int loopFrames;
    bool strings; // string recordings in the table
    int calls;
    std::vector<Event> events; // in call order
};

void PrintTo (const UnheardCase& c, std::ostream* os)
{
    *os << c.what;
}

void chord (Engine& e)
{
    e.noteOn (48, 0.9f);
    e.noteOn (55, 0.5f);
    e.noteOn (64, 0.2f);
}

void stringsOn (Engine& e)
{
    e.targets.stringsOn = true;
}

void bassOn (Engine& e)
{
    e.targets.bassOn = true;
}

// Twenty notes heard together: the voices' envelopes and low-passes fill
// several sets of lanes, the last one only in part.
std::vector<Event> manyHeard()
{
    std::vector<Event> events { { 0, stringsOn }, { 0, bassOn } };
    for (int k = 0; k < 20; ++k)
        events.push_back ({ 3 * k, [k] (Engine& e) { e.noteOn (30 + 3 * k, 0.3f + 0.035f * (float) k); } });
    events.push_back ({ 200, [] (Engine& e)
                        {
                            e.noteOff (42);
                            e.noteOff (57);
                        } });
    return events;
}

std::vector<Event> takeOvers()
{
    std::vector<Event> events;
    for (int call = 0; call < 400; call += 9)
        events.push_back ({ call, [call] (Engine& e) { e.noteOn (36 + (call * 7) % 50, 0.7f); } });
    events.push_back ({ 401, stringsOn });
    events.push_back ({ 402, bassOn });
    return events;
}

// clang-format off
const UnheardCase unheardCases[] = {
    { "strings, then bass, switched on mid-note", { 32 }, 20000, true, 900,
      { { 0, chord }, { 400, stringsOn }, { 600, bassOn } } },
    { "spans of 1 to 32 samples", { 1, 7, 32, 13, 31, 2, 32, 32, 5, 16, 3 }, 20000, true, 1500,
      { { 0, chord }, { 700, stringsOn }, { 1100, bassOn } } },
    { "released while unheard, switched on during the release", { 32, 11 }, 20000, true, 700,
      { { 0, chord }, { 250, [] (Engine& e) { e.noteOff (55); } }, { 300, [] (Engine& e) { e.allNotesOff(); } },
        { 310, stringsOn } } },
    { "short loops wrap many times", { 32, 9 }, 137, true, 1200,
      { { 0, chord }, { 800, stringsOn } } },
    { "voices taken over while unheard", { 32, 17 }, 3000, true, 900, takeOvers() },
    { "sample-rate change", { 32, 3 }, 5000, true, 900,
      { { 0, chord }, { 300, [] (Engine& e) { e.prepare (96000.0); } }, { 350, chord }, { 600, stringsOn } } },
    { "pitch bends while unheard", { 32 }, 4000, true, 900,
      { { 0, chord }, { 100, [] (Engine& e) { e.pitchBend = 1.5f; } }, { 300, [] (Engine& e) { e.pitchBend = -0.25f; } },
        { 700, stringsOn } } },
    { "glides and vibrato while unheard", { 32, 29 }, 4000, true, 900,
      { { 0, [] (Engine& e) { e.targets.meend = 0.7f; e.noteOn (48, 0.8f); } },
        { 40, [] (Engine& e) { e.noteOn (55, 0.8f); } },
        { 200, [] (Engine& e) { e.targets.bansuri = true; } },
        { 250, [] (Engine& e) { e.noteOn (60, 0.6f); } },
        { 500, [] (Engine& e) { e.targets.bansuri = false; } },
        { 700, stringsOn } } },
    { "bass alone: its one-shot ends while unheard", { 32, 21 }, 0, false, 900,
      { { 0, chord }, { 500, chord }, { 560, bassOn } } },
    { "twenty voices heard at once", { 32, 5, 3, 30 }, 3000, true, 500, manyHeard() },
    { "strings switched off and on again", { 32 }, 6000, true, 1400,
      { { 0, stringsOn }, { 0, chord }, { 200, [] (Engine& e) { e.targets.stringsOn = false; } }, { 900, stringsOn } } },
};
// clang-format on

class LayerUnheardVoices : public testing::TestWithParam<UnheardCase>
{
protected:
    std::vector<float> out[2][2] = { { std::vector<float> (velto::kChunkSize), std::vector<float> (velto::kChunkSize) },
                                     { std::vector<float> (velto::kChunkSize), std::vector<float> (velto::kChunkSize) } };

    // Both engines through one call of the case: its events, then its span. Gives the span.
    int renderCallInBoth (std::unique_ptr<Engine> (&engines)[2], int call)
    {
        const auto& c = GetParam();
        const int n = c.spans[(size_t) call % c.spans.size()];
        for (int k = 0; k < 2; ++k)
        {
            for (const auto& event : c.events)
                if (event.call == call)
                    event.act (*engines[k]);
            engines[k]->render (out[k][0].data(), out[k][1].data(), n);
        }
        return n;
    }

    std::string whereIn (int call) const { return std::string (GetParam().what) + ", call " + std::to_string (call); }

    void expectSameOutput (int n, const std::string& where) const
    {
        ASSERT_EQ (std::memcmp (out[0][0].data(), out[1][0].data(), sizeof (float) * (size_t) n), 0) << where;
        ASSERT_EQ (std::memcmp (out[0][1].data(), out[1][1].data(), sizeof (float) * (size_t) n), 0) << where;
    }
};

// A voice that is not heard leaves its players behind while their increments stay the
// same, and moves them on at once when it is heard again or its pitch moves. That must
// give, bit for bit, what moving them on in every call gives: two engines play the same
// notes and switches in the same spans, one of them bringing every player up to date
// after each call, and their outputs and voices must agree.
TEST_P (LayerUnheardVoices, LeavePlayersBehindWithoutChangingTheOutput)
{
    const auto& c = GetParam();
    auto layers = layerSet (c.loopFrames, c.strings);
    std::unique_ptr<Engine> engines[2];
    for (auto& e : engines)
    {
        e = qktest::quietEngine (48000.0);
        qktest::installLayers (*e, layers);
        e->targets.rhodesOn = false;
        e->targets.stringsOn = false;
        e->targets.bassOn = false;
        e->tuningOffset = 0.13f; // steps that are not whole frames, and a pitch that moves at first
    }
    Engine& lagging = *engines[0];
    Engine& eager = *engines[1];

    bool heard = false;
    for (int call = 0; call < c.calls; ++call)
    {
        const int n = renderCallInBoth (engines, call);
        eager.layers.settlePlayers();

        const std::string where = whereIn (call);
        expectSameOutput (n, where);
        if (HasFatalFailure())
            return;
        for (int t = 0; t < n; ++t)
            heard = heard || std::fpclassify (out[0][0][(size_t) t]) != FP_ZERO;
        if (call % 50 == 49 || call == c.calls - 1)
        {
            lagging.layers.settlePlayers();
            expectSameVoices (lagging.layers, eager.layers, where);
            if (HasFatalFailure())
                return;
        }
    }
    EXPECT_TRUE (heard) << c.what; // the voices were heard in the end
}

INSTANTIATE_TEST_SUITE_P (Cases, LayerUnheardVoices, testing::ValuesIn (unheardCases));

// Many steps at once land exactly where as many single steps land, also across
// thousands of loop wraps and binade edges, and at a one-shot's end.
TEST (LayerPlayers, LongRunsOfStepsEqualSingleSteps)
{
    struct Case
    {
        const char* what;
        double position, increment, wrapAt, back, stopAt;
        int steps;
    };
    const Case cases[] = {
        { "short loop", 1000.0, 0.8408964152537145, 1137.0, 137.0, HUGE_VAL, 3000000 },
        { "loop across 2^12 and 2^13", 1500.25, 1.4983070768766815, 9000.0, 8000.0, HUGE_VAL, 2000000 },
        { "loop onto frame 0", 0.0, 0.6674199270850172, 300.0, 300.0, HUGE_VAL, 1000000 },
        { "one-shot end", 3.5, 1.0594630943592953, HUGE_VAL, 0.0, 500000.0, 1000000 },
        { "no wrap for long", 17.0, 0.001, HUGE_VAL, 0.0, HUGE_VAL, 3000000 },
    };
    for (const auto& c : cases)
    {
        velto::SteppedPosition single { c.position, c.increment, c.wrapAt, c.back, c.stopAt, true };
        velto::SteppedPosition run = single;
        for (int i = 0; i < c.steps; ++i)
            single.step();
        run.steps (c.steps);
        EXPECT_EQ (run.position, single.position) << c.what;
        EXPECT_EQ (run.playing, single.playing) << c.what;
    }
}
} // namespace
