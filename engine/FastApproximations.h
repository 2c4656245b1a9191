#pragma once

#include <cstdint>
#include <cstring>

// Fast forms of the functions the effects and the hall evaluate per sample,
// each with the largest error it keeps over the inputs it is used for.
namespace velto
{

// tanh for the per-sample saturators of the effects and the hall: a 13/6
// rational minimax fit, within 4.2e-7 of tanh everywhere (below -120 dB), odd,
// exactly 0 at 0 and exactly +-1 beyond +-7.9. NaN stays NaN.
constexpr float kFastTanhLimit = 7.90531110763549805f;

// The fit itself, for |x| <= kFastTanhLimit, in place; T is float or a vector
// of floats (taken by reference, so that a vector wider than the processor's
// baseline never crosses a call by value).
template <typename T>
inline void fastTanhFitInPlace (T& x) noexcept
{
    const T x2 = x * x;
    T p = x2 * -2.76076847742355e-16f + 2.00018790482477e-13f;
    p = p * x2 + -8.60467152213735e-11f;
    p = p * x2 + 5.12229709037114e-08f;
    p = p * x2 + 1.48572235717979e-05f;
    p = p * x2 + 6.37261928875436e-04f;
    p = p * x2 + 4.89352455891786e-03f;
    p = p * x;
    T q = x2 * 1.19825839466702e-06f + 1.18534705686654e-04f;
    q = q * x2 + 2.26843463243900e-03f;
    q = q * x2 + 4.89352518554385e-03f;
    x = p / q;
}

template <typename T>
inline T fastTanhFit (T x) noexcept
{
    fastTanhFitInPlace (x);
    return x;
}

inline float fastTanhClampInput (float x) noexcept
{
    // Two plain selects, which compile to min / max instructions and vectorise.
    x = x < -kFastTanhLimit ? -kFastTanhLimit : x;
    x = x > kFastTanhLimit ? kFastTanhLimit : x;
    return x;
}

inline float fastTanh (float x) noexcept
{
    return fastTanhFit (fastTanhClampInput (x));
}

// fastTan's odd polynomial on 0..0.8, for one float or a vector of them: both forms take the
// same steps, so they give the same bits.
// In place, for vectors wider than the processor's baseline (which never cross a call
// by value).
template <typename Value>
inline void tanPolynomialInPlace (Value& r) noexcept
{
    const Value z = r * r;
    r = (((((9.38540185543e-3f * z + 3.11992232697e-3f) * z + 2.44301354525e-2f) * z + 5.34112807005e-2f) * z +
          1.33387994085e-1f) *
             z +
         3.33331568548e-1f) *
            z * r +
        r;
}

template <typename Value>
inline Value tanPolynomial (Value r) noexcept
{
    tanPolynomialInPlace (r);
    return r;
}

// tan for 0 <= x <= 0.8, within 2.4e-7 of it: an odd polynomial fitted on
// 0..pi/4 that still holds to 0.8, where its error is largest (2.33e-7 at
// 0.79957). The phaser's sweep tops at 0.794 at the lowest rate the engine
// runs (8 kHz); larger x are taken as 0.8.
inline float fastTan (float x) noexcept
{
    return tanPolynomial (x > 0.8f ? 0.8f : x);
}

// fastExp2's polynomial for 2^f on -0.5..0.5, for one float or a vector of them.
// In place, for vectors wider than the processor's baseline.
template <typename Value>
inline void exp2PolynomialInPlace (Value& f) noexcept
{
    f = (((((1.535336188319500e-4f * f + 1.339887440266574e-3f) * f + 9.618437357674640e-3f) * f + 5.550332471162809e-2f) * f +
          2.402264791363012e-1f) *
             f +
         6.931472028550421e-1f) *
            f +
        1.0f;
}

template <typename Value>
inline Value exp2Polynomial (Value f) noexcept
{
    exp2PolynomialInPlace (f);
    return f;
}

// 2^x for 0 <= x < 64, within 1.1e-7 of it relative to its size: rounding to the nearest whole
// power, a degree-6 polynomial on the remaining -0.5..0.5, and the power put
// straight into the exponent bits.
inline float fastExp2 (float x) noexcept
{
    const int whole = (int) (x + 0.5f);
    const float p = exp2Polynomial (x - (float) whole);
    const auto bits = (uint32_t) (whole + 127) << 23;
    float power;
    std::memcpy (&power, &bits, sizeof (power));
    return p * power;
}

} // namespace velto
