#pragma once

#include "FastApproximations.h"
#include "Inaudible.h"
#include "Lanes.h"

#include <cstdint>
#include <cstring>

// The effects' per-sample functions lane by lane, on any width of float lanes, and the
// (left, right) pairs in which the effects run both channels' recurrences side by side.
namespace velto::lanes
{

// fastTanh lane by lane; a NaN lane stays NaN.
template <typename V>
QK_LANE_INLINE V fastTanh (V x) noexcept
{
    x = min (splat<V> (kFastTanhLimit), max (splat<V> (-kFastTanhLimit), x));
    fastTanhFitInPlace (x);
    return x;
}

// fastExp2 lane by lane, for 0 <= x < 64.
template <typename V>
QK_LANE_INLINE V fastExp2 (V x) noexcept
{
    using Whole = MaskOf<V>;
    const Whole whole = convert<Whole> (x + 0.5f);
    V p = x - convert<V> (whole);
    exp2PolynomialInPlace (p);
    return p * bitsAs<V> ((whole + 127) << 23);
}

// fastTan lane by lane, for 0 <= x (larger x than 0.8 taken as 0.8).
template <typename V>
QK_LANE_INLINE V fastTan (V x) noexcept
{
    V r = min (splat<V> (0.8f), x);
    tanPolynomialInPlace (r);
    return r;
}

// zeroIfInaudible lane by lane: a NaN lane compares false and stays.
template <typename V>
QK_LANE_INLINE V zeroIfInaudibleLanes (V x) noexcept
{
    return clearWhere (abs (x) < splat<V> (kInaudible), x);
}

// Eight floats from eight doubles.
QK_LANE_INLINE Float8 toFloats (const double* p) noexcept
{
    return join (convert<Float4> (load<Double4> (p)), convert<Float4> (load<Double4> (p + 4)));
}

// A (left, right) pair from memory into the two lower lanes; the upper lanes 0.
QK_LANE_INLINE Float4 pairAt (const float* p) noexcept
{
    // As one 64-bit lane, which becomes a single load.
    int64_t pair;
    std::memcpy (&pair, p, sizeof (pair));
    return bitsAs<Float4> (Long2 { pair, 0 });
}

QK_LANE_INLINE void storePair (float* p, Float4 v) noexcept
{
    std::memcpy (p, &v, 2 * sizeof (float));
}

// Eight samples of two channels as eight (left, right) pairs, and back.
QK_LANE_INLINE void interleave (const Float8& l, const Float8& r, float* pairs) noexcept
{
    store (pairs, __builtin_shufflevector (l, r, 0, 8, 1, 9, 2, 10, 3, 11));
    store (pairs + 8, __builtin_shufflevector (l, r, 4, 12, 5, 13, 6, 14, 7, 15));
}

QK_LANE_INLINE void part (const float* pairs, Float8& l, Float8& r) noexcept
{
    const Float8 a = load<Float8> (pairs), b = load<Float8> (pairs + 8);
    l = __builtin_shufflevector (a, b, 0, 2, 4, 6, 8, 10, 12, 14);
    r = __builtin_shufflevector (a, b, 1, 3, 5, 7, 9, 11, 13, 15);
}

// m samples of two channels as (left, right) pairs, eight at a time where they can.
QK_LANE_INLINE void interleavePairs (const float* l, const float* r, int m, float* pairs) noexcept
{
    int i = 0;
    for (; i + 8 <= m; i += 8)
        interleave (load<Float8> (l + i), load<Float8> (r + i), &pairs[2 * i]);
    for (; i < m; ++i)
    {
        pairs[2 * i] = l[i];
        pairs[2 * i + 1] = r[i];
    }
}

} // namespace velto::lanes
