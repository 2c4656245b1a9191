#include "BusEffects.h"
#include "Engine.h"
#include "Inaudible.h"
#include "KnobLaws.h"
#include "Lanes.h"
#include "OnePole.h"


#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace velto
{

namespace
{
constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr float kHalfPi = 1.57079632679489661923f;
constexpr float kSqrt2 = 1.41421356237309504880f;
constexpr float kCeiling = 0.891f;

inline bool sameBits (float a, float b) noexcept
{
    return std::memcmp (&a, &b, sizeof (float)) == 0;
}

// +0 or -0, told by the bits, so that NaN never counts.
inline bool isZero (float x) noexcept
{
    uint32_t bits;
    std::memcpy (&bits, &x, sizeof (bits));
    return (bits & 0x7fffffffu) == 0;
}

// True when the DC blocker's state is at rest (output +0, input 0) and its whole
// input is zero: then p x out + (x - in) is +0 for every sample.
bool blockerRestsOnSilence (float in, float out, const float* x, int n) noexcept
{
    return sameBits (out, 0.0f) && isZero (in) && fx::allZero (x, n);
}

// The largest magnitude of both channels after the master gain G, and whether all
// lie below 1e30 (no infinity, no NaN, nothing about to overflow).
QK_LANE_KERNEL float limiterPeak (const float* left, const float* right, int n, float G, bool& finite) noexcept
{
    using lanes::Float8;
    Float8 largest8 {};
    lanes::Int8 finite8 = lanes::splat<lanes::Int8> (-1);
    int i = 0;
    for (; i + 8 <= n; i += 8)
    {
        const Float8 al = lanes::abs (lanes::load<Float8> (left + i) * G);
        const Float8 ar = lanes::abs (lanes::load<Float8> (right + i) * G);
        finite8 &= (al < 1.0e30f) & (ar < 1.0e30f);
        largest8 = lanes::max (largest8, lanes::max (al, ar));
    }
    float largest = 0.0f;
    for (int l = 0; l < lanes::laneCount<Float8>; ++l)
        largest = std::max (largest, largest8[l]);
    finite = lanes::allLanes (finite8);
    for (; i < n; ++i)
    {
        const float al = std::abs (left[i] * G), ar = std::abs (right[i] * G);
        finite = finite && al < 1.0e30f && ar < 1.0e30f;
        largest = std::max (largest, std::max (al, ar));
    }
    return largest;
}

// True when the limiter would leave its gain where it is for the whole span: the
// gain has come to rest (a release step no longer moves it) and no sample, after
// the master gain G, reaches the ceiling or is broken. Scaling by a positive gain
// keeps the order of the peaks, so the largest one decides for all (and the largest
// of the magnitudes is the same whatever order they are met in).
bool limiterRests (const float* left, const float* right, int n, float G, float gain, float release) noexcept
{
    if (! sameBits (gain + (1.0f - gain) * release, gain))
        return false;
    bool finite = true;
    const float largest = limiterPeak (left, right, n, G, finite);
    return finite && ! (largest * gain > kCeiling);
}

// Both channels times G, then times the gain.
QK_LANE_KERNEL void constantGain (float* left, float* right, int n, float G, float gain) noexcept
{
    using lanes::Float8;
    int i = 0;
    for (; i + 8 <= n; i += 8)
    {
        lanes::store (left + i, (lanes::load<Float8> (left + i) * G) * gain);
        lanes::store (right + i, (lanes::load<Float8> (right + i) * G) * gain);
    }
    for (; i < n; ++i)
    {
        left[i] = (left[i] * G) * gain;
        right[i] = (right[i] * G) * gain;
    }
}

// The limiter sample by sample, from the gain it had; returns the gain it leaves.
float limitPeaks (float* left, float* right, int n, float G, float gain, float release) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        float l = left[i] * G;
        float r = right[i] * G;
        const float al = std::abs (l), ar = std::abs (r);
        const float peak = al > ar ? al : ar;
        if (! (al < 1.0e30f && ar < 1.0e30f))
        {
            // Never let a broken value leave the engine.
            l = r = 0.0f;
        }
        else if (peak * gain > kCeiling)
            gain = kCeiling / peak;
        else
            gain += (1.0f - gain) * release;
        left[i] = l * gain;
        right[i] = r * gain;
    }
    return gain;
}

// The tine bus's gains into the sum: its level law (unity at 0.8) times the
// on/off amount, and the constant-power pan of each channel.
struct TineGains
{
    float level, left, right;
};

TineGains tineGains (Engine& e) noexcept
{
    const float theta = fx::unit (e.smoothed.rhodesPan, parameters::defaultOf ("pan_rhodes")) * kHalfPi;
    if (! sameBits (theta, e.tinePanAngle))
    {
        e.tinePanAngle = theta;
        e.tinePanLeft = std::cos (theta) * kSqrt2;
        e.tinePanRight = std::sin (theta) * kSqrt2;
    }
    const float level = fx::unit (e.smoothed.rhodesLevel, parameters::defaultOf ("lvl_rhodes")) / 0.8f;
    return { e.rhodesAmount * (level * level), e.tinePanLeft, e.tinePanRight };
}

// The DC blocker over the tine bus x into y (n of 1 to 32): the input's steps
// x - in first, eight at a time; then the recurrence alone, sample by sample.
void blockTineDc (Engine& e, const float* x, float* y, int n) noexcept
{
    const auto p = (float) e.dcCoeff;
    float in = e.dcIn, out = e.dcOut;
    if (blockerRestsOnSilence (in, out, x, n))
    {
        // Every y below would be +0.
        for (int i = 0; i < n; ++i)
            y[i] = 0.0f;
    }
    else
    {
        y[0] = x[0] - in;
        int i = 1;
        for (; i + 8 <= n; i += 8)
            lanes::store (y + i, lanes::load<lanes::Float8> (x + i) - lanes::load<lanes::Float8> (x + i - 1));
        for (; i < n; ++i)
            y[i] = x[i] - x[i - 1];
#pragma GCC unroll 4
        for (i = 0; i < n; ++i)
        {
            out = p * out + y[i];
            y[i] = out;
        }
    }
    e.dcIn = x[n - 1];
    e.dcOut = zeroIfInaudible (out);
}

// Each channel is the tine bus times its level and pan gains, plus the voice bus,
// all times the bansuri's amplitude vibrato.
QK_LANE_KERNEL void sumBuses (const float* tine, const float* voiceLeft, const float* voiceRight, float* left, float* right,
                              int n, TineGains g, float swell) noexcept
{
    using lanes::Float8;
    int i = 0;
    for (; i + 8 <= n; i += 8)
    {
        const Float8 t = lanes::load<Float8> (tine + i) * g.level;
        lanes::store (left + i, (g.left * t + lanes::load<Float8> (voiceLeft + i)) * swell);
        lanes::store (right + i, (g.right * t + lanes::load<Float8> (voiceRight + i)) * swell);
    }
    for (; i < n; ++i)
    {
        const float t = tine[i] * g.level;
        left[i] = (g.left * t + voiceLeft[i]) * swell;
        right[i] = (g.right * t + voiceRight[i]) * swell;
    }
}

// The bansuri's amplitude vibrato, fading in after its note-on.
float bansuriSwell (const Engine& e) noexcept
{
    double s = (e.clock - e.lastBansuriOn - 0.3) / 0.9;
    s = s < 0.0 ? 0.0 : (s > 1.0 ? 1.0 : s);
    const double w = s * s * (3.0 - 2.0 * s);
    return (float) (1.0 +
                    w * fx::unit (e.smoothed.vibrato, parameters::defaultOf ("vibrato")) * 0.2 * e.bansuriMix * e.vibratoLfo);
}

// The six effect slots in the user's order; a slot whose module is off (faded out)
// or unknown does nothing.
void runEffectSlots (Engine& e, float* left, float* right, int n) noexcept
{
    for (int slot = 0; slot < fx::kNumModules; ++slot)
    {
        const int m = e.smoothed.effectOrder[(size_t) slot];
        if (m < 0 || m >= fx::kNumModules)
            continue;
        const float a = e.effectAmount[m];
        if (! (a >= 0.0001f))
            continue;
        fx::run (m, e, left, right, n, a);
    }
}

// Master gain and a peak limiter with instant attack.
void masterAndLimiter (Engine& e, float* left, float* right, int n) noexcept
{
    const float volume = fx::unit (e.smoothed.volume, parameters::defaultOf ("volume"));
    if (! sameBits (volume, e.masterGainVolume))
    {
        e.masterGainVolume = volume;
        e.masterGain = (float) (std::pow (10.0, laws::volumeDb (volume) / 20.0) * 0.6);
    }
    const float G = e.masterGain;
    const float gain = e.limiterGain;
    const float release = e.limiterRelease;
    // Silence with the gain at rest: a signed zero times two positive gains is itself.
    if (e.effectShortcuts && G > 0.0f && G < 1.0e30f && gain > 0.0f && gain < 1.0e30f &&
        sameBits (gain + (1.0f - gain) * release, gain) && fx::allZero (left, n) && fx::allZero (right, n))
        return;
    // Every sample takes the same gain: the limiter without its feedback.
    if (limiterRests (left, right, n, G, gain, release))
        constantGain (left, right, n, G, gain);
    else
        e.limiterGain = limitPeaks (left, right, n, G, gain, release);
}
} // namespace

void Engine::prepareBus (double sr)
{
    dcCoeff = std::exp (-kTwoPi * 18.0 / sr);
    dcIn = dcOut = 0.0f;
    toneLow[0] = toneLow[1] = 0.0f;
    tremPhase = 0.0;
    phaserPhase = 0.0;
    for (int c = 0; c < 2; ++c)
    {
        for (float& z : phaserState[c])
            z = 0.0f;
        phaserFeedback[c] = 0.0f;
    }
    for (int m = 0; m < fx::kNumModules; ++m)
        effectAmount[m] = targets.effectOn[m] ? 1.0f : 0.0f;

    // The lines are sized from a sane rate even if the host offers none.
    const double sizingRate = sr >= 1000.0 ? (sr <= 1536000.0 ? sr : 1536000.0) : 48000.0;
    chorusSampleRate = sizingRate;
    const auto needed = (int32_t) (0.04 * sizingRate);
    chorusLength = 1;
    while (chorusLength < needed)
        chorusLength *= 2;
    chorusLeft.assign ((size_t) chorusLength, 0.0f);
    chorusRight.assign ((size_t) chorusLength, 0.0f);
    chorusWrite = 0;
    chorusQuietRun = chorusLength;
    chorusPhase = 0.0;
    for (int c = 0; c < 2; ++c)
    {
        chorusInLow[c] = 0.0f;
        chorusWetLow[c][0] = chorusWetLow[c][1] = 0.0f;
        chorusFeedback[c] = 0.0f;
    }
    chorusInCoeff = onePoleCoeff (6500.0, sizingRate);
    chorusWetCoeff = onePoleCoeff (4800.0, sizingRate);

    limiterGain = 1.0f;
    limiterRelease = (float) (1.0 - std::exp (-1.0 / (0.08 * sr)));
}

void Engine::renderBus (float* left, float* right, int n) noexcept
{
    if (n <= 0)
        return;
    // The blocker's output waits in tine; the level and pan gains take it into the
    // sum, so that both channels are written once.
    float tine[kChunkSize];
    const TineGains gains = tineGains (*this);
    blockTineDc (*this, left, tine, n);

    // Both buses whole, a fixed count of stores: no library call for a short span.
    for (int i = 0; i < kChunkSize; i += lanes::kWide)
    {
        lanes::store (voiceBusLeft + i, lanes::Float8 {});
        lanes::store (voiceBusRight + i, lanes::Float8 {});
    }
    renderLayerVoices (n);
    renderBansuriVoices (n);

    sumBuses (tine, voiceBusLeft, voiceBusRight, left, right, n, gains, bansuriSwell (*this));
    runEffectSlots (*this, left, right, n);
    masterAndLimiter (*this, left, right, n);
}

} // namespace velto
