#pragma once

namespace velto
{

// Catmull-Rom interpolation between x1 and x2 at fraction fr (0 to 1), x0 and x3
// being the neighbours outside, into y. Written once for floats and for vectors of
// floats (the same operations in the same order, so all give the same bits); the
// values go by reference so that 256-bit vectors never cross a call of code built
// for narrower registers.
template <typename T>
__attribute__ ((always_inline)) inline void catmullRomInto (T& y, const T& x0, const T& x1, const T& x2, const T& x3,
                                                            const T& fr) noexcept
{
    y = ((((x3 - x0) * 0.5f + 1.5f * (x1 - x2)) * fr + (x0 - 2.5f * x1 + 2.0f * x2 - x3 * 0.5f)) * fr + (x2 - x0) * 0.5f) * fr +
        x1;
}

template <typename T>
inline T catmullRom (T x0, T x1, T x2, T x3, T fr) noexcept
{
    T y;
    catmullRomInto (y, x0, x1, x2, x3, fr);
    return y;
}

} // namespace velto
