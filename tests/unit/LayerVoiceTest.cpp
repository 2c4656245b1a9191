#include "EngineTestSupport.h"
#include "engine/ExactSteps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>

using velto::Engine;
using velto::Layers;

namespace
{
// An engine with layers in, strings and bass switched on and fully faded in.
std::unique_ptr<Engine> layerEngine (std::vector<qktest::SyntheticLayer>& layers, double rate = 48000.0)
{
    auto e = qktest::quietEngine (rate);
    qktest::installLayers (*e, layers);
    e->targets.rhodesOn = false;
    e->targets.stringsOn = true;
    e->targets.bassOn = true;
    e->layers.groupSwitch[0] = e->layers.groupSwitch[1] = 1.0f;
    e->updateChunk();
    e->chunkPos = 1; // the next render does not start a chunk
    return e;
}

// Renders only the layer voice loop, in calls of `span` samples.
qktest::Stereo renderLayers (Engine& e, int n, int span = 32)
{
    qktest::Stereo out;
    out.left.assign ((size_t) n, 0.0f);
    out.right.assign ((size_t) n, 0.0f);
    for (int done = 0; done < n; done += span)
        e.layers.render (out.left.data() + done, out.right.data() + done, std::min (span, n - done));
    return out;
}

std::vector<qktest::SyntheticLayer> fullSet (int root = 60)
{
    auto layers = qktest::loopedStringSet (root);
    for (int g = 8; g <= 11; ++g)
        layers.push_back (qktest::makeLayer (g, root, 48000.0, 24000));
    return layers;
}

// Steady output level, from 0.3 s to 0.5 s after a note-on of `note` at velocity v.
double steadyLevel (std::vector<qktest::SyntheticLayer>& layers, int note, float v)
{
    auto e = layerEngine (layers);
    e->noteOn (note, v);
    const auto out = renderLayers (*e, 24000);
    return qktest::rms (out.left, 14400, 24000);
}

//==============================================================================
// Velocity cross-fades between two neighbouring dynamic layers out of four. Each layer is
// played alone here, at the string note of its recording, and its level is taken in dB
// against the loudest layer at full velocity.
TEST (LayerVelocity, CrossfadeLevelsOfTheDynamicLayers)
{
    const auto alone = [] (int group)
    { return std::vector<qktest::SyntheticLayer> { qktest::makeLayer (group, 48, 48000.0, 24000, 1000, 23000) }; };
    auto loudest = alone (3);
    const double reference = steadyLevel (loudest, 48, 1.0f);
    constexpr double silent = -200.0;
    const struct
    {
        float v;
        int group;
        double db;
    } cases[] { { 0.0f, 0, -26.24 }, { 0.0f, 1, -15.85 }, { 0.0f, 2, silent }, { 0.0f, 3, silent },
                { 0.5f, 0, silent }, { 0.5f, 1, -24.64 }, { 0.5f, 2, -6.44 },  { 0.5f, 3, silent },
                { 1.0f, 1, silent }, { 1.0f, 2, silent }, { 1.0f, 3, 0.0 } };
    for (const auto& c : cases)
    {
        auto layers = alone (c.group);
        const double db = 20.0 * std::log10 (std::max (steadyLevel (layers, 48, c.v) / reference, 1e-10));
        if (c.db <= silent)
            EXPECT_LT (db, -100.0) << "v " << c.v << " group " << c.group;
        else
            EXPECT_NEAR (db, c.db, 0.1) << "v " << c.v << " group " << c.group;
    }
}

// Each group's gain moves smoothly with velocity, also where the pair of groups changes.
TEST (LayerVelocity, GroupGainsAreContinuousAcrossTheWholeRange)
{
    auto layers = fullSet();
    auto e = layerEngine (layers);
    std::array<double, 4> previous {};
    for (int step = 0; step <= 1000; ++step)
    {
        const float v = (float) step / 1000.0f;
        e->layers.noteOn (60, v, 0.0f, 0.0f);
        int newest = 0;
        for (int i = 0; i < velto::kNumLayerVoices; ++i)
            if (e->layers.layerVoices[i].serial > e->layers.layerVoices[newest].serial)
                newest = i;
        const auto& voice = e->layers.layerVoices[newest];
        std::array<double, 4> gains {};
        for (int p = 0; p < 2; ++p)
            gains[(size_t) layers[(size_t) voice.players[p].sample].record.group] += voice.players[p].gain;
        const double vg = Engine::velocityGain (v, 0.6f, 0.35f);
        for (size_t g = 0; g < 4; ++g)
        {
            gains[g] /= vg;
            if (step > 0)
            {
                EXPECT_NEAR (gains[g], previous[g], 0.006) << "v " << v << " group " << g;
            }
        }
        previous = gains;
    }
}

//==============================================================================
TEST (LayerNotes, OctaveFolding)
{
    const struct
    {
        int note, lo, hi, folded;
    } cases[] { { 40, 46, 86, 52 }, { 90, 46, 86, 78 }, { 60, 46, 86, 60 },  { 46, 46, 86, 46 },
                { 86, 46, 86, 86 }, { 0, 46, 86, 48 },  { 127, 46, 86, 79 }, { 50, 57, 84, 62 },
                { 88, 57, 84, 76 }, { 57, 57, 84, 57 }, { 85, 57, 84, 73 },  { 56, 57, 84, 68 } };
    for (const auto& c : cases)
        EXPECT_EQ (Layers::foldNote (c.note, c.lo, c.hi), c.folded) << c.note;
}

// Each player sounds at the note it folds the played note to: the string players (groups 0
// to 4) within 46 to 86, the air player (group 5) within 57 to 84, the bass (group 8) at the
// played note itself. Each group is played alone from a recording at note 60.
TEST (LayerNotes, EachPlayerSoundsAtItsFoldedNote)
{
    const struct
    {
        int note, group, heard;
    } cases[] { { 40, 3, 52 }, { 40, 4, 52 }, { 40, 5, 64 }, { 40, 8, 40 },  { 90, 3, 78 }, { 90, 5, 78 },
                { 50, 3, 50 }, { 50, 5, 62 }, { 88, 4, 76 }, { 88, 5, 76 },  { 60, 5, 60 }, { 84, 5, 84 },
                { 56, 5, 68 }, { 85, 5, 73 }, { 27, 8, 27 }, { 100, 8, 100 } };
    for (const auto& c : cases)
    {
        // Long enough for the highest note to play 0.25 s without reaching a loop seam or the end.
        const int frames = 4 * 48000;
        std::vector<qktest::SyntheticLayer> layers { c.group < 8
                                                         ? qktest::makeLayer (c.group, 60, 48000.0, frames, 1000, frames - 1000)
                                                         : qktest::makeLayer (c.group, 60, 48000.0, frames) };
        auto e = layerEngine (layers);
        e->noteOn (c.note, 1.0f);
        const auto out = renderLayers (*e, 12000);
        const double heard = qktest::measureFrequency (out.left, 2400, 12000, 48000.0);
        EXPECT_NEAR (qktest::cents (heard, qktest::noteHz (c.heard)), 0.0, 1.0)
            << "note " << c.note << " group " << c.group << ": " << heard << " Hz";
    }
}

TEST (LayerNotes, NearestRootTiesGoToTheFirstInTheTable)
{
    std::vector<qktest::SyntheticLayer> layers {
        qktest::makeLayer (0, 60, 48000.0, 4000, 100, 3900), qktest::makeLayer (0, 62, 48000.0, 4000, 100, 3900),
        qktest::makeLayer (1, 64, 48000.0, 4000, 100, 3900), qktest::makeLayer (1, 62, 48000.0, 4000, 100, 3900),
        qktest::makeLayer (10, 24, 48000.0, 4000),           qktest::makeLayer (10, 30, 48000.0, 4000),
        qktest::makeLayer (10, 36, 48000.0, 4000),
    };
    auto e = layerEngine (layers);
    const struct
    {
        int group, note, index;
    } cases[] { { 0, 61, 0 },  { 0, 62, 1 },  { 0, 20, 0 },  { 0, 90, 1 },   { 1, 63, 2 },  { 1, 61, 3 },
                { 10, 27, 4 }, { 10, 33, 5 }, { 10, 34, 6 }, { 10, 100, 6 }, { 2, 60, -1 }, { 9, 60, -1 } };
    for (const auto& c : cases)
        EXPECT_EQ (e->layers.nearestSample (c.group, c.note), c.index) << c.group << " " << c.note;
}

TEST (LayerNotes, BassTypeChoosesTheBassSet)
{
    auto layers = fullSet (48);
    for (auto& l : layers)
        if (l.record.group >= 8)
            l.record.rootNote = 40 + l.record.group; // tell the sets apart by root
    auto e = layerEngine (layers);
    const struct
    {
        int basstype, group;
    } cases[] { { 0, 8 }, { 1, 9 }, { 2, 10 }, { 3, 11 }, { 7, 11 }, { -2, 8 } };
    for (const auto& c : cases)
    {
        e->targets.basstype = c.basstype;
        e->layers.layerVoices[0].active = false;
        e->noteOn (27, 1.0f);
        const auto& player = e->layers.layerVoices[0].players[4];
        ASSERT_TRUE (player.active);
        EXPECT_EQ (layers[(size_t) player.sample].record.group, c.group) << c.basstype;
    }
}

//==============================================================================
TEST (LayerPlayers, OneShotStopsThreeFramesBeforeItsEndWhileLoopsPlayOn)
{
    auto layers = qktest::loopedStringSet (60);
    layers.push_back (qktest::makeLayer (8, 60, 48000.0, 1000));
    auto e = layerEngine (layers);
    e->noteOn (60, 1.0f);
    const auto& voice = e->layers.layerVoices[0];
    renderLayers (*e, 996, 996 % 32 == 0 ? 32 : 12);
    EXPECT_TRUE (voice.players[4].active);
    renderLayers (*e, 1, 1);
    EXPECT_FALSE (voice.players[4].active);
    renderLayers (*e, 48000);
    EXPECT_TRUE (voice.active);
    EXPECT_TRUE (voice.players[0].active && voice.players[3].active);
}

// Recordings that opened but hold (almost) nothing: no read may reach past them.
// Stored as the bank stores them: the frames, then four zero frames.
TEST (LayerPlayers, RecordingsShorterThanFourFramesAreSkipped)
{
    for (int frames : { -1, 0, 1, 2, 3, 4 })
    {
        auto layers = qktest::loopedStringSet (60);
        qktest::SyntheticLayer tiny;
        tiny.left.assign ((size_t) std::max (frames, 0) + 4, 0);
        std::fill_n (tiny.left.begin(), std::max (frames, 0), (int16_t) 1000);
        tiny.record.numFrames = frames;
        tiny.record.sourceRate = 48000.0;
        tiny.record.group = 8;
        tiny.record.rootNote = 60;
        tiny.record.loopStart = tiny.record.loopEnd = -1;
        layers.push_back (tiny);
        auto e = layerEngine (layers);
        if (frames < 0) // a record that points nowhere
        {
            e->layerSamples[6].left = e->layerSamples[6].right = nullptr;
            e->layerSamples[6].numFrames = 100;
        }
        e->noteOn (61, 1.0f);
        EXPECT_EQ (e->layers.layerVoices[0].players[4].active, frames >= 4) << frames;
        const auto out = renderLayers (*e, 256, 7);
        for (float x : out.left)
            ASSERT_TRUE (std::isfinite (x));
    }
}

TEST (LayerPlayers, LoopEndBeyondTheDecodedFramesIsKeptInside)
{
    std::vector<qktest::SyntheticLayer> layers { qktest::makeLayer (5, 60, 48000.0, 2000, 500, 9000) };
    layers[0].left.resize (2000); // no guard frames: any read past the end is caught
    auto e = layerEngine (layers);
    e->noteOn (60, 1.0f);
    e->layers.layerParams.air = 1.0f;
    renderLayers (*e, 20000);
    const auto& player = e->layers.layerVoices[0].players[3];
    EXPECT_TRUE (player.active);
    EXPECT_LT (player.position, 2000.0);
    EXPECT_GE (player.position, 500.0);
}

// A sounding voice reads the recordings it started with: a table entry written
// over while it plays (one looped, one a one-shot) changes nothing of what it
// plays, only what later notes take.
TEST (LayerPlayers, SoundingVoicesKeepTheRecordingsTheyStartedWith)
{
    auto layers = fullSet (60);
    auto other = qktest::makeLayer (8, 60, 48000.0, 700);
    other.record.left = other.record.right = other.left.data();
    const auto play = [&] (bool overwrite)
    {
        auto e = layerEngine (layers);
        e->noteOn (60, 0.9f);
        auto out = renderLayers (*e, 300, 12);
        if (overwrite)
            for (int i = 0; i < e->layers.layerCount; ++i)
                e->layerSamples[i] = other.record;
        const auto rest = renderLayers (*e, 4000, 17);
        out.left.insert (out.left.end(), rest.left.begin(), rest.left.end());
        out.right.insert (out.right.end(), rest.right.begin(), rest.right.end());
        return out;
    };
    const auto kept = play (false), overwritten = play (true);
    ASSERT_EQ (kept.left.size(), overwritten.left.size());
    EXPECT_EQ (0, std::memcmp (kept.left.data(), overwritten.left.data(), kept.left.size() * sizeof (float)));
    EXPECT_EQ (0, std::memcmp (kept.right.data(), overwritten.right.data(), kept.right.size() * sizeof (float)));
    EXPECT_GT (qktest::rms (kept.left, 300, 4300), 1.0e-4);
}

// The loop's seam is inaudible: with a recording that is periodic across it, the
// output stays as smooth as the waveform itself.
TEST (LayerPlayers, LoopedPlayersCrossTheSeamWithoutAJump)
{
    const struct
    {
        double sourceRate, outputRate;
        float pitch;
    } cases[] { { 48000.0, 48000.0, 0.0f }, { 44100.0, 48000.0, 0.0f }, { 48000.0, 96000.0, 0.37f } };
    for (const auto& c : cases)
    {
        // A 200-frame period; the loop holds 30 periods; the recording runs on past its end.
        const double f = c.sourceRate / 200.0;
        std::vector<qktest::SyntheticLayer> layers;
        for (int g = 0; g <= 5; ++g)
        {
            auto l = qktest::makeLayer (g, 60, c.sourceRate, 9000, 1050, 7050); // the seam away from a zero crossing
            l.left = qktest::sineFrames (f, c.sourceRate, 9000);
            layers.push_back (l);
        }
        auto e = layerEngine (layers, c.outputRate);
        e->layers.layerPitch = c.pitch;
        e->noteOn (60, 1.0f);
        const auto out = renderLayers (*e, (int) (0.5 * c.outputRate));
        const double played = f * std::pow (2.0, c.pitch / 12.0) * c.sourceRate / c.sourceRate;
        double peak = 0.0, worstStep = 0.0;
        const size_t from = (size_t) (0.05 * c.outputRate);
        for (size_t i = from; i < out.left.size(); ++i)
        {
            peak = std::max (peak, (double) std::abs (out.left[i]));
            worstStep = std::max (worstStep, (double) std::abs (out.left[i] - out.left[i - 1]));
        }
        // A sine of amplitude A moves at most A 2 pi f / rate per sample.
        EXPECT_LT (worstStep, peak * 2.0 * M_PI * played / c.outputRate * 1.05) << c.sourceRate;
        EXPECT_GT (peak, 0.01);
        EXPECT_TRUE (e->layers.layerVoices[0].players[0].active);
    }
}

// A loop that holds whole periods of a wave plays on as that wave: past the attack, every
// output sample equals the one a period earlier, across every pass over the seam, wherever the
// seam falls in the period.
TEST (LayerPlayers, LoopsKeepTheWavesPeriodAcrossTheSeam)
{
    constexpr int period = 200, frames = 9000;
    for (const int loopStart : { 1000, 1050, 1073 }) // the seam at a zero crossing, at a peak, between
    {
        std::vector<qktest::SyntheticLayer> layers;
        for (int g = 0; g <= 5; ++g)
        {
            auto l = qktest::makeLayer (g, 60, 48000.0, frames, loopStart, loopStart + 30 * period);
            l.left = qktest::sineFrames (48000.0 / period, 48000.0, frames);
            layers.push_back (l);
        }
        auto e = layerEngine (layers);
        e->noteOn (60, 1.0f);
        const auto out = renderLayers (*e, 48000); // passes the seam every 6000 samples
        double peak = 0.0, worst = 0.0;
        for (size_t i = 14400; i < out.left.size(); ++i)
        {
            peak = std::max (peak, (double) std::abs (out.left[i]));
            worst = std::max (worst, (double) std::abs (out.left[i] - out.left[i - period]));
        }
        EXPECT_GT (peak, 0.01) << loopStart;
        EXPECT_LT (worst, 0.002 * peak) << "loop from " << loopStart;
    }
}

TEST (LayerPlayers, StereoRecordingsKeepTheirSidesAndPanLaw)
{
    std::vector<qktest::SyntheticLayer> layers;
    for (int g = 0; g <= 5; ++g)
        layers.push_back (qktest::makeLayer (g, 60, 48000.0, 24000, 1000, 23000, true));
    const struct
    {
        float pan;
        double expectLeftOverRight;
    } cases[] { { 0.5f, 2.0 }, { 0.25f, 2.0 * std::cos (M_PI / 8) / std::sin (M_PI / 8) }, { 1.0f, 0.0 } };
    for (const auto& c : cases)
    {
        auto e = layerEngine (layers);
        e->targets.stringsPan = c.pan;
        e->prepare (48000.0);
        e->layers.groupSwitch[0] = 1.0f;
        e->updateChunk();
        e->noteOn (60, 1.0f);
        const auto out = renderLayers (*e, 9600);
        const double l = qktest::rms (out.left, 4800, 9600), r = qktest::rms (out.right, 4800, 9600);
        if (c.expectLeftOverRight <= 0.0)
            EXPECT_LT (l, 1e-6 * r);
        else
            EXPECT_NEAR (l / r, c.expectLeftOverRight, 0.01 * c.expectLeftOverRight);
    }
}

//==============================================================================
TEST (LayerGroups, SwitchingStringsOnFadesThemInPerCall)
{
    auto layers = fullSet();
    auto e = layerEngine (layers);
    e->targets.stringsOn = false;
    e->targets.bassOn = false;
    e->layers.groupSwitch[0] = e->layers.groupSwitch[1] = 0.0f;
    e->updateChunk();
    e->noteOn (60, 1.0f);
    const auto silent = renderLayers (*e, 3200);
    for (float x : silent.left)
        ASSERT_EQ (x, 0.0f);
    e->layers.settlePlayers();
    EXPECT_NEAR (e->layers.layerVoices[0].players[0].position, 3200.0, 1e-6); // running all along

    // The same note with the strings on all along, for comparison.
    auto on = layerEngine (layers);
    on->targets.bassOn = false;
    on->layers.groupSwitch[1] = 0.0f;
    on->updateChunk();
    on->noteOn (60, 1.0f);
    renderLayers (*on, 3200);

    e->targets.stringsOn = true;
    e->updateChunk();
    for (int call = 1; call <= 10; ++call)
    {
        const auto fading = renderLayers (*e, 32), full = renderLayers (*on, 32);
        const double share = qktest::rms (fading.left, 0, 32) / qktest::rms (full.left, 0, 32);
        EXPECT_NEAR (share, 1.0 - std::pow (0.85, call), 0.002) << call; // the voice's low-pass lags a sample
    }
}

TEST (LayerVoices, RestrikeReleasesTheHeldVoiceIn82ms)
{
    auto layers = fullSet();
    auto e = layerEngine (layers);
    e->noteOn (60, 1.0f);
    renderLayers (*e, 4800);
    e->noteOn (60, 1.0f);
    const auto& first = e->layers.layerVoices[0];
    EXPECT_FALSE (first.gate);
    EXPECT_TRUE (first.releasing);
    EXPECT_TRUE (e->layers.layerVoices[1].active && e->layers.layerVoices[1].gate);
    const float struck = first.env;
    renderLayers (*e, 3960, 1); // one time constant
    EXPECT_NEAR (first.env / struck, std::exp (-1.0), 0.002);
    renderLayers (*e, 48000);
    EXPECT_FALSE (first.active);
    EXPECT_TRUE (e->layers.layerVoices[1].active);
}

TEST (LayerVoices, ThirtyThirdNoteTakesOverTheOldest)
{
    auto layers = fullSet();
    auto e = layerEngine (layers);
    for (int i = 0; i < 32; ++i)
    {
        e->noteOn (40 + i, 1.0f);
        renderLayers (*e, 32);
    }
    e->noteOn (90, 1.0f);
    EXPECT_EQ (e->layers.layerVoices[0].note, 90);
    EXPECT_EQ (e->layers.layerVoices[0].env, 0.0f);
    EXPECT_EQ (e->layers.layerVoices[0].serial, 33u);
}

TEST (LayerVoices, EmptyTableStartsAVoiceThatEndsAtOnce)
{
    std::vector<qktest::SyntheticLayer> none;
    auto e = layerEngine (none);
    e->noteOn (60, 1.0f);
    EXPECT_TRUE (e->layers.layerVoices[0].active);
    renderLayers (*e, 32);
    EXPECT_FALSE (e->layers.layerVoices[0].active);
}

struct LayerReleaseCase
{
    float release, swell;
    double seconds; // time constant of the fade
};

// A note-off fades the voice with a third of the release time (0.894 s at "release" 0.5,
// 10 s at 1), or with "release" at 0, a third of 0.6 s + 2.4 s x "swell".
TEST (LayerVoices, NoteOffReleaseTime)
{
    const LayerReleaseCase cases[] {
        { 0.0f, 0.35f, 0.475 }, { 0.0f, 0.8f, 0.832 }, { 0.0f, 0.0f, 0.198 }, { 1.0f, 0.35f, 3.3 }, { 0.5f, 0.0f, 0.295 },
    };
    auto layers = fullSet();
    const auto play = [&] (const LayerReleaseCase& c, bool release)
    {
        auto e = layerEngine (layers);
        e->targets.release = c.release;
        e->targets.swell = c.swell;
        e->prepare (48000.0);
        e->layers.groupSwitch[0] = e->layers.groupSwitch[1] = 1.0f;
        e->updateChunk();
        e->noteOn (60, 1.0f);
        renderLayers (*e, 96000); // past the slowest attack
        if (release)
            e->noteOff (60);
        return renderLayers (*e, 48000).left;
    };
    for (const auto& c : cases)
    {
        const double measured =
            qktest::fadeTimeConstant (play (c, true), play (c, false), 0.02, 0.02 + std::min (c.seconds, 0.9), 48000.0);
        EXPECT_NEAR (measured, c.seconds, 0.03 * c.seconds) << c.release << " " << c.swell;
    }
}

TEST (LayerVoices, AttackTimeFromAttackSwellAndBansuri)
{
    const struct
    {
        float attack, swell;
        bool bansuri;
        double seconds;
    } cases[] { { 0.0f, 0.0f, false, 0.02 },
                { 0.0f, 0.35f, false, 0.02 * std::pow (2.0, 7.5 * 0.35) },
                { 0.5f, 0.0f, false, 1.0 },
                { 0.0f, 0.0f, true, 0.132 } };
    auto layers = fullSet();
    for (const auto& c : cases)
    {
        auto e = layerEngine (layers);
        e->targets.attack = c.attack;
        e->targets.swell = c.swell;
        e->targets.bansuri = c.bansuri;
        e->prepare (48000.0);
        e->bansuriMix = c.bansuri ? 1.0f : 0.0f;
        e->layers.groupSwitch[0] = 1.0f;
        e->updateChunk();
        e->noteOn (60, 1.0f);
        // After one time constant (0.33 x ta) the envelope stands at 1 - 1/e.
        const int n = (int) std::lround (0.33 * c.seconds * 48000.0);
        renderLayers (*e, n, 1);
        EXPECT_NEAR (e->layers.layerVoices[0].env, 1.0 - std::exp (-1.0), 0.003) << c.seconds;
    }
}
} // namespace

// A voice that adds nothing (strings and bass switched off, its low-pass at rest)
// skips the reading but moves its players and envelope on as a voice that is heard:
// same positions, same loop wraps, same end of the one-shot bass, the same envelope
// to its last roundings, in attack and in release.
TEST (LayerVoices, UnheardVoicesMoveOnExactlyAsHeardOnes)
{
    for (bool released : { false, true })
    {
        auto layers = fullSet();
        auto heard = layerEngine (layers);
        auto unheard = layerEngine (layers);
        unheard->targets.stringsOn = unheard->targets.bassOn = false;
        unheard->layers.groupSwitch[0] = unheard->layers.groupSwitch[1] = 0.0f;
        unheard->updateChunk();
        for (auto* e : { heard.get(), unheard.get() })
        {
            e->layers.layerPitch = 0.37f; // steps that are not whole frames
            e->noteOn (60, 0.7f);
            e->noteOn (67, 0.3f);
        }
        for (int call = 0; call < 1000; ++call)
        {
            if (released && call == 300)
            {
                heard->noteOff (60);
                unheard->noteOff (60);
            }
            renderLayers (*heard, 32);
            const auto silent = renderLayers (*unheard, 32);
            for (float x : silent.left)
                ASSERT_EQ (x, 0.0f);
            unheard->layers.settlePlayers();
            for (int v = 0; v < 2; ++v)
            {
                const auto& a = heard->layers.layerVoices[v];
                const auto& b = unheard->layers.layerVoices[v];
                ASSERT_EQ (a.active, b.active) << call;
                // Both loops follow one envelope law; a build that fuses multiply-adds may round
                // them apart in the last place.
                ASSERT_NEAR (a.env, b.env, 1.0e-6f * std::abs (a.env)) << call;
                for (int p = 0; p < velto::kNumLayerPlayers; ++p)
                {
                    ASSERT_EQ (a.players[p].active, b.players[p].active) << call << " player " << p;
                    ASSERT_EQ (a.players[p].position, b.players[p].position) << call << " player " << p;
                }
            }
        }
        EXPECT_FALSE (heard->layers.layerVoices[0].players[4].active); // the one-shot bass has ended
        EXPECT_TRUE (heard->layers.layerVoices[1].active);
        EXPECT_TRUE (! released || heard->layers.layerVoices[0].releasing);
    }
}

// Runs of steps taken at once must land exactly where the same number of single
// steps lands: positions near binade edges (where the rounding unit changes),
// increments that round up, down or exactly halfway (ties go to the even
// neighbour), loop wraps and one-shot ends inside the run.
TEST (LayerPlayers, RunsOfStepsEqualSingleSteps)
{
    struct Case
    {
        const char* what;
        double position, increment, wrapAt, back, stopAt;
    };
    const double tieBelowOne = std::ldexp (1.0, -54); // half the unit of [0.5, 1)
    const Case cases[] = {
        { "plain", 12345.678, 0.917, HUGE_VAL, 0.0, HUGE_VAL },
        { "crosses 2^14", 16380.3, 0.917, HUGE_VAL, 0.0, HUGE_VAL },
        { "from zero", 0.0, 1.0594630943592953, HUGE_VAL, 0.0, HUGE_VAL },
        { "tiny position, large step", 1.0e-3, 3.7, HUGE_VAL, 0.0, HUGE_VAL },
        { "wraps", 44090.5, 0.8409, 44100.0, 22050.0, HUGE_VAL },
        { "wraps onto a binade edge", 32767.9, 1.25, 32768.5, 16384.0, HUGE_VAL },
        { "stops", 47990.0, 0.75, HUGE_VAL, 0.0, 47997.0 },
        { "halfway unit, ties to even", 0.75, 5.0 * tieBelowOne, HUGE_VAL, 0.0, HUGE_VAL },
        { "halfway unit, odd start", 0.75 + 2.0 * tieBelowOne, 3.0 * tieBelowOne, HUGE_VAL, 0.0, HUGE_VAL },
        { "below half a unit: no move", 3.0, 1.0e-17, HUGE_VAL, 0.0, HUGE_VAL },
        { "zero increment", 100.0, 0.0, HUGE_VAL, 0.0, HUGE_VAL },
    };
    std::mt19937_64 random (7);
    std::uniform_real_distribution<double> jitter (0.5, 2.0);
    for (const auto& c : cases)
    {
        for (int trial = 0; trial < 200; ++trial)
        {
            // The first trial is the case itself; the others scale the increment a little.
            const double increment = trial == 0 ? c.increment : c.increment * jitter (random);
            for (int n : { 1, 7, 32 })
            {
                velto::SteppedPosition single { c.position, increment, c.wrapAt, c.back, c.stopAt, true };
                velto::SteppedPosition run = single;
                for (int i = 0; i < n; ++i)
                    single.step();
                run.steps (n);
                ASSERT_EQ (run.position, single.position) << c.what << " increment " << increment << " n " << n;
                ASSERT_EQ (run.playing, single.playing) << c.what << " increment " << increment << " n " << n;
            }
        }
    }
}
