#pragma once

#include <cmath>
#include <cstddef>

// How far a render may stray from its reference: builds for other processors, with fused
// multiply-adds, other vector widths and other maths libraries, may round differently, but
// never audibly. A render is within the bound when no sample differs by more than 2^-17 of
// full scale (about -102 dBFS) and the difference as a whole stays 100 dB under the
// reference's RMS.
namespace qkrender
{

inline constexpr double kLargestDifference = 1.0 / 131072.0;
inline constexpr double kResidualBelowDb = 100.0;

struct RenderDifference
{
    double largest = 0.0;    // full scale 1.0
    double residualDb = 0.0; // how far the difference's RMS lies under the reference's
    bool sameLength = true;

    bool withinBound() const noexcept { return sameLength && largest <= kLargestDifference && residualDb >= kResidualBelowDb; }
};

// A reference of pure silence leaves no RMS to stand under: then only an exact
// match (an infinite distance) passes the residual test.
inline RenderDifference measureDifference (const float* reference, const float* render, size_t count) noexcept
{
    RenderDifference d;
    double signal = 0.0, residual = 0.0;
    for (size_t i = 0; i < count; ++i)
    {
        const double r = reference[i], x = render[i];
        const double e = std::isnan (r) && std::isnan (x) ? 0.0 : x - r;
        const double size = std::isnan (e) ? INFINITY : std::fabs (e);
        if (size > d.largest)
            d.largest = size;
        signal += r * r;
        residual += size * size;
    }
    if (residual == 0.0)
        d.residualDb = INFINITY;
    else if (signal == 0.0)
        d.residualDb = -INFINITY;
    else
        d.residualDb = 10.0 * std::log10 (signal / residual);
    return d;
}

} // namespace qkrender
