#include "BusEffects.h"

#include "EffectLanes.h"
#include "EffectSupport.h"
#include "Engine.h"
#include "Inaudible.h"

#include <algorithm>
#include <cmath>

namespace velto::fx
{

namespace
{
using lanes::Float4;
using lanes::Float8;

// The phaser's four all-pass stages and last output of both channels, side by side
// in the two lower lanes (left, right).
struct PhaserChains
{
    Float4 stage[4], fed;
};

// What a call of the phaser holds fixed.
struct PhaserSpan
{
    float dry, fbGain, wetGain, piOverRate, amount;
    // The right channel's sweep runs 0.21 cycle ahead: sin (x + o) from sin x and cos x.
    double cosOffset, sinOffset;
};

// The sweeps of both channels for m samples (zeros up to 32), from the LFO.
__attribute__ ((always_inline)) inline void phaserSweeps (Lfo& lfo, const PhaserSpan& p, int m, float (&sweep)[2][32]) noexcept
{
    alignas (32) double sines[32], cosines[32];
    lfoSteps<true> (lfo, sines, cosines, m, 32);
    for (int i = 0; i < 32; ++i)
    {
        sweep[0][i] = (float) sines[i];
        sweep[1][i] = (float) (sines[i] * p.cosOffset + cosines[i] * p.sinOffset);
    }
}

// The all-pass coefficient k per sample from its sweep (f = 220 x 2^(3.2 x (0.5 v +
// 0.5)) Hz, t = tan (pi f / rate), k = (t - 1) / (t + 1)) and the feedback's way
// through one to four stages, k^s x the feedback gain: coef[q] holds (left, right)
// pairs, q = 0 for k and q = s for the s-th power times the gain. Samples 0 .. m
// rounded up to eight.
__attribute__ ((always_inline)) inline void phaserCoefficients (const float (&sweep)[2][32], int m, float piOverRate,
                                                                float fbGain, float (&coef)[5][64]) noexcept
{
    for (int i = 0; i < m; i += 8)
    {
        Float8 k[2];
        for (int c = 0; c < 2; ++c)
        {
            const Float8 x = 3.2f * (0.5f * lanes::load<Float8> (&sweep[c][i]) + 0.5f);
            const Float8 t = lanes::fastTan (220.0f * lanes::fastExp2 (x) * piOverRate);
            k[c] = (t - 1.0f) / (t + 1.0f);
        }
        lanes::interleave (k[0], k[1], &coef[0][2 * i]);
        Float8 through[2] { k[0] * fbGain, k[1] * fbGain };
        for (int q = 1; q < 5; ++q)
        {
            lanes::interleave (through[0], through[1], &coef[q][2 * i]);
            through[0] *= k[0];
            through[1] *= k[1];
        }
    }
}

// The chains over m samples, with the input split in two: what the sample and the
// stage states give (h, the stages fed without feedback) and what the last output
// adds through each stage. Only the second waits for the sample before, so the two
// channels' recurrences run at a short latency per sample. in and last hold (left,
// right) pairs.
__attribute__ ((always_inline)) inline void phaserChains (PhaserChains& chains, const float* in, const float (&coef)[5][64],
                                                          float fbGain, int m, float* last) noexcept
{
    Float4 s0 = chains.stage[0], s1 = chains.stage[1], s2 = chains.stage[2], s3 = chains.stage[3];
    Float4 fed = chains.fed;
#pragma GCC unroll 4
    for (int i = 0; i < m; ++i)
    {
        const Float4 k = lanes::pairAt (&coef[0][2 * i]);
        const Float4 x = lanes::pairAt (&in[2 * i]);
        Float4 h = k * x + s0;
        const Float4 o1 = h + lanes::pairAt (&coef[1][2 * i]) * fed;
        h = k * h + s1;
        const Float4 o2 = h + lanes::pairAt (&coef[2][2 * i]) * fed;
        h = k * h + s2;
        const Float4 o3 = h + lanes::pairAt (&coef[3][2 * i]) * fed;
        h = k * h + s3;
        const Float4 o4 = h + lanes::pairAt (&coef[4][2 * i]) * fed;
        s0 = (x + fbGain * fed) - k * o1;
        s1 = o1 - k * o2;
        s2 = o2 - k * o3;
        s3 = o3 - k * o4;
        fed = o4;
        lanes::storePair (&last[2 * i], o4);
    }
    chains.stage[0] = s0;
    chains.stage[1] = s1;
    chains.stage[2] = s2;
    chains.stage[3] = s3;
    chains.fed = fed;
}

// A sample (or eight) mixed with the fourth stage's output.
template <typename V>
QK_LANE_INLINE V phaserMixed (V x, V y4, const PhaserSpan& p) noexcept
{
    return x + p.amount * ((x * p.dry + p.wetGain * y4) - x);
}

// The mix of m samples of both channels with the fourth stages' outputs, (left, right) pairs.
__attribute__ ((always_inline)) inline void phaserMix (float* l, float* r, const float* last, int m, const PhaserSpan& p) noexcept
{
    int i = 0;
    for (; i + 8 <= m; i += 8)
    {
        Float8 lastL, lastR;
        lanes::part (&last[2 * i], lastL, lastR);
        lanes::store (l + i, phaserMixed (lanes::load<Float8> (l + i), lastL, p));
        lanes::store (r + i, phaserMixed (lanes::load<Float8> (r + i), lastR, p));
    }
    for (; i < m; ++i)
    {
        l[i] = phaserMixed (l[i], last[2 * i], p);
        r[i] = phaserMixed (r[i], last[2 * i + 1], p);
    }
}

// n samples of both channels, a span of up to 32 at a time: the sweep coefficients
// first (their loops take eight lanes), then the chains, which run sample by sample.
QK_LANE_KERNEL void phaserRun (PhaserChains& chains, Lfo& lfo, const PhaserSpan& p, float* left, float* right, int n) noexcept
{
    for (int start = 0; start < n; start += 32)
    {
        const int m = std::min (n - start, 32);
        alignas (32) float sweep[2][32];
        phaserSweeps (lfo, p, m, sweep);
        alignas (32) float coef[5][64];
        phaserCoefficients (sweep, m, p.piOverRate, p.fbGain, coef);
        alignas (32) float inPairs[64], last[64];
        lanes::interleavePairs (left + start, right + start, m, inPairs);
        phaserChains (chains, inPairs, coef, p.fbGain, m, last);
        phaserMix (left + start, right + start, last, m, p);
    }
}
} // namespace

void phaser (Engine& e, float* left, float* right, int n, float a) noexcept
{
    const float p0 = e.smoothed.phase;
    if (! (p0 >= 0.002f))
        return;
    const float p = p0 > 1.0f ? 1.0f : p0;
    const auto& rotation =
        lfoStep (e.phaserStep, p, e.sampleRate, [] (float knob, double rate) { return (0.3 * knob + 0.25) / rate; });
    const double step = rotation.step;

    // Silence into chains at rest: every product in them is a signed zero and every
    // sum +0, so the stages stay at +0 and every sample leaves as +0, whatever the
    // (finite) sweep; only the LFO moves on.
    const bool atRest = positiveFinite (a) && e.sampleRate > 0.0 && std::isfinite (step) && std::isfinite (e.phaserPhase) &&
                        allPositiveZero (e.phaserState[0]) && allPositiveZero (e.phaserState[1]) &&
                        allPositiveZero (e.phaserFeedback);
    if (const Zeros silence = atRest ? silentInput (e, left, right, n) : Zeros::none; silence != Zeros::none)
    {
        advancePhase (e.phaserPhase, step, n);
        positiveZeros (silence, left, right, n);
        return;
    }

    const PhaserSpan span {
        1.0f - 0.5f * p, 0.45f * p, 0.5f * p, (float) (kPi / e.sampleRate), a, std::cos (kTwoPi * 0.21), std::sin (kTwoPi * 0.21)
    };
    PhaserChains chains;
    chains.fed = Float4 { e.phaserFeedback[0], e.phaserFeedback[1], 0.0f, 0.0f };
    for (int s = 0; s < 4; ++s)
        chains.stage[s] = Float4 { e.phaserState[0][s], e.phaserState[1][s], 0.0f, 0.0f };
    Lfo lfo (e.phaserPhase, rotation);
    phaserRun (chains, lfo, span, left, right, n);
    advancePhase (e.phaserPhase, step, n);

    for (int c = 0; c < 2; ++c)
    {
        for (int s = 0; s < 4; ++s)
            e.phaserState[c][s] = zeroIfInaudible (chains.stage[s][c]);
        e.phaserFeedback[c] = zeroIfInaudible (chains.fed[c]);
    }
}

} // namespace velto::fx
