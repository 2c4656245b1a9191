#include "BusEffects.h"

#include "Engine.h"
#include "ExactSteps.h"
#include "FastApproximations.h"
#include "FloatLanes.h"
#include "Inaudible.h"
#include "KnobLaws.h"
#include "OnePole.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <limits>

namespace velto::fx
{

Zeros zeros (const float* x, int n) noexcept
{
    // Sound is told by its first four values mostly.
    if (n >= 4)
    {
        const __m128i magnitudes =
            _mm_and_si128 (_mm_loadu_si128 (reinterpret_cast<const __m128i*> (x)), _mm_set1_epi32 (0x7fffffff));
        if (_mm_movemask_epi8 (_mm_cmpeq_epi32 (magnitudes, _mm_setzero_si128())) != 0xffff)
            return Zeros::none;
    }
    // The bits of all of them, gathered: all zero but for the signs when only zeros came in.
    __m128i gathered = _mm_setzero_si128();
    int i = 0;
    for (; i + 4 <= n; i += 4)
        gathered = _mm_or_si128 (gathered, _mm_loadu_si128 (reinterpret_cast<const __m128i*> (x + i)));
    uint32_t lanes[4];
    std::memcpy (lanes, &gathered, sizeof (lanes));
    uint32_t bits = lanes[0] | lanes[1] | lanes[2] | lanes[3];
    for (; i < n; ++i)
    {
        uint32_t one;
        std::memcpy (&one, x + i, sizeof (one));
        bits |= one;
    }
    return bits == 0 ? Zeros::positive : ((bits & 0x7fffffffu) == 0 ? Zeros::signedZeros : Zeros::none);
}

bool allZero (const float* x, int n) noexcept
{
    return zeros (x, n) != Zeros::none;
}

namespace
{
constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr double kPi = 3.1415926535897932384626433832795;
// cos and sin of a third of a cycle, the chorus taps' spacing.
constexpr double kThirdCos = -0.5;
constexpr double kThirdSin = 0.86602540378443864676;

template <typename T>
bool sameBits (const T& a, const T& b) noexcept
{
    return std::memcmp (&a, &b, sizeof (T)) == 0;
}

// The LFO step per sample for a knob value and a sample rate, with its cosine and
// sine, from the engine's copy when knob and rate are those it was made from.
template <typename StepOf>
const Engine::LfoStep& lfoStep (Engine::LfoStep& cached, float knob, double rate, StepOf&& stepOf) noexcept
{
    if (! (cached.valid && sameBits (cached.knob, knob) && sameBits (cached.rate, rate)))
    {
        cached.valid = true;
        cached.knob = knob;
        cached.rate = rate;
        cached.step = stepOf (knob, rate);
        cached.cosine = std::cos (kTwoPi * cached.step);
        cached.sine = std::sin (kTwoPi * cached.step);
    }
    return cached;
}

// The sine and cosine of 2 pi x an LFO phase that advances by a fixed step per
// sample, kept by rotation: exact to rounding, at the cost of a complex
// multiplication per sample instead of a sine. Started afresh from the phase at
// every call, so rounding cannot build up beyond one span. The step's own cosine
// and sine are kept in the engine while the step stays the same. The phase itself
// moves on once per call, by advancePhase.
struct Lfo
{
    // (cos, sin) of the phase, and the rotation by one step as two products:
    // (c, s) x (C, C) + (s, c) x (-S, S) is (c C - s S, s C + c S).
    lanes::Double2 cosSin, stepCos, stepSin;

    Lfo (double phase, const Engine::LfoStep& rotation) noexcept
        : cosSin { std::cos (kTwoPi * phase), std::sin (kTwoPi * phase) },
          stepCos { rotation.cosine, rotation.cosine },
          stepSin { -rotation.sine, rotation.sine }
    { }

    double c() const noexcept { return cosSin[0]; }
    double s() const noexcept { return cosSin[1]; }

    void advance() noexcept
    {
        const lanes::Double2 sinCos = __builtin_shuffle (cosSin, lanes::Long2 { 1, 0 });
        cosSin = cosSin * stepCos + sinCos * stepSin;
    }
};

// m steps of an LFO, the sine after each into sines and, when asked for, the cosine into
// cosines. Inlined into both forms below: the AVX one takes the same arithmetic in
// three-operand instructions, which need no copies.
template <bool withCosines>
__attribute__ ((always_inline)) inline void lfoSteps (Lfo& lfo, double* sines, double* cosines, int m) noexcept
{
    Lfo here = lfo;
#pragma GCC unroll 4
    for (int i = 0; i < m; ++i)
    {
        here.advance();
        sines[i] = here.s();
        if constexpr (withCosines)
            cosines[i] = here.c();
    }
    lfo.cosSin = here.cosSin;
}

template <bool withCosines>
void lfoStepsSse2 (Lfo& lfo, double* sines, double* cosines, int m) noexcept
{
    lfoSteps<withCosines> (lfo, sines, cosines, m);
}

template <bool withCosines>
__attribute__ ((target ("avx"))) void lfoStepsAvx (Lfo& lfo, double* sines, double* cosines, int m) noexcept
{
    lfoSteps<withCosines> (lfo, sines, cosines, m);
}

// The sines (and cosines) of m steps, in the form the engine chose.
template <bool withCosines>
void lfoSteps (bool wide, Lfo& lfo, double* sines, double* cosines, int m) noexcept
{
    if (wide)
        lfoStepsAvx<withCosines> (lfo, sines, cosines, m);
    else
        lfoStepsSse2<withCosines> (lfo, sines, cosines, m);
}

// An amount whose products keep the sign of what they scale.
bool positiveFinite (float a) noexcept
{
    return a > 0.0f && a < std::numeric_limits<float>::infinity();
}

// n steps of an LFO phase in cycles: phase += step, minus 1 when it reaches 1, the
// result of n such steps one after the other (runs of steps that add the same
// rounded step taken as one product).
void advancePhase (double& phase, double step, int n) noexcept
{
    SteppedPosition p { phase, step, 1.0, 1.0, HUGE_VAL, true };
    p.steps (n);
    phase = p.position;
}

bool isPositiveZero (float x) noexcept
{
    uint32_t bits;
    std::memcpy (&bits, &x, sizeof (bits));
    return bits == 0;
}

template <size_t N>
bool allPositiveZero (const float (&x)[N]) noexcept
{
    uint32_t gathered = 0;
    for (const float v : x)
    {
        uint32_t bits;
        std::memcpy (&bits, &v, sizeof (bits));
        gathered |= bits;
    }
    return gathered == 0;
}

// Nothing but zeros in both channels (when the engine takes shortcuts), and whether
// any of them is -0.
Zeros silentInput (const Engine& e, const float* left, const float* right, int n) noexcept
{
    if (! e.effectShortcuts)
        return Zeros::none;
    const Zeros l = zeros (left, n);
    if (l == Zeros::none)
        return Zeros::none;
    const Zeros r = zeros (right, n);
    return r == Zeros::none ? Zeros::none : (l == Zeros::positive && r == Zeros::positive ? Zeros::positive : Zeros::signedZeros);
}

// Silence leaves as +0: only a -0 needs writing.
void positiveZeros (Zeros in, float* left, float* right, int n) noexcept
{
    if (in == Zeros::signedZeros)
        for (int i = 0; i < n; ++i)
            left[i] = right[i] = 0.0f;
}

// The AVX forms: for processors that have it, chosen once at the engine's
// construction. Never with fused multiply-adds, whose single rounding would change
// the bits.
#define QK_AVX __attribute__ ((target ("avx")))

// What the chorus's taps read: the lines, the taps' base delays, the sweep depth and
// the lines' index mask.
struct ChorusTaps
{
    const float* line[2];
    float base[3];
    float depth;
    int32_t mask;
};

// Taps sit a third of a cycle apart and the right channel a quarter cycle ahead, so
// one sine and one cosine give all six sweeps: sin (x + j/3 cycle) = s cos (j/3) +
// c sin (j/3) and cos (x + j/3) = c cos (j/3) - s sin (j/3), with cos (1/3) = cos (2/3)
// = -0.5 and sin (2/3) = -sin (1/3). The products by 1 and 0 of the first tap and the
// negated ones of the third need no work of their own (a sum with a zero product, or
// with a negated product, is the plain sum or difference). sweeps[ch][j] from one
// pair (sine, cosine), in double; D holds two or four samples.
template <typename D>
inline void chorusSweeps (const D& sine, const D& cosine, D (&sweeps)[2][3]) noexcept
{
    const D halfSine = sine * kThirdCos, halfCosine = cosine * kThirdCos;
    const D cosineSin = cosine * kThirdSin, sineSin = sine * kThirdSin;
    sweeps[0][0] = sine;
    sweeps[1][0] = cosine;
    sweeps[0][1] = halfSine + cosineSin;
    sweeps[1][1] = halfCosine - sineSin;
    sweeps[0][2] = halfSine - cosineSin;
    sweeps[1][2] = halfCosine + sineSin;
}

// Tap j of a channel for `width` samples from sample i on: the delay d from the sweep,
// the read position write + i - d split as (write + i - whole - 1) + (1 - part), the
// mask wrapping a negative index like adding the length; the integers subtracted as
// unsigned (so wrapping), so that a broken delay (NaN converts to the lowest integer)
// still reads inside the line. readBase is write + i - 1.
//
// Where the whole parts of all samples agree (a sweep moves the delay by far less than
// a sample per sample) and the reads stay before the line's end, the neighbours are two
// plain loads from the first sample's read position.
inline int32_t chorusTapAt (int32_t mask, int32_t readBase, int32_t whole) noexcept
{
    return (int32_t) (((uint32_t) readBase - (uint32_t) whole) & (uint32_t) mask);
}

// Where the sweep crosses a whole sample inside the group, the whole parts take two
// neighbouring values, lo and lo + 1: a sample at lo reads from the group's read
// position plus its lane, one at lo + 1 a sample earlier, so the neighbours are loads
// from three neighbouring positions, blended. lo is the smaller of the first and the
// last sample's whole part; the read position of lo if the reads stay inside the line
// without wrapping and lo + 1 is exact in single precision (|lo| < 2^24), else -1.
// Whether every sample's whole part is lo or lo + 1 is the caller's to check.
template <size_t width>
inline int32_t chorusShiftedAt (int32_t mask, int32_t readBase, const int32_t (&whole)[width], int32_t& lo) noexcept
{
    lo = std::min (whole[0], whole[width - 1]);
    if (! (lo > -(1 << 24) && lo < (1 << 24)))
        return -1;
    const int32_t at = chorusTapAt (mask, readBase, lo);
    return at >= 1 && at <= mask - (int32_t) width ? at : -1;
}

// Whether every sample's whole part is lo or lo + 1, and which are at lo + 1 (all bits set).
inline bool wholesAtLoOrNext (__m128i whole, int32_t lo, __m128& next) noexcept
{
    const __m128i atNext = _mm_cmpeq_epi32 (whole, _mm_set1_epi32 (lo + 1));
    next = _mm_castsi128_ps (atNext);
    return _mm_movemask_epi8 (_mm_or_si128 (atNext, _mm_cmpeq_epi32 (whole, _mm_set1_epi32 (lo)))) == 0xffff;
}

// The same for eight whole parts, told in single precision (exact for |lo| < 2^24).
QK_AVX inline bool wholesAtLoOrNext (__m256 whole, int32_t lo, __m256& next) noexcept
{
    next = _mm256_cmp_ps (whole, _mm256_set1_ps ((float) (lo + 1)), _CMP_EQ_OQ);
    return _mm256_movemask_ps (_mm256_or_ps (next, _mm256_cmp_ps (whole, _mm256_set1_ps ((float) lo), _CMP_EQ_OQ))) == 0xff;
}

// Otherwise each sample's neighbours are read on their own.
template <size_t width>
inline void chorusScatteredReads (const float* line, int32_t mask, int32_t readBase, const int32_t (&whole)[width],
                                  float (&first)[width], float (&second)[width]) noexcept
{
    for (int l = 0; l < (int) width; ++l)
    {
        const int32_t each = chorusTapAt (mask, readBase + l, whole[l]);
        first[l] = line[each];
        second[l] = line[(each + 1) & mask];
    }
}

// The neighbours of a group whose whole parts are not all the same (or whose reads
// wrap), away from the loop that takes the common case: shifted loads blended where the
// whole parts are lo and lo + 1, else sample by sample.
__attribute__ ((noinline)) void chorusSplitReads (const float* line, int32_t mask, int32_t readBase, const int32_t (&wholes)[4],
                                                  __m128i whole, lanes::Float4& t0, lanes::Float4& t1) noexcept
{
    int32_t lo;
    __m128 next;
    if (const int32_t at = chorusShiftedAt (mask, readBase, wholes, lo); at >= 0 && wholesAtLoOrNext (whole, lo, next))
    {
        const lanes::Float4 before = lanes::load (line + at - 1), here = lanes::load (line + at),
                            after = lanes::load (line + at + 1);
        t0 = (lanes::Float4) _mm_or_ps (_mm_and_ps (next, (__m128) before), _mm_andnot_ps (next, (__m128) here));
        t1 = (lanes::Float4) _mm_or_ps (_mm_and_ps (next, (__m128) here), _mm_andnot_ps (next, (__m128) after));
        return;
    }
    alignas (16) float first[4], second[4];
    chorusScatteredReads (line, mask, readBase, wholes, first, second);
    t0 = lanes::load (first);
    t1 = lanes::load (second);
}

// The same for eight samples. Selected by and/or: a blendv on a compare's mask may be
// compiled into a branch per lane.
QK_AVX __attribute__ ((noinline)) void chorusSplitReads (const float* line, int32_t mask, int32_t readBase,
                                                         const int32_t (&wholes)[8], __m256 whole, __m256& t0,
                                                         __m256& t1) noexcept
{
    int32_t lo;
    __m256 next;
    if (const int32_t at = chorusShiftedAt (mask, readBase, wholes, lo); at >= 0 && wholesAtLoOrNext (whole, lo, next))
    {
        const __m256 before = _mm256_loadu_ps (line + at - 1), here = _mm256_loadu_ps (line + at),
                     after = _mm256_loadu_ps (line + at + 1);
        t0 = _mm256_or_ps (_mm256_and_ps (next, before), _mm256_andnot_ps (next, here));
        t1 = _mm256_or_ps (_mm256_and_ps (next, here), _mm256_andnot_ps (next, after));
        return;
    }
    alignas (32) float first[8], second[8];
    chorusScatteredReads (line, mask, readBase, wholes, first, second);
    t0 = _mm256_load_ps (first);
    t1 = _mm256_load_ps (second);
}

// The phaser's all-pass coefficient k per sample from its sweep (f = 220 x 2^(3.2 x
// (0.5 v + 0.5)) Hz, t = tan (pi f / rate), k = (t - 1) / (t + 1)) and the feedback's
// way through one to four stages, k^s x the feedback gain: coef[q] holds (left, right)
// pairs, q = 0 for k and q = s for the s-th power times the gain. Samples 0 .. m
// rounded up to four; sweep holds zeros beyond m.
void phaserCoefficientsSse2 (const float (&sweep)[2][32], int m, float piOverRate, float fbGain, float (&coef)[5][64]) noexcept
{
    for (int i = 0; i < m; i += 4)
    {
        lanes::Float4 k[2];
        for (int c = 0; c < 2; ++c)
        {
            const lanes::Float4 x = 3.2f * (0.5f * lanes::load (&sweep[c][i]) + 0.5f);
            const lanes::Float4 t = lanes::tan (220.0f * lanes::exp2 (x) * piOverRate);
            k[c] = (t - 1.0f) / (t + 1.0f);
        }
        lanes::Float4 through[2] { k[0] * fbGain, k[1] * fbGain };
        for (int q = 0; q < 5; ++q)
        {
            const lanes::Float4 l = q == 0 ? k[0] : through[0], r = q == 0 ? k[1] : through[1];
            lanes::store (&coef[q][2 * i], (lanes::Float4) _mm_unpacklo_ps ((__m128) l, (__m128) r));
            lanes::store (&coef[q][2 * i + 4], (lanes::Float4) _mm_unpackhi_ps ((__m128) l, (__m128) r));
            if (q > 0)
                for (int c = 0; c < 2; ++c)
                    through[c] *= k[c];
        }
    }
}

// phaserCoefficientsSse2 eight samples at a time (m rounded up to eight), each lane
// with the arithmetic of lanes::exp2 and lanes::tan.
QK_AVX void phaserCoefficientsAvx (const float (&sweep)[2][32], int m, float piOverRate, float fbGain,
                                   float (&coef)[5][64]) noexcept
{
    typedef float Float8 __attribute__ ((vector_size (32)));
    for (int i = 0; i < m; i += 8)
    {
        __m256 k[2];
        for (int c = 0; c < 2; ++c)
        {
            const __m256 x = _mm256_mul_ps (
                _mm256_set1_ps (3.2f),
                _mm256_add_ps (_mm256_mul_ps (_mm256_set1_ps (0.5f), _mm256_loadu_ps (&sweep[c][i])), _mm256_set1_ps (0.5f)));
            // 2^x: the nearest whole power into the exponent bits (in halves: no
            // eight-lane integers without AVX2), the polynomial for the rest.
            const __m256i whole = _mm256_cvttps_epi32 (_mm256_add_ps (x, _mm256_set1_ps (0.5f)));
            auto p = (Float8) _mm256_sub_ps (x, _mm256_cvtepi32_ps (whole));
            exp2PolynomialInPlace (p);
            const __m128i bias = _mm_set1_epi32 (127);
            const __m128i low = _mm_slli_epi32 (_mm_add_epi32 (_mm256_castsi256_si128 (whole), bias), 23);
            const __m128i high = _mm_slli_epi32 (_mm_add_epi32 (_mm256_extractf128_si256 (whole, 1), bias), 23);
            const __m256 power = _mm256_castsi256_ps (_mm256_insertf128_si256 (_mm256_castsi128_si256 (low), high, 1));
            const __m256 f = _mm256_mul_ps (_mm256_mul_ps (_mm256_set1_ps (220.0f), _mm256_mul_ps ((__m256) p, power)),
                                            _mm256_set1_ps (piOverRate));
            auto t = (Float8) _mm256_min_ps (_mm256_set1_ps (0.8f), f);
            tanPolynomialInPlace (t);
            k[c] = _mm256_div_ps (_mm256_sub_ps ((__m256) t, _mm256_set1_ps (1.0f)),
                                  _mm256_add_ps ((__m256) t, _mm256_set1_ps (1.0f)));
        }
        __m256 through[2] { _mm256_mul_ps (k[0], _mm256_set1_ps (fbGain)), _mm256_mul_ps (k[1], _mm256_set1_ps (fbGain)) };
        for (int q = 0; q < 5; ++q)
        {
            const __m256 l = q == 0 ? k[0] : through[0], r = q == 0 ? k[1] : through[1];
            const __m256 lowPairs = _mm256_unpacklo_ps (l, r), highPairs = _mm256_unpackhi_ps (l, r);
            _mm256_store_ps (&coef[q][2 * i], _mm256_permute2f128_ps (lowPairs, highPairs, 0x20));
            _mm256_store_ps (&coef[q][2 * i + 8], _mm256_permute2f128_ps (lowPairs, highPairs, 0x31));
            if (q > 0)
                for (int c = 0; c < 2; ++c)
                    through[c] = _mm256_mul_ps (through[c], k[c]);
        }
    }
}

// The taps' wet sums of `padded` samples (a multiple of 8), both channels, four samples at a time.
void chorusTapsSse2 (const ChorusTaps& t, const double* sines, const double* cosines, int32_t write, int padded,
                     float (&wet)[2][32]) noexcept
{
    const auto toFloats = [] (lanes::Double2 a, lanes::Double2 b)
    { return (lanes::Float4) _mm_movelh_ps (_mm_cvtpd_ps ((__m128d) a), _mm_cvtpd_ps ((__m128d) b)); };
    for (int i = 0; i < padded; i += 4)
    {
        lanes::Double2 low[2][3], high[2][3];
        chorusSweeps (lanes::loadDouble2 (sines + i), lanes::loadDouble2 (cosines + i), low);
        chorusSweeps (lanes::loadDouble2 (sines + i + 2), lanes::loadDouble2 (cosines + i + 2), high);
        for (int ch = 0; ch < 2; ++ch)
        {
            lanes::Float4 sum = lanes::splat (0.0f);
            for (int j = 0; j < 3; ++j)
            {
                const lanes::Float4 d = (0.5f * toFloats (low[ch][j], high[ch][j]) + 0.5f) * t.depth + t.base[j];
                const __m128i whole = _mm_cvttps_epi32 ((__m128) d);
                const auto wholeFloat = (lanes::Float4) _mm_cvtepi32_ps (whole);
                const lanes::Float4 frac = 1.0f - (d - wholeFloat);
                alignas (16) int32_t wholes[4];
                _mm_store_si128 (reinterpret_cast<__m128i*> (wholes), whole);
                const bool uniform =
                    _mm_movemask_ps (
                        _mm_cmpeq_ps ((__m128) wholeFloat, _mm_shuffle_ps ((__m128) wholeFloat, (__m128) wholeFloat, 0))) == 0xf;
                const float* const line = t.line[ch];
                const int32_t readBase = write + i - 1;
                const int32_t at = chorusTapAt (t.mask, readBase, wholes[0]);
                lanes::Float4 t0, t1;
                if (uniform && at <= t.mask - 4)
                {
                    t0 = lanes::load (line + at);
                    t1 = lanes::load (line + at + 1);
                }
                else
                    chorusSplitReads (line, t.mask, readBase, wholes, whole, t0, t1);
                sum += t0 + (t1 - t0) * frac;
            }
            lanes::store (&wet[ch][i], sum * 0.4f);
        }
    }
}

// chorusTapsSse2 eight samples at a time, each lane with the arithmetic of the four-lane form.
typedef double Double4 __attribute__ ((vector_size (32)));

QK_AVX inline Double4 loadDouble4 (const double* p) noexcept
{
    return (Double4) _mm256_loadu_pd (p);
}

// Eight floats from two times four doubles.
QK_AVX inline __m256 toFloats (const Double4& a, const Double4& b) noexcept
{
    return _mm256_insertf128_ps (_mm256_castps128_ps256 (_mm256_cvtpd_ps ((__m256d) a)), _mm256_cvtpd_ps ((__m256d) b), 1);
}

QK_AVX void chorusTapsAvx (const ChorusTaps& t, const double* sines, const double* cosines, int32_t write, int padded,
                           float (&wet)[2][32]) noexcept
{
    const __m256 half = _mm256_set1_ps (0.5f), one = _mm256_set1_ps (1.0f), depth = _mm256_set1_ps (t.depth);
    for (int i = 0; i < padded; i += 8)
    {
        Double4 low[2][3], high[2][3];
        chorusSweeps (loadDouble4 (sines + i), loadDouble4 (cosines + i), low);
        chorusSweeps (loadDouble4 (sines + i + 4), loadDouble4 (cosines + i + 4), high);
        for (int ch = 0; ch < 2; ++ch)
        {
            __m256 sum = _mm256_setzero_ps();
            for (int j = 0; j < 3; ++j)
            {
                const __m256 sweep = toFloats (low[ch][j], high[ch][j]);
                const __m256 d = _mm256_add_ps (_mm256_mul_ps (_mm256_add_ps (_mm256_mul_ps (half, sweep), half), depth),
                                                _mm256_set1_ps (t.base[j]));
                const __m256i whole = _mm256_cvttps_epi32 (d);
                const __m256 wholeFloat = _mm256_cvtepi32_ps (whole);
                const __m256 frac = _mm256_sub_ps (one, _mm256_sub_ps (d, wholeFloat));
                alignas (32) int32_t wholes[8];
                _mm256_store_si256 (reinterpret_cast<__m256i*> (wholes), whole);
                const bool uniform =
                    _mm256_movemask_ps (_mm256_cmp_ps (wholeFloat, _mm256_set1_ps (_mm256_cvtss_f32 (wholeFloat)), _CMP_EQ_OQ)) ==
                    0xff;
                const float* const line = t.line[ch];
                const int32_t readBase = write + i - 1;
                const int32_t at = chorusTapAt (t.mask, readBase, wholes[0]);
                __m256 t0, t1;
                if (uniform && at <= t.mask - 8)
                {
                    t0 = _mm256_loadu_ps (line + at);
                    t1 = _mm256_loadu_ps (line + at + 1);
                }
                else
                    chorusSplitReads (line, t.mask, readBase, wholes, wholeFloat, t0, t1);
                sum = _mm256_add_ps (sum, _mm256_add_ps (t0, _mm256_mul_ps (_mm256_sub_ps (t1, t0), frac)));
            }
            _mm256_store_ps (&wet[ch][i], _mm256_mul_ps (sum, _mm256_set1_ps (0.4f)));
        }
    }
}

// Two lanes (left, right) from a pair of floats in memory; the upper lanes 0.
inline lanes::Float4 pairAt (const float* pair) noexcept
{
    return (lanes::Float4) _mm_castpd_ps (_mm_load_sd (reinterpret_cast<const double*> (pair)));
}

// m samples of two channels as (left, right) pairs, four at a time where they can.
inline void interleavePairs (const float* l, const float* r, int m, float* pairs) noexcept
{
    int i = 0;
    for (; i + 4 <= m; i += 4)
    {
        const auto left4 = (__m128) lanes::load (l + i), right4 = (__m128) lanes::load (r + i);
        lanes::store (&pairs[2 * i], (lanes::Float4) _mm_unpacklo_ps (left4, right4));
        lanes::store (&pairs[2 * i + 4], (lanes::Float4) _mm_unpackhi_ps (left4, right4));
    }
    for (; i < m; ++i)
    {
        pairs[2 * i] = l[i];
        pairs[2 * i + 1] = r[i];
    }
}

// The phaser's four all-pass stages and last output of both channels, side by side.
struct PhaserChains
{
    lanes::Float4 stage[4], fed;
};

// The phaser's chains over m samples, with the input split in two: what the sample
// and the stage states give (h, the stages fed without feedback) and what the last
// output adds through each stage. Only the second waits for the sample before, so the
// two channels' recurrences run at a short latency per sample. in and last hold
// (left, right) pairs. Inlined into both forms below: the AVX one runs the same
// two-lane arithmetic in three-operand instructions, which need no copies.
__attribute__ ((always_inline)) inline void phaserChains (PhaserChains& chains, const float* in, const float (&coef)[5][64],
                                                          float fbGain, int m, float* last) noexcept
{
    lanes::Float4 s0 = chains.stage[0], s1 = chains.stage[1], s2 = chains.stage[2], s3 = chains.stage[3];
    lanes::Float4 fed = chains.fed;
#pragma GCC unroll 4
    for (int i = 0; i < m; ++i)
    {
        const lanes::Float4 k = pairAt (&coef[0][2 * i]);
        const lanes::Float4 x = pairAt (&in[2 * i]);
        lanes::Float4 h = k * x + s0;
        const lanes::Float4 o1 = h + pairAt (&coef[1][2 * i]) * fed;
        h = k * h + s1;
        const lanes::Float4 o2 = h + pairAt (&coef[2][2 * i]) * fed;
        h = k * h + s2;
        const lanes::Float4 o3 = h + pairAt (&coef[3][2 * i]) * fed;
        h = k * h + s3;
        const lanes::Float4 o4 = h + pairAt (&coef[4][2 * i]) * fed;
        s0 = (x + fbGain * fed) - k * o1;
        s1 = o1 - k * o2;
        s2 = o2 - k * o3;
        s3 = o3 - k * o4;
        fed = o4;
        _mm_storel_pi (reinterpret_cast<__m64*> (&last[2 * i]), (__m128) o4);
    }
    chains.stage[0] = s0;
    chains.stage[1] = s1;
    chains.stage[2] = s2;
    chains.stage[3] = s3;
    chains.fed = fed;
}

void phaserChainsSse2 (PhaserChains& chains, const float* in, const float (&coef)[5][64], float fbGain, int m,
                       float* last) noexcept
{
    phaserChains (chains, in, coef, fbGain, m, last);
}

QK_AVX void phaserChainsAvx (PhaserChains& chains, const float* in, const float (&coef)[5][64], float fbGain, int m,
                             float* last) noexcept
{
    phaserChains (chains, in, coef, fbGain, m, last);
}

// The tone's two low-passes over m (left, right) pairs, each pair replaced by the
// low-passes' outputs; inlined into both forms below, as the phaser's chains are.
__attribute__ ((always_inline)) inline void toneLowPasses (lanes::Float4& state, float* pairs, float c, int m) noexcept
{
    lanes::Float4 lp = state;
#pragma GCC unroll 4
    for (int i = 0; i < m; ++i)
    {
        lp += (pairAt (&pairs[2 * i]) - lp) * c;
        _mm_storel_pi (reinterpret_cast<__m64*> (&pairs[2 * i]), (__m128) lp);
    }
    state = lp;
}

void toneLowPassesSse2 (lanes::Float4& state, float* pairs, float c, int m) noexcept
{
    toneLowPasses (state, pairs, c, m);
}

QK_AVX void toneLowPassesAvx (lanes::Float4& state, float* pairs, float c, int m) noexcept
{
    toneLowPasses (state, pairs, c, m);
}

// The chorus's filter states of both channels, side by side (left, right): the input
// low-pass, the two wet low-passes and the feedback.
struct ChorusFilters
{
    lanes::Float4 in, wet0, wet1, fed;
};

// The (left, right) pairs the chorus's filters read (the input, the wet taps) and write
// (the line input before its saturation, the second wet low-pass).
struct ChorusPairs
{
    const float* in;
    const float* wet;
    float* shaped;
    float* w2;
};

// The line input takes the feedback of the sample before: the filters run sample by
// sample, both channels in two lanes. Inlined into both forms below, as the phaser's
// chains are.
__attribute__ ((always_inline)) inline void chorusFilters (ChorusFilters& f, const ChorusPairs& p, float inCoeff, float wetCoeff,
                                                           float fb, int m) noexcept
{
    lanes::Float4 lowIn = f.in, low0 = f.wet0, low1 = f.wet1, fed = f.fed;
    // The pointers in locals: the stores below could otherwise change them for the compiler.
    const float* const in = p.in;
    const float* const wet = p.wet;
    float* const shaped = p.shaped;
    float* const w2 = p.w2;
#pragma GCC unroll 4
    for (int i = 0; i < m; ++i)
    {
        lowIn += ((pairAt (&in[2 * i]) + fed) - lowIn) * inCoeff;
        _mm_storel_pi (reinterpret_cast<__m64*> (&shaped[2 * i]), (__m128) lowIn);
        low0 += (pairAt (&wet[2 * i]) - low0) * wetCoeff;
        low1 += (low0 - low1) * wetCoeff;
        fed = fb * low1;
        _mm_storel_pi (reinterpret_cast<__m64*> (&w2[2 * i]), (__m128) low1);
    }
    f = ChorusFilters { lowIn, low0, low1, fed };
}

void chorusFiltersSse2 (ChorusFilters& f, const ChorusPairs& p, float inCoeff, float wetCoeff, float fb, int m) noexcept
{
    chorusFilters (f, p, inCoeff, wetCoeff, fb, m);
}

QK_AVX void chorusFiltersAvx (ChorusFilters& f, const ChorusPairs& p, float inCoeff, float wetCoeff, float fb, int m) noexcept
{
    chorusFilters (f, p, inCoeff, wetCoeff, fb, m);
}

// The tremolo's gains from the LFO's sines, applied to m samples of both channels:
// the rounded square l = tanh (1.6 v) / 0.9217, left x (1 - depth (0.5 + 0.5 l)) k,
// right x (1 - depth (0.5 - 0.5 l)) k; four at a time (sines holds m rounded up to four).
void tremoloGainsSse2 (const double* sines, float* l, float* r, int m, float depth, float k) noexcept
{
    for (int i = 0; i < m; i += 4)
    {
        const auto sweep = (lanes::Float4) _mm_movelh_ps (_mm_cvtpd_ps ((__m128d) lanes::loadDouble2 (sines + i)),
                                                          _mm_cvtpd_ps ((__m128d) lanes::loadDouble2 (sines + i + 2)));
        const lanes::Float4 shape = lanes::tanh (1.6f * sweep) / 0.9217f;
        const lanes::Float4 gainL = (1.0f - depth * (0.5f + 0.5f * shape)) * k;
        const lanes::Float4 gainR = (1.0f - depth * (0.5f - 0.5f * shape)) * k;
        if (i + 4 <= m)
        {
            lanes::store (l + i, lanes::load (l + i) * gainL);
            lanes::store (r + i, lanes::load (r + i) * gainR);
        }
        else
            for (int j = 0; i + j < m; ++j)
            {
                l[i + j] *= gainL[j];
                r[i + j] *= gainR[j];
            }
    }
}

// tremoloGainsSse2 eight at a time over the whole eights of m; returns how many it took.
QK_AVX int tremoloGainsAvx (const double* sines, float* l, float* r, int m, float depth, float k) noexcept
{
    typedef float Float8 __attribute__ ((vector_size (32)));
    const __m256 half = _mm256_set1_ps (0.5f), one = _mm256_set1_ps (1.0f);
    const __m256 depths = _mm256_set1_ps (depth), ks = _mm256_set1_ps (k);
    int i = 0;
    for (; i + 8 <= m; i += 8)
    {
        const __m256 v = _mm256_mul_ps (_mm256_set1_ps (1.6f), toFloats (loadDouble4 (sines + i), loadDouble4 (sines + i + 4)));
        auto fit = (Float8) _mm256_min_ps (_mm256_set1_ps (kFastTanhLimit), _mm256_max_ps (_mm256_set1_ps (-kFastTanhLimit), v));
        fastTanhFitInPlace (fit);
        const __m256 halfShape = _mm256_mul_ps (half, _mm256_div_ps ((__m256) fit, _mm256_set1_ps (0.9217f)));
        const __m256 gainL = _mm256_mul_ps (_mm256_sub_ps (one, _mm256_mul_ps (depths, _mm256_add_ps (half, halfShape))), ks);
        const __m256 gainR = _mm256_mul_ps (_mm256_sub_ps (one, _mm256_mul_ps (depths, _mm256_sub_ps (half, halfShape))), ks);
        _mm256_storeu_ps (l + i, _mm256_mul_ps (_mm256_loadu_ps (l + i), gainL));
        _mm256_storeu_ps (r + i, _mm256_mul_ps (_mm256_loadu_ps (r + i), gainR));
    }
    return i;
}

// The drive's curve over the whole eights of n samples of a channel, eight at a time with
// the arithmetic of the four-lane loop; returns how many it took.
QK_AVX int driveAvx (float* x, int n, const Engine::DriveCurve& curve, float a) noexcept
{
    typedef float Float8 __attribute__ ((vector_size (32)));
    const __m256 G = _mm256_set1_ps (curve.gain), b = _mm256_set1_ps (curve.bias), tb = _mm256_set1_ps (curve.biasTanh);
    const __m256 k = _mm256_set1_ps (curve.scale), amount = _mm256_set1_ps (a);
    int i = 0;
    for (; i + 8 <= n; i += 8)
    {
        const __m256 in = _mm256_loadu_ps (x + i);
        const __m256 v = _mm256_add_ps (_mm256_mul_ps (G, in), b);
        auto fit = (Float8) _mm256_min_ps (_mm256_set1_ps (kFastTanhLimit), _mm256_max_ps (_mm256_set1_ps (-kFastTanhLimit), v));
        fastTanhFitInPlace (fit);
        const __m256 y = _mm256_mul_ps (_mm256_sub_ps ((__m256) fit, tb), k);
        _mm256_storeu_ps (x + i, _mm256_add_ps (in, _mm256_mul_ps (amount, _mm256_sub_ps (y, in))));
    }
    return i;
}

// The line input's saturation, tanh (1.4 v) / 1.4 with inaudible values as +0, in place
// on shaped[0 .. m), and the channel's mix x = x dry + w2 x wetGain, four at a time.
void shapeAndMixSse2 (float* shaped, float* x, const float* w2, float dry, float wetGain, int m) noexcept
{
    int i = 0;
    for (; i + 4 <= m; i += 4)
    {
        lanes::store (shaped + i, lanes::zeroIfInaudible (lanes::tanh (1.4f * lanes::load (shaped + i)) / 1.4f));
        lanes::store (x + i, lanes::load (x + i) * dry + lanes::load (w2 + i) * wetGain);
    }
    for (; i < m; ++i)
    {
        shaped[i] = zeroIfInaudible (fastTanh (1.4f * shaped[i]) / 1.4f);
        x[i] = x[i] * dry + w2[i] * wetGain;
    }
}

// shapeAndMixSse2 eight at a time.
QK_AVX void shapeAndMixAvx (float* shaped, float* x, const float* w2, float dry, float wetGain, int m) noexcept
{
    typedef float Float8 __attribute__ ((vector_size (32)));
    const __m256 magnitude = _mm256_castsi256_ps (_mm256_set1_epi32 (0x7fffffff)), inaudible = _mm256_set1_ps (kInaudible);
    int i = 0;
    for (; i + 8 <= m; i += 8)
    {
        const __m256 v = _mm256_mul_ps (_mm256_set1_ps (1.4f), _mm256_loadu_ps (shaped + i));
        auto fit = (Float8) _mm256_min_ps (_mm256_set1_ps (kFastTanhLimit), _mm256_max_ps (_mm256_set1_ps (-kFastTanhLimit), v));
        fastTanhFitInPlace (fit);
        const __m256 y = _mm256_div_ps ((__m256) fit, _mm256_set1_ps (1.4f));
        const __m256 quiet = _mm256_cmp_ps (_mm256_and_ps (y, magnitude), inaudible, _CMP_LT_OQ);
        _mm256_storeu_ps (shaped + i, _mm256_andnot_ps (quiet, y));
        _mm256_storeu_ps (x + i, _mm256_add_ps (_mm256_mul_ps (_mm256_loadu_ps (x + i), _mm256_set1_ps (dry)),
                                                _mm256_mul_ps (_mm256_loadu_ps (w2 + i), _mm256_set1_ps (wetGain))));
    }
    shapeAndMixSse2 (shaped + i, x + i, w2 + i, dry, wetGain, m - i);
}
} // namespace

void drive (Engine& e, float* left, float* right, int n, float a) noexcept
{
    const float d = e.smoothed.drive;
    if (! (d >= 0.002f))
        return;
    // On silence the curve gives tanh (b) - tb = 0, and every sample leaves as +0.
    if (const Zeros silence = positiveFinite (a) ? silentInput (e, left, right, n) : Zeros::none; silence != Zeros::none)
    {
        positiveZeros (silence, left, right, n);
        return;
    }

    auto& curve = e.driveCurve;
    if (! (curve.valid && sameBits (curve.drive, d)))
    {
        const float dc = d > 1.0f ? 1.0f : d;
        curve.valid = true;
        curve.drive = d;
        curve.gain = 1.0f + 11.0f * dc * dc;
        curve.bias = 0.18f * dc;
        curve.biasTanh = fastTanh (curve.bias);
        curve.scale = 1.0f / ((1.0f - curve.biasTanh * curve.biasTanh) * std::pow (curve.gain, 0.85f));
    }
    const float G = curve.gain, b = curve.bias, tb = curve.biasTanh, k = curve.scale;

    // Eight or four samples at a time, the rest one by one.
    for (float* x : { left, right })
    {
        const int whole = n & ~3;
        for (int i = e.wideEffectLanes ? driveAvx (x, n, curve, a) : 0; i < whole; i += 4)
        {
            const lanes::Float4 in = lanes::load (x + i);
            const lanes::Float4 y = (lanes::tanh (G * in + b) - tb) * k;
            lanes::store (x + i, in + a * (y - in));
        }
        for (int i = whole; i < n; ++i)
        {
            const float in = x[i];
            const float y = (fastTanh (G * in + b) - tb) * k;
            x[i] = in + a * (y - in);
        }
    }
}

void phaser (Engine& e, float* left, float* right, int n, float a) noexcept
{
    const float p0 = e.smoothed.phase;
    if (! (p0 >= 0.002f))
        return;
    const float p = p0 > 1.0f ? 1.0f : p0;

    const float dry = 1.0f - 0.5f * p;
    const float fbGain = 0.45f * p;
    const float wetGain = 0.5f * p;
    const auto piOverRate = (float) (kPi / e.sampleRate);
    // The right channel's sweep runs 0.21 cycle ahead: sin (x + o) from sin x and cos x.
    const double cosOffset = std::cos (kTwoPi * 0.21), sinOffset = std::sin (kTwoPi * 0.21);
    const auto& rotation =
        lfoStep (e.phaserStep, p, e.sampleRate, [] (float knob, double rate) { return (0.3 * knob + 0.25) / rate; });
    const double step = rotation.step;

    // Silence into chains at rest: every product in them is a signed zero and every
    // sum +0, so the stages stay at +0 and every sample leaves as +0, whatever the
    // (finite) sweep; only the LFO moves on.
    const bool atRest = positiveFinite (a) && e.sampleRate > 0.0 && std::isfinite (step) && std::isfinite (e.phaserPhase) &&
                        allPositiveZero (e.phaserState[0]) && allPositiveZero (e.phaserState[1]) &&
                        allPositiveZero (e.phaserFeedback);
    if (const Zeros silence = atRest ? silentInput (e, left, right, n) : Zeros::none; silence != Zeros::none)
    {
        advancePhase (e.phaserPhase, step, n);
        positiveZeros (silence, left, right, n);
        return;
    }

    float z[2][4], feedback[2];
    for (int c = 0; c < 2; ++c)
    {
        for (int s = 0; s < 4; ++s)
            z[c][s] = e.phaserState[c][s];
        feedback[c] = e.phaserFeedback[c];
    }

    // The sweep coefficients of a span first (their loops vectorise), then
    // the all-pass chains, which run sample by sample.
    PhaserChains chains;
    chains.fed = lanes::Float4 { feedback[0], feedback[1], 0.0f, 0.0f };
    for (int s = 0; s < 4; ++s)
        chains.stage[s] = lanes::Float4 { z[0][s], z[1][s], 0.0f, 0.0f };

    Lfo lfo (e.phaserPhase, rotation);
    for (int start = 0; start < n; start += 32)
    {
        const int m = n - start < 32 ? n - start : 32;
        double sines[32], cosines[32];
        lfoSteps<true> (e.wideEffectLanes, lfo, sines, cosines, m);
        const int padded = (m + 1) & ~1;
        if (padded > m)
            sines[m] = cosines[m] = 0.0;
        // Two samples at a time.
        alignas (32) float sweep[2][32];
        for (int i = 0; i < padded; i += 2)
        {
            const auto sine = lanes::loadDouble2 (sines + i), cosine = lanes::loadDouble2 (cosines + i);
            _mm_storel_pi (reinterpret_cast<__m64*> (&sweep[0][i]), _mm_cvtpd_ps ((__m128d) sine));
            _mm_storel_pi (reinterpret_cast<__m64*> (&sweep[1][i]),
                           _mm_cvtpd_ps ((__m128d) (sine * cosOffset + cosine * sinOffset)));
        }
        for (int i = padded; i < 32; ++i)
            sweep[0][i] = sweep[1][i] = 0.0f;
        // Per sample, both channels side by side (left, right): the all-pass
        // coefficient k and the feedback's way through one to four stages,
        // k^s x the feedback gain.
        alignas (32) float coef[5][64];
        if (e.wideEffectLanes)
            phaserCoefficientsAvx (sweep, m, piOverRate, fbGain, coef);
        else
            phaserCoefficientsSse2 (sweep, m, piOverRate, fbGain, coef);
        // The chains, sample by sample.
        float* const xl = left + start;
        float* const xr = right + start;
        alignas (16) float inPairs[64], last[64]; // the inputs and the fourth stage's outputs, (left, right) pairs
        interleavePairs (xl, xr, m, inPairs);
        if (e.wideEffectLanes)
            phaserChainsAvx (chains, inPairs, coef, fbGain, m, last);
        else
            phaserChainsSse2 (chains, inPairs, coef, fbGain, m, last);

        // The mix, four samples of a channel at a time once the last stages are parted.
        const auto mix = [&] (auto x, auto y4) { return x + a * ((x * dry + wetGain * y4) - x); };
        const int whole = m & ~3;
        for (int i = 0; i < whole; i += 4)
        {
            const auto low = (__m128) lanes::load (&last[2 * i]), high = (__m128) lanes::load (&last[2 * i + 4]);
            const auto lastL = (lanes::Float4) _mm_shuffle_ps (low, high, _MM_SHUFFLE (2, 0, 2, 0));
            const auto lastR = (lanes::Float4) _mm_shuffle_ps (low, high, _MM_SHUFFLE (3, 1, 3, 1));
            lanes::store (xl + i, mix (lanes::load (xl + i), lastL));
            lanes::store (xr + i, mix (lanes::load (xr + i), lastR));
        }
        for (int i = whole; i < m; ++i)
        {
            xl[i] = mix (xl[i], last[2 * i]);
            xr[i] = mix (xr[i], last[2 * i + 1]);
        }
    }

    advancePhase (e.phaserPhase, step, n);
    for (int c = 0; c < 2; ++c)
    {
        for (int s = 0; s < 4; ++s)
            z[c][s] = chains.stage[s][c];
        feedback[c] = chains.fed[c];
    }

    for (int c = 0; c < 2; ++c)
    {
        for (int s = 0; s < 4; ++s)
            e.phaserState[c][s] = zeroIfInaudible (z[c][s]);
        e.phaserFeedback[c] = zeroIfInaudible (feedback[c]);
    }
}

void tone (Engine& e, float* left, float* right, int n, float a) noexcept
{
    const float dB = laws::toneDb (unit (e.smoothed.tone, parameters::defaultOf ("tone")), a);
    if (! (std::abs (dB) >= 0.01f))
        return;

    auto& tilt = e.toneTilt;
    if (! (tilt.valid && sameBits (tilt.dB, dB) && sameBits (tilt.rate, e.sampleRate)))
    {
        tilt.valid = true;
        tilt.dB = dB;
        tilt.rate = e.sampleRate;
        tilt.gain = (float) std::pow (10.0, dB / 40.0);
        tilt.coeff = onePoleCoeff (900.0, e.sampleRate);
    }
    const float g = tilt.gain, c = tilt.coeff;

    // Silence into low-passes at rest: they stay at +0 and every sample leaves as +0.
    const bool atRest =
        std::isfinite (c) && std::isfinite (g) && g > 0.0f && isPositiveZero (e.toneLow[0]) && isPositiveZero (e.toneLow[1]);
    if (const Zeros silence = atRest ? silentInput (e, left, right, n) : Zeros::none; silence != Zeros::none)
    {
        positiveZeros (silence, left, right, n);
        return;
    }

    // The low-passes sample by sample, both channels side by side; then the
    // tilt of up to 32 samples four at a time.
    lanes::Float4 lp { e.toneLow[0], e.toneLow[1], 0.0f, 0.0f };
    for (int start = 0; start < n; start += 32)
    {
        const int m = n - start < 32 ? n - start : 32;
        float* const l = left + start;
        float* const r = right + start;
        alignas (16) float pairs[64];
        interleavePairs (l, r, m, pairs);
        if (e.wideEffectLanes)
            toneLowPassesAvx (lp, pairs, c, m);
        else
            toneLowPassesSse2 (lp, pairs, c, m);
        const int whole = m & ~3;
        for (int i = 0; i < whole; i += 4)
        {
            const auto low = (__m128) lanes::load (&pairs[2 * i]), high = (__m128) lanes::load (&pairs[2 * i + 4]);
            const auto lpL = (lanes::Float4) _mm_shuffle_ps (low, high, _MM_SHUFFLE (2, 0, 2, 0));
            const auto lpR = (lanes::Float4) _mm_shuffle_ps (low, high, _MM_SHUFFLE (3, 1, 3, 1));
            const lanes::Float4 inL = lanes::load (l + i), inR = lanes::load (r + i);
            lanes::store (l + i, lpL / g + (inL - lpL) * g);
            lanes::store (r + i, lpR / g + (inR - lpR) * g);
        }
        for (int i = whole; i < m; ++i)
        {
            const float lpL = pairs[2 * i], lpR = pairs[2 * i + 1];
            l[i] = lpL / g + (l[i] - lpL) * g;
            r[i] = lpR / g + (r[i] - lpR) * g;
        }
    }
    e.toneLow[0] = zeroIfInaudible (lp[0]);
    e.toneLow[1] = zeroIfInaudible (lp[1]);
}

void tremolo (Engine& e, float* left, float* right, int n, float a) noexcept
{
    const float trem = unit (e.smoothed.trem, parameters::defaultOf ("trem"));
    const float wheel = unit (e.modWheel, 0.0f);
    const float depth = a * unit (trem + (1.0f - trem) * wheel, 0.0f);
    const float k = 1.0f / (1.0f - 0.5f * depth);
    const auto& rotation = lfoStep (e.tremStep, unit (e.smoothed.rate, parameters::defaultOf ("rate")), e.sampleRate,
                                    [] (float knob, double rate) { return laws::tremoloRateHz (knob) / rate; });
    const double step = rotation.step;

    // A depth of at most 1 keeps both gains positive and finite (the rounded square
    // stays inside -1..1), and a signed zero times such a gain is itself: silence
    // passes unchanged and only the LFO moves on.
    const bool gainsPositive = depth >= 0.0f && depth <= 1.0f && std::isfinite (step) && std::isfinite (e.tremPhase);
    if (gainsPositive && silentInput (e, left, right, n) != Zeros::none)
    {
        advancePhase (e.tremPhase, step, n);
        return;
    }

    Lfo lfo (e.tremPhase, rotation);
    for (int start = 0; start < n; start += 32)
    {
        const int m = n - start < 32 ? n - start : 32;
        alignas (32) double sines[32];
        lfoSteps<false> (e.wideEffectLanes, lfo, sines, nullptr, m);
        const int padded = (m + 3) & ~3;
        for (int i = m; i < padded; ++i)
            sines[i] = 0.0;
        const int done = e.wideEffectLanes ? tremoloGainsAvx (sines, left + start, right + start, m, depth, k) : 0;
        tremoloGainsSse2 (sines + done, left + start + done, right + start + done, m - done, depth, k);
    }
    advancePhase (e.tremPhase, step, n);
}

void hall (Engine& e, float* left, float* right, int n, float a) noexcept
{
    const float space = unit (e.smoothed.space, 0.0f);
    auto& curve = e.hallCurve;
    if (! (curve.valid && sameBits (curve.space, space)))
    {
        curve.valid = true;
        curve.space = space;
        curve.curve = std::pow (space, 1.3f);
    }
    const float wet = a * curve.curve * 1.4f;
    if (! (wet > 0.0001f))
        return;
    e.hall.process (left, right, n, wet);
}

void chorus (Engine& e, float* left, float* right, int n, float a) noexcept
{
    const float c0 = e.smoothed.chorus;
    if (! (c0 > 0.0001f) || e.chorusLength < 2)
        return;

    const float c = a * (c0 > 1.0f ? 1.0f : c0);
    const auto S = (float) e.chorusSampleRate;
    const float base = 0.0062f * S;
    const float depth = (0.0034f * c + 0.0012f) * S;
    const float fb = 0.22f * c;
    const float dry = 1.0f - 0.32f * c;
    const float wetGain = c * 0.95f;
    const float tapBase[3] = { base, base + 0.0009f * S, base + 0.0009f * 2.0f * S };
    const int32_t mask = e.chorusLength - 1;
    const float inCoeff = e.chorusInCoeff;
    const float wetCoeff = e.chorusWetCoeff;

    float* const channel[2] = { left, right };
    float* const line[2] = { e.chorusLeft.data(), e.chorusRight.data() };
    float inLow[2], wetLow[2][2], feedback[2];
    for (int ch = 0; ch < 2; ++ch)
    {
        inLow[ch] = e.chorusInLow[ch];
        wetLow[ch][0] = e.chorusWetLow[ch][0];
        wetLow[ch][1] = e.chorusWetLow[ch][1];
        feedback[ch] = e.chorusFeedback[ch];
    }
    int32_t write = e.chorusWrite;

    // Every tap lies at least the base delay behind the write position, so a
    // pass of up to that many samples reads only what earlier passes wrote:
    // the taps of a whole pass come first, then the filters that run sample
    // by sample. From 8 kHz up the base delay is longer than a chunk.
    int pass = (int) base < 32 ? (int) base : 32;
    pass = pass < 1 ? 1 : pass;

    const auto& rotation = lfoStep (e.chorusStep, unit (e.smoothed.speed, parameters::defaultOf ("speed")), e.chorusSampleRate,
                                    [] (float knob, double rate) { return laws::chorusRateHz (knob) / rate; });
    const double step = rotation.step;

    // Silence into filters at rest and lines that hold only +0: the taps read +0,
    // every state stays +0, the lines take +0 and every sample leaves as +0; only
    // the LFO and the write position move on.
    const bool atRest = e.chorusQuietRun >= e.chorusLength && positiveFinite (c) && std::isfinite (step) &&
                        std::isfinite (e.chorusPhase) && allPositiveZero (inLow) && allPositiveZero (wetLow[0]) &&
                        allPositiveZero (wetLow[1]) && allPositiveZero (feedback);
    if (const Zeros silence = atRest ? silentInput (e, left, right, n) : Zeros::none; silence != Zeros::none)
    {
        advancePhase (e.chorusPhase, step, n);
        for (int ch = 0; ch < 2; ++ch)
        {
            const int beforeEnd = std::min (n, mask + 1 - write);
            std::fill (line[ch] + write, line[ch] + write + beforeEnd, 0.0f);
            std::fill (line[ch], line[ch] + (n - beforeEnd), 0.0f);
        }
        e.chorusWrite = (write + n) & mask;
        positiveZeros (silence, left, right, n);
        return;
    }
    int32_t quietRun = e.chorusQuietRun;

    Lfo lfo (e.chorusPhase, rotation);
    const ChorusTaps taps { { line[0], line[1] }, { tapBase[0], tapBase[1], tapBase[2] }, depth, mask };
    const bool wide = e.wideEffectLanes;
    for (int start = 0; start < n; start += pass)
    {
        const int m = n - start < pass ? n - start : pass;

        // The sweeps and taps run four (or eight) samples at a time, the pass
        // rounded up (the extra samples are never used).
        alignas (32) double sines[32], cosines[32];
        lfoSteps<true> (e.wideEffectLanes, lfo, sines, cosines, m);
        const int padded = (m + 7) & ~7;
        for (int i = m; i < padded; ++i)
            sines[i] = cosines[i] = 0.0;

        alignas (32) float wet[2][32];
        if (wide)
            chorusTapsAvx (taps, sines, cosines, write, padded, wet);
        else
            chorusTapsSse2 (taps, sines, cosines, write, padded, wet);

        // The line input takes the feedback of the sample before. The two
        // channels side by side in two lanes, as their recurrences are
        // serial: the wet taps and the input interleaved (left, right) for the
        // loop, its results interleaved and parted again after it.
        const float* xl = left + start;
        const float* xr = right + start;
        alignas (16) float wetPairs[64], inPairs[64], shapedPairs[64], fedPairs[64];
        for (int i = 0; i < padded; i += 4)
        {
            const auto l = (__m128) lanes::load (&wet[0][i]), r = (__m128) lanes::load (&wet[1][i]);
            lanes::store (&wetPairs[2 * i], (lanes::Float4) _mm_unpacklo_ps (l, r));
            lanes::store (&wetPairs[2 * i + 4], (lanes::Float4) _mm_unpackhi_ps (l, r));
        }
        interleavePairs (xl, xr, m, inPairs);
        {
            const auto pair = [] (float l, float r) { return lanes::Float4 { l, r, 0.0f, 0.0f }; };
            ChorusFilters filters { pair (inLow[0], inLow[1]), pair (wetLow[0][0], wetLow[1][0]),
                                    pair (wetLow[0][1], wetLow[1][1]), pair (feedback[0], feedback[1]) };
            const ChorusPairs pairs { inPairs, wetPairs, shapedPairs, fedPairs };
            if (wide)
                chorusFiltersAvx (filters, pairs, inCoeff, wetCoeff, fb, m);
            else
                chorusFiltersSse2 (filters, pairs, inCoeff, wetCoeff, fb, m);
            for (int i = 2 * m; i < 2 * padded; ++i)
                shapedPairs[i] = fedPairs[i] = 0.0f;
            inLow[0] = filters.in[0];
            inLow[1] = filters.in[1];
            wetLow[0][0] = filters.wet0[0];
            wetLow[1][0] = filters.wet0[1];
            wetLow[0][1] = filters.wet1[0];
            wetLow[1][1] = filters.wet1[1];
            feedback[0] = filters.fed[0];
            feedback[1] = filters.fed[1];
        }
        alignas (32) float fedBack[2][32], shaped[2][32];
        for (int i = 0; i < padded; i += 4)
        {
            const auto shapedLow = (__m128) lanes::load (&shapedPairs[2 * i]),
                       shapedHigh = (__m128) lanes::load (&shapedPairs[2 * i + 4]);
            lanes::store (&shaped[0][i], (lanes::Float4) _mm_shuffle_ps (shapedLow, shapedHigh, _MM_SHUFFLE (2, 0, 2, 0)));
            lanes::store (&shaped[1][i], (lanes::Float4) _mm_shuffle_ps (shapedLow, shapedHigh, _MM_SHUFFLE (3, 1, 3, 1)));
            const auto fedLow = (__m128) lanes::load (&fedPairs[2 * i]), fedHigh = (__m128) lanes::load (&fedPairs[2 * i + 4]);
            lanes::store (&fedBack[0][i], (lanes::Float4) _mm_shuffle_ps (fedLow, fedHigh, _MM_SHUFFLE (2, 0, 2, 0)));
            lanes::store (&fedBack[1][i], (lanes::Float4) _mm_shuffle_ps (fedLow, fedHigh, _MM_SHUFFLE (3, 1, 3, 1)));
        }

        int quietTail = m; // of this pass, in both lines
        for (int ch = 0; ch < 2; ++ch)
        {
            float* x = channel[ch] + start;
            float* buf = line[ch];
            if (wide)
                shapeAndMixAvx (shaped[ch], x, fedBack[ch], dry, wetGain, m);
            else
                shapeAndMixSse2 (shaped[ch], x, fedBack[ch], dry, wetGain, m);
            int tail = 0;
            while (tail < quietTail && isPositiveZero (shaped[ch][m - 1 - tail]))
                ++tail;
            quietTail = tail;
            // The pass's part before the line's end, then the part from its start.
            const int beforeEnd = std::min (m, mask + 1 - write);
            std::copy (shaped[ch], shaped[ch] + beforeEnd, buf + write);
            std::copy (shaped[ch] + beforeEnd, shaped[ch] + m, buf);
        }
        write = (write + m) & mask;
        quietRun = quietTail == m ? std::min (quietRun + m, e.chorusLength) : quietTail;
    }
    advancePhase (e.chorusPhase, step, n);

    for (int ch = 0; ch < 2; ++ch)
    {
        e.chorusInLow[ch] = zeroIfInaudible (inLow[ch]);
        e.chorusWetLow[ch][0] = zeroIfInaudible (wetLow[ch][0]);
        e.chorusWetLow[ch][1] = zeroIfInaudible (wetLow[ch][1]);
        e.chorusFeedback[ch] = zeroIfInaudible (feedback[ch]);
    }
    e.chorusWrite = write;
    e.chorusQuietRun = quietRun;
}

void run (int m, Engine& e, float* left, float* right, int n, float a) noexcept
{
    switch (m)
    {
        case driveModule: drive (e, left, right, n, a); break;
        case phaserModule: phaser (e, left, right, n, a); break;
        case toneModule: tone (e, left, right, n, a); break;
        case tremoloModule: tremolo (e, left, right, n, a); break;
        case hallModule: hall (e, left, right, n, a); break;
        case chorusModule: chorus (e, left, right, n, a); break;
        default: break;
    }
}

} // namespace velto::fx

bool velto::Engine::wideEffectLanesAvailable() noexcept
{
    return __builtin_cpu_supports ("avx");
}
