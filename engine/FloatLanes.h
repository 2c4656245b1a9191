#pragma once

#include "FastApproximations.h"
#include "Inaudible.h"
#include "Lanes.h"

#include <cstdint>
#include <cstring>

// The effects' and the hall's per-sample functions lane by lane, on the vector
// layer, for loops whose samples (or lines) do not depend on one another: each
// lane does the arithmetic of the plain per-sample form, in the same order. The
// functions take four or eight lanes.
namespace velto::lanes
{

QK_LANE_INLINE Double2 loadDouble2 (const double* p) noexcept
{
    return load<Double2> (p);
}

// Four floats from p (load<V> for other widths).
QK_LANE_INLINE Float4 load (const float* p) noexcept
{
    return load<Float4> (p);
}

// x in four lanes (splat<V> for other widths).
QK_LANE_INLINE Float4 splat (float x) noexcept
{
    return splat<Float4> (x);
}

// bases[l][at[l]] into lane l of first and bases[l][at[l] + 1] into lane l of
// second: four linear interpolations in four different buffers, one 8-byte load
// each. Unsigned indices spare the widening of each to 64 bits.
template <typename Index>
QK_LANE_INLINE void neighbourPairs (const float* const (&bases)[4], const Index (&at)[4], Float4& first, Float4& second) noexcept
{
    double pair[4];
    for (int l = 0; l < 4; ++l)
        std::memcpy (&pair[l], bases[l] + at[l], sizeof (double));
    const Float4 low = bitsAs<Float4> (Double2 { pair[0], pair[1] });
    const Float4 high = bitsAs<Float4> (Double2 { pair[2], pair[3] });
    first = __builtin_shufflevector (low, high, 0, 2, 4, 6);
    second = __builtin_shufflevector (low, high, 1, 3, 5, 7);
}

// base[at[l]] into lane l of first and base[at[l] + 1] into lane l of second:
// the two neighbours of each of four linear interpolations, one 8-byte load each.
template <typename Index>
QK_LANE_INLINE void neighbourPairs (const float* base, const Index (&at)[4], Float4& first, Float4& second) noexcept
{
    const float* const bases[4] = { base, base, base, base };
    neighbourPairs (bases, at, first, second);
}

// line[at[l]] into lane l of first and line[(at[l] + 1) AND mask] into lane l of second,
// for a ring of mask + 1 slots (a power of two) and positions 0 ... mask: the neighbours
// of four interpolating reads. Reads that move by less than a slot per lane, as a slowly
// swept delay's do, mostly sit in four neighbouring slots and take two loads.
QK_LANE_INLINE void ringPairs (const float* line, Int4 at, int32_t mask, Float4& first, Float4& second) noexcept
{
    const int32_t start = at[0];
    if (allLanes (at == Int4 { 0, 1, 2, 3 } + start) && start <= mask - 4)
    {
        first = load (line + start);
        second = load (line + start + 1);
        return;
    }
    int32_t each[4];
    std::memcpy (each, &at, sizeof (each));
    if (! anyLane (at == mask))
        neighbourPairs (line, each, first, second);
    else // a neighbour wraps round to the line's start
        for (int l = 0; l < 4; ++l)
        {
            first[l] = line[each[l]];
            second[l] = line[(each[l] + 1) & mask];
        }
}

// fastTanhClampInput lane by lane; a NaN lane stays NaN, as in the plain form.
template <typename V>
QK_LANE_INLINE V clampTanhInput (V x) noexcept
{
    x = max (splat<V> (-kFastTanhLimit), x);
    return min (splat<V> (kFastTanhLimit), x);
}

template <typename V>
QK_LANE_INLINE V tanh (V x) noexcept
{
    return fastTanhFit (clampTanhInput (x));
}

// fastExp2 lane by lane, for 0 <= x < 64.
template <typename V>
QK_LANE_INLINE V exp2 (V x) noexcept
{
    using Bits = MaskOf<V>;
    const Bits whole = convert<Bits> (x + 0.5f);
    const V p = exp2Polynomial (x - convert<V> (whole));
    const Bits bits = (whole + 127) << 23;
    return p * bitsAs<V> (bits);
}

// fastTan lane by lane, for 0 <= x (larger x than 0.8 taken as 0.8).
template <typename V>
QK_LANE_INLINE V tan (V x) noexcept
{
    return tanPolynomial (min (splat<V> (0.8f), x));
}

// zeroIfInaudible lane by lane: a lane whose magnitude is below the threshold is
// cleared to +0; a NaN lane compares false and stays.
template <typename V>
QK_LANE_INLINE V zeroIfInaudible (V x) noexcept
{
    return clearWhere (abs (x) < kInaudible, x);
}

// zeroIfInaudible over count values in place.
QK_LANE_INLINE void zeroInaudible (float* x, int count) noexcept
{
    int i = 0;
    for (; i + 4 <= count; i += 4)
        store (x + i, zeroIfInaudible (load (x + i)));
    for (; i < count; ++i)
        x[i] = velto::zeroIfInaudible (x[i]);
}

} // namespace velto::lanes
