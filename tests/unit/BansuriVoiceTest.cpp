#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using velto::Engine;

namespace
{
// An engine with the bansuri switched on and fully blended in.
std::unique_ptr<Engine> bansuriEngine (double rate = 48000.0)
{
    auto e = qktest::quietEngine (rate);
    e->targets.rhodesOn = false;
    e->targets.bansuri = true;
    e->bansuriMix = 1.0f;
    e->updateChunk();
    return e;
}

// Renders only the bansuri voice loop into fresh voice buses.
qktest::Stereo renderBansuri (Engine& e, int n, int span = 32)
{
    qktest::Stereo out;
    for (int done = 0; done < n; done += span)
    {
        const int m = std::min (span, n - done);
        std::fill (std::begin (e.voiceBusLeft), std::end (e.voiceBusLeft), 0.0f);
        std::fill (std::begin (e.voiceBusRight), std::end (e.voiceBusRight), 0.0f);
        e.renderBansuriVoices (m);
        out.left.insert (out.left.end(), e.voiceBusLeft, e.voiceBusLeft + m);
        out.right.insert (out.right.end(), e.voiceBusRight, e.voiceBusRight + m);
    }
    return out;
}

double correlation (const std::vector<float>& a, const std::vector<float>& b)
{
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); ++i)
    {
        ab += (double) a[i] * b[i];
        aa += (double) a[i] * a[i];
        bb += (double) b[i] * b[i];
    }
    return ab / std::sqrt (aa * bb);
}

// Power of x[from...] at one frequency (Goertzel).
double power (const std::vector<float>& x, size_t from, double hz, double rate)
{
    const double k = 2.0 * std::cos (2.0 * M_PI * hz / rate);
    double s1 = 0.0, s2 = 0.0;
    for (size_t i = from; i < x.size(); ++i)
    {
        const double s0 = x[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

TEST (BansuriStealing, SeventeenthNoteTakesTheQuietestVoice)
{
    auto e = bansuriEngine();
    for (int i = 0; i < 16; ++i)
    {
        e->noteOn (50 + i, 1.0f);
        renderBansuri (*e, 480);
        if (i == 5)
            e->noteOff (55); // voice 5 fades from here on
    }
    for (const auto& b : e->bansuriVoices)
        ASSERT_TRUE (b.active);
    e->noteOn (90, 1.0f);
    EXPECT_EQ (e->bansuriVoices[5].note, 90);
    EXPECT_TRUE (e->bansuriVoices[5].gate);
    EXPECT_EQ (e->bansuriVoices[5].env, 0.0f);

    // All envelopes equal (one instant): the first voice goes.
    auto f = bansuriEngine();
    for (int i = 0; i < 17; ++i)
        f->noteOn (40 + i, 1.0f);
    EXPECT_EQ (f->bansuriVoices[0].note, 56);
    EXPECT_EQ (f->bansuriVoices[1].note, 41);
}

TEST (BansuriVoices, RepeatedNoteStartsAnotherVoice)
{
    auto e = bansuriEngine();
    e->noteOn (60, 1.0f);
    e->noteOn (60, 1.0f);
    EXPECT_TRUE (e->bansuriVoices[0].active && e->bansuriVoices[0].gate);
    EXPECT_TRUE (e->bansuriVoices[1].active && e->bansuriVoices[1].gate);
}

TEST (BansuriVoices, LeftIsPointNineTwoOfRight)
{
    for (double rate : { 22050.0, 48000.0, 192000.0 })
    {
        auto e = bansuriEngine (rate);
        e->noteOn (72, 0.7f);
        const auto out = renderBansuri (*e, 4096);
        double energy = 0.0;
        for (size_t i = 0; i < out.left.size(); ++i)
        {
            ASSERT_EQ (out.left[i], 0.92f * out.right[i]) << i;
            energy += (double) out.right[i] * out.right[i];
        }
        EXPECT_GT (energy, 0.0);
    }
}

// Each voice has its own noise, also two voices of one note started together, and a
// voice reused for the same note.
TEST (BansuriVoices, EveryVoiceHasItsOwnNoise)
{
    const int n = 96000;
    auto one = bansuriEngine();
    one->noteOn (60, 1.0f);
    const auto a = renderBansuri (*one, n);

    auto two = bansuriEngine();
    two->noteOn (60, 1.0f);
    two->noteOn (60, 1.0f);
    EXPECT_NE (two->bansuriVoices[0].noiseState, two->bansuriVoices[1].noiseState);
    const auto both = renderBansuri (*two, n);
    std::vector<float> second (both.right.size());
    for (size_t i = 0; i < second.size(); ++i)
        second[i] = both.right[i] - a.right[i];
    EXPECT_LT (std::abs (correlation (a.right, second)), 0.3);

    // The same voice struck again for the same note continues its generator.
    auto again = bansuriEngine();
    again->noteOn (60, 1.0f);
    again->noteOff (60);
    renderBansuri (*again, 96000);
    ASSERT_FALSE (again->bansuriVoices[0].active);
    again->noteOn (60, 1.0f);
    const auto b = renderBansuri (*again, n);
    EXPECT_LT (std::abs (correlation (a.right, b.right)), 0.3);
}

TEST (BansuriVoices, NoiseStateIsNeverZero)
{
    // The inverse of the mixing multiplier modulo 2^32 (Newton's iteration).
    const uint32_t a = 2654435761u;
    uint32_t inverse = a;
    for (int i = 0; i < 5; ++i)
        inverse *= 2u - a * inverse;
    ASSERT_EQ (a * inverse, 1u);

    auto e = bansuriEngine();
    for (int note = 0; note < 128; ++note)
    {
        // A previous state that makes state x 2654435761 + note x 40503 = 2^32 - 1,
        // so that adding 1 wraps to 0.
        e->bansuriVoices[0].active = false;
        e->bansuriVoices[0].noiseState = (0xffffffffu - (uint32_t) note * 40503u) * inverse;
        e->noteOn (note, 1.0f);
        EXPECT_EQ (e->bansuriVoices[0].noiseState, 1u) << note;
        e->bansuriVoices[0].active = false;
    }
}

struct TimingCase
{
    double rate;
};

class BansuriTiming : public testing::TestWithParam<double>
{ };

TEST_P (BansuriTiming, AttackAndBreathTimeConstants)
{
    const double rate = GetParam();
    auto e = bansuriEngine (rate);
    e->noteOn (67, 1.0f);
    // One sample at a time, so the envelope can be read at the exact moment.
    int done = 0;
    auto advanceTo = [&] (double seconds)
    {
        const int target = (int) std::lround (seconds * rate);
        renderBansuri (*e, target - done, 1);
        done = target;
    };
    advanceTo (0.05);
    EXPECT_NEAR (e->bansuriVoices[0].breath, std::exp (-1.0), 0.002);
    advanceTo (0.07);
    EXPECT_NEAR (e->bansuriVoices[0].env, 1.0 - std::exp (-1.0), 0.002);
    advanceTo (1.0);
    EXPECT_GT (e->bansuriVoices[0].env, 0.999f); // single precision stalls just below 1 at high rates

    // Steady while held.
    const auto held = renderBansuri (*e, (int) (4.0 * rate));
    const double first = qktest::rms (held.right, 0, held.right.size() / 2);
    const double last = qktest::rms (held.right, held.right.size() / 2, held.right.size());
    EXPECT_NEAR (last / first, 1.0, 0.1);

    // Released without the pedal and with "release" 0: 0.28 s.
    e->noteOff (67);
    done = (int) std::lround (5.0 * rate);
    advanceTo (5.0 + 0.28);
    EXPECT_NEAR (e->bansuriVoices[0].env, std::exp (-1.0), 0.005);
    renderBansuri (*e, (int) (3.0 * rate));
    EXPECT_FALSE (e->bansuriVoices[0].active);
}

INSTANTIATE_TEST_SUITE_P (Rates, BansuriTiming, testing::Values (22050.0, 44100.0, 48000.0, 96000.0, 192000.0));

// Where, within 150 cents of `hz`, the noise spectrum of x[from...] peaks (in cents from
// `hz`, in steps of 10; the power averaged over 11 Hz bands).
int resonancePeakCents (const std::vector<float>& x, size_t from, double hz, double rate)
{
    int bestCents = 0;
    double best = 0.0;
    for (int cents = -150; cents <= 150; cents += 10)
    {
        double band = 0.0;
        for (int k = -4; k <= 4; ++k)
            band += power (x, from, hz * std::pow (2.0, cents / 1200.0) + 1.25 * k, rate);
        if (band > best)
        {
            best = band;
            bestCents = cents;
        }
    }
    return bestCents;
}

// Mean power of x[from...] within 17 cents of `hz`.
double bandPower (const std::vector<float>& x, size_t from, double hz, double rate)
{
    double sum = 0.0;
    for (int k = -10; k <= 10; ++k)
        sum += power (x, from, hz * (1.0 + 0.001 * k), rate);
    return sum / 21.0;
}

// The noise rings at the note's pitch and, through the second resonator, an octave above:
// there the spectrum stands well above its level a minor third either side.
TEST (BansuriVoices, ResonatesAtTheNotesPitchAndItsOctave)
{
    const struct
    {
        int note;
        float pitch; // semitones of bend and tuning
    } cases[] { { 69, 0.0f }, { 69, 1.0f }, { 57, 0.0f }, { 81, -2.0f }, { 93, 0.0f } };
    for (const auto& c : cases)
    {
        auto e = bansuriEngine();
        e->smoothedPitch = c.pitch;
        e->pitchBend = c.pitch;
        e->noteOn (c.note, 1.0f);
        const auto out = renderBansuri (*e, 96000);
        const double f = qktest::noteHz (c.note + c.pitch);
        EXPECT_LE (std::abs (resonancePeakCents (out.right, 19200, f, 48000.0)), 30) << c.note << " " << c.pitch;
        const double octave = bandPower (out.right, 19200, 2.0 * f, 48000.0);
        for (double third : { std::pow (2.0, -0.25), std::pow (2.0, 0.25) })
            EXPECT_GT (octave, 4.0 * bandPower (out.right, 19200, 2.0 * f * third, 48000.0))
                << "octave of " << c.note << " " << c.pitch << " against x" << third;
    }
}

TEST (BansuriVoices, SwitchingOffFadesTheSoundingVoices)
{
    auto e = bansuriEngine();
    e->noteOn (60, 1.0f);
    qktest::renderSamples (*e, 9600);
    e->targets.bansuri = false;
    qktest::renderSamples (*e, 9600); // 300 chunks: bansuriMix 0.92^300
    EXPECT_LT (e->bansuriMix, 1e-9f);
    EXPECT_TRUE (e->bansuriVoices[0].active); // still held, but no longer heard
    const auto out = renderBansuri (*e, 256);
    EXPECT_LT (qktest::rms (out.right, 0, 256), 1e-9);
}
} // namespace

// Voices side by side in vector lanes must leave the buses and every voice exactly as the
// one-voice form run voice after voice does: any count (full and partial sets of four,
// one or two sets at a time), any span length, gated, pedalled and released voices, with
// and without their breath transient, resonators from silent to the top of their range,
// and buses that already hold sound.
namespace
{
using velto::BansuriSpanShared;
using velto::BansuriSpanVoice;
using velto::BansuriVoice;

struct Voices
{
    std::vector<BansuriVoice> voice;
    std::vector<BansuriSpanVoice> values;
};

// Voice k of a varied set: states, tunings and gains drawn from a small generator.
// How the voices of a set stand: held or released, and whether their breath transient is over.
enum class Mix
{
    varied,
    allHeld,
    allReleased,
    breathGone,
    breathGoneReleased
};

Voices variedVoices (int count, uint32_t seed, Mix mix)
{
    uint32_t r = seed;
    const auto next = [&r] (float lo, float hi)
    {
        r = r * 1664525u + 1013904223u;
        return lo + (hi - lo) * (float) (r >> 8) / 16777216.0f;
    };
    Voices v;
    for (int k = 0; k < count; ++k)
    {
        BansuriVoice b;
        b.active = true;
        b.gate = mix == Mix::allHeld || ((mix == Mix::varied || mix == Mix::breathGone) && k % 3 != 2);
        b.sustained = mix != Mix::allReleased && mix != Mix::breathGoneReleased && k % 5 == 4;
        b.note = 40 + 3 * k;
        b.amp = next (0.4f, 1.0f);
        b.env = k % 4 == 0 ? 0.0f : next (0.0f, 1.0f);
        const bool breathGone = mix == Mix::breathGone || mix == Mix::breathGoneReleased;
        b.breath = breathGone || k % 6 == 1 ? 0.0f : next (0.0f, 1.0f);
        b.releaseMult = b.gate || b.sustained ? 1.0f : next (0.99f, 0.9999f);
        b.low1 = next (-0.5f, 0.5f);
        b.band1 = next (-0.5f, 0.5f);
        b.low2 = next (-0.5f, 0.5f);
        b.band2 = next (-0.5f, 0.5f);
        b.noiseLow = next (-0.1f, 0.1f);
        b.noiseState = (uint32_t) k * 2654435761u + seed + 1u;
        BansuriSpanVoice s;
        const float c[] { 0.0f, 1.0e-5f, 0.02f, 0.3f, 0.9f, 1.0f };
        s.c1 = c[(size_t) k % 6];
        s.c2 = c[(size_t) (k + 2) % 6];
        s.w1 = 0.9f * std::sqrt (0.12f / std::max (s.c1, 0.0001f));
        s.w2 = 0.35f * std::sqrt (0.12f / std::max (s.c2, 0.0001f));
        s.outGain = k % 7 == 3 ? 0.0f : next (0.0f, 0.03f);
        s.held = b.gate || b.sustained;
        v.voice.push_back (b);
        v.values.push_back (s);
    }
    return v;
}

bool sameVoice (const BansuriVoice& a, const BansuriVoice& b)
{
    return a.noiseState == b.noiseState && std::memcmp (&a.low1, &b.low1, sizeof (float)) == 0 &&
           std::memcmp (&a.band1, &b.band1, sizeof (float)) == 0 && std::memcmp (&a.low2, &b.low2, sizeof (float)) == 0 &&
           std::memcmp (&a.band2, &b.band2, sizeof (float)) == 0 && std::memcmp (&a.noiseLow, &b.noiseLow, sizeof (float)) == 0 &&
           std::memcmp (&a.env, &b.env, sizeof (float)) == 0 && std::memcmp (&a.breath, &b.breath, sizeof (float)) == 0;
}

TEST (BansuriLanes, EqualTheOneVoiceFormVoiceAfterVoice)
{
    BansuriSpanShared shared;
    shared.attackCoef = (float) (1.0 - std::exp (-1.0 / (0.07 * 48000.0)));
    shared.breathMult = (float) std::exp (-1.0 / (0.05 * 48000.0));
    shared.noiseCoef = (float) (1.0 - std::exp (-2.0 * M_PI * 3200.0 / 48000.0));

    const int counts[] { 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 16 };
    const int spans[] { 1, 2, 3, 4, 5, 8, 17, 31, 32 };
    const Mix mixes[] { Mix::varied, Mix::allHeld, Mix::allReleased, Mix::breathGone, Mix::breathGoneReleased };
    for (int count : counts)
    {
        for (int n : spans)
        {
            for (Mix mix : mixes)
            {
                auto one = variedVoices (count, (uint32_t) (count * 100 + n), mix);
                auto side = one;
                float leftOne[32], rightOne[32], leftSide[32], rightSide[32];
                for (int t = 0; t < 32; ++t)
                {
                    // A bus that already holds the layer voices' sound, a negative zero among it.
                    leftOne[t] = leftSide[t] = t == 1 ? -0.0f : 0.01f * (float) (t % 7) - 0.03f;
                    rightOne[t] = rightSide[t] = t == 2 ? -0.0f : 0.02f * (float) (t % 5) - 0.04f;
                }

                // Three spans in a row, so that the states carried from one to the next count too.
                for (int span = 0; span < 3; ++span)
                {
                    for (int k = 0; k < count; ++k)
                        velto::addBansuriVoice (one.voice[(size_t) k], one.values[(size_t) k], shared, n, leftOne, rightOne);
                    std::vector<BansuriVoice*> pointers;
                    for (auto& b : side.voice)
                        pointers.push_back (&b);
                    velto::addBansuriVoices (pointers.data(), side.values.data(), count, shared, n, leftSide, rightSide);
                }

                EXPECT_EQ (std::memcmp (leftOne, leftSide, sizeof (leftOne)), 0)
                    << count << " voices, " << n << " samples, mix " << (int) mix;
                EXPECT_EQ (std::memcmp (rightOne, rightSide, sizeof (rightOne)), 0)
                    << count << " voices, " << n << " samples, mix " << (int) mix;
                for (int k = 0; k < count; ++k)
                    EXPECT_TRUE (sameVoice (one.voice[(size_t) k], side.voice[(size_t) k]))
                        << "voice " << k << " of " << count << ", " << n << " samples, mix " << (int) mix;
            }
        }
    }
}

// The resonators' sines against the library's over their whole range: within an ulp of
// double precision, and the coefficients made from them (2 sin in single precision) the same.
TEST (BansuriLanes, ResonatorSinesMatchTheLibrarysSine)
{
    const double top = 0.16 * M_PI;
    std::vector<double> angles { 0.0, 1.0e-300, 1.0e-9, 1.0e-4, 0.01, 0.1, 0.25, 0.5, top };
    for (int i = 0; i <= 200000; ++i)
        angles.push_back (top * i / 200000.0);
    for (size_t i = 0; i + 1 < angles.size(); i += 2)
    {
        const velto::DoublePair sines = velto::resonatorSines (velto::DoublePair { angles[i], angles[i + 1] });
        for (size_t k = 0; k < 2; ++k)
        {
            const double x = angles[i + k], want = std::sin (x);
            const double ulp = std::nextafter (want, 1.0) - want;
            ASSERT_LE (std::abs (sines[k] - want), x > 0.0 ? ulp : 0.0) << x;
            ASSERT_EQ ((float) (2.0 * sines[k]), (float) (2.0 * want)) << x;
        }
    }
}

// The shared values of a span follow every change of sample rate, span length and glide
// setting, also after a span that took them from the last one.
TEST (BansuriLanes, SharedValuesFollowRateSpanAndGlide)
{
    const struct
    {
        double rate;
        int n;
        float meend;
        bool bansuri;
    } cases[] { { 48000.0, 32, 0.0f, true },  { 48000.0, 32, 0.0f, true },  { 48000.0, 7, 0.0f, true },
                { 48000.0, 32, 0.3f, true },  { 48000.0, 32, 0.3f, false }, { 96000.0, 32, 0.3f, false },
                { 96000.0, 32, 0.3f, false }, { 44100.0, 1, 1.0f, true },   { 48000.0, 32, 0.0f, true } };
    auto e = bansuriEngine();
    for (const auto& c : cases)
    {
        if (std::abs (e->sampleRate - c.rate) > 0.5)
            e->prepare (c.rate);
        auto fresh = bansuriEngine (c.rate);
        for (auto* engine : { e.get(), fresh.get() })
        {
            engine->smoothed.meend = c.meend;
            engine->smoothed.bansuri = c.bansuri;
        }
        const auto got = e->bansuriSpanShared (c.n);
        const auto want = fresh->bansuriSpanShared (c.n);
        const float gotFloats[] { got.attackCoef, got.breathMult, got.noiseCoef, got.glideMult, got.glideFastMult };
        const float wantFloats[] { want.attackCoef, want.breathMult, want.noiseCoef, want.glideMult, want.glideFastMult };
        EXPECT_EQ (std::memcmp (gotFloats, wantFloats, sizeof (gotFloats)), 0) << c.rate << " " << c.n << " " << c.meend;
        EXPECT_EQ (got.dt, want.dt);
        EXPECT_EQ (got.maxFrequency, want.maxFrequency);
    }
}

// The engine's voice loop against the one-voice form run voice after voice on a copy
// of its voices: notes start and end between spans of every length from 1 to 32, the
// pedal holds some, so the set of sounding voices changes from span to span.
TEST (BansuriLanes, EngineLoopMatchesTheOneVoiceFormAsVoicesComeAndGo)
{
    auto e = bansuriEngine();
    e->targets.meend = 0.4f; // glides, so the tunings move from span to span
    uint32_t r = 7u;
    const auto below = [&r] (int limit)
    {
        r = r * 1664525u + 1013904223u;
        return (int) ((r >> 8) % (uint32_t) limit);
    };
    int sounding = 0, most = 0;
    for (int step = 0; step < 3000; ++step)
    {
        const int note = 40 + below (30);
        const int event = below (8);
        if (event < 3)
            e->noteOn (note, 0.3f + 0.1f * (float) below (8));
        else if (event < 7)
            e->noteOff (note);
        else
        {
            e->sustain = ! e->sustain;
            if (! e->sustain)
                e->releaseSustained();
        }
        if (e->chunkPos == 0)
            e->updateChunk();
        const int n = std::min (1 + below (32), velto::kChunkSize - e->chunkPos);

        // The copy, voice after voice, each started on its own.
        BansuriVoice copy[velto::kNumBansuriVoices];
        std::copy (std::begin (e->bansuriVoices), std::end (e->bansuriVoices), copy);
        float left[velto::kChunkSize] {}, right[velto::kChunkSize] {};
        const auto shared = e->bansuriSpanShared (n);
        sounding = 0;
        for (auto& b : copy)
        {
            if (! b.active)
                continue;
            ++sounding;
            BansuriVoice* const one[] { &b };
            velto::BansuriSpanVoice values;
            e->startBansuriSpans (one, 1, shared, &values);
            velto::addBansuriVoice (b, values, shared, n, left, right);
            Engine::endBansuriSpan (b);
        }
        most = std::max (most, sounding);

        std::fill (std::begin (e->voiceBusLeft), std::end (e->voiceBusLeft), 0.0f);
        std::fill (std::begin (e->voiceBusRight), std::end (e->voiceBusRight), 0.0f);
        e->renderBansuriVoices (n);
        e->chunkPos = (e->chunkPos + n) % velto::kChunkSize;

        ASSERT_EQ (std::memcmp (e->voiceBusLeft, left, sizeof (float) * (size_t) n), 0) << step;
        ASSERT_EQ (std::memcmp (e->voiceBusRight, right, sizeof (float) * (size_t) n), 0) << step;
        for (int i = 0; i < velto::kNumBansuriVoices; ++i)
        {
            ASSERT_EQ (e->bansuriVoices[i].active, copy[i].active) << step << " voice " << i;
            ASSERT_TRUE (sameVoice (e->bansuriVoices[i], copy[i])) << step << " voice " << i;
        }
    }
    EXPECT_GE (most, 9); // more than one set of four lanes at a time
}
} // namespace
