#pragma once

#include <cmath>

namespace velto
{

// A value this small in an effect's state or delay line lies some 160 dB under
// full scale, far below the last bit of a 24-bit output. Such values are set to
// exactly 0, so a path that has gone quiet ends in true zeros instead of
// lingering at the smallest floats (where a one-pole stops moving once its step
// rounds away) and keeps hosts that skip silent plug-ins informed.
constexpr float kInaudible = 1.0e-8f;

inline float zeroIfInaudible (float x) noexcept
{
    return std::abs (x) < kInaudible ? 0.0f : x;
}

template <typename Array>
inline void zeroInaudible (Array& states) noexcept
{
    for (auto& x : states)
        x = zeroIfInaudible (x);
}

} // namespace velto
