#include "BusEffects.h"

#include "EffectLanes.h"
#include "EffectSupport.h"
#include "Engine.h"
#include "FastApproximations.h"
#include "Inaudible.h"
#include "KnobLaws.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velto::fx
{

namespace
{
using lanes::Double4;
using lanes::Float4;
using lanes::Float8;
using lanes::Int8;

// cos and sin of a third of a cycle, the chorus taps' spacing.
constexpr double kThirdCos = -0.5;
constexpr double kThirdSin = 0.86602540378443864676;

// What the taps read: the lines, the taps' base delays, the sweep depth and the
// lines' index mask.
struct ChorusTaps
{
    const float* line[2];
    float base[3];
    float depth;
    int32_t mask;
};

// What a call of the chorus holds fixed.
struct ChorusSpan
{
    float inCoeff, wetCoeff, fb, dry, wetGain;
    int32_t length;
    int pass;
};

// The filter states of both channels, side by side (left, right): the input
// low-pass, the two wet low-passes and the feedback; with the write position and the
// quiet run of the lines.
struct ChorusState
{
    Float4 in, wet0, wet1, fed;
    int32_t write, quietRun;
};

// Taps sit a third of a cycle apart and the right channel a quarter cycle ahead, so
// one sine and one cosine give all six sweeps: sin (x + j/3 cycle) = s cos (j/3) +
// c sin (j/3) and cos (x + j/3) = c cos (j/3) - s sin (j/3), with cos (1/3) = cos (2/3)
// = -0.5 and sin (2/3) = -sin (1/3). sweeps[ch][j] from one pair (sine, cosine).
inline void chorusSweeps (const Double4& sine, const Double4& cosine, Double4 (&sweeps)[2][3]) noexcept
{
    const Double4 halfSine = sine * kThirdCos, halfCosine = cosine * kThirdCos;
    const Double4 cosineSin = cosine * kThirdSin, sineSin = sine * kThirdSin;
    sweeps[0][0] = sine;
    sweeps[1][0] = cosine;
    sweeps[0][1] = halfSine + cosineSin;
    sweeps[1][1] = halfCosine - sineSin;
    sweeps[0][2] = halfSine - cosineSin;
    sweeps[1][2] = halfCosine + sineSin;
}

// Tap j of a channel for the samples from i on: the delay d from the sweep, the read
// position write + i - d split as (write + i - whole - 1) + (1 - part), the mask
// wrapping a negative index like adding the length; the integers subtracted as
// unsigned (so wrapping), so that a broken delay (a NaN's conversion) still reads
// inside the line. readBase is write + i - 1.
inline int32_t chorusTapAt (int32_t mask, int32_t readBase, int32_t whole) noexcept
{
    return (int32_t) (((uint32_t) readBase - (uint32_t) whole) & (uint32_t) mask);
}

// The neighbours of a group of eight whose whole parts are not all the same (or whose
// reads wrap), away from the loop that takes the common case. Where the sweep crosses a
// whole sample inside the group, the whole parts take two neighbouring values, lo and
// lo + 1: a sample at lo reads from the group's read position plus its lane, one at
// lo + 1 a sample earlier, so the neighbours are loads from three neighbouring
// positions, blended. Else each sample's neighbours are read on their own.
__attribute__ ((noinline)) void chorusSplitReads (const float* line, int32_t mask, int32_t readBase, const Int8& whole,
                                                  Float8& t0, Float8& t1) noexcept
{
    const int32_t lo = std::min (whole[0], whole[7]);
    if (lo > -(1 << 24) && lo < (1 << 24))
    {
        const int32_t at = chorusTapAt (mask, readBase, lo);
        const Int8 next = whole == lo + 1;
        if (at >= 1 && at <= mask - 8 && lanes::allLanes (next | (whole == lo)))
        {
            const Float8 before = lanes::load<Float8> (line + at - 1), here = lanes::load<Float8> (line + at),
                         after = lanes::load<Float8> (line + at + 1);
            t0 = lanes::select (next, before, here);
            t1 = lanes::select (next, here, after);
            return;
        }
    }
    for (int l = 0; l < 8; ++l)
    {
        const int32_t each = chorusTapAt (mask, readBase + l, whole[l]);
        t0[l] = line[each];
        t1[l] = line[(each + 1) & mask];
    }
}

// The taps' wet sums of `padded` samples (a multiple of 8), both channels, eight at a time.
__attribute__ ((always_inline)) inline void chorusTaps (const ChorusTaps& t, const double* sines, const double* cosines,
                                                        int32_t write, int padded, float (&wet)[2][32]) noexcept
{
    for (int i = 0; i < padded; i += 8)
    {
        Double4 low[2][3], high[2][3];
        chorusSweeps (lanes::load<Double4> (sines + i), lanes::load<Double4> (cosines + i), low);
        chorusSweeps (lanes::load<Double4> (sines + i + 4), lanes::load<Double4> (cosines + i + 4), high);
        const int32_t readBase = write + i - 1;
        for (int ch = 0; ch < 2; ++ch)
        {
            Float8 sum = lanes::splat<Float8> (0.0f);
            for (int j = 0; j < 3; ++j)
            {
                const Float8 sweep = lanes::join (lanes::convert<Float4> (low[ch][j]), lanes::convert<Float4> (high[ch][j]));
                const Float8 d = (0.5f * sweep + 0.5f) * t.depth + t.base[j];
                const Int8 whole = lanes::convert<Int8> (d);
                const Float8 frac = 1.0f - (d - lanes::convert<Float8> (whole));
                const int32_t at = chorusTapAt (t.mask, readBase, whole[0]);
                Float8 t0, t1;
                if (lanes::allLanes (whole == whole[0]) && at <= t.mask - 8)
                {
                    t0 = lanes::load<Float8> (t.line[ch] + at);
                    t1 = lanes::load<Float8> (t.line[ch] + at + 1);
                }
                else
                    chorusSplitReads (t.line[ch], t.mask, readBase, whole, t0, t1);
                sum += t0 + (t1 - t0) * frac;
            }
            lanes::store (&wet[ch][i], sum * 0.4f);
        }
    }
}

// The line input takes the feedback of the sample before: the filters run sample by
// sample, both channels in two lanes. in and wet hold (left, right) pairs; shaped
// (the line input before its saturation) and w2 (the second wet low-pass) take them.
__attribute__ ((always_inline)) inline void chorusFilters (ChorusState& s, const ChorusSpan& c, const float* in, const float* wet,
                                                           float* shaped, float* w2, int m) noexcept
{
    Float4 lowIn = s.in, low0 = s.wet0, low1 = s.wet1, fed = s.fed;
#pragma GCC unroll 4
    for (int i = 0; i < m; ++i)
    {
        lowIn += ((lanes::pairAt (&in[2 * i]) + fed) - lowIn) * c.inCoeff;
        lanes::storePair (&shaped[2 * i], lowIn);
        low0 += (lanes::pairAt (&wet[2 * i]) - low0) * c.wetCoeff;
        low1 += (low0 - low1) * c.wetCoeff;
        fed = c.fb * low1;
        lanes::storePair (&w2[2 * i], low1);
    }
    s.in = lowIn;
    s.wet0 = low0;
    s.wet1 = low1;
    s.fed = fed;
}

// The line input's saturation, tanh (1.4 v) / 1.4 with inaudible values as +0, in place
// on shaped[0 .. m), and the channel's mix x = x dry + w2 x wetGain.
__attribute__ ((always_inline)) inline void shapeAndMix (float* shaped, float* x, const float* w2, const ChorusSpan& c,
                                                         int m) noexcept
{
    int i = 0;
    for (; i + 8 <= m; i += 8)
    {
        lanes::store (shaped + i, lanes::zeroIfInaudibleLanes (lanes::fastTanh (1.4f * lanes::load<Float8> (shaped + i)) / 1.4f));
        lanes::store (x + i, lanes::load<Float8> (x + i) * c.dry + lanes::load<Float8> (w2 + i) * c.wetGain);
    }
    for (; i < m; ++i)
    {
        shaped[i] = zeroIfInaudible (fastTanh (1.4f * shaped[i]) / 1.4f);
        x[i] = x[i] * c.dry + w2[i] * c.wetGain;
    }
}

// The filters of one pass of m samples (padded to a multiple of 8), with the wet taps
// and the input interleaved (left, right) for their loop and its results parted again.
__attribute__ ((always_inline)) inline void chorusFilterPass (ChorusState& s, const ChorusSpan& c, const float (&wet)[2][32],
                                                              const float* l, const float* r, int m, int padded,
                                                              float (&shaped)[2][32], float (&fedBack)[2][32]) noexcept
{
    alignas (32) float wetPairs[64], inPairs[64], shapedPairs[64], fedPairs[64];
    for (int i = 0; i < padded; i += 8)
        lanes::interleave (lanes::load<Float8> (&wet[0][i]), lanes::load<Float8> (&wet[1][i]), &wetPairs[2 * i]);
    lanes::interleavePairs (l, r, m, inPairs);
    chorusFilters (s, c, inPairs, wetPairs, shapedPairs, fedPairs, m);
    for (int i = 2 * m; i < 2 * padded; ++i)
        shapedPairs[i] = fedPairs[i] = 0.0f;
    for (int i = 0; i < padded; i += 8)
    {
        Float8 sl, sr, fl, fr;
        lanes::part (&shapedPairs[2 * i], sl, sr);
        lanes::part (&fedPairs[2 * i], fl, fr);
        lanes::store (&shaped[0][i], sl);
        lanes::store (&shaped[1][i], sr);
        lanes::store (&fedBack[0][i], fl);
        lanes::store (&fedBack[1][i], fr);
    }
}

// Every tap lies at least the base delay behind the write position, so a pass of up
// to that many samples reads only what earlier passes wrote: the taps of a whole pass
// come first, then the filters that run sample by sample.
QK_LANE_KERNEL void chorusRun (ChorusState& s, Lfo& lfo, const ChorusTaps& taps, const ChorusSpan& c, float* const (&line)[2],
                               float* const (&channel)[2], int n) noexcept
{
    const int32_t mask = taps.mask;
    for (int start = 0; start < n; start += c.pass)
    {
        const int m = std::min (n - start, c.pass);
        const int padded = (m + 7) & ~7; // the extra samples are never used
        alignas (32) double sines[32], cosines[32];
        lfoSteps<true> (lfo, sines, cosines, m, padded);
        alignas (32) float wet[2][32], shaped[2][32], fedBack[2][32];
        chorusTaps (taps, sines, cosines, s.write, padded, wet);
        chorusFilterPass (s, c, wet, channel[0] + start, channel[1] + start, m, padded, shaped, fedBack);

        int quietTail = m; // of this pass, in both lines
        for (int ch = 0; ch < 2; ++ch)
        {
            shapeAndMix (shaped[ch], channel[ch] + start, fedBack[ch], c, m);
            int tail = 0;
            while (tail < quietTail && isPositiveZero (shaped[ch][m - 1 - tail]))
                ++tail;
            quietTail = tail;
            // The pass's part before the line's end, then the part from its start.
            const int beforeEnd = std::min (m, mask + 1 - s.write);
            std::copy (shaped[ch], shaped[ch] + beforeEnd, line[ch] + s.write);
            std::copy (shaped[ch] + beforeEnd, shaped[ch] + m, line[ch]);
        }
        s.write = (s.write + m) & mask;
        s.quietRun = quietTail == m ? std::min (s.quietRun + m, c.length) : quietTail;
    }
}

// Silence into filters at rest and lines that hold only +0: the taps read +0, every
// state stays +0, the lines take +0 and every sample leaves as +0; only the LFO and
// the write position move on. Whether that holds for this call.
bool chorusAtRest (const Engine& e, float c, double step) noexcept
{
    return e.chorusQuietRun >= e.chorusLength && positiveFinite (c) && std::isfinite (step) && std::isfinite (e.chorusPhase) &&
           allPositiveZero (e.chorusInLow) && allPositiveZero (e.chorusWetLow[0]) && allPositiveZero (e.chorusWetLow[1]) &&
           allPositiveZero (e.chorusFeedback);
}

void chorusThroughSilence (Engine& e, Zeros silence, float* left, float* right, int n) noexcept
{
    const int32_t mask = e.chorusLength - 1, write = e.chorusWrite;
    for (float* line : { e.chorusLeft.data(), e.chorusRight.data() })
    {
        const int beforeEnd = std::min (n, mask + 1 - write);
        std::fill (line + write, line + write + beforeEnd, 0.0f);
        std::fill (line, line + (n - beforeEnd), 0.0f);
    }
    e.chorusWrite = (write + n) & mask;
    positiveZeros (silence, left, right, n);
}
} // namespace

void chorus (Engine& e, float* left, float* right, int n, float a) noexcept
{
    const float c0 = e.smoothed.chorus;
    if (! (c0 > 0.0001f) || e.chorusLength < 2)
        return;

    const float c = a * (c0 > 1.0f ? 1.0f : c0);
    const auto S = (float) e.chorusSampleRate;
    const float base = 0.0062f * S;
    // From 8 kHz up the base delay is longer than a chunk.
    const int pass = std::max (1, std::min ((int) base, 32));
    const ChorusSpan span { e.chorusInCoeff, e.chorusWetCoeff, 0.22f * c, 1.0f - 0.32f * c, c * 0.95f, e.chorusLength, pass };
    const auto& rotation = lfoStep (e.chorusStep, unit (e.smoothed.speed, parameters::defaultOf ("speed")), e.chorusSampleRate,
                                    [] (float knob, double rate) { return laws::chorusRateHz (knob) / rate; });
    const double step = rotation.step;
    if (const Zeros silence = chorusAtRest (e, c, step) ? silentInput (e, left, right, n) : Zeros::none; silence != Zeros::none)
    {
        advancePhase (e.chorusPhase, step, n);
        chorusThroughSilence (e, silence, left, right, n);
        return;
    }

    float* const line[2] = { e.chorusLeft.data(), e.chorusRight.data() };
    float* const channel[2] = { left, right };
    const ChorusTaps taps { { line[0], line[1] },
                            { base, base + 0.0009f * S, base + 0.0009f * 2.0f * S },
                            (0.0034f * c + 0.0012f) * S,
                            e.chorusLength - 1 };
    const auto pair = [] (const float (&x)[2]) { return Float4 { x[0], x[1], 0.0f, 0.0f }; };
    const float wet0[2] = { e.chorusWetLow[0][0], e.chorusWetLow[1][0] },
                wet1[2] = { e.chorusWetLow[0][1], e.chorusWetLow[1][1] };
    ChorusState s { pair (e.chorusInLow), pair (wet0), pair (wet1), pair (e.chorusFeedback), e.chorusWrite, e.chorusQuietRun };
    Lfo lfo (e.chorusPhase, rotation);
    chorusRun (s, lfo, taps, span, line, channel, n);
    advancePhase (e.chorusPhase, step, n);

    for (int ch = 0; ch < 2; ++ch)
    {
        e.chorusInLow[ch] = zeroIfInaudible (s.in[ch]);
        e.chorusWetLow[ch][0] = zeroIfInaudible (s.wet0[ch]);
        e.chorusWetLow[ch][1] = zeroIfInaudible (s.wet1[ch]);
        e.chorusFeedback[ch] = zeroIfInaudible (s.fed[ch]);
    }
    e.chorusWrite = s.write;
    e.chorusQuietRun = s.quietRun;
}

} // namespace velto::fx
