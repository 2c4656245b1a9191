#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

// The engine's one vector layer. Every loop that works on several samples,
// voices or lines at once goes through the types and operations here, written
// once with the compiler's generic vector types: the same source becomes SSE2,
// AVX2 with fused multiply-adds, or NEON, whichever the processor has. No other
// engine file includes a processor's own vector header.
//
// Kernels take eight lanes where their work allows it. A machine whose vector
// registers hold four floats runs each eight-lane operation as two.
namespace velto::lanes
{

typedef float Float4 __attribute__ ((vector_size (16)));
typedef float Float8 __attribute__ ((vector_size (32)));
typedef int32_t Int4 __attribute__ ((vector_size (16)));
typedef int32_t Int8 __attribute__ ((vector_size (32)));
typedef uint32_t UInt4 __attribute__ ((vector_size (16)));
typedef uint32_t UInt8 __attribute__ ((vector_size (32)));
typedef double Double2 __attribute__ ((vector_size (16)));
typedef double Double4 __attribute__ ((vector_size (32)));
typedef int64_t Long2 __attribute__ ((vector_size (16)));
typedef int64_t Long4 __attribute__ ((vector_size (32)));
typedef int16_t Short8 __attribute__ ((vector_size (16)));
typedef int16_t Short16 __attribute__ ((vector_size (32)));

// The lanes a kernel takes when its work is free to choose.
constexpr int kWide = 8;

template <typename V>
using Element = std::remove_cv_t<std::remove_reference_t<decltype (std::declval<V>()[0])>>;

template <typename V>
constexpr int laneCount = (int) (sizeof (V) / sizeof (Element<V>));

// Where the widest lanes are chosen: a function marked QK_LANE_KERNEL is
// compiled once for the baseline and, on x86-64, once more for AVX2 with
// fused multiply-adds; the loader picks the one the processor runs. Every
// helper such a kernel calls is inline, so it takes the kernel's instructions.
// arm64 has NEON as its baseline and needs no second copy.
// Every helper of the layer is inlined wherever it is called, even in builds that
// inline nothing else: its vectors then never cross a call between code compiled for
// different widths (whose conventions for passing them differ).
#define QK_LANE_INLINE [[gnu::always_inline]] inline

#if defined(__x86_64__) && ! defined(__AVX2__) && ! defined(__APPLE__) && ! defined(QK_SINGLE_LANE_FORM)
#define QK_LANE_KERNEL __attribute__ ((target_clones ("arch=x86-64-v3", "default")))
#else
#define QK_LANE_KERNEL
#endif

// Every helper of the layer is inlined into its caller, also in builds that inline
// nothing else: a kernel's wide clone must never call a copy of a helper built for
// the baseline, which would take and give its eight-lane values in other registers.
#define QK_LANE_INLINE [[gnu::always_inline]] inline

template <typename V>
QK_LANE_INLINE V load (const Element<V>* p) noexcept
{
    V v;
    std::memcpy (&v, p, sizeof (v));
    return v;
}

template <typename V>
QK_LANE_INLINE void store (Element<V>* p, V v) noexcept
{
    std::memcpy (p, &v, sizeof (v));
}

// Every lane x, signed zeros and NaNs kept as they are.
template <typename V>
QK_LANE_INLINE V splat (Element<V> x) noexcept
{
    V v;
    for (int l = 0; l < laneCount<V>; ++l)
        v[l] = x;
    return v;
}

// The same bits seen as another type of the same size.
template <typename To, typename From>
QK_LANE_INLINE To bitsAs (From v) noexcept
{
    static_assert (sizeof (To) == sizeof (From));
    return (To) v;
}

// Lane by lane conversion; float to integer truncates toward zero.
template <typename To, typename From>
QK_LANE_INLINE To convert (From v) noexcept
{
    return __builtin_convertvector(v, To);
}

// a < b ? a : b and a > b ? a : b, lane by lane: a NaN in a gives b.
template <typename V>
QK_LANE_INLINE V min (V a, V b) noexcept
{
    return a < b ? a : b;
}

template <typename V>
QK_LANE_INLINE V max (V a, V b) noexcept
{
    return a > b ? a : b;
}

// Lane l of the result is whenTrue[l] where mask[l] is all ones, else whenFalse[l].
template <typename Mask, typename V>
QK_LANE_INLINE V select (Mask mask, V whenTrue, V whenFalse) noexcept
{
    return mask ? whenTrue : whenFalse;
}

// Clears the lanes whose mask is all ones, keeping the bits of the others.
template <typename Mask, typename V>
QK_LANE_INLINE V clearWhere (Mask mask, V v) noexcept
{
    return bitsAs<V> (bitsAs<Mask> (v) & ~mask);
}

// Whether any lane, or every lane, is non-zero: the lanes' 64-bit words folded
// together, with no branch per lane.
template <typename Mask>
QK_LANE_INLINE bool anyLane (Mask mask) noexcept
{
    uint64_t words[sizeof (Mask) / 8];
    std::memcpy (words, &mask, sizeof (words));
    uint64_t any = 0;
    for (uint64_t w : words)
        any |= w;
    return any != 0;
}

template <typename Mask>
QK_LANE_INLINE bool allLanes (Mask mask) noexcept
{
    const Mask set = mask != 0;
    uint64_t words[sizeof (Mask) / 8];
    std::memcpy (words, &set, sizeof (words));
    uint64_t all = ~uint64_t {};
    for (uint64_t w : words)
        all &= w;
    return all == ~uint64_t {};
}

// The integer lanes of V's size: what a comparison of two V gives.
template <typename V>
using MaskOf = decltype (std::declval<V>() < std::declval<V>());

// Clears the sign bit of every lane, NaNs and zeros included.
template <typename V>
QK_LANE_INLINE V abs (V v) noexcept
{
    using Bits = MaskOf<V>;
    using Word = std::make_unsigned_t<Element<Bits>>;
    const auto magnitude = (Element<Bits>) (~Word {} >> 1);
    return bitsAs<V> (bitsAs<Bits> (v) & magnitude);
}

template <typename V>
QK_LANE_INLINE V sqrt (V v) noexcept
{
#if defined(__SSE2__)
    // The processor's own instruction on four floats at a time: the loop below needs
    // the compiler told that nothing reads errno, which a link-time build of mixed
    // code does not keep, and then takes one lane at a time behind a branch.
    if constexpr (std::is_same_v<V, Float4>)
        return __builtin_ia32_sqrtps (v);
    else if constexpr (std::is_same_v<V, Float8>)
        return __builtin_shufflevector (__builtin_ia32_sqrtps (__builtin_shufflevector (v, v, 0, 1, 2, 3)),
                                        __builtin_ia32_sqrtps (__builtin_shufflevector (v, v, 4, 5, 6, 7)), 0, 1, 2, 3, 4, 5, 6,
                                        7);
    else
#endif
    {
        for (int l = 0; l < laneCount<V>; ++l)
            v[l] = __builtin_sqrt (v[l]);
        return v;
    }
}

// The lower and the upper half of eight lanes, and eight lanes from two halves.
QK_LANE_INLINE Float4 lowHalf (Float8 v) noexcept
{
    return __builtin_shufflevector (v, v, 0, 1, 2, 3);
}

QK_LANE_INLINE Float4 highHalf (Float8 v) noexcept
{
    return __builtin_shufflevector (v, v, 4, 5, 6, 7);
}

QK_LANE_INLINE Float8 join (Float4 low, Float4 high) noexcept
{
    return __builtin_shufflevector (low, high, 0, 1, 2, 3, 4, 5, 6, 7);
}

QK_LANE_INLINE Double2 lowHalf (Double4 v) noexcept
{
    return __builtin_shufflevector (v, v, 0, 1);
}

QK_LANE_INLINE Double2 highHalf (Double4 v) noexcept
{
    return __builtin_shufflevector (v, v, 2, 3);
}

QK_LANE_INLINE Double4 join (Double2 low, Double2 high) noexcept
{
    return __builtin_shufflevector (low, high, 0, 1, 2, 3);
}

// Lane l of a[k] becomes lane k of the l-th result: four rows turned into four columns.
QK_LANE_INLINE void transpose (Float4& a, Float4& b, Float4& c, Float4& d) noexcept
{
    const Float4 ab0 = __builtin_shufflevector (a, b, 0, 4, 1, 5), ab1 = __builtin_shufflevector (a, b, 2, 6, 3, 7);
    const Float4 cd0 = __builtin_shufflevector (c, d, 0, 4, 1, 5), cd1 = __builtin_shufflevector (c, d, 2, 6, 3, 7);
    a = __builtin_shufflevector (ab0, cd0, 0, 1, 4, 5);
    b = __builtin_shufflevector (ab0, cd0, 2, 3, 6, 7);
    c = __builtin_shufflevector (ab1, cd1, 0, 1, 4, 5);
    d = __builtin_shufflevector (ab1, cd1, 2, 3, 6, 7);
}

// A hint that p will be read soon; it never faults.
QK_LANE_INLINE void prefetch (const void* p) noexcept
{
    __builtin_prefetch (p, 0, 3);
}

// Lane picks and joins of 32-bit integer lanes (the layer players' frame reads).
// Lane l of the result is v[at[l] mod 8].
QK_LANE_INLINE Int8 permute (Int8 v, Int8 at) noexcept
{
    return __builtin_shuffle (v, at);
}

QK_LANE_INLINE Int8 join (Int4 low, Int4 high) noexcept
{
    return __builtin_shufflevector (low, high, 0, 1, 2, 3, 4, 5, 6, 7);
}

} // namespace velto::lanes
