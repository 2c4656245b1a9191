#include "BusEffects.h"
#include "Engine.h"
#include "Inaudible.h"
#include "KnobLaws.h"
#include "OnePole.h"

#include <emmintrin.h>
#include <immintrin.h>
#include <xmmintrin.h>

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

// The AVX forms: for processors that have it, chosen once at the engine's
// construction (wideEffectLanes). Never with fused multiply-adds.
#define QK_AVX __attribute__ ((target ("avx")))

// The scan of limiterRests over the whole eights of n, eight samples at a time: the
// largest magnitude after G and whether all are below 1e30, folded into the four-lane
// accumulators. Returns how many samples it took.
QK_AVX int limiterPeaksAvx (const float* left, const float* right, int n, float G, __m128& largest4, __m128& finite4) noexcept
{
    const __m256 g = _mm256_set1_ps (G);
    const __m256 magnitude = _mm256_castsi256_ps (_mm256_set1_epi32 (0x7fffffff));
    const __m256 huge = _mm256_set1_ps (1.0e30f);
    __m256 largest8 = _mm256_setzero_ps();
    __m256 finite8 = _mm256_castsi256_ps (_mm256_set1_epi32 (-1));
    int i = 0;
    for (; i + 8 <= n; i += 8)
    {
        const __m256 al = _mm256_and_ps (_mm256_mul_ps (_mm256_loadu_ps (left + i), g), magnitude);
        const __m256 ar = _mm256_and_ps (_mm256_mul_ps (_mm256_loadu_ps (right + i), g), magnitude);
        finite8 =
            _mm256_and_ps (finite8, _mm256_and_ps (_mm256_cmp_ps (al, huge, _CMP_LT_OQ), _mm256_cmp_ps (ar, huge, _CMP_LT_OQ)));
        largest8 = _mm256_max_ps (largest8, _mm256_max_ps (al, ar));
    }
    largest4 = _mm_max_ps (largest4, _mm_max_ps (_mm256_castps256_ps128 (largest8), _mm256_extractf128_ps (largest8, 1)));
    finite4 = _mm_and_ps (finite4, _mm_and_ps (_mm256_castps256_ps128 (finite8), _mm256_extractf128_ps (finite8, 1)));
    return i;
}

// Both channels times G, then times the gain, over the whole eights of n; returns how
// many samples it took.
QK_AVX int constantGainAvx (float* left, float* right, int n, float G, float gain) noexcept
{
    const __m256 g = _mm256_set1_ps (G), k = _mm256_set1_ps (gain);
    int i = 0;
    for (; i + 8 <= n; i += 8)
    {
        _mm256_storeu_ps (left + i, _mm256_mul_ps (_mm256_mul_ps (_mm256_loadu_ps (left + i), g), k));
        _mm256_storeu_ps (right + i, _mm256_mul_ps (_mm256_mul_ps (_mm256_loadu_ps (right + i), g), k));
    }
    return i;
}

// True when the limiter would leave its gain where it is for the whole span: the
// gain has come to rest (a release step no longer moves it) and no sample, after
// the master gain G, reaches the ceiling or is broken. Scaling by a positive gain
// keeps the order of the peaks, so the largest one decides for all (and the largest
// of the magnitudes is the same whatever order they are met in).
bool limiterRests (const float* left, const float* right, int n, float G, float gain, float release, bool wide) noexcept
{
    if (! sameBits (gain + (1.0f - gain) * release, gain))
        return false;
    const __m128 g = _mm_set1_ps (G);
    const __m128 magnitude = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
    const __m128 huge = _mm_set1_ps (1.0e30f);
    __m128 largest4 = _mm_setzero_ps();
    __m128 finite4 = _mm_castsi128_ps (_mm_set1_epi32 (-1));
    int i = wide ? limiterPeaksAvx (left, right, n, G, largest4, finite4) : 0;
    for (; i + 4 <= n; i += 4)
    {
        const __m128 al = _mm_and_ps (_mm_mul_ps (_mm_loadu_ps (left + i), g), magnitude);
        const __m128 ar = _mm_and_ps (_mm_mul_ps (_mm_loadu_ps (right + i), g), magnitude);
        finite4 = _mm_and_ps (finite4, _mm_and_ps (_mm_cmplt_ps (al, huge), _mm_cmplt_ps (ar, huge)));
        largest4 = _mm_max_ps (largest4, _mm_max_ps (al, ar));
    }
    alignas (16) float lanes[4];
    _mm_store_ps (lanes, largest4);
    float largest = std::max (std::max (lanes[0], lanes[1]), std::max (lanes[2], lanes[3]));
    bool finite = _mm_movemask_ps (finite4) == 0xf;
    for (; i < n; ++i)
    {
        const float al = std::abs (left[i] * G), ar = std::abs (right[i] * G);
        finite = finite && al < 1.0e30f && ar < 1.0e30f;
        largest = std::max (largest, std::max (al, ar));
    }
    return finite && ! (largest * gain > kCeiling);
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
    // Tine bus: DC blocker, level law (unity at 0.8), constant-power pan. The
    // blocker's output goes to tine; the level and pan gains take it into the sum
    // below, so that both channels are written once.
    float tine[kChunkSize];
    float gL, gR, g;
    {
        const float theta = fx::unit (smoothed.rhodesPan, parameters::defaultOf ("pan_rhodes")) * kHalfPi;
        if (! sameBits (theta, tinePanAngle))
        {
            tinePanAngle = theta;
            tinePanLeft = std::cos (theta) * kSqrt2;
            tinePanRight = std::sin (theta) * kSqrt2;
        }
        gL = tinePanLeft;
        gR = tinePanRight;
        const float level = fx::unit (smoothed.rhodesLevel, parameters::defaultOf ("lvl_rhodes")) / 0.8f;
        g = rhodesAmount * (level * level);
        const auto p = (float) dcCoeff;
        float in = dcIn, out = dcOut;
        if (n > 0 && blockerRestsOnSilence (in, out, left, n))
        {
            // Every y below would be +0.
            in = left[n - 1];
            for (int i = 0; i < n; ++i)
                tine[i] = 0.0f;
        }
        else
        {
            // The input's steps x - in first, four at a time; then the recurrence
            // alone, sample by sample.
            float* const steps = tine;
            int i = 0;
            if (n >= 4)
            {
                const __m128 first = _mm_set_ps (left[2], left[1], left[0], in);
                _mm_storeu_ps (steps, _mm_sub_ps (_mm_loadu_ps (left), first));
                for (i = 4; i + 4 <= n; i += 4)
                    _mm_storeu_ps (steps + i, _mm_sub_ps (_mm_loadu_ps (left + i), _mm_loadu_ps (left + i - 1)));
            }
            for (; i < n; ++i)
                steps[i] = left[i] - (i == 0 ? in : left[i - 1]);
            in = n > 0 ? left[n - 1] : in;
#pragma GCC unroll 4
            for (i = 0; i < n; ++i)
            {
                out = p * out + steps[i];
                steps[i] = out;
            }
        }
        dcIn = in;
        dcOut = zeroIfInaudible (out);
    }

    // Both buses whole, a fixed count of stores: no library call for a short span.
    {
        const __m128 zero = _mm_setzero_ps();
        for (int i = 0; i < kChunkSize; i += 4)
        {
            _mm_storeu_ps (voiceBusLeft + i, zero);
            _mm_storeu_ps (voiceBusRight + i, zero);
        }
    }
    renderLayerVoices (n);
    renderBansuriVoices (n);

    // Sum, with the bansuri's amplitude vibrato fading in after its note-on.
    {
        double s = (clock - lastBansuriOn - 0.3) / 0.9;
        s = s < 0.0 ? 0.0 : (s > 1.0 ? 1.0 : s);
        const double w = s * s * (3.0 - 2.0 * s);
        const auto swell =
            (float) (1.0 + w * fx::unit (smoothed.vibrato, parameters::defaultOf ("vibrato")) * 0.2 * bansuriMix * vibratoLfo);
        // Each channel is the tine bus times its level and pan gains, plus the voice bus.
        const __m128 level = _mm_set1_ps (g), gain = _mm_set1_ps (swell), panL = _mm_set1_ps (gL), panR = _mm_set1_ps (gR);
        int i = 0;
        for (; i + 4 <= n; i += 4)
        {
            const __m128 t = _mm_mul_ps (_mm_loadu_ps (tine + i), level);
            _mm_storeu_ps (left + i, _mm_mul_ps (_mm_add_ps (_mm_mul_ps (panL, t), _mm_loadu_ps (voiceBusLeft + i)), gain));
            _mm_storeu_ps (right + i, _mm_mul_ps (_mm_add_ps (_mm_mul_ps (panR, t), _mm_loadu_ps (voiceBusRight + i)), gain));
        }
        for (; i < n; ++i)
        {
            const float t = tine[i] * g;
            left[i] = (gL * t + voiceBusLeft[i]) * swell;
            right[i] = (gR * t + voiceBusRight[i]) * swell;
        }
    }

    for (int slot = 0; slot < fx::kNumModules; ++slot)
    {
        const int m = smoothed.effectOrder[(size_t) slot];
        if (m < 0 || m >= fx::kNumModules)
            continue;
        const float a = effectAmount[m];
        if (! (a >= 0.0001f))
            continue;
        fx::run (m, *this, left, right, n, a);
    }

    // Master gain and a peak limiter with instant attack.
    const float volume = fx::unit (smoothed.volume, parameters::defaultOf ("volume"));
    if (! sameBits (volume, masterGainVolume))
    {
        masterGainVolume = volume;
        masterGain = (float) (std::pow (10.0, laws::volumeDb (volume) / 20.0) * 0.6);
    }
    const float G = masterGain;
    float gain = limiterGain;
    const float release = limiterRelease;
    // Silence with the gain at rest: a signed zero times two positive gains is itself.
    if (effectShortcuts && G > 0.0f && G < 1.0e30f && gain > 0.0f && gain < 1.0e30f &&
        sameBits (gain + (1.0f - gain) * release, gain) && fx::allZero (left, n) && fx::allZero (right, n))
        return;
    if (limiterRests (left, right, n, G, gain, release, wideEffectLanes))
    {
        // Every sample takes the same gain: the loop below without its feedback.
        for (int i = wideEffectLanes ? constantGainAvx (left, right, n, G, gain) : 0; i < n; ++i)
        {
            left[i] = (left[i] * G) * gain;
            right[i] = (right[i] * G) * gain;
        }
        return;
    }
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
    limiterGain = gain;
}

} // namespace velto
