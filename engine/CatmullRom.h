#pragma once

namespace velto
{

// Catmull-Rom interpolation between x1 and x2 at fraction fr (0 to 1), x0 and x3
// being the neighbours outside, into y: ((a fr + b) fr + c) fr + x1 with
// a = (x3 - x0) / 2 + 3 (x1 - x2) / 2, b = x0 - 5 x1 / 2 + 2 x2 - x3 / 2 and
// c = (x2 - x0) / 2. The frames are whole numbers of 16 bits, so a, b and c and
// every step towards them are exact in float: they are formed with the fewest
// operations, and only the three steps with fr round.
// Written once for floats and for vectors of floats (the same operations in the
// same order, so all give the same bits). Always inlined, and the values go by
// reference, so that 256-bit vectors never cross a call of code built for
// narrower registers.
template <typename T>
[[gnu::always_inline]] inline void catmullRomInto (T& y, const T& x0, const T& x1, const T& x2, const T& x3, const T& fr) noexcept
{
    const T d = x1 - x2;
    const T a = (x3 - x0 + d) * 0.5f + d;
    const T c = (x2 - x0) * 0.5f;
    const T b = c + x0 - x1 - a;
    y = ((a * fr + b) * fr + c) * fr + x1;
}

template <typename T>
[[gnu::always_inline]] inline T catmullRom (T x0, T x1, T x2, T x3, T fr) noexcept
{
    T y;
    catmullRomInto (y, x0, x1, x2, x3, fr);
    return y;
}

} // namespace velto
