#pragma once

#include "BusEffects.h"
#include "Engine.h"
#include "ExactSteps.h"
#include "Lanes.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

// What the effect modules share: their LFOs, their tests for silence and the
// bookkeeping of values they compute once per call.
namespace velto::fx
{

constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr double kPi = 3.1415926535897932384626433832795;

template <typename T>
inline bool sameBits (const T& a, const T& b) noexcept
{
    return std::memcmp (&a, &b, sizeof (T)) == 0;
}

// The LFO step per sample for a knob value and a sample rate, with its cosine and
// sine, from the engine's copy when knob and rate are those it was made from.
template <typename StepOf>
const Engine::LfoStep& lfoStep (Engine::LfoStep& cached, float knob, double rate, StepOf&& stepOf) noexcept
{
    if (! (cached.valid && sameBits (cached.knob, knob) && sameBits (cached.rate, rate)))
    {
        cached.valid = true;
        cached.knob = knob;
        cached.rate = rate;
        cached.step = stepOf (knob, rate);
        cached.cosine = std::cos (kTwoPi * cached.step);
        cached.sine = std::sin (kTwoPi * cached.step);
    }
    return cached;
}

// The sine and cosine of 2 pi x an LFO phase that advances by a fixed step per
// sample, kept by rotation: exact to rounding, at the cost of a complex
// multiplication per sample instead of a sine. Started afresh from the phase at
// every call, so rounding cannot build up beyond one span. The phase itself moves
// on once per call, by advancePhase.
struct Lfo
{
    // (cos, sin) of the phase, and the rotation by one step as two products:
    // (c, s) x (C, C) + (s, c) x (-S, S) is (c C - s S, s C + c S).
    lanes::Double2 cosSin, stepCos, stepSin;

    Lfo (double phase, const Engine::LfoStep& rotation) noexcept
        : cosSin { std::cos (kTwoPi * phase), std::sin (kTwoPi * phase) },
          stepCos { rotation.cosine, rotation.cosine },
          stepSin { -rotation.sine, rotation.sine }
    { }

    void advance() noexcept { cosSin = cosSin * stepCos + __builtin_shufflevector (cosSin, cosSin, 1, 0) * stepSin; }
};

// m steps of an LFO, the sine after each into sines and, when asked for, the cosine
// into cosines; then zeros up to `padded`. Inlined into the effects' kernels.
template <bool withCosines>
__attribute__ ((always_inline)) inline void lfoSteps (Lfo& lfo, double* sines, double* cosines, int m, int padded) noexcept
{
    Lfo here = lfo;
#pragma GCC unroll 4
    for (int i = 0; i < m; ++i)
    {
        here.advance();
        sines[i] = here.cosSin[1];
        if constexpr (withCosines)
            cosines[i] = here.cosSin[0];
    }
    lfo.cosSin = here.cosSin;
    for (int i = m; i < padded; ++i)
    {
        sines[i] = 0.0;
        if constexpr (withCosines)
            cosines[i] = 0.0;
    }
}

// An amount whose products keep the sign of what they scale.
inline bool positiveFinite (float a) noexcept
{
    return a > 0.0f && a < std::numeric_limits<float>::infinity();
}

// n steps of an LFO phase in cycles: phase += step, minus 1 when it reaches 1, the
// result of n such steps one after the other (runs of steps that add the same
// rounded step taken as one product).
inline void advancePhase (double& phase, double step, int n) noexcept
{
    SteppedPosition p { phase, step, 1.0, 1.0, HUGE_VAL, true };
    p.steps (n);
    phase = p.position;
}

inline bool isPositiveZero (float x) noexcept
{
    uint32_t bits;
    std::memcpy (&bits, &x, sizeof (bits));
    return bits == 0;
}

template <size_t N>
inline bool allPositiveZero (const float (&x)[N]) noexcept
{
    uint32_t gathered = 0;
    for (const float v : x)
    {
        uint32_t bits;
        std::memcpy (&bits, &v, sizeof (bits));
        gathered |= bits;
    }
    return gathered == 0;
}

// Nothing but zeros in both channels (when the engine takes shortcuts), and whether
// any of them is -0.
inline Zeros silentInput (const Engine& e, const float* left, const float* right, int n) noexcept
{
    if (! e.effectShortcuts)
        return Zeros::none;
    const Zeros l = zeros (left, n);
    if (l == Zeros::none)
        return Zeros::none;
    const Zeros r = zeros (right, n);
    return r == Zeros::none ? Zeros::none : (l == Zeros::positive && r == Zeros::positive ? Zeros::positive : Zeros::signedZeros);
}

// Silence leaves as +0: only a -0 needs writing.
inline void positiveZeros (Zeros in, float* left, float* right, int n) noexcept
{
    if (in == Zeros::signedZeros)
        for (int i = 0; i < n; ++i)
            left[i] = right[i] = 0.0f;
}

} // namespace velto::fx
