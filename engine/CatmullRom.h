#pragma once

namespace velto
{

// Catmull-Rom interpolation between x1 and x2 at fraction fr (0 to 1), x0 and x3
// being the neighbours outside. Written once for floats and for vectors of floats
// (the same operations in the same order, so both give the same bits). Always
// inlined, so that a caller compiled for wider registers uses them.
template <typename T>
[[gnu::always_inline]] inline T catmullRom (T x0, T x1, T x2, T x3, T fr) noexcept
{
    return ((((x3 - x0) * 0.5f + 1.5f * (x1 - x2)) * fr + (x0 - 2.5f * x1 + 2.0f * x2 - x3 * 0.5f)) * fr + (x2 - x0) * 0.5f) *
               fr +
           x1;
}

} // namespace velto
