#pragma once

namespace velto
{

// tanh for the per-sample saturators of the effects and the hall: a 13/6
// rational minimax fit, within 4.2e-7 of tanh everywhere (below -120 dB), odd,
// exactly 0 at 0 and exactly +-1 beyond +-7.9. NaN stays NaN.
constexpr float kFastTanhLimit = 7.90531110763549805f;

// The fit itself, for |x| <= kFastTanhLimit; T is float or a vector of floats.
template <typename T>
inline T fastTanhFit (T x) noexcept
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
    return p / q;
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

} // namespace velto
