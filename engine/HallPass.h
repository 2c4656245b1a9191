#pragma once

#include "Hall.h"
#include "Inaudible.h"
#include "Lanes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// The hall's stages over one pass: a span of samples no longer than the
// shortest delay any stage reads across, so that each stage can take the whole
// pass at once (its reads never reach what the same pass writes). A pass runs
// readLines, readShimmerHeads, runFilters, diffuseMidSide and feedBack in this
// order; each works on the hall's own state and hands its signals on in Pass.
// Each stage calls its kernel, a function of its own file marked
// QK_LANE_KERNEL (a kernel's clones are local to the file that defines it).
namespace velto::hall
{

using lanes::Double4;
using lanes::Float4;
using lanes::Float8;
using lanes::Int4;

// Longest pass: a control chunk.
constexpr int kMaxPass = 32;

// A pass's length rounded up to whole groups of eight: the kernels run their
// lanes over that many samples, the ones after the pass's end on numbers that
// are computed but never used.
QK_LANE_INLINE int paddedLength (int m) noexcept
{
    return (m + 7) & ~7;
}

// The signals of one pass, each filled up to paddedLength.
struct Pass
{
    int length = 0;
    float lineOut[Hall::kLines][kMaxPass];
    // The network's sum, which the Householder mix and the shimmer take.
    float sum[kMaxPass];
    // The shimmer's two heads crossfaded, before its band-pass.
    float heads[kMaxPass];
    // The band-limited input as mid and side, then the shimmer's share.
    float mid[kMaxPass], side[kMaxPass], shimmer[kMaxPass];
    // The diffusion chains' outputs.
    float chainA[kMaxPass], chainB[kMaxPass];
};

// The line outputs of the pass and their sum.
void readLines (Hall& h, Pass& p) noexcept;

// The shimmer's input written and its heads read (or, switched off, only its
// input moved on).
void readShimmerHeads (Hall& h, Pass& p) noexcept;

// The recurrences that run sample by sample: the input band-limit, the
// shimmer's band-pass and the output shaping, whose output is added to left
// and right at wet.
void runFilters (Hall& h, Pass& p, float* left, float* right, float wet) noexcept;

// The pre-delay of the mid part and the two diffusion chains.
void diffuseMidSide (Hall& h, Pass& p) noexcept;

// The Householder mix, gain, damping and saturator, written into the lines.
void feedBack (Hall& h, Pass& p) noexcept;

// zeroIfInaudible lane by lane: cleared to +0 where the magnitude is below
// the threshold; a NaN stays.
template <typename V>
QK_LANE_INLINE V zeroIfInaudible (V x) noexcept
{
    return lanes::clearWhere (lanes::abs (x) < kInaudible, x);
}

// Circular buffers taken a pass at a time: count never exceeds the length,
// so a pass wraps at most once.
QK_LANE_INLINE uint32_t ringAdvance (uint32_t pos, int count, uint32_t length) noexcept
{
    pos += (uint32_t) count;
    return pos >= length ? pos - length : pos;
}

// pos - back on a ring, for back no longer than the ring.
QK_LANE_INLINE uint32_t ringBack (uint32_t pos, uint32_t back, uint32_t length) noexcept
{
    return pos >= back ? pos - back : pos + length - back;
}

QK_LANE_INLINE void copyFloats (float* to, const float* from, int count) noexcept
{
    int i = 0;
    for (; i + 8 <= count; i += 8)
        lanes::store (to + i, lanes::load<Float8> (from + i));
    for (; i < count; ++i)
        to[i] = from[i];
}

QK_LANE_INLINE void ringRead (const float* ring, uint32_t length, uint32_t pos, float* out, int count) noexcept
{
    const int first = (int) std::min ((uint32_t) count, length - pos);
    copyFloats (out, ring + pos, first);
    copyFloats (out + first, ring, count - first);
}

QK_LANE_INLINE void ringCopy (float* ring, uint32_t length, uint32_t pos, const float* in, int count) noexcept
{
    const int first = (int) std::min ((uint32_t) count, length - pos);
    copyFloats (ring + pos, in, first);
    copyFloats (ring, in + first, count - first);
}

// Writes count values, each set to 0 when inaudible.
QK_LANE_INLINE void writeAudible (float* to, const float* from, int count) noexcept
{
    int i = 0;
    for (; i + 8 <= count; i += 8)
        lanes::store (to + i, zeroIfInaudible (lanes::load<Float8> (from + i)));
    for (; i < count; ++i)
        to[i] = velto::zeroIfInaudible (from[i]);
}

QK_LANE_INLINE void ringWrite (float* ring, uint32_t length, uint32_t pos, const float* in, int count) noexcept
{
    const int first = (int) std::min ((uint32_t) count, length - pos);
    writeAudible (ring + pos, in, first);
    writeAudible (ring, in + first, count - first);
}

// Whether any lane of a four-lane mask is set, as two 64-bit halves.
QK_LANE_INLINE bool anyLaneSet (Int4 mask) noexcept
{
    const auto halves = lanes::bitsAs<lanes::Long2> (mask);
    return (halves[0] | halves[1]) != 0;
}

// Two neighbouring floats from each of four places, one 8-byte load each:
// lane l of first takes from[l][0], lane l of second from[l][1].
QK_LANE_INLINE void neighbourPairs (const float* const (&from)[4], Float4& first, Float4& second) noexcept
{
    lanes::Long4 pairs;
    for (int l = 0; l < 4; ++l)
    {
        int64_t pair;
        std::memcpy (&pair, from[l], sizeof (pair));
        pairs[l] = pair;
    }
    const auto both = lanes::bitsAs<Float8> (pairs);
    first = __builtin_shufflevector (both, both, 0, 2, 4, 6);
    second = __builtin_shufflevector (both, both, 1, 3, 5, 7);
}

// Four linear interpolations in four lines at once, at positions already
// wrapped into their lines (0 <= at < length): the sample at the whole part
// and the next one, which wraps round to the line's start after its last.
QK_LANE_INLINE Float4 readLinear (const float* const (&bases)[4], Double4 at, Double4 lengths) noexcept
{
    const Int4 whole = lanes::convert<Int4> (at);
    const Float4 frac = lanes::convert<Float4> (at - lanes::convert<Double4> (whole));
    const Int4 next = whole + 1;
    const Int4 wraps = next == lanes::convert<Int4> (lengths);
    // The indices through memory: one store, four plain loads.
    int32_t at4[4], next4[4];
    lanes::store (at4, whole);
    Float4 a, b;
    if (! anyLaneSet (wraps))
    {
        const float* const from[4] = { bases[0] + at4[0], bases[1] + at4[1], bases[2] + at4[2], bases[3] + at4[3] };
        neighbourPairs (from, a, b);
    }
    else
    {
        lanes::store (next4, lanes::clearWhere (wraps, next));
        for (int l = 0; l < 4; ++l)
        {
            a[l] = bases[l][at4[l]];
            b[l] = bases[l][next4[l]];
        }
    }
    return a + (b - a) * frac;
}

// x >= limit ? x - limit : x and x < 0 ? x + limit : x, lane by lane.
QK_LANE_INLINE Double4 foldBelow (Double4 x, Double4 limit) noexcept
{
    return x - lanes::select (x >= limit, limit, lanes::splat<Double4> (0.0));
}

QK_LANE_INLINE Double4 foldAboveZero (Double4 x, Double4 limit) noexcept
{
    return x + lanes::select (x < 0.0, limit, lanes::splat<Double4> (0.0));
}

} // namespace velto::hall
