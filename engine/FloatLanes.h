#pragma once

#include "FastApproximations.h"
#include "Inaudible.h"

#include <cstdint>
#include <cstring>
#include <emmintrin.h>
#include <xmmintrin.h>

// Four floats side by side in one SSE2 register, for the effects' and the
// hall's loops whose samples (or lines) do not depend on one another. Each
// lane does exactly the arithmetic the plain per-sample form does, in the same
// order, so the results are the same to the last bit.
namespace velto::lanes
{

typedef float Float4 __attribute__ ((vector_size (16)));
typedef int Int4 __attribute__ ((vector_size (16)));
typedef double Double2 __attribute__ ((vector_size (16)));
typedef long long Long2 __attribute__ ((vector_size (16)));

inline Double2 loadDouble2 (const double* p) noexcept
{
    Double2 v;
    std::memcpy (&v, p, sizeof (v));
    return v;
}

inline void store (double* p, Double2 v) noexcept
{
    std::memcpy (p, &v, sizeof (v));
}

inline Double2 sqrt (Double2 x) noexcept
{
    return (Double2) _mm_sqrt_pd ((__m128d) x);
}

inline Float4 load (const float* p) noexcept
{
    Float4 v;
    std::memcpy (&v, p, sizeof (v));
    return v;
}

inline void store (float* p, Float4 v) noexcept
{
    std::memcpy (p, &v, sizeof (v));
}

inline Float4 splat (float x) noexcept
{
    return Float4 { x, x, x, x };
}

// Lane l of a[k] becomes lane k of the l-th result: four rows turned into four columns.
inline void transpose (Float4& a, Float4& b, Float4& c, Float4& d) noexcept
{
    __m128 r0 = (__m128) a, r1 = (__m128) b, r2 = (__m128) c, r3 = (__m128) d;
    _MM_TRANSPOSE4_PS (r0, r1, r2, r3);
    a = (Float4) r0, b = (Float4) r1, c = (Float4) r2, d = (Float4) r3;
}

// bases[l][at[l]] into lane l of first and bases[l][at[l] + 1] into lane l of
// second: four linear interpolations in four different buffers. Unsigned
// indices spare the widening of each to 64 bits.
template <typename Index>
inline void neighbourPairs (const float* const (&bases)[4], const Index (&at)[4], Float4& first, Float4& second) noexcept
{
    __m128 pair[4];
    for (int l = 0; l < 4; ++l)
        pair[l] = _mm_castsi128_ps (_mm_loadl_epi64 (reinterpret_cast<const __m128i*> (bases[l] + at[l])));
    const __m128 low = _mm_movelh_ps (pair[0], pair[1]), high = _mm_movelh_ps (pair[2], pair[3]);
    first = (Float4) _mm_shuffle_ps (low, high, _MM_SHUFFLE (2, 0, 2, 0));
    second = (Float4) _mm_shuffle_ps (low, high, _MM_SHUFFLE (3, 1, 3, 1));
}

// base[at[l]] into lane l of first and base[at[l] + 1] into lane l of second:
// the two neighbours of each of four linear interpolations, one 8-byte load each.
template <typename Index>
inline void neighbourPairs (const float* base, const Index (&at)[4], Float4& first, Float4& second) noexcept
{
    const float* const bases[4] = { base, base, base, base };
    neighbourPairs (bases, at, first, second);
}

// line[at[l]] into lane l of first and line[(at[l] + 1) AND mask] into lane l of second,
// for a ring of mask + 1 slots (a power of two) and positions 0 ... mask: the neighbours
// of four interpolating reads. Reads that move by less than a slot per lane, as a slowly
// swept delay's do, mostly sit in four neighbouring slots and take two loads.
inline void ringPairs (const float* line, Int4 at, int32_t mask, Float4& first, Float4& second) noexcept
{
    const int32_t start = at[0];
    if (_mm_movemask_ps ((__m128) (at == Int4 { 0, 1, 2, 3 } + start)) == 0xf && start <= mask - 4)
    {
        first = load (line + start);
        second = load (line + start + 1);
        return;
    }
    int32_t each[4];
    std::memcpy (each, &at, sizeof (each));
    if (_mm_movemask_ps ((__m128) (at == mask)) == 0)
        neighbourPairs (line, each, first, second);
    else // a neighbour wraps round to the line's start
        for (int l = 0; l < 4; ++l)
        {
            first[l] = line[each[l]];
            second[l] = line[(each[l] + 1) & mask];
        }
}

// fastTanhClampInput lane by lane; a NaN lane stays NaN, as in the plain form.
inline Float4 clampTanhInput (Float4 x) noexcept
{
    // max (a, b) is a > b ? a : b and min (a, b) is a < b ? a : b, lane by lane.
    x = (Float4) _mm_max_ps ((__m128) splat (-kFastTanhLimit), (__m128) x);
    return (Float4) _mm_min_ps ((__m128) splat (kFastTanhLimit), (__m128) x);
}

inline Float4 tanh (Float4 x) noexcept
{
    return fastTanhFit (clampTanhInput (x));
}

// fastExp2 lane by lane, for 0 <= x < 64.
inline Float4 exp2 (Float4 x) noexcept
{
    const Int4 whole = (Int4) _mm_cvttps_epi32 ((__m128) (x + 0.5f));
    const Float4 p = exp2Polynomial (x - (Float4) _mm_cvtepi32_ps ((__m128i) whole));
    const Int4 bits = (whole + 127) << 23;
    return p * (Float4) bits;
}

// fastTan lane by lane, for 0 <= x (larger x than 0.8 taken as 0.8).
inline Float4 tan (Float4 x) noexcept
{
    // min (a, b) is a < b ? a : b, so this is x > 0.8 ? 0.8 : x.
    return tanPolynomial ((Float4) _mm_min_ps ((__m128) splat (0.8f), (__m128) x));
}

// zeroIfInaudible lane by lane.
inline Float4 zeroIfInaudible (Float4 x) noexcept
{
    const Int4 magnitudeBits = (Int4) x & 0x7fffffff;
    // A lane whose magnitude is below the threshold is cleared to +0; a NaN
    // lane compares false and stays.
    const __m128 inaudible = _mm_cmplt_ps ((__m128) magnitudeBits, (__m128) splat (kInaudible));
    return (Float4) _mm_andnot_ps (inaudible, (__m128) x);
}

// zeroIfInaudible over count values in place.
inline void zeroInaudible (float* x, int count) noexcept
{
    int i = 0;
    for (; i + 4 <= count; i += 4)
        store (x + i, zeroIfInaudible (load (x + i)));
    for (; i < count; ++i)
        x[i] = velto::zeroIfInaudible (x[i]);
}

} // namespace velto::lanes
