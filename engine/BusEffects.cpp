#include "BusEffects.h"

#include "EffectLanes.h"
#include "EffectSupport.h"
#include "Engine.h"
#include "FastApproximations.h"
#include "Inaudible.h"
#include "KnobLaws.h"
#include "OnePole.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace velto::fx
{

Zeros zeros (const float* x, int n) noexcept
{
    using lanes::UInt4;
    const auto* words = reinterpret_cast<const uint32_t*> (x);
    // Sound is told by its first four values mostly.
    if (n >= 4 && lanes::anyLane ((lanes::load<UInt4> (words) & 0x7fffffffu) != 0u))
        return Zeros::none;
    // The bits of all of them, gathered: all zero but for the signs when only zeros came in.
    UInt4 gathered {};
    int i = 0;
    for (; i + 4 <= n; i += 4)
        gathered |= lanes::load<UInt4> (words + i);
    uint32_t bits = gathered[0] | gathered[1] | gathered[2] | gathered[3];
    for (; i < n; ++i)
    {
        uint32_t one;
        std::memcpy (&one, x + i, sizeof (one));
        bits |= one;
    }
    return bits == 0 ? Zeros::positive : ((bits & 0x7fffffffu) == 0 ? Zeros::signedZeros : Zeros::none);
}

bool allZero (const float* x, int n) noexcept
{
    return zeros (x, n) != Zeros::none;
}

namespace
{
using lanes::Float4;
using lanes::Float8;

// The drive's curve on n samples of a channel, eight at a time, the rest one by one.
QK_LANE_KERNEL void driveRun (float* x, int n, const Engine::DriveCurve& curve, float a) noexcept
{
    const float G = curve.gain, b = curve.bias, tb = curve.biasTanh, k = curve.scale;
    int i = 0;
    for (; i + 8 <= n; i += 8)
    {
        const Float8 in = lanes::load<Float8> (x + i);
        const Float8 y = (lanes::fastTanh (G * in + b) - tb) * k;
        lanes::store (x + i, in + a * (y - in));
    }
    for (; i < n; ++i)
    {
        const float in = x[i];
        const float y = (fastTanh (G * in + b) - tb) * k;
        x[i] = in + a * (y - in);
    }
}

// The tone's two low-passes over n samples, both channels side by side in two lanes
// (their recurrences are serial), then the tilt eight samples at a time.
QK_LANE_KERNEL void toneRun (Float4& state, float* left, float* right, int n, float c, float g) noexcept
{
    Float4 lp = state;
    for (int start = 0; start < n; start += 32)
    {
        const int m = std::min (n - start, 32);
        float* const l = left + start;
        float* const r = right + start;
        alignas (32) float pairs[64];
        lanes::interleavePairs (l, r, m, pairs);
#pragma GCC unroll 4
        for (int i = 0; i < m; ++i)
        {
            lp += (lanes::pairAt (&pairs[2 * i]) - lp) * c;
            lanes::storePair (&pairs[2 * i], lp);
        }
        int i = 0;
        for (; i + 8 <= m; i += 8)
        {
            Float8 lpL, lpR;
            lanes::part (&pairs[2 * i], lpL, lpR);
            lanes::store (l + i, lpL / g + (lanes::load<Float8> (l + i) - lpL) * g);
            lanes::store (r + i, lpR / g + (lanes::load<Float8> (r + i) - lpR) * g);
        }
        for (; i < m; ++i)
        {
            const float lpL = pairs[2 * i], lpR = pairs[2 * i + 1];
            l[i] = lpL / g + (l[i] - lpL) * g;
            r[i] = lpR / g + (r[i] - lpR) * g;
        }
    }
    state = lp;
}

// The tremolo's gains from the LFO's sines, applied to n samples of both channels:
// the rounded square l = tanh (1.6 v) / 0.9217, left x (1 - depth (0.5 + 0.5 l)) k,
// right x (1 - depth (0.5 - 0.5 l)) k; eight at a time.
QK_LANE_KERNEL void tremoloRun (Lfo& lfo, float* left, float* right, int n, float depth, float k) noexcept
{
    for (int start = 0; start < n; start += 32)
    {
        const int m = std::min (n - start, 32);
        float* const l = left + start;
        float* const r = right + start;
        alignas (32) double sines[32];
        lfoSteps<false> (lfo, sines, nullptr, m, (m + 7) & ~7);
        for (int i = 0; i < m; i += 8)
        {
            const Float8 shape = lanes::fastTanh (1.6f * lanes::toFloats (sines + i)) / 0.9217f;
            const Float8 gainL = (1.0f - depth * (0.5f + 0.5f * shape)) * k;
            const Float8 gainR = (1.0f - depth * (0.5f - 0.5f * shape)) * k;
            if (i + 8 <= m)
            {
                lanes::store (l + i, lanes::load<Float8> (l + i) * gainL);
                lanes::store (r + i, lanes::load<Float8> (r + i) * gainR);
            }
            else
                for (int j = 0; i + j < m; ++j)
                {
                    l[i + j] *= gainL[j];
                    r[i + j] *= gainR[j];
                }
        }
    }
}

// The drive curve's constants for a drive value, from the engine's copy while it stays.
const Engine::DriveCurve& driveCurve (Engine& e, float d) noexcept
{
    auto& curve = e.driveCurve;
    if (! (curve.valid && sameBits (curve.drive, d)))
    {
        const float dc = d > 1.0f ? 1.0f : d;
        curve.valid = true;
        curve.drive = d;
        curve.gain = 1.0f + 11.0f * dc * dc;
        curve.bias = 0.18f * dc;
        curve.biasTanh = fastTanh (curve.bias);
        curve.scale = 1.0f / ((1.0f - curve.biasTanh * curve.biasTanh) * std::pow (curve.gain, 0.85f));
    }
    return curve;
}
} // namespace

void drive (Engine& e, float* left, float* right, int n, float a) noexcept
{
    const float d = e.smoothed.drive;
    if (! (d >= 0.002f))
        return;
    // On silence the curve gives tanh (b) - tb = 0, and every sample leaves as +0.
    if (const Zeros silence = positiveFinite (a) ? silentInput (e, left, right, n) : Zeros::none; silence != Zeros::none)
    {
        positiveZeros (silence, left, right, n);
        return;
    }
    const auto& curve = driveCurve (e, d);
    driveRun (left, n, curve, a);
    driveRun (right, n, curve, a);
}

void tone (Engine& e, float* left, float* right, int n, float a) noexcept
{
    const float dB = laws::toneDb (unit (e.smoothed.tone, parameters::defaultOf ("tone")), a);
    if (! (std::abs (dB) >= 0.01f))
        return;

    auto& tilt = e.toneTilt;
    if (! (tilt.valid && sameBits (tilt.dB, dB) && sameBits (tilt.rate, e.sampleRate)))
    {
        tilt.valid = true;
        tilt.dB = dB;
        tilt.rate = e.sampleRate;
        tilt.gain = (float) std::pow (10.0, dB / 40.0);
        tilt.coeff = onePoleCoeff (900.0, e.sampleRate);
    }
    const float g = tilt.gain, c = tilt.coeff;

    // Silence into low-passes at rest: they stay at +0 and every sample leaves as +0.
    const bool atRest =
        std::isfinite (c) && std::isfinite (g) && g > 0.0f && isPositiveZero (e.toneLow[0]) && isPositiveZero (e.toneLow[1]);
    if (const Zeros silence = atRest ? silentInput (e, left, right, n) : Zeros::none; silence != Zeros::none)
    {
        positiveZeros (silence, left, right, n);
        return;
    }

    Float4 lp { e.toneLow[0], e.toneLow[1], 0.0f, 0.0f };
    toneRun (lp, left, right, n, c, g);
    e.toneLow[0] = zeroIfInaudible (lp[0]);
    e.toneLow[1] = zeroIfInaudible (lp[1]);
}

void tremolo (Engine& e, float* left, float* right, int n, float a) noexcept
{
    const float trem = unit (e.smoothed.trem, parameters::defaultOf ("trem"));
    const float wheel = unit (e.modWheel, 0.0f);
    const float depth = a * unit (trem + (1.0f - trem) * wheel, 0.0f);
    const float k = 1.0f / (1.0f - 0.5f * depth);
    const auto& rotation = lfoStep (e.tremStep, unit (e.smoothed.rate, parameters::defaultOf ("rate")), e.sampleRate,
                                    [] (float knob, double rate) { return laws::tremoloRateHz (knob) / rate; });
    const double step = rotation.step;

    // A depth of at most 1 keeps both gains positive and finite (the rounded square
    // stays inside -1..1), and a signed zero times such a gain is itself: silence
    // passes unchanged and only the LFO moves on.
    const bool gainsPositive = depth >= 0.0f && depth <= 1.0f && std::isfinite (step) && std::isfinite (e.tremPhase);
    if (! (gainsPositive && silentInput (e, left, right, n) != Zeros::none))
    {
        Lfo lfo (e.tremPhase, rotation);
        tremoloRun (lfo, left, right, n, depth, k);
    }
    advancePhase (e.tremPhase, step, n);
}

void hall (Engine& e, float* left, float* right, int n, float a) noexcept
{
    const float space = unit (e.smoothed.space, 0.0f);
    auto& curve = e.hallCurve;
    if (! (curve.valid && sameBits (curve.space, space)))
    {
        curve.valid = true;
        curve.space = space;
        curve.curve = std::pow (space, 1.3f);
    }
    const float wet = a * curve.curve * 1.4f;
    if (! (wet > 0.0001f))
        return;
    e.hall.process (left, right, n, wet);
}

void run (int m, Engine& e, float* left, float* right, int n, float a) noexcept
{
    switch (m)
    {
        case driveModule: drive (e, left, right, n, a); break;
        case phaserModule: phaser (e, left, right, n, a); break;
        case toneModule: tone (e, left, right, n, a); break;
        case tremoloModule: tremolo (e, left, right, n, a); break;
        case hallModule: hall (e, left, right, n, a); break;
        case chorusModule: chorus (e, left, right, n, a); break;
        default: break;
    }
}

} // namespace velto::fx
