#pragma once

#include <cmath>

namespace velto
{

// The coefficient c of a one-pole low-pass with its corner at hz, stepped as
// lp += (x - lp) x c once per sample.
inline float onePoleCoeff (double hz, double sampleRate) noexcept
{
    constexpr double twoPi = 6.283185307179586476925286766559;
    return (float) (1.0 - std::exp (-twoPi * hz / sampleRate));
}

} // namespace velto
