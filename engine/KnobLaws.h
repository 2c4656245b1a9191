#pragma once

// Knob laws: how a knob's normalised value (0 to 1) becomes the unit the sound
// uses. The engine plays with them and the panel's value texts show them, so
// retuning a law here retunes both.
//
// The laws that the engine evaluates in single precision are templates: float
// in, float arithmetic; double in (the panel), double arithmetic. The others take
// and return double; a float knob value widens exactly on the way in.

#include <cmath>

namespace velto::laws
{

// Attack time in seconds.
template <typename T>
constexpr T attackSeconds (T knob) noexcept
{
    return T (4) * knob * knob;
}

// Tine decay time constant in seconds; from decayNaturalFrom up the tines ring
// out as recorded.
constexpr float decayNaturalFrom = 0.995f;

inline double decaySeconds (double knob) noexcept
{
    return 0.25 * std::exp2 (6.0 * knob);
}

// Release time constant in seconds; below releaseNaturalBelow a released note
// fades as its recording does.
constexpr float releaseNaturalBelow = 0.005f;

inline double releaseSeconds (double knob) noexcept
{
    return 0.08 * std::pow (125.0, knob);
}

// Time constant in seconds of the glide ("meend") between legato notes; below
// glideOffBelow the knob adds no glide of its own.
constexpr float glideOffBelow = 0.005f;

inline double glideSeconds (double knob) noexcept
{
    return 0.45 * knob * knob + 0.012;
}

// The glide's time as the panel shows it: 2.3 time constants, the time it takes
// to cover nine tenths of the interval.
inline double glideShownSeconds (double knob) noexcept
{
    return glideSeconds (knob) * 2.3;
}

// Master volume in dB.
inline double volumeDb (double knob) noexcept
{
    return 36.0 * knob - 30.0;
}

// Tone tilt in dB, the middle of the knob flat; amount fades it in and out with
// the tone module's switch.
template <typename T>
constexpr T toneDb (T knob, T amount = T (1)) noexcept
{
    return amount * (knob - T (0.5)) * T (18);
}

// Tremolo rate in Hz.
inline double tremoloRateHz (double knob) noexcept
{
    return 0.6 * std::exp2 (4.0 * knob);
}

// Chorus modulation rate ("speed") in Hz.
inline double chorusRateHz (double knob) noexcept
{
    return 0.08 * std::exp2 (6.5 * knob);
}

// Hall reverb time (decay by 60 dB) in seconds.
inline double hallReverbSeconds (double knob) noexcept
{
    return 1.2 * std::exp2 (5.0 * knob);
}

} // namespace velto::laws
