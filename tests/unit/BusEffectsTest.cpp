#include "engine/BusEffects.h"
#include "engine/Engine.h"
#include "engine/FastApproximations.h"
#include "engine/KnobLaws.h"
#include "engine/OnePole.h"
#include "tests/support/SyntheticRecordings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

using velto::Engine;

namespace
{
constexpr double kRate = 48000.0;

std::unique_ptr<Engine> preparedEngine (double rate = kRate)
{
    auto e = std::make_unique<Engine>();
    e->prepare (rate);
    return e;
}

void allEffectsOff (Engine& e)
{
    for (float& a : e.effectAmount)
        a = 0.0f;
}

std::vector<float> noise (int n, uint32_t seed, float level)
{
    std::vector<float> x ((size_t) n);
    for (auto& v : x)
    {
        seed = seed * 1664525u + 1013904223u;
        v = (float) (int32_t) seed * (level / 2147483648.0f);
    }
    return x;
}

// The largest difference allowed between an effect and its plain per-sample form, relative
// to the loudest input: far below what a wrong coefficient, tap or step gives. The
// chorus's swept taps take most of it: a delay of hundreds of samples moves by a
// rounding of its own size, and a tap between two unlike samples with it.
constexpr float kEffectBound = 1.0f / 65536.0f; // 2^-16

// a within bound of b, or a NaN where b is one, or the same infinity.
bool nearOrSame (float a, float b, float bound)
{
    if (std::isnan (b))
        return std::isnan (a);
    if (std::isinf (b))
        return a == b;
    return std::abs (a - b) <= bound;
}

// Every piece of state an effect keeps between calls.
struct EffectState
{
    double tremPhase, phaserPhase, chorusPhase;
    float toneLow[2], phaserState[2][4], phaserFeedback[2];
    float chorusInLow[2], chorusWetLow[2][2], chorusFeedback[2];
    int32_t chorusWrite;
    std::vector<float> chorusLeft, chorusRight;
    uint32_t hallPreWrite, hallLineWrite0, hallShimmerWrite;
    double hallLfoRe0;
    float hallInLowA0, hallOutLowB0, hallLineLow0;
    std::vector<float> hallLine0;

    static EffectState of (const Engine& e)
    {
        EffectState s {};
        s.tremPhase = e.tremPhase;
        s.phaserPhase = e.phaserPhase;
        s.chorusPhase = e.chorusPhase;
        std::memcpy (s.toneLow, e.toneLow, sizeof (s.toneLow));
        std::memcpy (s.phaserState, e.phaserState, sizeof (s.phaserState));
        std::memcpy (s.phaserFeedback, e.phaserFeedback, sizeof (s.phaserFeedback));
        std::memcpy (s.chorusInLow, e.chorusInLow, sizeof (s.chorusInLow));
        std::memcpy (s.chorusWetLow, e.chorusWetLow, sizeof (s.chorusWetLow));
        std::memcpy (s.chorusFeedback, e.chorusFeedback, sizeof (s.chorusFeedback));
        s.chorusWrite = e.chorusWrite;
        s.chorusLeft = e.chorusLeft;
        s.chorusRight = e.chorusRight;
        s.hallPreWrite = e.hall.preWrite;
        s.hallLineWrite0 = e.hall.lineWrite[0];
        s.hallShimmerWrite = e.hall.shimmerWrite;
        s.hallLfoRe0 = e.hall.lfoRe[0];
        s.hallInLowA0 = e.hall.inLowA[0];
        s.hallOutLowB0 = e.hall.outLowB[0];
        s.hallLineLow0 = e.hall.lineLow[0];
        s.hallLine0 = e.hall.lines[0];
        return s;
    }

    template <typename T>
    static bool same (const T& a, const T& b)
    {
        return std::memcmp (&a, &b, sizeof (T)) == 0;
    }

    // The lines to the bit, so that a NaN in them counts as kept.
    static bool sameLine (const std::vector<float>& a, const std::vector<float>& b)
    {
        return a.size() == b.size() && (a.empty() || std::memcmp (a.data(), b.data(), a.size() * sizeof (float)) == 0);
    }

    // Within a bound of another state: the phases and positions the same, every filter
    // state and line value within the bound, a NaN or an infinity where the other has it.
    bool near (const EffectState& o, float bound) const
    {
        const auto close = [bound] (const float* a, const float* b, size_t count)
        {
            for (size_t i = 0; i < count; ++i)
                if (! nearOrSame (a[i], b[i], bound))
                    return false;
            return true;
        };
        return same (tremPhase, o.tremPhase) && same (phaserPhase, o.phaserPhase) && same (chorusPhase, o.chorusPhase) &&
               close (toneLow, o.toneLow, 2) && close (&phaserState[0][0], &o.phaserState[0][0], 8) &&
               close (phaserFeedback, o.phaserFeedback, 2) && close (chorusInLow, o.chorusInLow, 2) &&
               close (&chorusWetLow[0][0], &o.chorusWetLow[0][0], 4) && close (chorusFeedback, o.chorusFeedback, 2) &&
               chorusWrite == o.chorusWrite && chorusLeft.size() == o.chorusLeft.size() &&
               chorusRight.size() == o.chorusRight.size() && close (chorusLeft.data(), o.chorusLeft.data(), chorusLeft.size()) &&
               close (chorusRight.data(), o.chorusRight.data(), chorusRight.size());
    }

    bool operator== (const EffectState& o) const
    {
        return same (tremPhase, o.tremPhase) && same (phaserPhase, o.phaserPhase) && same (chorusPhase, o.chorusPhase) &&
               std::memcmp (toneLow, o.toneLow, sizeof (toneLow)) == 0 &&
               std::memcmp (phaserState, o.phaserState, sizeof (phaserState)) == 0 &&
               std::memcmp (phaserFeedback, o.phaserFeedback, sizeof (phaserFeedback)) == 0 &&
               std::memcmp (chorusInLow, o.chorusInLow, sizeof (chorusInLow)) == 0 &&
               std::memcmp (chorusWetLow, o.chorusWetLow, sizeof (chorusWetLow)) == 0 &&
               std::memcmp (chorusFeedback, o.chorusFeedback, sizeof (chorusFeedback)) == 0 && chorusWrite == o.chorusWrite &&
               sameLine (chorusLeft, o.chorusLeft) && sameLine (chorusRight, o.chorusRight) && hallPreWrite == o.hallPreWrite &&
               hallLineWrite0 == o.hallLineWrite0 && hallShimmerWrite == o.hallShimmerWrite && same (hallLfoRe0, o.hallLfoRe0) &&
               same (hallInLowA0, o.hallInLowA0) && same (hallOutLowB0, o.hallOutLowB0) && same (hallLineLow0, o.hallLineLow0) &&
               sameLine (hallLine0, o.hallLine0);
    }
};

// Every module's knob up, so that every module acts.
void knobsUp (Engine& e)
{
    auto& s = e.smoothed;
    s.drive = 0.6f;
    s.phase = 0.7f;
    s.tone = 0.8f;
    s.trem = 0.5f;
    s.space = 0.8f;
    s.chorus = 0.7f;
}

// Runs every module once with its knobs up so that all states hold something.
void warmUp (Engine& e)
{
    knobsUp (e);
    for (int block = 0; block < 100; ++block)
    {
        auto l = noise (32, 11u + (uint32_t) block, 0.3f);
        auto r = noise (32, 99u + (uint32_t) block, 0.3f);
        for (int m = 0; m < velto::fx::kNumModules; ++m)
            velto::fx::run (m, e, l.data(), r.data(), 32, 1.0f);
    }
}
} // namespace

TEST (BusEffects, EachEffectBelowItsThresholdLeavesAudioAndStateAlone)
{
    struct Case
    {
        const char* name;
        int module;
        std::function<void (Engine&)> set;
        float amount;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        { "drive 0.001", 0, [] (Engine& e) { e.smoothed.drive = 0.001f; }, 1.0f },
        { "drive NaN", 0, [nan] (Engine& e) { e.smoothed.drive = nan; }, 1.0f },
        { "phaser 0.001", 1, [] (Engine& e) { e.smoothed.phase = 0.001f; }, 1.0f },
        { "tone 0.5", 2, [] (Engine& e) { e.smoothed.tone = 0.5f; }, 1.0f },
        { "tone faded", 2, [] (Engine& e) { e.smoothed.tone = 1.0f; }, 0.001f },
        { "hall space 0", 4, [] (Engine& e) { e.smoothed.space = 0.0f; }, 1.0f },
        { "hall space tiny", 4, [] (Engine& e) { e.smoothed.space = 0.0005f; }, 1.0f },
        { "chorus 0.0001", 5, [] (Engine& e) { e.smoothed.chorus = 0.0001f; }, 1.0f },
        { "chorus NaN", 5, [nan] (Engine& e) { e.smoothed.chorus = nan; }, 1.0f },
        { "module 6", 6, [] (Engine&) {}, 1.0f },
        { "module -1", -1, [] (Engine&) {}, 1.0f },
    };
    for (const auto& c : cases)
    {
        auto e = preparedEngine();
        warmUp (*e);
        c.set (*e);
        const auto before = EffectState::of (*e);
        auto l = noise (32, 5, 0.5f), r = noise (32, 6, 0.5f);
        const auto l0 = l, r0 = r;
        velto::fx::run (c.module, *e, l.data(), r.data(), 32, c.amount);
        EXPECT_EQ (l, l0) << c.name;
        EXPECT_EQ (r, r0) << c.name;
        EXPECT_TRUE (EffectState::of (*e) == before) << c.name;
    }
}

TEST (BusEffects, EachEffectJustAboveItsThresholdActs)
{
    struct Case
    {
        const char* name;
        int module;
        std::function<void (Engine&)> set;
    };
    // clang-format off
    const Case cases[] = {
        { "drive 0.002", 0, [] (Engine& e) { e.smoothed.drive = 0.002f; } },
        { "phaser 0.002", 1, [] (Engine& e) { e.smoothed.phase = 0.002f; } },
        { "tone 0.502", 2, [] (Engine& e) { e.smoothed.tone = 0.502f; } },
        { "tremolo 0", 3, [] (Engine& e) { e.smoothed.trem = 0.0f; e.modWheel = 0.1f; } },
        { "hall", 4, [] (Engine& e) { e.smoothed.space = 0.01f; } },
        { "chorus 0.001", 5, [] (Engine& e) { e.smoothed.chorus = 0.001f; } },
    };
    // clang-format on
    for (const auto& c : cases)
    {
        auto e = preparedEngine();
        warmUp (*e);
        c.set (*e);
        auto l = noise (32, 5, 0.5f), r = noise (32, 6, 0.5f);
        const auto l0 = l;
        velto::fx::run (c.module, *e, l.data(), r.data(), 32, 1.0f);
        EXPECT_NE (l, l0) << c.name;
    }
}

// Switching an effect off fades it out, and its slot stops only once what is left of it is far
// below hearing: in the last span in which the drive still acts, it adds less than 1/5000 of
// what it adds at full amount, and from then on the sound is exactly the dry one. Three engines
// play the same note: one with the drive switched off after a while, one without it, one with it
// on throughout; the drive's share in each span is taken where its full effect is largest.
TEST (BusEffects, SwitchedOffEffectStopsOnlyBelowHearing)
{
    qktest::SyntheticKeys keys { kRate, 48000 };
    const auto playing = [&] (bool driveOn)
    {
        auto e = std::make_unique<Engine>();
        for (auto& on : e->targets.effectOn)
            on = false;
        e->targets.effectOn[0] = driveOn;
        e->targets.drive = 1.0f;
        e->prepare (kRate);
        keys.install (*e);
        e->noteOn (60, 0.4f);
        return e;
    };
    auto fading = playing (true), dry = playing (false), full = playing (true);

    constexpr int span = 32, switchOffAt = 100, spans = 250;
    std::vector<float> out[3][2];
    for (auto& sides : out)
        for (auto& side : sides)
            side.resize (span);
    int lastActing = -1;
    double firstShare = 0.0, lastShare = 0.0, fullPeak = 0.0;
    for (int k = 0; k < spans; ++k)
    {
        if (k == switchOffAt)
            fading->targets.effectOn[0] = false;
        int which = 0;
        for (Engine* e : { fading.get(), dry.get(), full.get() })
        {
            e->render (out[which][0].data(), out[which][1].data(), span);
            ++which;
        }
        const auto& f = out[0][0];
        const auto& d = out[1][0];
        const auto& w = out[2][0];
        size_t at = 0;
        for (size_t i = 0; i < (size_t) span; ++i)
        {
            fullPeak = std::max (fullPeak, (double) std::abs (w[i]));
            if (std::abs (w[i] - d[i]) > std::abs (w[at] - d[at]))
                at = i;
        }
        if (k < switchOffAt)
            continue;
        const double share = ((double) f[at] - d[at]) / ((double) w[at] - d[at]);
        if (k == switchOffAt)
            firstShare = share;
        if (f != d || out[0][1] != out[1][1])
        {
            lastActing = k;
            lastShare = share;
        }
    }
    ASSERT_LT (fullPeak, 0.8) << "the limiter must stay at rest";
    EXPECT_GT (firstShare, 0.5) << "a fade, not a cut";
    EXPECT_GT (lastActing, switchOffAt);
    EXPECT_LT (lastActing, spans - 50) << "the drive should have stopped";
    EXPECT_LT (std::abs (lastShare), 2.0e-4) << "the drive stops " << lastActing - switchOffAt << " spans after switching off";
}

// The tone tilt turns over at 900 Hz at every sample rate. Its low band comes out alone at DC,
// which gives the tilt's gain; with it, the output's amplitude and phase for a 900 Hz sine give
// the low-pass part of the response, whose corner follows.
TEST (BusEffects, ToneTiltTurnsOverAt900HzAtEveryRate)
{
    for (const double rate : { 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        const auto response = [rate] (double hz)
        {
            auto e = preparedEngine (rate);
            e->smoothed.tone = 1.0f; // the full tilt
            const int n = (int) rate;
            std::vector<float> l ((size_t) n), r ((size_t) n);
            for (int i = 0; i < n; ++i)
                l[(size_t) i] = r[(size_t) i] = (float) (0.25 * std::cos (2.0 * M_PI * hz * i / rate));
            for (int pos = 0; pos < n; pos += 32)
                velto::fx::run (2, *e, l.data() + pos, r.data() + pos, std::min (32, n - pos), 1.0f);
            // The complex gain over the second half, once the filter has settled (a cosine's
            // correlation with the phasor, per sample, is half its amplitude).
            std::complex<double> sum;
            for (int i = n / 2; i < n; ++i)
                sum += (double) l[(size_t) i] * std::polar (1.0, -2.0 * M_PI * hz * i / rate);
            return sum / (0.25 * (n - n / 2)) * (hz > 0.0 ? 2.0 : 1.0);
        };
        // The tilt is lp / g + (x - lp) g: DC gives 1 / g, and the low-pass part L = (H - g) / (1 / g - g).
        const double g = 1.0 / response (0.0).real();
        const std::complex<double> low = (response (900.0) - g) / (1.0 / g - g);
        const double magnitude = std::abs (low);
        const double corner = 900.0 * magnitude / std::sqrt (1.0 - magnitude * magnitude);
        EXPECT_GT (g, 1.5) << rate; // about +4.5 dB at the top, -4.5 dB at the bottom
        EXPECT_NEAR (corner, 900.0, 900.0 * 0.02) << rate;
    }
}

TEST (BusEffects, DriveKeepsSilenceSilent)
{
    auto e = preparedEngine();
    e->smoothed.drive = 1.0f;
    std::vector<float> l (32, 0.0f), r (32, 0.0f);
    velto::fx::drive (*e, l.data(), r.data(), 32, 1.0f);
    for (int i = 0; i < 32; ++i)
        EXPECT_NEAR (l[(size_t) i], 0.0f, 1e-7f);
}

TEST (BusEffects, ModWheelTakesTremoloToFullDepth)
{
    auto e = preparedEngine();
    e->smoothed.trem = 0.0f;
    e->smoothed.rate = 0.0f;
    e->modWheel = 1.0f;
    // Full depth: one side swings between silence and twice its level.
    float lowest = 10.0f, highest = 0.0f;
    for (int block = 0; block < (int) (kRate * 2 / 32); ++block)
    {
        std::vector<float> l (32, 1.0f), r (32, 1.0f);
        velto::fx::tremolo (*e, l.data(), r.data(), 32, 1.0f);
        for (int i = 0; i < 32; ++i)
        {
            lowest = std::min (lowest, l[(size_t) i]);
            highest = std::max (highest, l[(size_t) i]);
            EXPECT_NEAR (l[(size_t) i] + r[(size_t) i], 2.0f, 1e-5f);
        }
    }
    EXPECT_LT (lowest, 0.01f);
    EXPECT_GT (highest, 1.99f);
}

TEST (BusEffects, ReorderingKeepsEveryEffectState)
{
    const int first[6] = { 0, 1, 2, 5, 3, 4 };
    const int second[6] = { 4, 3, 5, 2, 1, 0 };
    // The engine that is reordered, and a twin that keeps the first order throughout.
    auto e = preparedEngine();
    auto twin = preparedEngine();
    for (auto* engine : { e.get(), twin.get() })
    {
        knobsUp (*engine);
        std::memcpy (engine->smoothed.effectOrder.data(), first, sizeof (first));
        for (int block = 0; block < 100; ++block)
        {
            auto l = noise (32, 3u + (uint32_t) block, 0.2f), r = noise (32, 4u + (uint32_t) block, 0.2f);
            engine->renderBus (l.data(), r.data(), 32);
        }
    }

    const auto before = EffectState::of (*e);
    std::memcpy (e->smoothed.effectOrder.data(), second, sizeof (second));
    for (auto* engine : { e.get(), twin.get() })
    {
        auto l = noise (32, 1000, 0.2f), r = noise (32, 1001, 0.2f);
        engine->renderBus (l.data(), r.data(), 32);
    }

    // Phases and write positions ran on as if nothing had moved.
    EXPECT_EQ (e->phaserPhase, twin->phaserPhase);
    EXPECT_EQ (e->tremPhase, twin->tremPhase);
    EXPECT_EQ (e->chorusPhase, twin->chorusPhase);
    EXPECT_NE (e->chorusPhase, 0.0);
    EXPECT_EQ (e->chorusWrite, twin->chorusWrite);
    EXPECT_EQ (e->hall.lineWrite[0], twin->hall.lineWrite[0]);
    EXPECT_NE (e->hall.lineWrite[0], before.hallLineWrite0);

    // Delay lines keep their contents outside the 32 slots just written.
    for (int32_t i = 0; i < e->chorusLength; ++i)
    {
        const int32_t age = (before.chorusWrite - 1 - i) & (e->chorusLength - 1);
        if (age < e->chorusLength - 32)
        {
            ASSERT_EQ (e->chorusLeft[(size_t) i], before.chorusLeft[(size_t) i]) << i;
        }
    }
    bool heard = false;
    for (float x : e->chorusLeft)
        heard = heard || std::fpclassify (x) != FP_ZERO;
    EXPECT_TRUE (heard);

    // Filter states continue smoothly instead of restarting from zero.
    EXPECT_NE (e->toneLow[0], 0.0f);
    EXPECT_NEAR (e->toneLow[0], before.toneLow[0], 0.2f);
}

TEST (BusEffects, PanLawAndLevelLaw)
{
    struct Case
    {
        float pan, level;
        double left, right;
    };
    const double r2 = std::sqrt (2.0);
    const double pi = 3.14159265358979323846;
    const Case cases[] = {
        { 0.5f, 0.8f, 1.0, 1.0 },
        { 0.0f, 0.8f, r2, 0.0 },
        { -0.5f, 0.8f, r2, 0.0 },
        { 1.0f, 0.8f, 0.0, r2 },
        { 1.5f, 0.8f, 0.0, r2 },
        { 0.25f, 0.8f, r2 * std::cos (pi / 8), r2 * std::sin (pi / 8) },
        { 0.5f, 1.0f, 1.5625, 1.5625 },
        { 0.5f, 0.4f, 0.25, 0.25 },
        { std::numeric_limits<float>::quiet_NaN(), 0.8f, 1.0, 1.0 },
    };
    for (const auto& c : cases)
    {
        auto e = preparedEngine();
        allEffectsOff (*e);
        e->smoothed.rhodesPan = c.pan;
        e->smoothed.rhodesLevel = c.level;
        e->smoothed.volume = 30.0f / 36.0f; // 0 dB before the output factor 0.6
        float l[1] = { 0.1f }, r[1] = { 123.0f };
        e->renderBus (l, r, 1);
        EXPECT_NEAR (l[0], 0.1 * 0.6 * c.left, 1e-6) << c.pan << " " << c.level;
        EXPECT_NEAR (r[0], 0.1 * 0.6 * c.right, 1e-6) << c.pan << " " << c.level;
    }
}

TEST (BusEffects, EverythingOffGivesTheBusTimesMasterGain)
{
    auto e = preparedEngine();
    allEffectsOff (*e);
    e->smoothed.volume = 0.8333f;
    auto in = noise (32, 77, 0.05f);
    auto l = in;
    std::vector<float> r (32);
    e->renderBus (l.data(), r.data(), 32);
    // The DC blocker's first samples are its input plus a tiny correction.
    for (int i = 0; i < 32; ++i)
    {
        EXPECT_NEAR (l[(size_t) i], r[(size_t) i], 1e-7f);
        EXPECT_NEAR (l[(size_t) i], in[(size_t) i] * 0.6f, 0.01f * 0.05f);
    }
}

TEST (BusEffects, LimiterHoldsTheCeilingAndReleasesOver80ms)
{
    auto e = preparedEngine();
    allEffectsOff (*e);
    e->smoothed.volume = 1.0f; // +6 dB, times 0.6

    // Loud burst: every sample whose peak exceeds the ceiling leaves at exactly 0.891.
    auto burst = noise (32, 9, 1.0f);
    for (int b = 0; b < 10; ++b)
    {
        auto l = burst;
        std::vector<float> r (32);
        e->renderBus (l.data(), r.data(), 32);
        for (int i = 0; i < 32; ++i)
            ASSERT_LE (std::abs (l[(size_t) i]), 0.891f * 1.001f) << b << " " << i;
    }
    // Single loud sample from rest: exactly the ceiling, the limiter taking the gain that
    // brings it there.
    {
        auto quiet = preparedEngine();
        allEffectsOff (*quiet);
        quiet->smoothed.volume = 1.0f;
        float ql[1] = { 0.3f }, qr[1] = {};
        quiet->renderBus (ql, qr, 1);
        const float through = ql[0] / 0.3f; // bus and master gain, with the limiter at rest

        auto f = preparedEngine();
        allEffectsOff (*f);
        f->smoothed.volume = 1.0f;
        float l[1] = { 3.0f }, r[1] = {};
        f->renderBus (l, r, 1);
        EXPECT_NEAR (std::abs (l[0]), 0.891f, 1e-6f);
        EXPECT_NEAR (f->limiterGain, 0.891f / (3.0f * through), 1e-6f);

        // Quiet afterwards: the gain recovers towards 1 with an 80 ms time constant.
        const float start = f->limiterGain;
        const int tau = (int) (0.08 * kRate);
        std::vector<float> quietL ((size_t) tau, 0.0f), quietR ((size_t) tau, 0.0f);
        for (int i = 0; i < tau; i += 32)
            f->renderBus (quietL.data() + i, quietR.data() + i, std::min (32, tau - i));
        EXPECT_NEAR (1.0f - f->limiterGain, (1.0f - start) * std::exp (-1.0f), 1e-3f);
    }
}

// The tine bus's DC blocker and the limiter take shortcuts while they rest (silence
// into a blocker at rest; a gain at rest with no sample near the ceiling). Each case
// is rendered by the engine and by the plain per-sample loop, from the same state,
// and both must agree to the bit, the state they leave included.
TEST (BusEffects, TineBusAndLimiterAtRestMatchThePlainLoop)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float belowOne = std::nextafter (1.0f, 0.0f); // where a released gain comes to rest
    const auto with = [] (std::vector<float> v, size_t at, float x)
    {
        v[at] = x;
        return v;
    };
    struct Case
    {
        const char* name;
        float dcIn, dcOut, gain, pan, volume;
        std::vector<float> mono;
    };
    // clang-format off
    const Case cases[] = {
        { "silence at rest",              0.0f,  0.0f,  1.0f,     0.5f, 0.8333f, std::vector<float> (32, 0.0f) },
        { "silence, input -0",           -0.0f,  0.0f,  1.0f,     0.5f, 0.8333f, { -0.0f, 0.0f, -0.0f, -0.0f } },
        { "silence, hard right",          0.0f,  0.0f,  1.0f,     1.0f, 0.8333f, std::vector<float> (7, 0.0f) },
        { "silence, output -0",           0.0f, -0.0f,  1.0f,     0.0f, 0.8333f, std::vector<float> (5, 0.0f) },
        { "silence after a sample",       0.2f,  0.0f,  1.0f,     0.5f, 0.8333f, std::vector<float> (32, 0.0f) },
        { "silence, blocker decaying",    0.0f,  1e-3f, 1.0f,     0.5f, 0.8333f, std::vector<float> (32, 0.0f) },
        { "silence, gain at rest below 1", 0.0f, 0.0f,  belowOne, 0.5f, 0.9f,    std::vector<float> (32, 0.0f) },
        { "silence, gain releasing",      0.0f,  0.0f,  0.5f,     1.0f, 0.8333f, std::vector<float> (32, -0.0f) },
        { "one sample",                   0.0f,  0.0f,  1.0f,     0.5f, 0.8333f, { 0.25f } },
        { "quiet, gain 1",                0.1f, -0.05f, 1.0f,     0.3f, 0.8333f, noise (32, 3, 0.5f) },
        { "quiet, gain at rest below 1",  0.0f,  0.0f,  belowOne, 0.5f, 0.9f,    noise (32, 4, 0.5f) },
        { "quiet, gain releasing",        0.0f,  0.0f,  0.5f,     0.5f, 0.8333f, noise (32, 5, 0.5f) },
        { "just under the ceiling",       0.0f,  0.0f,  1.0f,     0.5f, 0.8333f, { 0.0f, 1.48f, -1.48f, 0.2f } },
        { "over the ceiling",             0.0f,  0.0f,  1.0f,     0.5f, 1.0f,    { 0.1f, 3.0f, -0.4f, 0.0f } },
        { "NaN among quiet samples",      0.0f,  0.0f,  1.0f,     0.5f, 0.8333f, { 0.1f, nan, 0.1f, 0.0f } },
        { "infinity",                     0.0f,  0.0f,  belowOne, 0.5f, 0.8333f, { 0.1f, inf, -0.1f } },
        { "NaN in a long span",           0.0f,  0.0f,  1.0f,     0.5f, 0.8333f, with (noise (32, 6, 0.5f), 9, nan) },
        { "infinity in a long span",      0.0f,  0.0f,  belowOne, 0.5f, 0.8333f, with (noise (29, 7, 0.5f), 17, -inf) },
        { "over the ceiling at the end",  0.0f,  0.0f,  1.0f,     0.5f, 1.0f,    with (noise (32, 8, 0.3f), 30, 3.0f) },
        { "over the ceiling in the eights", 0.0f, 0.0f, 1.0f,     0.5f, 1.0f,    with (noise (27, 9, 0.3f), 12, -3.0f) },
    };
    // clang-format on
    for (const auto& c : cases)
    {
        auto e = preparedEngine();
        allEffectsOff (*e);
        e->dcIn = c.dcIn;
        e->dcOut = c.dcOut;
        e->limiterGain = c.gain;
        e->smoothed.rhodesPan = c.pan;
        e->smoothed.volume = c.volume;
        const int n = (int) c.mono.size();
        std::vector<float> left = c.mono, right ((size_t) n, 0.5f);
        e->renderBus (left.data(), right.data(), n);

        const float theta = c.pan * 1.57079632679489661923f;
        const float gL = std::cos (theta) * 1.41421356237309504880f, gR = std::sin (theta) * 1.41421356237309504880f;
        const float g = e->rhodesAmount * ((e->smoothed.rhodesLevel / 0.8f) * (e->smoothed.rhodesLevel / 0.8f));
        const auto p = (float) e->dcCoeff;
        const auto G = (float) (std::pow (10.0, (36.0 * c.volume - 30.0) / 20.0) * 0.6);
        float in = c.dcIn, out = c.dcOut, gain = c.gain;
        std::vector<float> plainLeft ((size_t) n), plainRight ((size_t) n);
        for (int i = 0; i < n; ++i)
        {
            const float x = c.mono[(size_t) i];
            const float y = p * out + (x - in);
            in = x;
            out = y;
            float l = ((gL * (y * g)) + 0.0f) * 1.0f * G;
            float r = ((gR * (y * g)) + 0.0f) * 1.0f * G;
            const float al = std::abs (l), ar = std::abs (r);
            const float peak = al > ar ? al : ar;
            if (! (al < 1.0e30f && ar < 1.0e30f))
                l = r = 0.0f;
            else if (peak * gain > 0.891f)
                gain = 0.891f / peak;
            else
                gain += (1.0f - gain) * e->limiterRelease;
            plainLeft[(size_t) i] = l * gain;
            plainRight[(size_t) i] = r * gain;
        }
        out = std::abs (out) < 1.0e-8f ? 0.0f : out;

        const auto sameBits = [] (float a, float b) { return std::memcmp (&a, &b, sizeof (float)) == 0; };
        for (int i = 0; i < n; ++i)
        {
            EXPECT_TRUE (sameBits (left[(size_t) i], plainLeft[(size_t) i])) << c.name << " left " << i;
            EXPECT_TRUE (sameBits (right[(size_t) i], plainRight[(size_t) i])) << c.name << " right " << i;
        }
        EXPECT_TRUE (sameBits (e->dcIn, in)) << c.name;
        EXPECT_TRUE (sameBits (e->dcOut, out)) << c.name;
        EXPECT_TRUE (sameBits (e->limiterGain, gain)) << c.name;
    }
}

TEST (BusEffects, BrokenSamplesNeverLeaveTheBus)
{
    auto e = preparedEngine();
    float l[4] = { std::numeric_limits<float>::quiet_NaN(), 0.1f, std::numeric_limits<float>::infinity(), 0.0f };
    float r[4] = {};
    e->renderBus (l, r, 4);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_TRUE (std::isfinite (l[i])) << i;
        EXPECT_TRUE (std::isfinite (r[i])) << i;
    }
}

TEST (BusEffects, HallOffMidTailAndOnAgainResumesTheTail)
{
    auto e = preparedEngine();
    allEffectsOff (*e);
    e->effectAmount[4] = 1.0f;
    e->smoothed.space = 1.0f;
    e->hall.update (0.55f, 0.45f);

    std::vector<float> l (32), r (32);
    auto block = [&] (float first)
    {
        std::fill (l.begin(), l.end(), 0.0f);
        std::fill (r.begin(), r.end(), 0.0f);
        l[0] = first;
        e->renderBus (l.data(), r.data(), 32);
    };
    block (0.5f);
    for (int b = 0; b < 300; ++b) // 0.2 s into the tail
        block (0.0f);

    const auto frozen = e->hall.lines[3];
    const auto frozenWrite = e->hall.lineWrite[3];
    e->effectAmount[4] = 0.0f;
    for (int b = 0; b < 1500; ++b) // 1 s with the hall off
    {
        block (0.0f);
        for (float x : l)
            ASSERT_LT (std::abs (x), 1e-6f);
    }
    EXPECT_EQ (e->hall.lines[3], frozen);
    EXPECT_EQ (e->hall.lineWrite[3], frozenWrite);

    e->effectAmount[4] = 1.0f;
    double tail = 0.0;
    for (int b = 0; b < 100; ++b)
    {
        block (0.0f);
        for (float x : l)
            tail += (double) x * x;
    }
    EXPECT_GT (tail, 1e-6);
}

TEST (BusEffects, PrepareSizesTheChorusLines)
{
    struct Case
    {
        double rate;
        int32_t length;
    };
    for (const Case c : { Case { 44100.0, 2048 }, Case { 48000.0, 2048 }, Case { 88200.0, 4096 }, Case { 96000.0, 4096 },
                          Case { 192000.0, 8192 } })
    {
        auto e = preparedEngine (c.rate);
        EXPECT_EQ (e->chorusLength, c.length) << c.rate;
        EXPECT_EQ (e->chorusLeft.size(), (size_t) c.length);
        EXPECT_EQ (e->chorusRight.size(), (size_t) c.length);
        EXPECT_EQ (e->limiterGain, 1.0f);

        // The tine bus's DC blocker has its corner at 18 Hz at every rate: a step into it
        // falls to 1/e in one time constant, 1 / (2 pi 18) s.
        allEffectsOff (*e);
        const int n = (int) std::lround (c.rate / (2.0 * M_PI * 18.0));
        std::vector<float> l ((size_t) n + 1, 0.1f), r ((size_t) n + 1);
        for (int i = 0; i <= n; i += 32)
            e->renderBus (l.data() + i, r.data() + i, std::min (32, n + 1 - i));
        EXPECT_NEAR (l[(size_t) n] / l[0], std::exp (-1.0), 0.001) << c.rate;
    }
}

// The effects take a span in passes and keep their phases and states between
// calls, so cutting a signal into spans of any length up to a chunk changes
// the output only by the rounding of LFOs restarted from their phase at each
// call.
TEST (BusEffects, OutputDoesNotDependOnHowTheSignalIsCutIntoSpans)
{
    for (const double rate : { 8000.0, 44100.0, 96000.0 })
        for (int m = 0; m < velto::fx::kNumModules; ++m)
        {
            const int n = (int) (rate * 0.3);
            const auto inL = noise (n, 5, 0.5f), inR = noise (n, 6, 0.5f);
            auto render = [&] (std::initializer_list<int> cuts)
            {
                auto e = preparedEngine (rate);
                e->smoothed.drive = 0.7f;
                e->smoothed.phase = 0.8f;
                e->smoothed.tone = 0.9f;
                e->smoothed.space = 0.7f;
                e->smoothed.chorus = 0.9f;
                e->hall.update (0.3f, 0.8f);
                std::vector<float> l = inL, r = inR;
                const std::vector<int> pattern (cuts);
                for (int pos = 0, k = 0; pos < n; ++k)
                {
                    const int span = std::min (pattern[(size_t) k % pattern.size()], n - pos);
                    velto::fx::run (m, *e, l.data() + pos, r.data() + pos, span, 1.0f);
                    pos += span;
                }
                return std::make_pair (l, r);
            };
            const auto oneByOne = render ({ 1 });
            for (const auto& cut : { render ({ 32 }), render ({ 7, 25, 1, 31 }) })
                for (int i = 0; i < n; ++i)
                {
                    ASSERT_NEAR (cut.first[(size_t) i], oneByOne.first[(size_t) i], 1e-6)
                        << "module " << m << " at " << rate << " Hz, sample " << i;
                    ASSERT_NEAR (cut.second[(size_t) i], oneByOne.second[(size_t) i], 1e-6)
                        << "module " << m << " at " << rate << " Hz, sample " << i;
                }
        }
}

// The phaser runs its all-pass chains with the feedback split off, so that the sample's own
// path does not wait for the sample before; the plain chain, stage after stage from u, must
// give the same within rounding, whatever comes in.
TEST (BusEffects, PhaserMatchesThePlainAllPassChain)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char* name;
        double rate;
        float phase, amount;
        std::function<float (int)> input; // sample i of the left channel; the right gets -0.7 of it
    };
    const auto wave = noise (512, 9, 0.8f);
    // clang-format off
    const Case cases[] = {
        { "at the threshold",        48000.0, 0.002f, 1.0f,  [&] (int i) { return wave[(size_t) i]; } },
        { "half amount",             48000.0, 0.6f,   0.5f,  [&] (int i) { return wave[(size_t) i]; } },
        { "full, 96 kHz",            96000.0, 1.0f,   1.0f,  [&] (int i) { return wave[(size_t) i]; } },
        { "above 1 taken as 1",      44100.0, 1.7f,   1.0f,  [&] (int i) { return wave[(size_t) i]; } },
        { "lowest rate",              8000.0, 1.0f,   1.0f,  [&] (int i) { return wave[(size_t) i]; } },
        { "impulse",                 48000.0, 1.0f,   1.0f,  [] (int i) { return i == 3 ? 1.0f : 0.0f; } },
        { "silence, +0",             48000.0, 0.8f,   1.0f,  [] (int) { return 0.0f; } },
        { "silence, -0",             48000.0, 0.8f,   1.0f,  [] (int) { return -0.0f; } },
        { "denormals",               48000.0, 0.8f,   1.0f,  [] (int i) { return (i % 2 ? 1.0e-40f : -3.0e-39f); } },
        { "large",                   48000.0, 1.0f,   1.0f,  [&] (int i) { return 3000.0f * wave[(size_t) i]; } },
        { "NaN from the tenth",      48000.0, 0.5f,   1.0f,  [&] (int i) { return i == 10 ? nan : wave[(size_t) i]; } },
        { "infinity",                48000.0, 0.5f,   1.0f,  [&] (int i) { return i == 10 ? inf : wave[(size_t) i]; } },
    };
    // clang-format on
    const int n = 512;
    for (const auto& c : cases)
    {
        auto e = preparedEngine (c.rate);
        e->smoothed.phase = c.phase;
        e->phaserPhase = 0.37;
        std::vector<float> l ((size_t) n), r ((size_t) n);
        for (int i = 0; i < n; ++i)
        {
            l[(size_t) i] = c.input (i);
            r[(size_t) i] = -0.7f * l[(size_t) i];
        }
        const auto inL = l, inR = r;
        float scale = 1.0f; // the error allowed grows with the loudest input
        for (float x : inL)
            scale = std::isfinite (x) ? std::max (scale, std::abs (x)) : scale;
        // Spans of every length the lanes split differently, whole chunks among them.
        const int spans[] = { 32, 7, 25, 1, 31, 3, 32, 9, 16, 17 };
        for (int start = 0, k = 0; start < n; ++k)
        {
            const int count = std::min (spans[k % 10], n - start);
            velto::fx::phaser (*e, l.data() + start, r.data() + start, count, c.amount);
            start += count;
        }

        // The plain form, in double from the same coefficients.
        const double p = std::min (c.phase, 1.0f);
        double phase = 0.37, z[2][4] {}, fed[2] {};
        float worst = 0.0f;
        for (int i = 0; i < n; ++i)
        {
            phase += (0.3 * p + 0.25) / c.rate;
            if (phase >= 1.0)
                phase -= 1.0;
            for (int ch = 0; ch < 2; ++ch)
            {
                const double v = std::sin (2.0 * M_PI * (phase + (ch == 0 ? 0.0 : 0.21)));
                const float f = 220.0f * velto::fastExp2 (3.2f * (0.5f * (float) v + 0.5f));
                const float t = velto::fastTan (f * (float) (M_PI / c.rate));
                const double k = ((double) t - 1.0) / ((double) t + 1.0);
                const double x = ch == 0 ? inL[(size_t) i] : inR[(size_t) i];
                double in = x + 0.45 * p * fed[ch];
                for (double& zs : z[ch])
                {
                    const double out = k * in + zs;
                    zs = in - k * out;
                    in = out;
                }
                fed[ch] = in;
                const double expected = x + c.amount * ((x * (1.0 - 0.5 * p) + 0.5 * p * in) - x);
                const float got = ch == 0 ? l[(size_t) i] : r[(size_t) i];
                if (std::isnan (expected) || std::isinf (x))
                {
                    EXPECT_FALSE (std::isfinite (got)) << c.name << " sample " << i;
                    continue;
                }
                ASSERT_FALSE (std::isnan (got)) << c.name << " sample " << i;
                worst = std::max (worst, std::abs (got - (float) expected) / scale);
            }
        }
        EXPECT_LT (worst, 1.0e-6f) << c.name;
    }
}

// On silence into states at rest each effect only moves its LFO (and the chorus its write
// position) instead of running its per-sample form. The shortcut must leave the samples,
// the states, the phases and the lines exactly as the full form does, on the silence and
// on whatever follows it: each case runs twice, with the shortcuts and without.
TEST (BusEffects, ShortcutsOnSilenceMatchTheFullForms)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float denormal = std::numeric_limits<float>::denorm_min();
    using Fill = std::function<float (int)>;
    struct Case
    {
        const char* name;
        double rate;
        std::function<void (Engine&)> set;
        float amount;
        int span;
        Fill silence; // sample i of the quiet part (left; the right gets the same)
    };
    const Fill positive = [] (int) { return 0.0f; };
    const Fill negative = [] (int) { return -0.0f; };
    const Fill mixed = [] (int i) { return i % 3 == 0 ? -0.0f : 0.0f; };
    const auto oneAt = [] (int at, float x) { return Fill ([at, x] (int i) { return i == at ? x : 0.0f; }); };
    const auto knobs = [] (float drive, float phase, float tone, float trem, float chorus)
    {
        return [=] (Engine& e)
        {
            e.smoothed.drive = drive;
            e.smoothed.phase = phase;
            e.smoothed.tone = tone;
            e.smoothed.trem = trem;
            e.smoothed.chorus = chorus;
        };
    };
    const auto usual = knobs (0.6f, 0.7f, 0.8f, 0.5f, 0.7f);
    // clang-format off
    const Case cases[] = {
        { "+0, 48 kHz",                48000.0, usual, 1.0f,    32, positive },
        { "+0, 96 kHz",                96000.0, usual, 1.0f,    32, positive },
        { "-0",                        48000.0, usual, 1.0f,    32, negative },
        { "+0 and -0",                 96000.0, usual, 1.0f,    32, mixed },
        { "odd spans",                 48000.0, usual, 1.0f,     7, mixed },
        { "one-sample spans",          48000.0, usual, 1.0f,     1, negative },
        { "half amount",               48000.0, usual, 0.5f,    32, mixed },
        { "amount at its threshold",   48000.0, usual, 0.0001f, 32, mixed },
        { "amount above 1",            48000.0, usual, 2.0f,    32, mixed },
        { "negative amount",           48000.0, usual, -1.0f,   32, mixed },
        { "infinite amount",           48000.0, usual, inf,     32, positive },
        { "knobs at their thresholds", 48000.0, knobs (0.002f, 0.002f, 0.502f, 0.0f, 0.0002f), 1.0f, 32, mixed },
        { "knobs at full",             96000.0, knobs (1.0f, 1.0f, 1.0f, 1.0f, 1.0f), 1.0f, 32, mixed },
        { "full depth by the wheel",   48000.0, [&] (Engine& e) { usual (e); e.smoothed.trem = 1.0f; e.modWheel = 1.0f; }, 1.0f, 32, mixed },
        { "a denormal in the silence", 48000.0, usual, 1.0f,    32, oneAt (2000, denormal) },
        { "a -denormal",               96000.0, usual, 1.0f,    32, oneAt (2001, -denormal) },
        { "a NaN in the silence",      48000.0, usual, 1.0f,    32, oneAt (3000, nan) },
        { "an infinity",               48000.0, usual, 1.0f,    32, oneAt (3000, -inf) },
        { "a click",                   48000.0, usual, 1.0f,    32, oneAt (2500, 0.5f) },
        { "LFO phase NaN",             48000.0, [&] (Engine& e) { usual (e); e.tremPhase = e.phaserPhase = e.chorusPhase = nan; }, 1.0f, 32, positive },
    };
    // clang-format on
    const int quiet = 24000; // half a second at 48 kHz: every state comes to rest
    for (const auto& c : cases)
        for (const int m : { 0, 1, 2, 3, 5 })
        {
            std::vector<float> outputs[2][2];
            std::unique_ptr<Engine> engines[2];
            for (int shortcuts = 0; shortcuts < 2; ++shortcuts)
            {
                auto e = preparedEngine (c.rate);
                e->effectShortcuts = shortcuts == 1;
                c.set (*e);
                auto l = noise (2048, 21, 0.4f), r = noise (2048, 22, 0.4f);
                for (int i = 0; i < quiet; ++i)
                {
                    l.push_back (c.silence (i));
                    r.push_back (c.silence (i));
                }
                bool rests = c.amount <= 1.0f && std::isfinite (e->chorusPhase);
                for (int i = 0; i < quiet; ++i)
                    rests = rests && std::isfinite (c.silence (i));
                const auto after = noise (512, 23, 0.4f);
                l.insert (l.end(), after.begin(), after.end());
                r.insert (r.end(), after.begin(), after.end());
                for (size_t pos = 0; pos < l.size(); pos += (size_t) c.span)
                {
                    const int n = (int) std::min ((size_t) c.span, l.size() - pos);
                    velto::fx::run (m, *e, l.data() + pos, r.data() + pos, n, c.amount);
                    if (m == 5 && pos == 2048 + (size_t) quiet - 32 && rests)
                    {
                        // Deep in plain silence the chorus lines are known to hold only +0.
                        EXPECT_GE (e->chorusQuietRun, e->chorusLength) << c.name;
                    }
                }
                outputs[shortcuts][0] = std::move (l);
                outputs[shortcuts][1] = std::move (r);
                engines[shortcuts] = std::move (e);
            }
            for (int ch = 0; ch < 2; ++ch)
            {
                const auto& full = outputs[0][ch];
                const auto& shortcut = outputs[1][ch];
                size_t differs = 0;
                while (differs < full.size() && std::memcmp (&full[differs], &shortcut[differs], sizeof (float)) == 0)
                    ++differs;
                EXPECT_EQ (differs, full.size()) << c.name << ", module " << m << ", channel " << ch;
            }
            EXPECT_TRUE (EffectState::of (*engines[0]) == EffectState::of (*engines[1])) << c.name << ", module " << m;
            EXPECT_EQ (engines[0]->chorusQuietRun, engines[1]->chorusQuietRun) << c.name;
        }
}

// The chorus knows how much of its lines holds +0; a line that has taken sound is not
// taken for silent until every slot of it has been written with +0 again.
TEST (BusEffects, ChorusCountsTheSilenceInItsLines)
{
    auto e = preparedEngine();
    e->smoothed.chorus = 0.7f;
    EXPECT_EQ (e->chorusQuietRun, e->chorusLength);
    std::vector<float> l (32, 0.0f), r (32, 0.0f);
    l[31] = 0.5f;
    velto::fx::chorus (*e, l.data(), r.data(), 32, 1.0f);
    EXPECT_LT (e->chorusQuietRun, 32);
    int blocks = 0;
    while (e->chorusQuietRun < e->chorusLength && blocks < 10000)
    {
        std::fill (l.begin(), l.end(), 0.0f);
        std::fill (r.begin(), r.end(), 0.0f);
        velto::fx::chorus (*e, l.data(), r.data(), 32, 1.0f);
        ++blocks;
    }
    EXPECT_GT (32 * blocks, e->chorusLength);
    for (float x : e->chorusLeft)
        ASSERT_EQ (x, 0.0f);
    for (float x : e->chorusRight)
        ASSERT_EQ (x, 0.0f);
}

namespace
{
// The effects sample by sample, as their loops would be written without regard to speed:
// the forms that the effects' span-wise, vectorised loops must equal to the bit.
namespace plain
{
constexpr double kTwoPi = 6.283185307179586476925286766559;

float tanhOf (float x)
{
    return velto::fastTanh (x);
}

// The chorus's tap distances always lie well inside the integer range, where every
// processor's conversion truncates alike.
int32_t truncated (float x)
{
    return (int32_t) x;
}

float inaudibleToZero (float x)
{
    return std::abs (x) < 1.0e-8f ? 0.0f : x;
}

// An LFO restarted at each call from its phase and turned by one step per sample.
struct Lfo
{
    double& phase;
    double step, c, s, stepC, stepS;

    Lfo (double& p, double stepPerSample) : phase (p), step (stepPerSample)
    {
        c = std::cos (kTwoPi * p);
        s = std::sin (kTwoPi * p);
        stepC = std::cos (kTwoPi * step);
        stepS = std::sin (kTwoPi * step);
    }

    void advance()
    {
        phase += step;
        if (phase >= 1.0)
            phase -= 1.0;
        const double nc = c * stepC + s * -stepS, ns = s * stepC + c * stepS;
        c = nc;
        s = ns;
    }
};

void drive (Engine& e, float* l, float* r, int n, float a)
{
    const float d = e.smoothed.drive;
    if (! (d >= 0.002f))
        return;
    const float dc = d > 1.0f ? 1.0f : d;
    const float G = 1.0f + 11.0f * dc * dc, b = 0.18f * dc, tb = velto::fastTanh (b);
    const float k = 1.0f / ((1.0f - tb * tb) * std::pow (G, 0.85f));
    for (float* x : { l, r })
        for (int i = 0; i < n; ++i)
        {
            const float y = (tanhOf (G * x[i] + b) - tb) * k;
            x[i] = x[i] + a * (y - x[i]);
        }
}

void tone (Engine& e, float* l, float* r, int n, float a)
{
    const float dB = velto::laws::toneDb (velto::fx::unit (e.smoothed.tone, velto::parameters::defaultOf ("tone")), a);
    if (! (std::abs (dB) >= 0.01f))
        return;
    const auto g = (float) std::pow (10.0, dB / 40.0);
    const float c = velto::onePoleCoeff (900.0, e.sampleRate);
    float* const x[2] = { l, r };
    for (int ch = 0; ch < 2; ++ch)
    {
        float lp = e.toneLow[ch];
        for (int i = 0; i < n; ++i)
        {
            lp += (x[ch][i] - lp) * c;
            x[ch][i] = lp / g + (x[ch][i] - lp) * g;
        }
        e.toneLow[ch] = inaudibleToZero (lp);
    }
}

void tremolo (Engine& e, float* l, float* r, int n, float a)
{
    const float trem = velto::fx::unit (e.smoothed.trem, velto::parameters::defaultOf ("trem"));
    const float wheel = velto::fx::unit (e.modWheel, 0.0f);
    const float depth = a * velto::fx::unit (trem + (1.0f - trem) * wheel, 0.0f);
    const float k = 1.0f / (1.0f - 0.5f * depth);
    Lfo lfo (e.tremPhase, velto::laws::tremoloRateHz (velto::fx::unit (e.smoothed.rate, velto::parameters::defaultOf ("rate"))) /
                              e.sampleRate);
    for (int i = 0; i < n; ++i)
    {
        lfo.advance();
        const float shape = tanhOf (1.6f * (float) lfo.s) / 0.9217f;
        l[i] *= (1.0f - depth * (0.5f + 0.5f * shape)) * k;
        r[i] *= (1.0f - depth * (0.5f - 0.5f * shape)) * k;
    }
}

void chorus (Engine& e, float* l, float* r, int n, float a)
{
    const float c0 = e.smoothed.chorus;
    if (! (c0 > 0.0001f) || e.chorusLength < 2)
        return;
    const float c = a * (c0 > 1.0f ? 1.0f : c0);
    const auto S = (float) e.chorusSampleRate;
    const float base = 0.0062f * S, depth = (0.0034f * c + 0.0012f) * S;
    const float fb = 0.22f * c, dry = 1.0f - 0.32f * c;
    const float tapBase[3] = { base, base + 0.0009f * S, base + 0.0009f * 2.0f * S };
    const int32_t mask = e.chorusLength - 1;
    float* const x[2] = { l, r };
    float* const line[2] = { e.chorusLeft.data(), e.chorusRight.data() };
    Lfo lfo (e.chorusPhase,
             velto::laws::chorusRateHz (velto::fx::unit (e.smoothed.speed, velto::parameters::defaultOf ("speed"))) /
                 e.chorusSampleRate);
    const double third = 0.86602540378443864676;
    for (int i = 0; i < n; ++i)
    {
        lfo.advance();
        const double s = lfo.s, co = lfo.c;
        const float sweeps[2][3] = { { (float) s, (float) (s * -0.5 + co * third), (float) (s * -0.5 - co * third) },
                                     { (float) co, (float) (co * -0.5 - s * third), (float) (co * -0.5 + s * third) } };
        for (int ch = 0; ch < 2; ++ch)
        {
            float& inLow = e.chorusInLow[ch];
            inLow += ((x[ch][i] + e.chorusFeedback[ch]) - inLow) * e.chorusInCoeff;
            line[ch][e.chorusWrite] = inaudibleToZero (tanhOf (1.4f * inLow) / 1.4f);
            float sum = 0.0f;
            for (int j = 0; j < 3; ++j)
            {
                const float d = (0.5f * sweeps[ch][j] + 0.5f) * depth + tapBase[j];
                const int32_t whole = truncated (d);
                const float frac = 1.0f - (d - (float) whole);
                const auto at = (int32_t) (((uint32_t) e.chorusWrite - 1u - (uint32_t) whole) & (uint32_t) mask);
                const float t0 = line[ch][at], t1 = line[ch][(at + 1) & mask];
                sum += t0 + (t1 - t0) * frac;
            }
            float& w1 = e.chorusWetLow[ch][0];
            float& w2 = e.chorusWetLow[ch][1];
            w1 += (sum * 0.4f - w1) * e.chorusWetCoeff;
            w2 += (w1 - w2) * e.chorusWetCoeff;
            e.chorusFeedback[ch] = fb * w2;
            x[ch][i] = x[ch][i] * dry + w2 * (c * 0.95f);
        }
        e.chorusWrite = (e.chorusWrite + 1) & mask;
    }
    for (int ch = 0; ch < 2; ++ch)
    {
        e.chorusInLow[ch] = inaudibleToZero (e.chorusInLow[ch]);
        e.chorusWetLow[ch][0] = inaudibleToZero (e.chorusWetLow[ch][0]);
        e.chorusWetLow[ch][1] = inaudibleToZero (e.chorusWetLow[ch][1]);
        e.chorusFeedback[ch] = inaudibleToZero (e.chorusFeedback[ch]);
    }
}
} // namespace plain
} // namespace

// Drive, tone, tremolo and chorus take their spans in passes, eight samples at a time
// and with their LFOs turned by rotation, with multiply-adds fused where the processor
// has them; sample by sample they must stay within a tight bound of the plain per-sample
// forms: the samples, every state and the chorus lines, call after call, whatever comes
// in and however the spans are cut, with knobs and the modulation wheel moving between
// calls. NaNs and infinities come out where the plain forms give them.
TEST (BusEffects, EffectsMatchTheirPlainPerSampleForms)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float denormal = std::numeric_limits<float>::denorm_min();
    using Fill = std::function<float (int)>;
    using Effect = void (*) (Engine&, float*, float*, int, float);
    struct Module
    {
        int number;
        Effect plainForm;
    };
    const Module modules[] = { { 0, plain::drive }, { 2, plain::tone }, { 3, plain::tremolo }, { 5, plain::chorus } };
    struct Case
    {
        const char* name;
        double rate;
        float amount;
        std::vector<int> spans; // repeated
        Fill input;             // sample i of the left channel; the right gets 0.6 of sample i + 7
        bool knobsMove;
        float speed = 0.8f; // the chorus's: the faster, the more often its taps cross a whole sample in a pass
    };
    const auto wave = noise (4096, 31, 0.7f);
    const Fill music = [&] (int i) { return wave[(size_t) i % wave.size()]; };
    // clang-format off
    const Case cases[] = {
        { "chunks, 48 kHz",          48000.0, 1.0f,   { 32 },           music, false },
        { "chunks, 96 kHz",          96000.0, 1.0f,   { 32 },           music, false },
        { "44.1 kHz, odd spans",     44100.0, 1.0f,   { 7, 25, 1, 31, 3 }, music, false },
        { "lowest rate",              8000.0, 1.0f,   { 32, 5 },        music, false },
        { "below a chunk of delay",   3000.0, 1.0f,   { 32, 13 },       music, false },
        { "half amount, moving",     48000.0, 0.5f,   { 32, 9 },        music, true },
        { "amount above 1",          48000.0, 1.7f,   { 32 },           music, true },
        { "loud",                    48000.0, 1.0f,   { 32 },           [&] (int i) { return 900.0f * music (i); }, false },
        { "denormals",               48000.0, 1.0f,   { 32, 2 },        [&] (int i) { return i % 5 == 0 ? denormal : (i % 3 ? -3.0e-39f : music (i) * 1.0e-7f); }, false },
        { "signed zeros",            48000.0, 1.0f,   { 32 },           [] (int i) { return i % 3 ? -0.0f : 0.0f; }, false },
        { "an impulse",              96000.0, 1.0f,   { 32 },           [] (int i) { return i == 40 ? 1.0f : 0.0f; }, true },
        { "a NaN",                   48000.0, 1.0f,   { 32 },           [&] (int i) { return i == 300 ? nan : music (i); }, false },
        { "infinities",              48000.0, 1.0f,   { 32, 11 },       [&] (int i) { return i == 200 ? inf : (i == 900 ? -inf : music (i)); }, false },
        { "fastest sweep",           48000.0, 1.0f,   { 32, 7 },        music, false, 1.0f },
        { "fastest sweep, 8 kHz",     8000.0, 1.0f,   { 32 },           music, false, 1.0f },
        { "slowest sweep, 96 kHz",   96000.0, 1.0f,   { 32 },           music, false, 0.0f },
    };
    // clang-format on
    const int n = 3000;
    for (const auto& c : cases)
        for (const auto& module : modules)
        {
            Engine* engines[2];
            auto fast = preparedEngine (c.rate), slow = preparedEngine (c.rate);
            engines[0] = fast.get();
            engines[1] = slow.get();
            std::vector<float> l[2], r[2];
            for (int k = 0; k < 2; ++k)
            {
                knobsUp (*engines[k]);
                engines[k]->smoothed.rate = 0.9f;
                engines[k]->smoothed.speed = c.speed;
                engines[k]->tremPhase = 0.93;
                engines[k]->chorusPhase = 0.61;
                for (int i = 0; i < n; ++i)
                {
                    l[k].push_back (c.input (i));
                    r[k].push_back (0.6f * c.input (i + 7));
                }
            }
            float scale = 1.0f; // the error allowed grows with the loudest input
            for (int i = 0; i < n; ++i)
                scale = std::isfinite (c.input (i)) ? std::max (scale, std::abs (c.input (i))) : scale;
            size_t span = 0;
            for (int pos = 0; pos < n; ++span)
            {
                const int count = std::min (c.spans[span % c.spans.size()], n - pos);
                for (int k = 0; k < 2; ++k)
                {
                    Engine& e = *engines[k];
                    if (c.knobsMove)
                    {
                        const float t = (float) pos / (float) n;
                        e.smoothed.drive = 0.1f + 0.9f * t;
                        e.smoothed.tone = 1.0f - t;
                        e.smoothed.trem = t;
                        e.modWheel = 1.0f - t;
                        e.smoothed.rate = t;
                        e.smoothed.chorus = 0.2f + 0.8f * t;
                        e.smoothed.speed = t;
                    }
                    if (k == 0)
                        velto::fx::run (module.number, e, l[k].data() + pos, r[k].data() + pos, count, c.amount);
                    else
                        module.plainForm (e, l[k].data() + pos, r[k].data() + pos, count, c.amount);
                }
                pos += count;
                if (! EffectState::of (*fast).near (EffectState::of (*slow), kEffectBound * scale))
                {
                    ADD_FAILURE() << c.name << ", module " << module.number << ": states part after sample " << pos;
                    break;
                }
            }
            for (int ch = 0; ch < 2; ++ch)
            {
                const auto& a = ch == 0 ? l[0] : r[0];
                const auto& b = ch == 0 ? l[1] : r[1];
                size_t close = 0;
                while (close < a.size() && nearOrSame (a[close], b[close], kEffectBound * scale))
                    ++close;
                EXPECT_EQ (close, a.size()) << c.name << ", module " << module.number << ", channel " << ch << ": "
                                            << (close < a.size() ? a[close] : 0.0f) << " against "
                                            << (close < a.size() ? b[close] : 0.0f);
            }
        }
}

// Silence is told by the bits: +0 alone, or +0 and -0; anything else anywhere (a
// denormal, a NaN, a -NaN) is not silence, whichever sample holds it and however long
// the span.
TEST (BusEffects, ZerosAreToldByTheirBits)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float denormal = std::numeric_limits<float>::denorm_min();
    using Zeros = velto::fx::Zeros;
    for (int n = 1; n <= 40; ++n)
        for (const float odd : { 0.0f, -0.0f, denormal, -denormal, nan, -nan, 1.0f })
            for (int at = 0; at < n; at += (at < 6 ? 1 : 7))
            {
                std::vector<float> x ((size_t) n, 0.0f);
                x[(size_t) at] = odd;
                uint32_t bits;
                std::memcpy (&bits, &odd, sizeof (bits));
                const Zeros expected = bits == 0 ? Zeros::positive : (bits == 0x80000000u ? Zeros::signedZeros : Zeros::none);
                EXPECT_EQ (velto::fx::zeros (x.data(), n), expected) << n << " values, odd one at " << at;
            }
}
