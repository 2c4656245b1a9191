#include "EngineTestSupport.h"
#include "engine/CatmullRom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using velto::Engine;

namespace
{
struct PitchCase
{
    int note;
    double outputRate;
    double keyRate;
    float tuning; // semitones
    float bend;   // semitones
    float keyTuneCents;
};

class TinePitch : public testing::TestWithParam<PitchCase>
{ };

TEST_P (TinePitch, RenderedPitchMatchesTheNote)
{
    const auto c = GetParam();
    static const qktest::SyntheticKeys keys48 (48000.0, 48000);
    static const qktest::SyntheticKeys keys44 (44100.0, 44100);
    const auto& keys = c.keyRate > 46000.0 ? keys48 : keys44;

    auto e = std::make_unique<Engine>();
    for (auto& on : e->targets.effectOn)
        on = false;
    e->targets.pickupDrive = 0.0f; // a clean sine through the filter
    e->tuningOffset = c.tuning;
    e->pitchBend = c.bend;
    e->smoothedPitch = c.tuning + c.bend;
    e->prepare (c.outputRate);
    keys.install (*e);
    const int key = c.note < 28 ? 0 : std::min (c.note - 28, 72);
    e->keySamples[key].tuneCents = c.keyTuneCents;

    e->noteOn (c.note, 0.8f);
    const auto out = qktest::renderSamples (*e, (int) (0.45 * c.outputRate));
    const double measured =
        qktest::measureFrequency (out.left, (size_t) (0.1 * c.outputRate), (size_t) (0.44 * c.outputRate), c.outputRate);
    const double expected = qktest::noteHz (c.note + c.tuning + c.bend - c.keyTuneCents / 100.0);
    EXPECT_NEAR (qktest::cents (measured, expected), 0.0, 0.5) << measured << " Hz, expected " << expected;
}

INSTANTIATE_TEST_SUITE_P (
    Cases, TinePitch,
    testing::Values (PitchCase { 60, 48000.0, 48000.0, 0.0f, 0.0f, 0.0f }, PitchCase { 28, 48000.0, 48000.0, 0.0f, 0.0f, 0.0f },
                     PitchCase { 100, 48000.0, 48000.0, 0.0f, 0.0f, 0.0f },
                     PitchCase { 20, 48000.0, 48000.0, 0.0f, 0.0f, 0.0f },  // the note-28 recording, 800 cents down
                     PitchCase { 105, 48000.0, 48000.0, 0.0f, 0.0f, 0.0f }, // the note-100 recording, 500 up
                     PitchCase { 69, 96000.0, 44100.0, 0.0f, 0.0f, 0.0f }, PitchCase { 45, 22050.0, 48000.0, 0.0f, 0.0f, 0.0f },
                     PitchCase { 81, 192000.0, 44100.0, 0.0f, 0.0f, 0.0f },
                     PitchCase { 64, 48000.0, 48000.0, 0.0782f, 0.0f, 0.0f }, // concert pitch 442 Hz
                     PitchCase { 64, 48000.0, 48000.0, 0.0f, -2.0f, 0.0f }, PitchCase { 72, 44100.0, 48000.0, 0.0f, 1.5f, 0.0f },
                     PitchCase { 60, 48000.0, 48000.0, 0.0f, 0.0f, 30.0f })); // a sharp recording is corrected

TEST (TineStart, SilentUntilTheNextChunkStart)
{
    qktest::SyntheticKeys keys (48000.0, 48000);
    auto e = qktest::quietEngine (48000.0);
    keys.install (*e);
    std::vector<float> l (64, 1.0f), r (64, 1.0f);
    e->render (l.data(), r.data(), 5);
    e->noteOn (64, 1.0f);
    e->render (l.data() + 5, r.data() + 5, 59);
    for (int i = 5; i < 32; ++i)
        EXPECT_EQ (l[(size_t) i], 0.0f) << i;
    float loudest = 0.0f;
    for (int i = 32; i < 64; ++i)
        loudest = std::max (loudest, std::abs (l[(size_t) i]));
    EXPECT_GT (loudest, 0.001f);
    // The position waited at the recording's start through the silent part, then
    // moved one frame per sample.
    EXPECT_DOUBLE_EQ (e->tineVoices[0].position, 32.0);
}

TEST (TineStart, EndsAtTheEndOfItsRecording)
{
    qktest::SyntheticKeys keys (48000.0, 1000);
    auto e = qktest::quietEngine (48000.0);
    keys.install (*e);
    e->noteOn (60, 1.0f); // recorded at its own pitch: one frame per sample
    qktest::renderSamples (*e, 998);
    EXPECT_TRUE (e->tineVoices[0].active);
    qktest::renderSamples (*e, 1);
    EXPECT_FALSE (e->tineVoices[0].active);
}

TEST (TineStart, AKeyWithoutUsableFramesPlaysNoTine)
{
    qktest::SyntheticKeys keys (48000.0, 48000);
    for (int frames : { 0, 3 })
    {
        auto e = qktest::quietEngine (48000.0);
        keys.install (*e);
        e->keySamples[32].numFrames = frames;
        e->keySamples[33].data = nullptr;
        e->targets.bansuri = true;
        e->noteOn (60, 1.0f);
        e->noteOn (61, 1.0f);
        for (const auto& t : e->tineVoices)
            EXPECT_FALSE (t.active);
        EXPECT_TRUE (e->bansuriVoices[0].active);
        qktest::renderSamples (*e, 4800);
    }
}

TEST (TineRestrike, OldVoiceFadesIn30msUnderTheNewOne)
{
    qktest::SyntheticKeys keys (48000.0, 48000);
    auto e = qktest::quietEngine (48000.0);
    keys.install (*e);
    e->noteOn (60, 1.0f);
    qktest::renderSamples (*e, 4800);
    e->noteOn (60, 0.5f);
    const auto& old = e->tineVoices[0];
    const auto& fresh = e->tineVoices[1];
    EXPECT_TRUE (old.killed);
    EXPECT_FALSE (old.gate);
    EXPECT_TRUE (fresh.active && fresh.gate && ! fresh.killed);
    qktest::renderSamples (*e, 1440); // one time constant
    EXPECT_NEAR (old.killEnv, std::exp (-1.0), 0.002);
    EXPECT_TRUE (old.active); // both sound briefly
    qktest::renderSamples (*e, 9600);
    EXPECT_FALSE (old.active);
    EXPECT_TRUE (fresh.active);
}

std::set<uint64_t> liveSerials (const Engine& e)
{
    std::set<uint64_t> s;
    for (const auto& t : e.tineVoices)
        if (t.active && ! t.killed)
            s.insert (t.serial);
    return s;
}

std::set<uint64_t> activeSerials (const Engine& e)
{
    std::set<uint64_t> s;
    for (const auto& t : e.tineVoices)
        if (t.active)
            s.insert (t.serial);
    return s;
}

TEST (TineStealing, FortyFirstNoteKillsTheOldest)
{
    qktest::SyntheticKeys keys (48000.0, 4 * 48000);
    auto e = qktest::quietEngine (48000.0);
    keys.install (*e);
    for (int i = 0; i < 40; ++i)
    {
        e->noteOn (30 + i, 1.0f);
        qktest::renderSamples (*e, 64);
    }
    e->noteOn (90, 1.0f);
    EXPECT_TRUE (e->tineVoices[0].killed);
    for (int i = 1; i < 41; ++i)
        EXPECT_FALSE (e->tineVoices[i].killed) << i;
    EXPECT_EQ (e->tineVoices[40].note, 90);
    qktest::renderSamples (*e, 288); // the steal's fade: one time constant of 6 ms
    EXPECT_NEAR (e->tineVoices[0].killEnv, std::exp (-1.0), 0.002);
}

TEST (TineStealing, QuietestReleasedVoiceGoesFirst)
{
    qktest::SyntheticKeys keys (48000.0, 4 * 48000);
    auto e = qktest::quietEngine (48000.0);
    keys.install (*e);
    for (int i = 0; i < 40; ++i)
        e->noteOn (30 + i, 1.0f);
    qktest::renderSamples (*e, 4800);
    e->noteOff (40); // voice 10, released first: quieter by the time of the steal
    qktest::renderSamples (*e, 2400);
    e->noteOff (35); // voice 5
    qktest::renderSamples (*e, 480);
    e->noteOn (90, 1.0f);
    EXPECT_TRUE (e->tineVoices[10].killed);
    EXPECT_FALSE (e->tineVoices[5].killed);
    EXPECT_FALSE (e->tineVoices[0].killed);
}

// Many notes in one instant with every voice busy: a sounding voice is never cut
// off without its fade, and no note is dropped.
TEST (TineStealing, BurstOfNotesNeverOverwritesASoundingVoice)
{
    qktest::SyntheticKeys keys (48000.0, 4 * 48000);
    auto e = qktest::quietEngine (48000.0);
    keys.install (*e);

    // Voice 0 is stolen, fades out and is reused by a young note, so it is sounding
    // when the voices fill up.
    for (int i = 0; i < 41; ++i)
        e->noteOn (28 + i, 1.0f);
    qktest::renderSamples (*e, 4800);
    ASSERT_FALSE (e->tineVoices[0].active);

    for (int note = 69; note <= 100; ++note)
    {
        const auto live = liveSerials (*e);
        e->noteOn (note, 1.0f);
        const auto after = activeSerials (*e);
        int lost = 0;
        for (auto s : live)
            lost += after.count (s) == 0;
        EXPECT_EQ (lost, 0) << "note " << note;
        bool started = false;
        for (const auto& t : e->tineVoices)
            started = started || (t.active && t.gate && t.note == note && t.serial == e->tineSerial);
        EXPECT_TRUE (started) << "note " << note;
        EXPECT_LE (liveSerials (*e).size(), 40u);
    }
}

TEST (TineEnvelope, DecayKnobSetsTheNaturalDecay)
{
    qktest::SyntheticKeys keys (48000.0, 3 * 48000);
    const struct
    {
        float decay;
        double tau; // 0 for no decay at all
    } cases[] { { 1.0f, 0.0 }, { 0.995f, 0.0 }, { 0.0f, 0.25 }, { 0.25f, 0.25 * std::pow (2.0, 1.5) } };
    for (const auto& c : cases)
    {
        auto e = std::make_unique<Engine>();
        for (auto& on : e->targets.effectOn)
            on = false;
        e->targets.decay = c.decay;
        e->prepare (48000.0);
        keys.install (*e);
        e->noteOn (69, 1.0f);
        const auto out = qktest::renderSamples (*e, 48000);
        const double early = qktest::rms (out.left, 4800, 9600);
        const double late = qktest::rms (out.left, 33600, 38400);
        const double expected = c.tau > 0.0 ? std::exp (-0.6 / c.tau) : 1.0;
        EXPECT_NEAR (late / early, expected, 0.02 * expected + 1e-4) << c.decay;
    }
}

TEST (TineEnvelope, DamperFollowsTheNoteOff)
{
    qktest::SyntheticKeys keys (48000.0, 3 * 48000);
    auto e = qktest::quietEngine (48000.0);
    keys.install (*e);
    e->noteOn (69, 1.0f);
    qktest::renderSamples (*e, 4800 - e->chunkPos);
    e->noteOff (69);
    const auto out = qktest::renderSamples (*e, 4800);
    const double tau = 0.13 - 0.06 * 41.0 / 72.0;
    // The filter closes with the damper too (0.8 sqrt(damper) + 0.2), so compare the first
    // 10 ms, where the damper has already fallen but the filter barely moved at 880 Hz.
    const double a = qktest::rms (out.left, 0, 480);
    const double b = qktest::rms (out.left, 480, 960);
    EXPECT_NEAR (b / a, std::exp (-0.01 / tau), 0.03);
}

struct AttackCase
{
    float attack;
    bool bansuri;
    double seconds; // 0: starts at full level
};

TEST (TineEnvelope, AttackTimes)
{
    qktest::SyntheticKeys keys (48000.0, 48000);
    const AttackCase cases[] { { 0.0f, false, 0.0 }, { 0.01f, false, 0.0 }, { 0.0f, true, 0.132 },
                               { 0.5f, false, 1.0 }, { 0.5f, true, 1.0 },   { 0.1f, true, 0.132 } };
    for (const auto& c : cases)
    {
        auto e = qktest::quietEngine (48000.0);
        keys.install (*e);
        e->targets.attack = c.attack;
        e->targets.bansuri = c.bansuri;
        e->noteOn (60, 1.0f);
        const auto& t = e->tineVoices[0];
        if (c.seconds <= 0.0)
        {
            EXPECT_EQ (t.attackEnv, 1.0f);
            EXPECT_EQ (t.attackCoef, 0.0f);
        }
        else
        {
            // From silence to 1 - 1/e of full level in one time constant, a third of the attack time.
            EXPECT_EQ (t.attackEnv, 0.0f);
            qktest::renderSamples (*e, (int) std::lround (0.33 * c.seconds * 48000.0), 1);
            EXPECT_NEAR (t.attackEnv, 1.0 - std::exp (-1.0), 0.002) << c.attack << " " << c.bansuri;
        }
    }
}

// Level of the tine bus from 0.1 s to 0.3 s after a note-on, every key holding the same sine
// at `hz`: each note plays its own key, so the sine comes out at `hz`.
double tineLevelAt (double hz, int note, float v, double rate = 48000.0)
{
    std::vector<int16_t> sine = qktest::sineFrames (hz, rate, (int) rate);
    auto e = qktest::quietEngine (rate);
    e->targets.pickupDrive = 0.0f; // no pickup: the filter alone
    e->prepare (rate);
    for (auto& k : e->keySamples)
        k = { sine.data(), (int) rate, 0.0f, 1.0f };
    e->keyRate = rate;
    e->hasKeys = true;
    e->noteOn (note, v);
    std::vector<float> mono ((size_t) (0.3 * rate));
    for (size_t i = 0; i < mono.size(); i += 32)
    {
        e->updateChunk();
        e->renderVoices (mono.data() + i, 32);
    }
    return qktest::rms (mono, (size_t) (0.1 * rate), mono.size());
}

// The tine's low-pass opens with velocity, f0 x 2^(7.4 v'^2 + 0.9), up to 20 kHz: at that
// frequency the filter passes 1 / 1.25 of what it passes far below.
TEST (TineStart, CutoffFollowsVelocityUpTo20kHz)
{
    const struct
    {
        int note;
        float v;
        double cutoff, below;
    } cases[] {
        { 28, 1.0f, 12986.2, 1000.0 }, { 28, 0.0f, 108.75, 20.0 }, { 60, 0.5f, 3739.0, 300.0 }, { 60, 1.0f, 20000.0, 1000.0 }
    };
    for (const auto& c : cases)
    {
        // `below` lies far enough under the corner for the filter to pass it within 1 %.
        const double gain = tineLevelAt (c.cutoff, c.note, c.v) / tineLevelAt (c.below, c.note, c.v);
        EXPECT_NEAR (gain, 0.8, 0.012) << c.note << " " << c.v;
    }
}
// One span of the tine bus, voice after voice and sample after sample, from copies of
// the voices as they stand before the span: how the voices sound, written out plainly.
std::vector<float> plainTineSpan (std::vector<velto::TineVoice> voices, const Engine& e, int n)
{
    std::vector<float> mono ((size_t) n, 0.0f);
    for (auto& t : voices)
    {
        const auto& sample = e.keySamples[t.key];
        if (! t.active || sample.data == nullptr || sample.numFrames <= 3)
            continue;
        const int16_t* s = sample.data;
        const float scale = t.gain * t.level / 32768.0f;
        const double step = t.primed ? t.step : 0.0;
        for (int j = 0; j < n; ++j)
        {
            if (t.position >= sample.numFrames - 2.0)
                break;
            const int i = (int) t.position;
            const auto fr = (float) (t.position - i);
            const float x0 = s[i == 0 ? 0 : i - 1], x1 = s[i], x2 = s[i + 1], x3 = s[i + 2];
            float y = velto::catmullRom (x0, x1, x2, x3, fr) * scale;
            t.position += step;
            if (t.shaperDrive > 0.001f)
            {
                // In double, with the rest level f (-bias) itself: at a small drive the
                // quotient magnifies whatever is left of the difference.
                const double u = (double) y * t.shaperDrive - t.bias;
                const double rest = 1.0 / std::sqrt ((double) t.bias * t.bias + 1.0);
                y = (float) ((1.0 / std::sqrt (u * u + 1.0) - rest) * t.makeup / ((double) t.shaperDrive * t.slope));
            }
            const float d = y - t.ic2;
            const float band = t.a1 * t.ic1 + t.a2 * d;
            const float low = t.ic2 + t.a2 * t.ic1 + t.a3 * d;
            t.ic1 = 2.0f * band - t.ic1;
            t.ic2 = 2.0f * low - t.ic2;
            if (t.damperMult > 0.0f)
                t.damperEnv *= t.damperMult;
            t.decayEnv *= t.decayMult;
            if (t.killed)
                t.killEnv *= t.killMult;
            if (t.attackEnv < 1.0f)
            {
                t.attackEnv += (1.0f - t.attackEnv) * t.attackCoef;
                if (t.attackEnv > 0.9999f)
                    t.attackEnv = 1.0f;
            }
            mono[(size_t) j] += low * t.decayEnv * t.damperEnv * t.killEnv * t.attackEnv;
        }
    }
    return mono;
}

// The largest difference allowed between the engine's voices and the plain form: the
// engine fuses multiply-adds where the processor has them, and every rounding that
// differs may grow a little through the resonant low-pass. Far below what a wrong
// frame, fraction, envelope step or end of a recording gives.
constexpr float kTineBound = 1.0f / 262144.0f; // 2^-18

// The engine's sum of a span against the plain voice-by-voice sum: a -0 only where the
// plain form has one (silence is silence), else within the bound.
void expectPlainSpan (const std::vector<float>& mono, const std::vector<float>& expected, const std::string& where)
{
    for (size_t j = 0; j < mono.size(); ++j)
    {
        if (expected[j] == 0.0f)
            ASSERT_EQ (std::memcmp (&mono[j], &expected[j], sizeof (float)), 0) << where << ", sample " << j;
        else
            ASSERT_NEAR (mono[j], expected[j], kTineBound) << where << ", sample " << j;
    }
}

// The engine renders several voices at a time, one vector lane each (eight, four, or
// one or two on their own); the result must be the plain voice-by-voice sum wherever a
// span starts and ends, at the start of a recording, at its end (after an odd or even
// number of samples) and while a voice waits for its first chunk start.
TEST (TineRender, SpansMatchThePlainPerSampleForm)
{
    struct Case
    {
        const char* name;
        double rate;
        int frames;
        std::vector<int> spans; // one chunk
        float attack;
        float decay = 1.0f;       // below 0.995 the tines die away by themselves
        float pickupDrive = 0.4f; // near 0.0014 the shaper runs for some voices and not for others
    };
    const Case cases[] = {
        { "whole chunks", 48000.0, 200, { 32 }, 0.0f },
        { "one sample first", 48000.0, 211, { 1, 31 }, 0.0f },
        { "odd pieces", 48000.0, 157, { 7, 5, 13, 7 }, 0.2f },
        { "96 kHz, half steps", 96000.0, 120, { 3, 29 }, 0.0f },
        { "22.05 kHz", 22050.0, 500, { 16, 16 }, 0.1f },
        { "dying away", 48000.0, 900, { 32 }, 0.0f, 0.3f },
        { "dying away, attack, odd pieces", 44100.0, 700, { 5, 27 }, 0.3f, 0.6f },
        { "long recordings, dozens of voices", 48000.0, 20000, { 32 }, 0.0f },
        { "long recordings, odd pieces", 96000.0, 20000, { 11, 21 }, 0.1f, 0.5f },
        { "no pickup drive", 48000.0, 700, { 9, 23 }, 0.0f, 1.0f, 0.0f },
        { "pickup drive at the shaper's threshold", 48000.0, 5000, { 32 }, 0.0f, 1.0f, 0.0014f },
    };
    for (const auto& c : cases)
    {
        const qktest::SyntheticKeys keys (48000.0, c.frames);
        auto e = qktest::quietEngine (c.rate);
        e->targets.attack = c.attack;
        e->targets.decay = c.decay;
        e->targets.pickupDrive = c.pickupDrive;
        e->smoothed.pickupDrive = c.pickupDrive;
        keys.install (*e);
        int compared = 0;
        for (int chunk = 0; chunk < 24; ++chunk)
        {
            e->updateChunk();
            for (size_t span = 0; span < c.spans.size(); ++span)
            {
                // Notes start at chunk starts and between spans; one is struck again
                // (a killed voice) and one released (the damper).
                if (span == c.spans.size() - 1 || chunk % 5 == 0)
                {
                    const int notes[] = { 60, 67, 20, 105, 43, 60, 81, 55 };
                    e->noteOn (notes[(chunk + (int) span) % 8], 0.3f + 0.1f * (float) (chunk % 7));
                }
                if (chunk == 6 && span == 0)
                    e->noteOff (67);
                const int n = c.spans[span];
                const std::vector<velto::TineVoice> before (std::begin (e->tineVoices), std::end (e->tineVoices));
                const auto expected = plainTineSpan (before, *e, n);
                std::vector<float> mono ((size_t) n, 0.5f);
                e->renderVoices (mono.data(), n);
                expectPlainSpan (mono, expected,
                                 std::string (c.name) + ", chunk " + std::to_string (chunk) + ", span " + std::to_string (span));
                compared += n;
            }
        }
        EXPECT_EQ (compared, 24 * 32) << c.name;
    }
}

// Dozens of voices started, struck again, stolen, sustained and released, with the
// bansuri's vibrato and low-pass cap, through every size of lane group: chunk after
// chunk the plain voice-by-voice sum.
TEST (TineRender, DozensOfVoicesMatchThePlainForm)
{
    const qktest::SyntheticKeys keys (44100.0, 30000);
    auto e = qktest::quietEngine (48000.0);
    e->targets.decay = 0.7f;
    e->targets.bansuri = true;
    keys.install (*e);
    float loudest = 0.0f;
    std::set<int> groupSizes;
    for (int chunk = 0; chunk < 400; ++chunk)
    {
        e->sustain = chunk % 80 < 60;
        e->updateChunk();
        for (int k = 0; k < 3 && chunk % 4 == 0; ++k)
            e->noteOn (20 + (chunk * 7 + k * 13) % 90, 0.2f + 0.25f * (float) k);
        if (chunk % 6 == 0)
            e->noteOff (20 + (chunk * 5) % 90);
        if (chunk % 80 == 60)
            e->releaseSustained();
        const std::vector<velto::TineVoice> before (std::begin (e->tineVoices), std::end (e->tineVoices));
        int active = 0;
        for (const auto& t : before)
            active += t.active ? 1 : 0;
        groupSizes.insert (active % 8);
        const auto expected = plainTineSpan (before, *e, 32);
        std::vector<float> mono (32, 0.5f);
        e->renderVoices (mono.data(), 32);
        expectPlainSpan (mono, expected, "chunk " + std::to_string (chunk));
        for (const float x : mono)
            loudest = std::max (loudest, std::abs (x));
    }
    EXPECT_GT (loudest, 0.05f);
    EXPECT_GE (groupSizes.size(), 6u) << "the voices came in too few group sizes";
}
} // namespace
