#include "Hall.h"

#include "FastApproximations.h"
#include "FloatLanes.h"
#include "Inaudible.h"
#include "KnobLaws.h"
#include "OnePole.h"
#include "ParameterTable.h"

#include <algorithm>
#include <cmath>
#include <immintrin.h>
#include <type_traits>

namespace velto
{

namespace
{
constexpr double kTwoPi = 6.283185307179586476925286766559;

// Longest span one block pass takes.
constexpr int kMaxBlock = 32;

// The AVX forms: for processors that have it, chosen once in prepare(). Never
// with fused multiply-adds, whose single rounding would change the bits.
#define QK_AVX __attribute__ ((target ("avx")))

inline float readLinear (const float* line, uint32_t length, double pos)
{
    auto i = (uint32_t) pos;
    const auto f = (float) (pos - (double) i);
    if (i >= length)
        i -= length;
    auto next = i + 1;
    if (next == length)
        next = 0;
    const float a = line[i];
    return a + (line[next] - a) * f;
}

// readLinear at m positions, each before its wrap (a negative one is taken a
// length later); out holds kMaxBlock values. A span whose positions all lie
// in the line with their next sample, as nearly every span does, needs no
// wrapping at all and runs four positions at a time (a span's last position
// stands in for those after its end).
// The reads of readLinearSpan from positions already wrapped (padded to a
// multiple of four), when inside says whether all lie in the line with their
// next sample.
inline void readWrappedSpan (const float* line, uint32_t length, const double* wrapped, bool inside, float* out, int m)
{
    const int padded = (m + 3) & ~3;
    if (inside)
    {
        // Every position is below 2^31 here, so a signed conversion truncates
        // as the unsigned one does.
        for (int i = 0; i < padded; i += 4)
        {
            const __m128d w0 = _mm_loadu_pd (wrapped + i), w1 = _mm_loadu_pd (wrapped + i + 2);
            const __m128i k0 = _mm_cvttpd_epi32 (w0), k1 = _mm_cvttpd_epi32 (w1);
            const auto f = (lanes::Float4) _mm_movelh_ps (_mm_cvtpd_ps (_mm_sub_pd (w0, _mm_cvtepi32_pd (k0))),
                                                          _mm_cvtpd_ps (_mm_sub_pd (w1, _mm_cvtepi32_pd (k1))));
            uint32_t k[4];
            _mm_storel_epi64 (reinterpret_cast<__m128i*> (k), k0);
            _mm_storel_epi64 (reinterpret_cast<__m128i*> (k + 2), k1);
            lanes::Float4 a, b;
            lanes::neighbourPairs (line, k, a, b);
            lanes::store (out + i, a + (b - a) * f);
        }
        return;
    }
    for (int i = 0; i < m; ++i)
        out[i] = readLinear (line, length, wrapped[i]);
}

inline void readLinearSpan (const float* line, uint32_t length, const double* pos, float* out, int m)
{
    const int padded = (m + 3) & ~3;
    const __m128d len = _mm_set1_pd ((double) length), last = _mm_set1_pd ((double) (length - 1));
    const __m128d zero = _mm_setzero_pd();
    double wrapped[kMaxBlock];
    __m128d inside = _mm_castsi128_pd (_mm_set1_epi32 (-1));
    for (int i = 0; i < padded; i += 2)
    {
        __m128d p = i + 1 < m ? _mm_loadu_pd (pos + i) : _mm_set_pd (pos[std::min (i + 1, m - 1)], pos[std::min (i, m - 1)]);
        // p < 0 ? p + length : p
        const __m128d negative = _mm_cmplt_pd (p, zero);
        p = _mm_or_pd (_mm_and_pd (negative, _mm_add_pd (p, len)), _mm_andnot_pd (negative, p));
        _mm_storeu_pd (wrapped + i, p);
        inside = _mm_and_pd (inside, _mm_and_pd (_mm_cmpge_pd (p, zero), _mm_cmplt_pd (p, last)));
    }
    readWrappedSpan (line, length, wrapped, _mm_movemask_pd (inside) == 3, out, m);
}

// Lines 0, 3, 5 and 6 are swayed by LFOs 0 to 3; the others are fixed.
constexpr int kModulated = 4;
constexpr int kModulatedLine[kModulated] = { 0, 3, 5, 6 };
constexpr int kFixed = 4;
constexpr int kFixedLine[kFixed] = { 1, 2, 4, 7 };
} // namespace

void Hall::prepare (double sr)
{
    // A host never offers a rate outside this; the clamp only keeps the
    // line sizes sane if something does.
    if (! (sr >= 1000.0))
        sr = sr > 0.0 ? 1000.0 : 48000.0;
    sr = std::min (sr, 1536000.0);

    sampleRate = sr;
    const double k = sr / 48000.0;

    preDelay.assign ((size_t) (0.12 * sr) + 4, 0.0f);
    preWrite = 0;

    for (int d = 0; d < kDiffusers; ++d)
    {
        diffusers[d].buffer.assign ((size_t) (kDiffuserLength[d] * k) + 1, 0.0f);
        diffusers[d].pos = 0;
    }

    for (int j = 0; j < kLines; ++j)
    {
        baseDelay[j] = kLineSeconds[j] * sr;
        lines[j].assign ((size_t) (1.7 * kLineSeconds[j] * sr + 64.0 * k + 8.0), 0.0f);
        lineWrite[j] = 0;
        lineLow[j] = 0.0f;
    }

    shimmerLine.assign ((size_t) (0.1 * sr) + 4, 0.0f);
    shimmerWrite = 0;
    shimmerPhase = 0.0;
    shimmerIn = 0.0f;
    shimmerLow[0] = shimmerLow[1] = 0.0f;

    for (int i = 0; i < kLfos; ++i)
    {
        lfoCos[i] = std::cos (kTwoPi * kLfoRate[i] / sr);
        lfoSin[i] = std::sin (kTwoPi * kLfoRate[i] / sr);
        lfoRe[i] = std::cos (kLfoStart[i]);
        lfoIm[i] = std::sin (kLfoStart[i]);
    }
    lfoCount = 0;
    modDepth = 16.0 * sr / 48000.0;
    form = fastestForm();

    for (int c = 0; c < 2; ++c)
        inLowA[c] = inLowB[c] = outLowA[c] = outLowB[c] = 0.0f;

    update (0.55f, 0.45f);
}

Hall::Form Hall::fastestForm() noexcept
{
    return __builtin_cpu_supports ("avx") ? Form::avx : Form::sse2;
}

void Hall::update (float newSize, float newShine)
{
    size = parameters::unitOr (newSize, parameters::defaultOf ("size"));
    shine = parameters::unitOr (newShine, parameters::defaultOf ("shine"));

    rt60 = laws::hallReverbSeconds (size);
    scale = 0.85 * size + 0.75;

    for (int j = 0; j < kLines; ++j)
    {
        lineDelay[j] = baseDelay[j] * scale;
        lineGain[j] = (float) std::pow (10.0, -3.0 * lineDelay[j] / (rt60 * sampleRate));

        // A read with its next sample stays inside the line.
        const double longest = std::max ((double) lines[j].size() - 2.0, 0.0);
        const double delay = std::clamp (lineDelay[j], 0.0, longest);
        const double back = std::ceil (delay);
        fixedBack[j] = (uint32_t) back;
        fixedFrac[j] = (float) (back - delay);
    }

    damping = onePoleCoeff (3800.0 + 5200.0 * shine, sampleRate);

    preDelaySamples = (int32_t) ((0.035 + 0.045 * size) * sampleRate);
    if (! preDelay.empty())
        preDelaySamples = std::min (preDelaySamples, (int32_t) preDelay.size() - 1);

    inCoeff[0] = onePoleCoeff (7200.0, sampleRate);
    inCoeff[1] = onePoleCoeff (140.0, sampleRate);
    shimmerCoeff[0] = onePoleCoeff (500.0, sampleRate);
    shimmerCoeff[1] = onePoleCoeff (8000.0, sampleRate);
    outCoeff[0] = onePoleCoeff (4500.0, sampleRate);
    outCoeff[1] = onePoleCoeff (90.0, sampleRate);

    shelfGain = (float) std::pow (10.0, 7.0 * shine / 20.0) - 1.0f;
    shimmerAmount = 0.16f * shine;

    // The phasors' magnitude stays within 1e-12 of 1 between renormalisations.
    const double reach = modDepth * 1.001;
    swayInside = true;
    for (const int j : kModulatedLine)
        swayInside =
            swayInside && lineDelay[j] - reach >= 0.0 && lineDelay[j] + reach <= (double) (uint32_t) lines[j].size() - 2.0;

    // A pass may take as many samples as the shortest delay it reads across.
    // The shimmer's heads reach back at most its window and 3 samples, so
    // they must not wrap round to what the pass writes ahead.
    int limit = kMaxBlock;
    for (const auto& d : diffusers)
        limit = std::min (limit, (int) (uint32_t) d.buffer.size());
    limit = std::min (limit, (int) preDelaySamples);
    double shortest = 1.0e9;
    for (const double delay : lineDelay)
        shortest = std::min (shortest, delay - reach);
    limit = std::min (limit, (int) shortest - 2);
    limit = std::min (limit, (int) ((double) (uint32_t) shimmerLine.size() - 0.08 * sampleRate) - 4);
    passLength = std::max (limit, 1);
}

namespace
{


// Circular buffers taken a pass at a time: count never exceeds the length,
// so a pass wraps at most once and each part is a plain loop that vectorises.
inline uint32_t ringAdvance (uint32_t pos, int count, uint32_t length) noexcept
{
    pos += (uint32_t) count;
    return pos >= length ? pos - length : pos;
}

// Copies count floats; the parts of a ring are short, so no library call.
inline void copyFloats (float* to, const float* from, int count) noexcept
{
    int i = 0;
    for (; i + 4 <= count; i += 4)
        lanes::store (to + i, lanes::load (from + i));
    for (; i < count; ++i)
        to[i] = from[i];
}

inline void ringRead (const float* ring, uint32_t length, uint32_t pos, float* out, int count) noexcept
{
    const int first = (int) std::min ((uint32_t) count, length - pos);
    copyFloats (out, ring + pos, first);
    copyFloats (out + first, ring, count - first);
}

// Writes count values as they are.
inline void ringCopy (float* ring, uint32_t length, uint32_t pos, const float* in, int count) noexcept
{
    const int first = (int) std::min ((uint32_t) count, length - pos);
    copyFloats (ring + pos, in, first);
    copyFloats (ring, in + first, count - first);
}

// Writes count values, each set to 0 when inaudible (in place in the source
// first, where it vectorises).
inline void ringWrite (float* ring, uint32_t length, uint32_t pos, float* in, int count) noexcept
{
    lanes::zeroInaudible (in, count);
    ringCopy (ring, length, pos, in, count);
}

// out[i] = tap[i] + (tap[i + 1] - tap[i]) x frac for i < m: a fixed read
// between whole samples.
inline void interpolate (const float* tap, float frac, float* out, int m) noexcept
{
    int i = 0;
    for (; i + 4 <= m; i += 4)
    {
        const lanes::Float4 a = lanes::load (tap + i);
        lanes::store (out + i, a + (lanes::load (tap + i + 1) - a) * frac);
    }
    for (; i < m; ++i)
        out[i] = tap[i] + (tap[i + 1] - tap[i]) * frac;
}

// interpolate eight samples at a time in AVX registers.
QK_AVX inline void interpolateAvx (const float* tap, float frac, float* out, int m) noexcept
{
    const __m256 f = _mm256_set1_ps (frac);
    int i = 0;
    for (; i + 8 <= m; i += 8)
    {
        const __m256 a = _mm256_loadu_ps (tap + i);
        _mm256_storeu_ps (out + i, _mm256_add_ps (a, _mm256_mul_ps (_mm256_sub_ps (_mm256_loadu_ps (tap + i + 1), a), f)));
    }
    interpolate (tap + i, frac, out + i, m - i);
}

// zeroIfInaudible lane by lane in an AVX register: cleared to +0 where the
// magnitude is below the threshold; a NaN stays.
QK_AVX inline __m256 zeroIfInaudibleAvx (__m256 x) noexcept
{
    const __m256 magnitude = _mm256_and_ps (x, _mm256_castsi256_ps (_mm256_set1_epi32 (0x7fffffff)));
    return _mm256_andnot_ps (_mm256_cmp_ps (magnitude, _mm256_set1_ps (kInaudible), _CMP_LT_OQ), x);
}

// Four rows of eight turned into four columns within each half: lane l
// of a[k] becomes lane k of the l-th result, in both halves at once.
QK_AVX inline void transposeHalves (__m256& a, __m256& b, __m256& c, __m256& d) noexcept
{
    const __m256 t0 = _mm256_unpacklo_ps (a, b), t1 = _mm256_unpacklo_ps (c, d);
    const __m256 t2 = _mm256_unpackhi_ps (a, b), t3 = _mm256_unpackhi_ps (c, d);
    a = _mm256_shuffle_ps (t0, t1, _MM_SHUFFLE (1, 0, 1, 0));
    b = _mm256_shuffle_ps (t0, t1, _MM_SHUFFLE (3, 2, 3, 2));
    c = _mm256_shuffle_ps (t2, t3, _MM_SHUFFLE (1, 0, 1, 0));
    d = _mm256_shuffle_ps (t2, t3, _MM_SHUFFLE (3, 2, 3, 2));
}

// The input stage's state, copied out of the hall for the length of a call:
// the float delay lines cannot then alias it, so it stays in registers.
struct InputStage
{
    float* pre;
    uint32_t preLength, preWrite;
    int32_t preDelaySamples;
    float* diffuser[Hall::kDiffusers];
    uint32_t diffuserLength[Hall::kDiffusers], diffuserPos[Hall::kDiffusers];
    float inLowA[2], inLowB[2], inCoeff[2];
    // Whether the diffusers take groups of samples through whole chains,
    // and whether they take AVX.
    bool grouped, wide;

    explicit InputStage (Hall& h) noexcept
        : pre (h.preDelay.data()),
          preLength ((uint32_t) h.preDelay.size()),
          preWrite (h.preWrite),
          preDelaySamples (h.preDelaySamples),
          grouped (h.form != Hall::Form::plain),
          wide (h.form == Hall::Form::avx)
    {
        for (int d = 0; d < Hall::kDiffusers; ++d)
        {
            diffuser[d] = h.diffusers[d].buffer.data();
            diffuserLength[d] = (uint32_t) h.diffusers[d].buffer.size();
            diffuserPos[d] = h.diffusers[d].pos;
        }
        for (int c = 0; c < 2; ++c)
        {
            inLowA[c] = h.inLowA[c];
            inLowB[c] = h.inLowB[c];
            inCoeff[c] = h.inCoeff[c];
        }
    }

    void storeInto (Hall& h) const noexcept
    {
        h.preWrite = preWrite;
        for (int d = 0; d < Hall::kDiffusers; ++d)
            h.diffusers[d].pos = diffuserPos[d];
        for (int c = 0; c < 2; ++c)
        {
            h.inLowA[c] = zeroIfInaudible (inLowA[c]);
            h.inLowB[c] = zeroIfInaudible (inLowB[c]);
        }
    }

    // Band-limit (140 Hz to 7.2 kHz) both channels, as mid and side.
    void bandLimit (const float* xL, const float* xR, float* mid, float* side, int m) noexcept
    {
        for (int i = 0; i < m; ++i)
        {
            const float x[2] = { xL[i], xR[i] };
            float band[2];
            for (int c = 0; c < 2; ++c)
            {
                inLowA[c] += (x[c] - inLowA[c]) * inCoeff[0];
                inLowB[c] += (inLowA[c] - inLowB[c]) * inCoeff[1];
                band[c] = inLowA[c] - inLowB[c];
            }
            mid[i] = (band[0] + band[1]) * 0.5f;
            side[i] = (band[0] - band[1]) * 0.5f;
        }
    }

    // Pre-delays the mid part and forms the chains' inputs, mid + side and
    // mid - side.
    void preDelayMid (float* mid, const float* side, float* chainA, float* chainB, int m) noexcept
    {
        auto read = (int64_t) preWrite - preDelaySamples;
        if (read < 0)
            read += preLength;
        // Straight in the line when neither the read nor the write wraps
        // (the two never overlap: the pre-delay is at least a pass long).
        if (grouped && (uint32_t) read + (uint32_t) m <= preLength && preWrite + (uint32_t) m <= preLength)
        {
            if (wide)
                preDelayStraightAvx (pre + read, pre + preWrite, mid, side, chainA, chainB, m);
            else
                preDelayStraight (pre + read, pre + preWrite, mid, side, chainA, chainB, 0, m);
            preWrite = ringAdvance (preWrite, m, preLength);
            return;
        }
        float delayed[kMaxBlock];
        ringRead (pre, preLength, (uint32_t) read, delayed, m);
        ringWrite (pre, preLength, preWrite, mid, m);
        preWrite = ringAdvance (preWrite, m, preLength);
        for (int i = 0; i < m; ++i)
        {
            chainA[i] = delayed[i] + side[i];
            chainB[i] = delayed[i] - side[i];
        }
    }

    // The pre-delay of samples from ... m - 1 read from and written into the
    // line at from and into, four at a time, then one at a time.
    static void preDelayStraight (const float* from, float* into, const float* mid, const float* side, float* chainA,
                                  float* chainB, int start, int m) noexcept
    {
        int i = start;
        for (; i + 4 <= m; i += 4)
        {
            const lanes::Float4 delayed = lanes::load (from + i), sides = lanes::load (side + i);
            lanes::store (into + i, lanes::zeroIfInaudible (lanes::load (mid + i)));
            lanes::store (chainA + i, delayed + sides);
            lanes::store (chainB + i, delayed - sides);
        }
        for (; i < m; ++i)
        {
            const float delayed = from[i];
            into[i] = zeroIfInaudible (mid[i]);
            chainA[i] = delayed + side[i];
            chainB[i] = delayed - side[i];
        }
    }

    // preDelayStraight eight samples at a time in AVX registers.
    QK_AVX static void preDelayStraightAvx (const float* from, float* into, const float* mid, const float* side, float* chainA,
                                            float* chainB, int m) noexcept
    {
        int i = 0;
        for (; i + 8 <= m; i += 8)
        {
            const __m256 delayed = _mm256_loadu_ps (from + i), sides = _mm256_loadu_ps (side + i);
            _mm256_storeu_ps (into + i, zeroIfInaudibleAvx (_mm256_loadu_ps (mid + i)));
            _mm256_storeu_ps (chainA + i, _mm256_add_ps (delayed, sides));
            _mm256_storeu_ps (chainB + i, _mm256_sub_ps (delayed, sides));
        }
        preDelayStraight (from, into, mid, side, chainA, chainB, i, m);
    }

    // One diffuser's all-pass over samples from ... run - 1 of x against its buffer b,
    // four at a time, then one at a time.
    static void diffuseRun (float* b, float* x, int from, int run) noexcept
    {
        int i = from;
        for (; i + 4 <= run; i += 4)
        {
            const lanes::Float4 in = lanes::load (x + i);
            const lanes::Float4 out = lanes::load (b + i) - Hall::kDiffuserGain * in;
            lanes::store (b + i, lanes::zeroIfInaudible (in + Hall::kDiffuserGain * out));
            lanes::store (x + i, out);
        }
        for (; i < run; ++i)
        {
            const float in = x[i];
            const float out = b[i] - Hall::kDiffuserGain * in;
            b[i] = zeroIfInaudible (in + Hall::kDiffuserGain * out);
            x[i] = out;
        }
    }

    // A pass cut where some diffuser wraps round its buffer's end: segment s
    // takes samples start[s] to end[s] - 1, and diffuser d's slot for the
    // segment's k-th sample is first[s][d][k], with no wrap inside.
    struct Segments
    {
        int count;
        int start[Hall::kDiffusers + 1], end[Hall::kDiffusers + 1];
        float* first[Hall::kDiffusers + 1][Hall::kDiffusers];
    };

    // The segments of a pass of m samples; the diffusers' positions move on
    // past the pass.
    void cutAtWraps (int m, Segments& seg) noexcept
    {
        // Four diffusers to a register: where each wraps, as samples into the
        // pass (from 1 up; all below 2^31, so signed comparisons hold).
        __m128i pos[2], len[2], wrapAt[2];
        for (int h = 0; h < 2; ++h)
        {
            pos[h] = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (diffuserPos + 4 * h));
            len[h] = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (diffuserLength + 4 * h));
            wrapAt[h] = _mm_sub_epi32 (len[h], pos[h]);
        }
        // a < b ? a : b, lane by lane.
        const auto smaller = [] (__m128i a, __m128i b)
        {
            const __m128i less = _mm_cmplt_epi32 (a, b);
            return _mm_or_si128 (_mm_and_si128 (less, a), _mm_andnot_si128 (less, b));
        };
        const __m128i end = _mm_set1_epi32 (m);
        seg.count = 0;
        for (int i = 0; i < m; ++seg.count)
        {
            const __m128i at = _mm_set1_epi32 (i);
            // The slots of the diffusers that have wrapped lie a length back.
            int32_t slot[Hall::kDiffusers];
            for (int h = 0; h < 2; ++h)
            {
                const __m128i before = _mm_cmplt_epi32 (at, wrapAt[h]);
                _mm_storeu_si128 (reinterpret_cast<__m128i*> (slot + 4 * h),
                                  _mm_add_epi32 (at, _mm_sub_epi32 (pos[h], _mm_andnot_si128 (before, len[h]))));
            }
            for (int d = 0; d < Hall::kDiffusers; ++d)
                seg.first[seg.count][d] = diffuser[d] + slot[d];
            // The segment ends at the next wrap point after i, or at the pass's end.
            __m128i next = end;
            for (int h = 0; h < 2; ++h)
            {
                const __m128i ahead = _mm_cmpgt_epi32 (wrapAt[h], at);
                next = smaller (next, _mm_or_si128 (_mm_and_si128 (ahead, wrapAt[h]), _mm_andnot_si128 (ahead, end)));
            }
            next = smaller (next, _mm_shuffle_epi32 (next, _MM_SHUFFLE (1, 0, 3, 2)));
            next = smaller (next, _mm_shuffle_epi32 (next, _MM_SHUFFLE (2, 3, 0, 1)));
            seg.start[seg.count] = i;
            i = _mm_cvtsi128_si32 (next);
            seg.end[seg.count] = i;
        }
        for (int d = 0; d < Hall::kDiffusers; ++d)
            diffuserPos[d] = ringAdvance (diffuserPos[d], m, diffuserLength[d]);
    }

    // Sample k of a segment through both chains (slots: the segment's first
    // slots; chainA, chainB: its first samples).
    void diffuseSample (float* const (&slots)[Hall::kDiffusers], int k, float* chainA, float* chainB) const noexcept
    {
        for (int d = 0; d < Hall::kDiffusers; ++d)
        {
            float& x = d < 4 ? chainA[k] : chainB[k];
            float& slot = slots[d][k];
            const float out = slot - Hall::kDiffuserGain * x;
            slot = zeroIfInaudible (x + Hall::kDiffuserGain * out);
            x = out;
        }
    }

    // Samples k to k + 3 of a segment through both chains, each chain's four
    // all-passes in turn while the samples stay in a register, the two chains
    // side by side.
    static void diffuseFour (float* const (&slots)[Hall::kDiffusers], int k, float* chainA, float* chainB) noexcept
    {
        using lanes::Float4;
        Float4 a = lanes::load (chainA + k), b = lanes::load (chainB + k);
        for (int d = 0; d < 4; ++d)
        {
            float* const slotA = slots[d] + k;
            float* const slotB = slots[4 + d] + k;
            const Float4 outA = lanes::load (slotA) - Hall::kDiffuserGain * a;
            const Float4 outB = lanes::load (slotB) - Hall::kDiffuserGain * b;
            lanes::store (slotA, lanes::zeroIfInaudible (a + Hall::kDiffuserGain * outA));
            lanes::store (slotB, lanes::zeroIfInaudible (b + Hall::kDiffuserGain * outB));
            a = outA;
            b = outB;
        }
        lanes::store (chainA + k, a);
        lanes::store (chainB + k, b);
    }

    // diffuseFour for eight samples in AVX registers.
    QK_AVX static void diffuseEight (float* const (&slots)[Hall::kDiffusers], int k, float* chainA, float* chainB) noexcept
    {
        const __m256 gain = _mm256_set1_ps (Hall::kDiffuserGain);
        __m256 a = _mm256_loadu_ps (chainA + k), b = _mm256_loadu_ps (chainB + k);
        for (int d = 0; d < 4; ++d)
        {
            float* const slotA = slots[d] + k;
            float* const slotB = slots[4 + d] + k;
            const __m256 outA = _mm256_sub_ps (_mm256_loadu_ps (slotA), _mm256_mul_ps (gain, a));
            const __m256 outB = _mm256_sub_ps (_mm256_loadu_ps (slotB), _mm256_mul_ps (gain, b));
            _mm256_storeu_ps (slotA, zeroIfInaudibleAvx (_mm256_add_ps (a, _mm256_mul_ps (gain, outA))));
            _mm256_storeu_ps (slotB, zeroIfInaudibleAvx (_mm256_add_ps (b, _mm256_mul_ps (gain, outB))));
            a = outA;
            b = outB;
        }
        _mm256_storeu_ps (chainA + k, a);
        _mm256_storeu_ps (chainB + k, b);
    }

    // The two chains of four all-passes each, in place. The fast forms take
    // the pass a segment at a time (above), groups of samples through whole
    // chains; every read of a pass lies behind its writes, so the order in
    // which the samples meet the diffusers does not change a bit.
    void diffuseChains (float* chainA, float* chainB, int m) noexcept
    {
        if (wide)
        {
            diffuseChainsAvx (chainA, chainB, m);
            return;
        }
        if (grouped)
        {
            Segments seg;
            cutAtWraps (m, seg);
            for (int s = 0; s < seg.count; ++s)
            {
                float* const a = chainA + seg.start[s];
                float* const b = chainB + seg.start[s];
                const int length = seg.end[s] - seg.start[s];
                int k = 0;
                for (; k + 4 <= length; k += 4)
                    diffuseFour (seg.first[s], k, a, b);
                for (; k < length; ++k)
                    diffuseSample (seg.first[s], k, a, b);
            }
            return;
        }
        for (int d = 0; d < Hall::kDiffusers; ++d)
        {
            float* io = d < 4 ? chainA : chainB;
            float* const buf = diffuser[d];
            const uint32_t len = diffuserLength[d];
            uint32_t p = diffuserPos[d];
            for (int done = 0; done < m;)
            {
                const int run = (int) std::min ((uint32_t) (m - done), len - p);
                float* const b = buf + p;
                float* const x = io + done;
                diffuseRun (b, x, 0, run);
                p = ringAdvance (p, run, len);
                done += run;
            }
            diffuserPos[d] = p;
        }
    }

    // The segments eight samples at a time in AVX registers, then four.
    QK_AVX void diffuseChainsAvx (float* chainA, float* chainB, int m) noexcept
    {
        Segments seg;
        cutAtWraps (m, seg);
        for (int s = 0; s < seg.count; ++s)
        {
            float* const a = chainA + seg.start[s];
            float* const b = chainB + seg.start[s];
            const int length = seg.end[s] - seg.start[s];
            int k = 0;
            for (; k + 8 <= length; k += 8)
                diffuseEight (seg.first[s], k, a, b);
            if (k + 4 <= length)
            {
                diffuseFour (seg.first[s], k, a, b);
                k += 4;
            }
            for (; k < length; ++k)
                diffuseSample (seg.first[s], k, a, b);
        }
    }

    // Band-limit, pre-delay of the mid part, then the two diffusion chains,
    // for m samples. Every delay here is at least m samples long, so each
    // stage can take the whole span in one pass: its reads never reach what
    // the same pass writes.
    void runBlock (const float* xL, const float* xR, float* chainA, float* chainB, int m) noexcept
    {
        float mid[kMaxBlock], side[kMaxBlock];
        bandLimit (xL, xR, mid, side, m);
        diffuseMidSide (mid, side, chainA, chainB, m);
    }

    // What follows the band-limit: the pre-delay and the diffusion chains.
    void diffuseMidSide (float* mid, const float* side, float* chainA, float* chainB, int m) noexcept
    {
        preDelayMid (mid, side, chainA, chainB, m);
        diffuseChains (chainA, chainB, m);
    }

    void run (float xL, float xR, float& chainA, float& chainB) noexcept { runBlock (&xL, &xR, &chainA, &chainB, 1); }
};

// The network's state, copied out of the hall for the length of a call.
struct Network
{
    float* line[Hall::kLines];
    uint32_t length[Hall::kLines], write[Hall::kLines];
    double delayOf[Hall::kLines];
    float gain[Hall::kLines], low[Hall::kLines];
    float damp;

    double re[Hall::kLfos], im[Hall::kLfos], rotCos[Hall::kLfos], rotSin[Hall::kLfos];
    int32_t count;
    double depth;
    // Whether a pass whose reads need no wrapping or clamping may take the
    // fast form, and whether no modulated read ever needs clamping.
    bool steady, swayInside;
    // Whether the fast forms take AVX.
    bool wide;

    // The unmodulated lines read at a fixed whole-sample distance and
    // fraction for the whole call.
    uint32_t fixedRead[kFixed];
    float fixedFrac[kFixed];

    explicit Network (Hall& h) noexcept
        : damp (h.damping),
          count (h.lfoCount),
          depth (h.modDepth),
          steady (h.form != Hall::Form::plain),
          swayInside (h.swayInside),
          wide (h.form == Hall::Form::avx)
    {
        for (int j = 0; j < Hall::kLines; ++j)
        {
            line[j] = h.lines[j].data();
            length[j] = (uint32_t) h.lines[j].size();
            write[j] = h.lineWrite[j];
            delayOf[j] = h.lineDelay[j];
            gain[j] = h.lineGain[j];
            low[j] = h.lineLow[j];
        }
        for (int k = 0; k < Hall::kLfos; ++k)
        {
            re[k] = h.lfoRe[k];
            im[k] = h.lfoIm[k];
            rotCos[k] = h.lfoCos[k];
            rotSin[k] = h.lfoSin[k];
        }
        for (int f = 0; f < kFixed; ++f)
        {
            const int j = kFixedLine[f];
            fixedFrac[f] = h.fixedFrac[j];
            auto r = (int64_t) write[j] - (int64_t) h.fixedBack[j];
            if (r < 0)
                r += length[j];
            fixedRead[f] = (uint32_t) r;
        }
    }

    void storeInto (Hall& h) const noexcept
    {
        for (int k = 0; k < Hall::kLfos; ++k)
        {
            h.lfoRe[k] = re[k];
            h.lfoIm[k] = im[k];
        }
        h.lfoCount = count;
        for (int j = 0; j < Hall::kLines; ++j)
        {
            h.lineWrite[j] = write[j];
            h.lineLow[j] = zeroIfInaudible (low[j]);
        }
    }

    // The modulated lines' read positions for the pass, wrapped into the line
    // and padded to a multiple of four, and whether each line's all lie in it
    // with their next sample: one phasor rotation per sample, the LFO's sway
    // added to the line's delay. Every 4096th rotation also renormalises the
    // phasors. The four LFOs (and so the four lines) run as two pairs of lanes.
    void modulatedPositions (double (&pos)[kModulated][kMaxBlock], bool (&inside)[kModulated], int m) noexcept
    {
        using lanes::Double2;
        Double2 pairRe[2], pairIm[2], pairCos[2], pairSin[2], delays[2], longest[2], writes[2], lengths[2], lasts[2];
        __m128d inLine[2];
        for (int p = 0; p < 2; ++p)
        {
            const int k0 = 2 * p, k1 = 2 * p + 1;
            const int j0 = kModulatedLine[k0], j1 = kModulatedLine[k1];
            pairRe[p] = Double2 { re[k0], re[k1] };
            pairIm[p] = Double2 { im[k0], im[k1] };
            pairCos[p] = Double2 { rotCos[k0], rotCos[k1] };
            pairSin[p] = Double2 { rotSin[k0], rotSin[k1] };
            delays[p] = Double2 { delayOf[j0], delayOf[j1] };
            longest[p] = Double2 { (double) length[j0] - 2.0, (double) length[j1] - 2.0 };
            writes[p] = Double2 { (double) write[j0], (double) write[j1] };
            lengths[p] = Double2 { (double) length[j0], (double) length[j1] };
            lasts[p] = Double2 { (double) (length[j0] - 1), (double) (length[j1] - 1) };
            inLine[p] = _mm_castsi128_pd (_mm_set1_epi32 (-1));
        }

        for (int i = 0; i < m; ++i)
        {
            for (int p = 0; p < 2; ++p)
            {
                const Double2 nr = pairRe[p] * pairCos[p] - pairIm[p] * pairSin[p];
                const Double2 ni = pairRe[p] * pairSin[p] + pairCos[p] * pairIm[p];
                pairRe[p] = nr;
                pairIm[p] = ni;
                // delay > longest ? longest : delay, then below 0 taken as 0
                // (min (a, b) is a < b ? a : b, max (a, b) is a > b ? a : b).
                const Double2 delay = (Double2) _mm_max_pd (
                    _mm_setzero_pd(), _mm_min_pd ((__m128d) longest[p], (__m128d) (delays[p] + depth * ni)));
                __m128d at = (__m128d) ((writes[p] + (double) i) - delay);
                // at < 0 ? at + length : at, and whether it lies in the line with its next sample.
                const __m128d negative = _mm_cmplt_pd (at, _mm_setzero_pd());
                at = _mm_or_pd (_mm_and_pd (negative, _mm_add_pd (at, (__m128d) lengths[p])), _mm_andnot_pd (negative, at));
                inLine[p] = _mm_and_pd (inLine[p],
                                        _mm_and_pd (_mm_cmpge_pd (at, _mm_setzero_pd()), _mm_cmplt_pd (at, (__m128d) lasts[p])));
                _mm_storel_pd (&pos[2 * p][i], at);
                _mm_storeh_pd (&pos[2 * p + 1][i], at);
            }
            if (++count == 4096)
            {
                for (int p = 0; p < 2; ++p)
                {
                    const Double2 mag = lanes::sqrt (pairRe[p] * pairRe[p] + pairIm[p] * pairIm[p]);
                    pairRe[p] /= mag;
                    pairIm[p] /= mag;
                }
                count = 0;
            }
        }

        // The last position stands in for those after the pass's end.
        for (int k = 0; k < kModulated; ++k)
            for (int i = m; i < ((m + 3) & ~3); ++i)
                pos[k][i] = pos[k][m - 1];
        for (int p = 0; p < 2; ++p)
        {
            const int mask = _mm_movemask_pd (inLine[p]);
            inside[2 * p] = (mask & 1) != 0;
            inside[2 * p + 1] = (mask & 2) != 0;
        }

        for (int p = 0; p < 2; ++p)
            for (int lane = 0; lane < 2; ++lane)
            {
                re[2 * p + lane] = pairRe[p][lane];
                im[2 * p + lane] = pairIm[p][lane];
            }
    }

    // What the modulated lines' positions add for the pass when none of them
    // needs clamping and each line's lie all before or all after its wrap
    // point, well inside the line with their next sample: 0 or the line's
    // length, the same for the whole pass. False when some line is near an
    // end (a pass in a few dozen), which the general form takes. Then
    // crossing says whether the AVX form, which wraps each position on its
    // own, may take the pass all the same: no line needs clamping and every
    // wrapped position lies in its line, only the sample after a line's last
    // one wrapping round to its start.
    bool steadyPass (double (&addend)[kModulated], bool& crossing, int m) const noexcept
    {
        // The phasors' magnitude stays within 1e-12 of 1 between renormalisations.
        const double reach = depth * 1.001;
        bool steadyLines = true;
        crossing = false;
        if (! swayInside)
            return false;
        for (int k = 0; k < kModulated; ++k)
        {
            const int j = kModulatedLine[k];
            const double shortest = delayOf[j] - reach, longest = delayOf[j] + reach;
            // Every position of the pass before wrapping lies in (first, last).
            const double first = (double) write[j] - longest, last = (double) write[j] + (double) (m - 1) - shortest;
            if (first >= 1.0 && last <= (double) length[j] - 3.0)
                addend[k] = 0.0;
            else if (last <= -2.0 && first + (double) length[j] >= 1.0)
                addend[k] = (double) length[j];
            else if (first + (double) length[j] >= 1.0 && last <= (double) length[j] - 3.0)
                steadyLines = false;
            else
                return false;
        }
        crossing = ! steadyLines;
        return steadyLines;
    }

    // The modulated lines' outputs of a steady pass (above): the positions
    // made and read in the same loop, the four lines side by side, with the
    // arithmetic of modulatedPositions and readWrappedSpan.
    void readModulatedSteady (float (&o)[Hall::kLines][kMaxBlock], const double (&addend)[kModulated], int m) noexcept
    {
        using lanes::Double2;
        using lanes::Float4;
        Double2 pairRe[2], pairIm[2], pairCos[2], pairSin[2], delays[2], at0[2], add[2];
        for (int p = 0; p < 2; ++p)
        {
            const int k0 = 2 * p, k1 = 2 * p + 1;
            const int j0 = kModulatedLine[k0], j1 = kModulatedLine[k1];
            pairRe[p] = Double2 { re[k0], re[k1] };
            pairIm[p] = Double2 { im[k0], im[k1] };
            pairCos[p] = Double2 { rotCos[k0], rotCos[k1] };
            pairSin[p] = Double2 { rotSin[k0], rotSin[k1] };
            delays[p] = Double2 { delayOf[j0], delayOf[j1] };
            at0[p] = Double2 { (double) write[j0], (double) write[j1] };
            add[p] = Double2 { addend[k0], addend[k1] };
        }
        const float* const bases[kModulated] = { line[kModulatedLine[0]], line[kModulatedLine[1]], line[kModulatedLine[2]],
                                                 line[kModulatedLine[3]] };

        Float4 rows[kMaxBlock];
        for (int i = 0; i < m;)
        {
            // Up to the next renormalisation.
            const int start = i, end = std::min (m, i + (4096 - count));
            for (; i < end; ++i)
            {
                __m128d at[2];
                for (int p = 0; p < 2; ++p)
                {
                    const Double2 nr = pairRe[p] * pairCos[p] - pairIm[p] * pairSin[p];
                    const Double2 ni = pairRe[p] * pairSin[p] + pairCos[p] * pairIm[p];
                    pairRe[p] = nr;
                    pairIm[p] = ni;
                    at[p] = (__m128d) ((at0[p] + (double) i) - (delays[p] + depth * ni) + add[p]);
                }
                const __m128i k0 = _mm_cvttpd_epi32 (at[0]), k1 = _mm_cvttpd_epi32 (at[1]);
                const auto f = (Float4) _mm_movelh_ps (_mm_cvtpd_ps (_mm_sub_pd (at[0], _mm_cvtepi32_pd (k0))),
                                                       _mm_cvtpd_ps (_mm_sub_pd (at[1], _mm_cvtepi32_pd (k1))));
                uint32_t k[4];
                _mm_storeu_si128 (reinterpret_cast<__m128i*> (k), _mm_unpacklo_epi64 (k0, k1));
                Float4 a, b;
                lanes::neighbourPairs (bases, k, a, b);
                rows[i] = a + (b - a) * f;
            }
            count += end - start;
            if (count == 4096)
            {
                for (int p = 0; p < 2; ++p)
                {
                    const Double2 mag = lanes::sqrt (pairRe[p] * pairRe[p] + pairIm[p] * pairIm[p]);
                    pairRe[p] /= mag;
                    pairIm[p] /= mag;
                }
                count = 0;
            }
        }
        for (int p = 0; p < 2; ++p)
            for (int lane = 0; lane < 2; ++lane)
            {
                re[2 * p + lane] = pairRe[p][lane];
                im[2 * p + lane] = pairIm[p][lane];
            }

        linesFromRows (o, rows, m);
    }

    // The modulated lines' outputs, sample by sample, into line by line; the
    // last sample stands in for those after the pass's end.
    static void linesFromRows (float (&o)[Hall::kLines][kMaxBlock], lanes::Float4 (&rows)[kMaxBlock], int m,
                               int from = 0) noexcept
    {
        using lanes::Float4;
        for (int i = m; i < ((m + 3) & ~3); ++i)
            rows[i] = rows[m - 1];
        for (int i = from; i < m; i += 4)
        {
            Float4 a = rows[i], b = rows[i + 1], c = rows[i + 2], d = rows[i + 3];
            lanes::transpose (a, b, c, d);
            lanes::store (&o[kModulatedLine[0]][i], a);
            lanes::store (&o[kModulatedLine[1]][i], b);
            lanes::store (&o[kModulatedLine[2]][i], c);
            lanes::store (&o[kModulatedLine[3]][i], d);
        }
    }

    // linesFromRows eight samples at a time in AVX registers.
    QK_AVX static void linesFromRowsAvx (float (&o)[Hall::kLines][kMaxBlock], lanes::Float4 (&rows)[kMaxBlock], int m) noexcept
    {
        const int eights = m & ~7;
        for (int i = 0; i < eights; i += 8)
        {
            __m256 lines[4];
            for (int k = 0; k < 4; ++k)
                lines[k] = _mm256_insertf128_ps (_mm256_castps128_ps256 ((__m128) rows[i + k]), (__m128) rows[i + 4 + k], 1);
            transposeHalves (lines[0], lines[1], lines[2], lines[3]);
            for (int k = 0; k < kModulated; ++k)
                _mm256_storeu_ps (&o[kModulatedLine[k]][i], lines[k]);
        }
        linesFromRows (o, rows, m, eights);
    }

    // readModulatedSteady with the four lines' doubles in one AVX register.
    // Crossing, a line's positions may cross its wrap point: each position
    // is wrapped on its own (as modulatedPositions does), and a sample whose
    // last whole position's next one wraps round is read as readLinear reads.
    template <bool crossing>
    QK_AVX void readModulatedSteadyAvx (float (&o)[Hall::kLines][kMaxBlock], const double (&addend)[kModulated], int m) noexcept
    {
        using lanes::Float4;
        __m256d lfoRe = _mm256_loadu_pd (re), lfoIm = _mm256_loadu_pd (im);
        const __m256d lfoCos = _mm256_loadu_pd (rotCos), lfoSin = _mm256_loadu_pd (rotSin);
        const __m256d delays = _mm256_setr_pd (delayOf[kModulatedLine[0]], delayOf[kModulatedLine[1]], delayOf[kModulatedLine[2]],
                                               delayOf[kModulatedLine[3]]);
        const __m256d writes = _mm256_setr_pd ((double) write[kModulatedLine[0]], (double) write[kModulatedLine[1]],
                                               (double) write[kModulatedLine[2]], (double) write[kModulatedLine[3]]);
        const __m256d add = crossing ? _mm256_setzero_pd() : _mm256_loadu_pd (addend), sway = _mm256_set1_pd (depth),
                      one = _mm256_set1_pd (1.0);
        const __m256d lengths = _mm256_setr_pd ((double) length[kModulatedLine[0]], (double) length[kModulatedLine[1]],
                                                (double) length[kModulatedLine[2]], (double) length[kModulatedLine[3]]);
        const __m256d lastWhole = _mm256_sub_pd (lengths, one);
        const float* const bases[kModulated] = { line[kModulatedLine[0]], line[kModulatedLine[1]], line[kModulatedLine[2]],
                                                 line[kModulatedLine[3]] };

        Float4 rows[kMaxBlock];
        for (int i = 0; i < m;)
        {
            const int start = i, end = std::min (m, i + (4096 - count));
            // The write position plus the step, whole numbers and so exact.
            __m256d ahead = _mm256_add_pd (writes, _mm256_set1_pd ((double) i));
            for (; i < end; ++i)
            {
                const __m256d nr = _mm256_sub_pd (_mm256_mul_pd (lfoRe, lfoCos), _mm256_mul_pd (lfoIm, lfoSin));
                const __m256d ni = _mm256_add_pd (_mm256_mul_pd (lfoRe, lfoSin), _mm256_mul_pd (lfoCos, lfoIm));
                lfoRe = nr;
                lfoIm = ni;
                __m256d at;
                if constexpr (crossing)
                {
                    // at < 0 ? at + length : at (at is never -0: adding +0 leaves it as it is).
                    at = _mm256_sub_pd (ahead, _mm256_add_pd (delays, _mm256_mul_pd (sway, ni)));
                    at = _mm256_add_pd (at, _mm256_and_pd (_mm256_cmp_pd (at, _mm256_setzero_pd(), _CMP_LT_OQ), lengths));
                    if (_mm256_movemask_pd (_mm256_cmp_pd (at, lastWhole, _CMP_GE_OQ)) != 0)
                    {
                        double wrapped[kModulated];
                        _mm256_storeu_pd (wrapped, at);
                        for (int k = 0; k < kModulated; ++k)
                            rows[i][k] = readLinear (bases[k], length[kModulatedLine[k]], wrapped[k]);
                        ahead = _mm256_add_pd (ahead, one);
                        continue;
                    }
                }
                else
                    at = _mm256_add_pd (_mm256_sub_pd (ahead, _mm256_add_pd (delays, _mm256_mul_pd (sway, ni))), add);
                ahead = _mm256_add_pd (ahead, one);
                const __m128i whole = _mm256_cvttpd_epi32 (at);
                const auto f = (Float4) _mm256_cvtpd_ps (_mm256_sub_pd (at, _mm256_cvtepi32_pd (whole)));
                uint32_t k[4];
                _mm_storeu_si128 (reinterpret_cast<__m128i*> (k), whole);
                Float4 a, b;
                lanes::neighbourPairs (bases, k, a, b);
                rows[i] = a + (b - a) * f;
            }
            count += end - start;
            if (count == 4096)
            {
                const __m256d mag = _mm256_sqrt_pd (_mm256_add_pd (_mm256_mul_pd (lfoRe, lfoRe), _mm256_mul_pd (lfoIm, lfoIm)));
                lfoRe = _mm256_div_pd (lfoRe, mag);
                lfoIm = _mm256_div_pd (lfoIm, mag);
                count = 0;
            }
        }
        _mm256_storeu_pd (re, lfoRe);
        _mm256_storeu_pd (im, lfoIm);
        linesFromRowsAvx (o, rows, m);
    }

    // Line outputs of the whole pass: every read lies behind this pass's
    // writes.
    void readLines (float (&o)[Hall::kLines][kMaxBlock], int m) noexcept
    {
        double addend[kModulated];
        bool crossing = false;
        if (steady && steadyPass (addend, crossing, m))
        {
            if (wide)
                readModulatedSteadyAvx<false> (o, addend, m);
            else
                readModulatedSteady (o, addend, m);
        }
        else if (wide && crossing)
            readModulatedSteadyAvx<true> (o, addend, m);
        else
        {
            double pos[kModulated][kMaxBlock];
            bool inside[kModulated];
            modulatedPositions (pos, inside, m);
            for (int mod = 0; mod < kModulated; ++mod)
            {
                const int j = kModulatedLine[mod];
                readWrappedSpan (line[j], length[j], pos[mod], inside[mod], o[j], m);
            }
        }
        for (int f = 0; f < kFixed; ++f)
        {
            const int j = kFixedLine[f];
            // Straight from the line unless the pass's taps wrap round its end.
            float tap[kMaxBlock + 1];
            const float* from = line[j] + fixedRead[f];
            if (! steady || fixedRead[f] + (uint32_t) m >= length[j])
            {
                ringRead (line[j], length[j], fixedRead[f], tap, m + 1);
                from = tap;
            }
            if (wide)
                interpolateAvx (from, fixedFrac[f], o[j], m);
            else
                interpolate (from, fixedFrac[f], o[j], m);
            fixedRead[f] = ringAdvance (fixedRead[f], m, length[j]);
        }
    }

    // Where each line's pass of feedback goes: straight into the line when it
    // neither wraps nor ends inside a group of four (whose spare lanes would
    // overwrite samples still to be read), else into fed, copied in after.
    void passTargets (float (&fed)[Hall::kLines][kMaxBlock], float* (&into)[Hall::kLines], int m) const noexcept
    {
        for (int j = 0; j < Hall::kLines; ++j)
            into[j] = steady && m % 4 == 0 && write[j] + (uint32_t) m <= length[j] ? line[j] + write[j] : fed[j];
    }

    QK_AVX static __m256 bothHalves (__m128 x) noexcept { return _mm256_insertf128_ps (_mm256_castps128_ps256 (x), x, 1); }

    // One sample of the eight lines (sample k of the block of four): the
    // Householder mix, gain and damping, then the saturator's input scaled
    // and clamped, in place of the line outputs.
    template <int k>
    QK_AVX static void dampAndClampAvx (__m256& row, __m256& lows, __m256 gains, __m256 damps, __m256 mixes, __m256 halfShimmers,
                                        __m256 injects) noexcept
    {
        const __m256 h = _mm256_permute_ps (mixes, _MM_SHUFFLE (k, k, k, k));
        // inject - halfShimmer for the even lines, inject + halfShimmer for the odd.
        const __m256 alternate = _mm256_xor_ps (_mm256_permute_ps (halfShimmers, _MM_SHUFFLE (k, k, k, k)),
                                                _mm256_setr_ps (-0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f));
        const __m256 inject = _mm256_add_ps (_mm256_permute_ps (injects, _MM_SHUFFLE (k, k, k, k)), alternate);
        lows = _mm256_add_ps (lows, _mm256_mul_ps (_mm256_sub_ps (_mm256_mul_ps (_mm256_sub_ps (row, h), gains), lows), damps));
        const __m256 x = _mm256_mul_ps (_mm256_set1_ps (0.8f), _mm256_add_ps (lows, inject));
        // max (a, b) is a > b ? a : b and min (a, b) is a < b ? a : b, so a NaN stays.
        row = _mm256_min_ps (_mm256_set1_ps (kFastTanhLimit), _mm256_max_ps (_mm256_set1_ps (-kFastTanhLimit), x));
    }

    // feedBack with the eight lines in one AVX register: lines 0 to 3 in the
    // low half, 4 to 7 in the high half, each lane with the arithmetic of the
    // two-register form.
    QK_AVX void feedBackAvx (const float (&o)[Hall::kLines][kMaxBlock], const float* sum, const float* shimmer,
                             const float* chainA, const float* chainB, int m) noexcept
    {
        typedef float Float8 __attribute__ ((vector_size (32)));
        __m256 lows = _mm256_loadu_ps (low);
        const __m256 gains = _mm256_loadu_ps (gain), damps = _mm256_set1_ps (damp);
        const __m256 magnitude = _mm256_castsi256_ps (_mm256_set1_epi32 (0x7fffffff)), inaudible = _mm256_set1_ps (kInaudible);

        float fed[Hall::kLines][kMaxBlock];
        float* into[Hall::kLines];
        passTargets (fed, into, m);
        for (int first = 0; first < m; first += 4)
        {
            // rows[k]: lines 0 to 3 of sample k, then lines 4 to 7.
            __m256 rows[4];
            for (int j = 0; j < 4; ++j)
                rows[j] = _mm256_insertf128_ps (_mm256_castps128_ps256 (_mm_loadu_ps (&o[j][first])),
                                                _mm_loadu_ps (&o[4 + j][first]), 1);
            transposeHalves (rows[0], rows[1], rows[2], rows[3]);

            const __m256 mixes = bothHalves (_mm_mul_ps (_mm_set1_ps (0.25f), _mm_loadu_ps (sum + first)));
            const __m256 halfShimmers = bothHalves (_mm_mul_ps (_mm_set1_ps (0.5f), _mm_loadu_ps (shimmer + first)));
            const __m256 injects =
                _mm256_insertf128_ps (_mm256_castps128_ps256 (_mm_mul_ps (_mm_set1_ps (0.35f), _mm_loadu_ps (chainA + first))),
                                      _mm_mul_ps (_mm_set1_ps (0.35f), _mm_loadu_ps (chainB + first)), 1);
            const int inBlock = std::min (4, m - first);
            dampAndClampAvx<0> (rows[0], lows, gains, damps, mixes, halfShimmers, injects);
            if (inBlock > 1)
                dampAndClampAvx<1> (rows[1], lows, gains, damps, mixes, halfShimmers, injects);
            if (inBlock > 2)
                dampAndClampAvx<2> (rows[2], lows, gains, damps, mixes, halfShimmers, injects);
            if (inBlock > 3)
                dampAndClampAvx<3> (rows[3], lows, gains, damps, mixes, halfShimmers, injects);
            for (int k = 0; k < 4; ++k)
            {
                auto fit = (Float8) rows[k];
                fastTanhFitInPlace (fit);
                const __m256 y = _mm256_mul_ps ((__m256) fit, _mm256_set1_ps (1.25f));
                // Cleared to +0 where the magnitude is below the threshold; a NaN stays.
                const __m256 quiet = _mm256_cmp_ps (_mm256_and_ps (y, magnitude), inaudible, _CMP_LT_OQ);
                rows[k] = _mm256_andnot_ps (quiet, y);
            }
            transposeHalves (rows[0], rows[1], rows[2], rows[3]);
            for (int j = 0; j < 4; ++j)
            {
                _mm_storeu_ps (into[j] + first, _mm256_castps256_ps128 (rows[j]));
                _mm_storeu_ps (into[4 + j] + first, _mm256_extractf128_ps (rows[j], 1));
            }
        }
        float lowOut[Hall::kLines];
        _mm256_storeu_ps (lowOut, lows);
        for (int j = 0; j < Hall::kLines; ++j)
        {
            low[j] = lowOut[j];
            if (into[j] == fed[j])
                ringCopy (line[j], length[j], write[j], fed[j], m);
            write[j] = ringAdvance (write[j], m, length[j]);
        }
    }

    // Householder mix, gain, damping and the saturator, the eight lines side
    // by side (two sets of four lanes), and the result written into the
    // lines. o is taken four samples at a time and turned from line-major to
    // sample-major and back; its columns from m up to the next multiple of 4
    // must hold numbers (they are computed on but never used).
    void feedBack (const float (&o)[Hall::kLines][kMaxBlock], const float* sum, const float* shimmer, const float* chainA,
                   const float* chainB, int m) noexcept
    {
        if (wide)
        {
            feedBackAvx (o, sum, shimmer, chainA, chainB, m);
            return;
        }
        using lanes::Float4;
        Float4 lowLo { low[0], low[1], low[2], low[3] }, lowHi { low[4], low[5], low[6], low[7] };
        const Float4 gainLo { gain[0], gain[1], gain[2], gain[3] }, gainHi { gain[4], gain[5], gain[6], gain[7] };

        float fed[Hall::kLines][kMaxBlock];
        float* into[Hall::kLines];
        passTargets (fed, into, m);
        for (int first = 0; first < m; first += 4)
        {
            Float4 rows[Hall::kLines];
            for (int j = 0; j < Hall::kLines; ++j)
                rows[j] = lanes::load (&o[j][first]);
            lanes::transpose (rows[0], rows[1], rows[2], rows[3]);
            lanes::transpose (rows[4], rows[5], rows[6], rows[7]);

            // The scaled inputs of four samples at once (all four hold
            // numbers), each sample's then spread over the lanes.
            const Float4 mixes = 0.25f * lanes::load (sum + first), halfShimmers = 0.5f * lanes::load (shimmer + first);
            const Float4 injectsA = 0.35f * lanes::load (chainA + first), injectsB = 0.35f * lanes::load (chainB + first);
            const int inBlock = std::min (4, m - first);
            const auto step = [&] (auto lane)
            {
                constexpr int k = decltype (lane)::value;
                if (k >= inBlock)
                    return;
                const auto spread = [] (Float4 v)
                { return (Float4) _mm_shuffle_ps ((__m128) v, (__m128) v, _MM_SHUFFLE (k, k, k, k)); };
                const Float4 h = spread (mixes);
                // a - halfShimmer for the even lines, a + halfShimmer for the odd.
                const Float4 alternate =
                    (Float4) _mm_xor_ps ((__m128) spread (halfShimmers), _mm_setr_ps (-0.0f, 0.0f, -0.0f, 0.0f));
                const Float4 injectLo = spread (injectsA) + alternate;
                const Float4 injectHi = spread (injectsB) + alternate;
                lowLo += ((rows[k] - h) * gainLo - lowLo) * damp;
                lowHi += ((rows[4 + k] - h) * gainHi - lowHi) * damp;
                rows[k] = lanes::clampTanhInput (0.8f * (lowLo + injectLo));
                rows[4 + k] = lanes::clampTanhInput (0.8f * (lowHi + injectHi));
            };
            step (std::integral_constant<int, 0> {});
            step (std::integral_constant<int, 1> {});
            step (std::integral_constant<int, 2> {});
            step (std::integral_constant<int, 3> {});
            for (int j = 0; j < Hall::kLines; ++j)
                rows[j] = lanes::zeroIfInaudible (fastTanhFit (rows[j]) * 1.25f);
            lanes::transpose (rows[0], rows[1], rows[2], rows[3]);
            lanes::transpose (rows[4], rows[5], rows[6], rows[7]);
            for (int j = 0; j < Hall::kLines; ++j)
                lanes::store (into[j] + first, rows[j]);
        }
        for (int j = 0; j < 4; ++j)
        {
            low[j] = lowLo[j];
            low[4 + j] = lowHi[j];
        }
        for (int j = 0; j < Hall::kLines; ++j)
        {
            if (into[j] == fed[j])
                ringCopy (line[j], length[j], write[j], fed[j], m);
            write[j] = ringAdvance (write[j], m, length[j]);
        }
    }
};

// The shimmer's state, copied out of the hall for the length of a call: two
// read heads at twice the writing speed, crossfaded.
struct Shimmer
{
    float* data;
    uint32_t length, write;
    double window, phaseStep, phase;
    float in, low[2], coeff[2], amount;
    // Whether the heads run, whether a pass that does not wrap writes
    // straight into the line, and whether the heads take AVX.
    bool on, straight, wide;

    explicit Shimmer (Hall& h) noexcept
        : data (h.shimmerLine.data()),
          length ((uint32_t) h.shimmerLine.size()),
          write (h.shimmerWrite),
          window (0.08 * h.sampleRate),
          phaseStep (1.0 / window),
          phase (h.shimmerPhase),
          in (h.shimmerIn),
          low { h.shimmerLow[0], h.shimmerLow[1] },
          coeff { h.shimmerCoeff[0], h.shimmerCoeff[1] },
          amount (h.shimmerAmount),
          on (h.shimmerAmount > 0.0001f),
          straight (h.form != Hall::Form::plain),
          wide (h.form == Hall::Form::avx)
    { }

    void storeInto (Hall& h) const noexcept
    {
        h.shimmerWrite = write;
        h.shimmerPhase = phase;
        h.shimmerIn = zeroIfInaudible (in);
        h.shimmerLow[0] = zeroIfInaudible (low[0]);
        h.shimmerLow[1] = zeroIfInaudible (low[1]);
    }

    // The heads' crossfaded output from their phases (padded to a multiple of
    // four), four samples at a time in AVX registers, with the arithmetic of
    // the two-lane form and of readLinearSpan: a group whose positions do not
    // all lie in the line with their next sample is read one by one.
    QK_AVX void headsAvx (const double* phases, float* g, int m) const noexcept
    {
        const int padded = (m + 3) & ~3;
        const __m256d lineLength = _mm256_set1_pd ((double) length), last = _mm256_set1_pd ((double) (length - 1));
        const __m256d writeAt = _mm256_set1_pd ((double) write), lastStep = _mm256_set1_pd ((double) (m - 1));
        const __m256d one = _mm256_set1_pd (1.0), half = _mm256_set1_pd (0.5), four = _mm256_set1_pd (4.0),
                      two = _mm256_set1_pd (2.0);
        const __m256d w = _mm256_set1_pd (window), zero = _mm256_setzero_pd();
        // The steps i to i + 3, whole numbers and so exact.
        __m256d steps = _mm256_setr_pd (0.0, 1.0, 2.0, 3.0);
        for (int i = 0; i < padded; i += 4, steps = _mm256_add_pd (steps, four))
        {
            const __m256d step = _mm256_min_pd (steps, lastStep);
            const __m256d at = wrapAtAvx (_mm256_add_pd (writeAt, step), lineLength);
            const __m256d p1 = _mm256_loadu_pd (phases + i);
            const __m256d p2 = wrapAtAvx (_mm256_add_pd (p1, half), one);
            __m128 value[2];
            const __m256d headPhase[2] = { p1, p2 };
            for (int h = 0; h < 2; ++h)
            {
                __m256d pos = _mm256_sub_pd (at, _mm256_add_pd (_mm256_mul_pd (_mm256_sub_pd (one, headPhase[h]), w), two));
                // pos < 0 ? pos + length : pos
                // (an and-or select: a blend of it the compiler turns into a branch per lane)
                const __m256d negative = _mm256_cmp_pd (pos, zero, _CMP_LT_OQ);
                pos = _mm256_or_pd (_mm256_and_pd (negative, _mm256_add_pd (pos, lineLength)), _mm256_andnot_pd (negative, pos));
                const __m256d inside =
                    _mm256_and_pd (_mm256_cmp_pd (pos, zero, _CMP_GE_OQ), _mm256_cmp_pd (pos, last, _CMP_LT_OQ));
                if (_mm256_movemask_pd (inside) == 15)
                {
                    // Every position is below 2^31 here, so a signed conversion
                    // truncates as the unsigned one does.
                    const __m128i whole = _mm256_cvttpd_epi32 (pos);
                    const auto f = (lanes::Float4) _mm256_cvtpd_ps (_mm256_sub_pd (pos, _mm256_cvtepi32_pd (whole)));
                    uint32_t k[4];
                    _mm_storeu_si128 (reinterpret_cast<__m128i*> (k), whole);
                    lanes::Float4 a, b;
                    lanes::neighbourPairs (data, k, a, b);
                    value[h] = (__m128) (a + (b - a) * f);
                }
                else
                {
                    double wrapped[4];
                    _mm256_storeu_pd (wrapped, pos);
                    value[h] = _mm_setr_ps (readLinear (data, length, wrapped[0]), readLinear (data, length, wrapped[1]),
                                            readLinear (data, length, wrapped[2]), readLinear (data, length, wrapped[3]));
                }
            }
            const __m128 weight1 = _mm256_cvtpd_ps (_mm256_mul_pd (_mm256_mul_pd (four, p1), _mm256_sub_pd (one, p1)));
            const __m128 weight2 = _mm256_cvtpd_ps (_mm256_mul_pd (_mm256_mul_pd (four, p2), _mm256_sub_pd (one, p2)));
            _mm_storeu_ps (g + i, _mm_add_ps (_mm_mul_ps (weight1, value[0]), _mm_mul_ps (weight2, value[1])));
        }
    }

    // x >= limit ? x - limit : x, lane by lane (subtracting 0 leaves x as it is).
    QK_AVX static __m256d wrapAtAvx (__m256d x, __m256d limit) noexcept
    {
        return _mm256_sub_pd (x, _mm256_and_pd (_mm256_cmp_pd (x, limit, _CMP_GE_OQ), limit));
    }

    // The two heads' crossfaded output g for m samples (g holds kMaxBlock), before the
    // band-pass; its input is the network's sum one sample back. The pass's
    // input is written first: the heads read at least two samples behind the
    // write position, so never ahead of it. Off, only the input moves on.
    void readHeads (const float* sum, float* g, int m) noexcept
    {
        if (! on)
        {
            in = 0.35f * sum[m - 1];
            return;
        }

        if (straight && write + (uint32_t) m <= length)
        {
            // Straight into the line when the pass does not wrap.
            float* const into = data + write;
            into[0] = zeroIfInaudible (in);
            int i = 1;
            for (; i + 4 <= m; i += 4)
                lanes::store (into + i, lanes::zeroIfInaudible (0.35f * lanes::load (sum + i - 1)));
            // The rest as a last group of four over samples already written
            // (the same values again), where the pass has one.
            if (i < m && m >= 5)
                lanes::store (into + m - 4, lanes::zeroIfInaudible (0.35f * lanes::load (sum + m - 5)));
            else
                for (; i < m; ++i)
                    into[i] = zeroIfInaudible (0.35f * sum[i - 1]);
        }
        else
        {
            float written[kMaxBlock];
            written[0] = in;
            for (int i = 1; i < m; ++i)
                written[i] = 0.35f * sum[i - 1];
            ringWrite (data, length, write, written, m);
        }
        in = 0.35f * sum[m - 1];

        // The first head's phase sample by sample; then the second head's,
        // the write position and both heads' positions and window weights two
        // samples at a time, the last sample repeated up to a multiple of four.
        using lanes::Double2;
        const int padded = (m + 3) & ~3;
        double phases[kMaxBlock];
#pragma GCC unroll 4
        for (int i = 0; i < m; ++i)
        {
            phase += phaseStep;
            if (phase >= 1.0)
                phase -= 1.0;
            phases[i] = phase;
        }
        for (int i = m; i < padded; ++i)
            phases[i] = phases[m - 1];

        if (wide)
        {
            headsAvx (phases, g, m);
            write = ringAdvance (write, m, length);
            return;
        }

        // x >= limit ? x - limit : x, lane by lane (subtracting 0 leaves x as it is).
        const auto wrapAt = [] (Double2 x, double limit)
        { return x - (Double2) _mm_and_pd (_mm_cmpge_pd ((__m128d) x, _mm_set1_pd (limit)), _mm_set1_pd (limit)); };
        const Double2 lastStep = { (double) (m - 1), (double) (m - 1) };
        const double writeAt = (double) write, lineLength = (double) length;
        double pos[2][kMaxBlock];
        float heads[2][kMaxBlock], weight[2][kMaxBlock];
        for (int i = 0; i < padded; i += 2)
        {
            const Double2 step = (Double2) _mm_min_pd (_mm_set_pd ((double) (i + 1), (double) i), (__m128d) lastStep);
            const Double2 at = wrapAt (writeAt + step, lineLength);
            const Double2 p1 = lanes::loadDouble2 (phases + i);
            const Double2 p2 = wrapAt (p1 + 0.5, 1.0);
            lanes::store (&pos[0][i], at - ((1.0 - p1) * window + 2.0));
            lanes::store (&pos[1][i], at - ((1.0 - p2) * window + 2.0));
            _mm_storel_pi (reinterpret_cast<__m64*> (&weight[0][i]), _mm_cvtpd_ps ((__m128d) (4.0 * p1 * (1.0 - p1))));
            _mm_storel_pi (reinterpret_cast<__m64*> (&weight[1][i]), _mm_cvtpd_ps ((__m128d) (4.0 * p2 * (1.0 - p2))));
        }
        for (int h = 0; h < 2; ++h)
        {
            readLinearSpan (data, length, pos[h], heads[h], m);
        }
        for (int i = 0; i < padded; i += 4)
            lanes::store (g + i, lanes::load (&weight[0][i]) * lanes::load (&heads[0][i]) +
                                     lanes::load (&weight[1][i]) * lanes::load (&heads[1][i]));
        write = ringAdvance (write, m, length);
    }
};

// The network's sum of the first eights samples in AVX registers, with the
// arithmetic of sumLines.
QK_AVX void sumLinesAvx (const float (&o)[Hall::kLines][kMaxBlock], float* sum, int eights) noexcept
{
    for (int i = 0; i < eights; i += 8)
    {
        __m256 total = _mm256_setzero_ps();
        for (int j = 0; j < Hall::kLines; ++j)
            total = _mm256_add_ps (total, _mm256_loadu_ps (&o[j][i]));
        _mm256_storeu_ps (sum + i, total);
    }
}

// The network's sum, from which the Householder mix and the shimmer start.
template <bool wide>
inline void sumLines (const float (&o)[Hall::kLines][kMaxBlock], float* sum, int m) noexcept
{
    const int eights = wide ? m & ~7 : 0;
    if (eights > 0)
        sumLinesAvx (o, sum, eights);
    // Four samples at a time, each summed line by line in order (o holds
    // numbers up to the next multiple of four).
    for (int i = eights; i < m; i += 4)
    {
        lanes::Float4 total = lanes::splat (0.0f);
        for (int j = 0; j < Hall::kLines; ++j)
            total += lanes::load (&o[j][i]);
        lanes::store (sum + i, total);
    }
}

// The output pair through the high shelf and the high-pass, added at wet.
struct OutputStage
{
    float lowA[2], lowB[2], coeff[2], shelf;

    explicit OutputStage (const Hall& h) noexcept
        : lowA { h.outLowA[0], h.outLowA[1] },
          lowB { h.outLowB[0], h.outLowB[1] },
          coeff { h.outCoeff[0], h.outCoeff[1] },
          shelf (h.shelfGain)
    { }

    void storeInto (Hall& h) const noexcept
    {
        for (int c = 0; c < 2; ++c)
        {
            h.outLowA[c] = zeroIfInaudible (lowA[c]);
            h.outLowB[c] = zeroIfInaudible (lowB[c]);
        }
    }
};

// Four lanes and a fifth (the rest 0) in one AVX register.
QK_AVX inline __m256 withFifth (lanes::Float4 low, float fifth) noexcept
{
    return _mm256_insertf128_ps (_mm256_castps128_ps256 ((__m128) low), _mm_set_ss (fifth), 1);
}

// The sample-by-sample loop of runRecurrences with the shimmer's band-pass
// as a fifth lane of an AVX register: its first one-pole takes g, its second
// g less the first's state, each with the arithmetic of its plain form.
QK_AVX void recurrencesAvx (lanes::Float4& first4, lanes::Float4& second4, lanes::Float4 firstCoeff4, lanes::Float4 secondCoeff4,
                            float shelf, Shimmer& shimmer, const lanes::Float4* xs, const float* g, lanes::Float4* outs, float* s,
                            int m) noexcept
{
    const bool on = shimmer.on;
    __m256 first = withFifth (first4, shimmer.low[0]), second = withFifth (second4, shimmer.low[1]);
    const __m256 firstCoeff = withFifth (firstCoeff4, on ? shimmer.coeff[0] : 0.0f);
    const __m256 secondCoeff = withFifth (secondCoeff4, on ? shimmer.coeff[1] : 0.0f);
    const __m256 shelves = _mm256_set1_ps (shelf);
    for (int i = 0; i < m; ++i)
    {
        const __m256 x = withFifth (xs[i], on ? g[i] : 0.0f);
        first = _mm256_add_ps (first, _mm256_mul_ps (_mm256_sub_ps (x, first), firstCoeff));
        const __m256 fromFirst = _mm256_sub_ps (x, first);
        const __m256 shelved = _mm256_add_ps (x, _mm256_mul_ps (shelves, fromFirst));
        // The first's state (lanes 0, 1), the shelved signal (2, 3) and the
        // shimmer's high-passed g (4).
        const __m256 into = _mm256_blend_ps (_mm256_blend_ps (first, shelved, 0x0c), fromFirst, 0x10);
        second = _mm256_add_ps (second, _mm256_mul_ps (_mm256_sub_ps (into, second), secondCoeff));
        outs[i] = (lanes::Float4) _mm256_castps256_ps128 (_mm256_sub_ps (into, second));
        s[i] = _mm_cvtss_f32 (_mm256_extractf128_ps (second, 1));
    }
    first4 = (lanes::Float4) _mm256_castps256_ps128 (first);
    second4 = (lanes::Float4) _mm256_castps256_ps128 (second);
    if (on)
    {
        shimmer.low[0] = _mm_cvtss_f32 (_mm256_extractf128_ps (first, 1));
        shimmer.low[1] = _mm_cvtss_f32 (_mm256_extractf128_ps (second, 1));
        for (int i = 0; i < m; ++i)
            s[i] *= shimmer.amount;
    }
    else
        for (int i = 0; i < m; ++i)
            s[i] = 0.0f;
}

// The first eights samples' inputs of runRecurrences (the network's stereo
// pair, then channels turned into samples), eight at a time in AVX
// registers, with the arithmetic of the four-sample form.
QK_AVX void recurrenceInputsAvx (const float (&o)[Hall::kLines][kMaxBlock], const float* l, const float* r, lanes::Float4* xs,
                                 int eights) noexcept
{
    const __m256 half = _mm256_set1_ps (0.5f);
    for (int i = 0; i < eights; i += 8)
    {
        __m256 y[2];
        for (int c = 0; c < 2; ++c)
            y[c] = _mm256_mul_ps (
                half, _mm256_sub_ps (_mm256_add_ps (_mm256_sub_ps (_mm256_loadu_ps (&o[c][i]), _mm256_loadu_ps (&o[2 + c][i])),
                                                    _mm256_loadu_ps (&o[4 + c][i])),
                                     _mm256_loadu_ps (&o[6 + c][i])));
        __m256 rows[4] = { _mm256_loadu_ps (l + i), _mm256_loadu_ps (r + i), y[0], y[1] };
        transposeHalves (rows[0], rows[1], rows[2], rows[3]);
        for (int k = 0; k < 4; ++k)
        {
            xs[i + k] = (lanes::Float4) _mm256_castps256_ps128 (rows[k]);
            xs[i + 4 + k] = (lanes::Float4) _mm256_extractf128_ps (rows[k], 1);
        }
    }
}

// The first eights samples' results of runRecurrences (samples turned back
// into channels: mid and side of the band, the shaped output added at wet),
// eight at a time in AVX registers, with the arithmetic of the four-sample
// form.
QK_AVX void recurrenceOutputsAvx (const lanes::Float4* outs, float* l, float* r, float wet, float* mid, float* side,
                                  int eights) noexcept
{
    const __m256 half = _mm256_set1_ps (0.5f), wets = _mm256_set1_ps (wet);
    for (int i = 0; i < eights; i += 8)
    {
        __m256 rows[4];
        for (int k = 0; k < 4; ++k)
            rows[k] = _mm256_insertf128_ps (_mm256_castps128_ps256 ((__m128) outs[i + k]), (__m128) outs[i + 4 + k], 1);
        transposeHalves (rows[0], rows[1], rows[2], rows[3]);
        _mm256_storeu_ps (mid + i, _mm256_mul_ps (_mm256_add_ps (rows[0], rows[1]), half));
        _mm256_storeu_ps (side + i, _mm256_mul_ps (_mm256_sub_ps (rows[0], rows[1]), half));
        _mm256_storeu_ps (l + i, _mm256_add_ps (_mm256_loadu_ps (l + i), _mm256_mul_ps (wets, rows[2])));
        _mm256_storeu_ps (r + i, _mm256_add_ps (_mm256_loadu_ps (r + i), _mm256_mul_ps (wets, rows[3])));
    }
}

// The stages that run sample by sample, side by side in one loop: the input
// band-limit (into mid and side), the shimmer's band-pass (g into s) and the
// output shaping, added to the buffers at wet. Each is a serial recurrence of
// its own, so together one fills the others' latency; their states live in
// locals for the loop.
template <bool wide>
void runRecurrences (InputStage& input, Shimmer& shimmer, OutputStage& output, const float (&o)[Hall::kLines][kMaxBlock],
                     const float* g, float* l, float* r, float wet, float* mid, float* side, float* s, int m) noexcept
{
    using lanes::Float4;

    // The network's stereo pair, four samples at a time (o holds numbers up
    // to the next multiple of four).
    // With AVX the whole groups of eight take the wide forms first.
    const int eights = wide ? m & ~7 : 0;
    float y[2][kMaxBlock];
    for (int i = eights; i < m; i += 4)
        for (int c = 0; c < 2; ++c)
        {
            const Float4 sum =
                lanes::load (&o[c][i]) - lanes::load (&o[2 + c][i]) + lanes::load (&o[4 + c][i]) - lanes::load (&o[6 + c][i]);
            lanes::store (&y[c][i], 0.5f * sum);
        }

    // Four lanes: the input band-limit's left and right, the output shaping's
    // left and right. Each has two one-poles in series; the band-limit's
    // second takes the first's state, the output's second the shelved signal.
    Float4 first { input.inLowA[0], input.inLowA[1], output.lowA[0], output.lowA[1] };
    Float4 second { input.inLowB[0], input.inLowB[1], output.lowB[0], output.lowB[1] };
    const Float4 firstCoeff { input.inCoeff[0], input.inCoeff[0], output.coeff[0], output.coeff[0] };
    const Float4 secondCoeff { input.inCoeff[1], input.inCoeff[1], output.coeff[1], output.coeff[1] };
    const float shelf = output.shelf;

    float sh0 = shimmer.low[0], sh1 = shimmer.low[1];
    const float shC0 = shimmer.coeff[0], shC1 = shimmer.coeff[1], amount = shimmer.amount;
    const bool shimmerOn = shimmer.on;

    // The four lanes' inputs, sample by sample: whole groups of four turned
    // from channels into samples at once, the rest one by one.
    const int whole = m & ~3;
    Float4 xs[kMaxBlock], outs[kMaxBlock];
    if (eights > 0)
        recurrenceInputsAvx (o, l, r, xs, eights);
    for (int i = eights; i < whole; i += 4)
    {
        Float4 a = lanes::load (l + i), b = lanes::load (r + i), c = lanes::load (&y[0][i]), d = lanes::load (&y[1][i]);
        lanes::transpose (a, b, c, d);
        xs[i] = a, xs[i + 1] = b, xs[i + 2] = c, xs[i + 3] = d;
    }
    for (int i = whole; i < m; ++i)
        xs[i] = Float4 { l[i], r[i], y[0][i], y[1][i] };

    if (wide)
        recurrencesAvx (first, second, firstCoeff, secondCoeff, shelf, shimmer, xs, g, outs, s, m);
    else
        for (int i = 0; i < m; ++i)
        {
            const Float4 x = xs[i];
            first += (x - first) * firstCoeff;
            const Float4 shelved = x + shelf * (x - first);
            const auto into = (Float4) _mm_shuffle_ps ((__m128) first, (__m128) shelved, _MM_SHUFFLE (3, 2, 1, 0));
            second += (into - second) * secondCoeff;
            // The band (lanes 0, 1) and the shaped output (lanes 2, 3).
            outs[i] = into - second;

            if (shimmerOn)
            {
                sh0 += (g[i] - sh0) * shC0;
                const float hp = g[i] - sh0;
                sh1 += (hp - sh1) * shC1;
                s[i] = sh1 * amount;
            }
            else
                s[i] = 0.0f;
        }

    // Mid and side of the band, and the shaped output added at wet.
    if (eights > 0)
        recurrenceOutputsAvx (outs, l, r, wet, mid, side, eights);
    for (int i = eights; i < whole; i += 4)
    {
        Float4 bandL = outs[i], bandR = outs[i + 1], outL = outs[i + 2], outR = outs[i + 3];
        lanes::transpose (bandL, bandR, outL, outR);
        lanes::store (mid + i, (bandL + bandR) * 0.5f);
        lanes::store (side + i, (bandL - bandR) * 0.5f);
        lanes::store (l + i, lanes::load (l + i) + wet * outL);
        lanes::store (r + i, lanes::load (r + i) + wet * outR);
    }
    for (int i = whole; i < m; ++i)
    {
        const Float4 out = outs[i];
        mid[i] = (out[0] + out[1]) * 0.5f;
        side[i] = (out[0] - out[1]) * 0.5f;
        l[i] = xs[i][0] + wet * out[2];
        r[i] = xs[i][1] + wet * out[3];
    }

    input.inLowA[0] = first[0], input.inLowA[1] = first[1], output.lowA[0] = first[2], output.lowA[1] = first[3];
    input.inLowB[0] = second[0], input.inLowB[1] = second[1], output.lowB[0] = second[2], output.lowB[1] = second[3];
    if (! wide)
        shimmer.low[0] = sh0, shimmer.low[1] = sh1;
}
} // namespace

void Hall::diffuse (float xL, float xR, float& chainA, float& chainB)
{
    InputStage input (*this);
    input.run (xL, xR, chainA, chainB);
    input.storeInto (*this);
}

void Hall::process (float* left, float* right, int n, float wet)
{
    if (! isPrepared())
        return;

    // Everything the loops change lives in locals and goes back at the end.
    InputStage input (*this);
    Network network (*this);
    Shimmer shimmer (*this);
    OutputStage output (*this);

    const int passLimit = passLength;

    for (int start = 0; start < n; start += passLimit)
    {
        const int m = std::min (passLimit, n - start);
        float* const l = left + start;
        float* const r = right + start;

        float o[kLines][kMaxBlock];
        network.readLines (o, m);
        for (int j = 0; j < kLines; ++j)
            for (int i = m; i < kMaxBlock && i % 4 != 0; ++i)
                o[j][i] = 0.0f;

        float sum[kMaxBlock];
        if (network.wide)
            sumLines<true> (o, sum, m);
        else
            sumLines<false> (o, sum, m);

        float g[kMaxBlock];
        shimmer.readHeads (sum, g, m);
        float mid[kMaxBlock], side[kMaxBlock], s[kMaxBlock];
        if (shimmer.wide)
            runRecurrences<true> (input, shimmer, output, o, g, l, r, wet, mid, side, s, m);
        else
            runRecurrences<false> (input, shimmer, output, o, g, l, r, wet, mid, side, s, m);

        float chainA[kMaxBlock], chainB[kMaxBlock];
        input.diffuseMidSide (mid, side, chainA, chainB, m);
        for (int i = m; i < kMaxBlock && i % 4 != 0; ++i)
            chainA[i] = chainB[i] = s[i] = 0.0f;
        network.feedBack (o, sum, s, chainA, chainB, m);
    }

    input.storeInto (*this);
    network.storeInto (*this);
    shimmer.storeInto (*this);
    output.storeInto (*this);
}

} // namespace velto
