#include "BusEffects.h"

#include "Engine.h"
#include "FastApproximations.h"
#include "FloatLanes.h"
#include "Inaudible.h"
#include "KnobLaws.h"
#include "OnePole.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace velto::fx
{

namespace
{
constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr double kPi = 3.1415926535897932384626433832795;
// cos and sin of the chorus taps' phase offsets 0, 1/3 and 2/3 cycle.
constexpr double kTapCos[3] = { 1.0, -0.5, -0.5 };
constexpr double kTapSin[3] = { 0.0, 0.86602540378443864676, -0.86602540378443864676 };

// An LFO phase in cycles that advances by a fixed step per sample and wraps
// at 1, with the sine and cosine of 2 pi x phase kept by rotation: exact to
// rounding, at the cost of a complex multiplication per sample instead of a
// sine. Started afresh from the phase at every call, so rounding cannot build
// up beyond one span.
struct Lfo
{
    double& phase;
    double step;
    double c, s, stepC, stepS;

    Lfo (double& phaseRef, double stepPerSample) noexcept
        : phase (phaseRef),
          step (stepPerSample),
          c (std::cos (kTwoPi * phaseRef)),
          s (std::sin (kTwoPi * phaseRef)),
          stepC (std::cos (kTwoPi * stepPerSample)),
          stepS (std::sin (kTwoPi * stepPerSample))
    { }

    void advance() noexcept
    {
        phase += step;
        if (phase >= 1.0)
            phase -= 1.0;
        const double nc = c * stepC - s * stepS;
        s = s * stepC + c * stepS;
        c = nc;
    }
};
} // namespace

void drive (Engine& e, float* left, float* right, int n, float a) noexcept
{
    const float d = e.smoothed.drive;
    if (! (d >= 0.002f))
        return;
    const float dc = d > 1.0f ? 1.0f : d;

    const float G = 1.0f + 11.0f * dc * dc;
    const float b = 0.18f * dc;
    const float tb = fastTanh (b);
    const float k = 1.0f / ((1.0f - tb * tb) * std::pow (G, 0.85f));

    // Four samples at a time, the rest one by one.
    for (float* x : { left, right })
    {
        const int whole = n & ~3;
        for (int i = 0; i < whole; i += 4)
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

    float z[2][4], feedback[2];
    for (int c = 0; c < 2; ++c)
    {
        for (int s = 0; s < 4; ++s)
            z[c][s] = e.phaserState[c][s];
        feedback[c] = e.phaserFeedback[c];
    }

    // The sweep coefficients of a span first (their loops vectorise), then
    // the all-pass chains, which run sample by sample.
    lanes::Float4 stage[4], fed { feedback[0], feedback[1], 0.0f, 0.0f };
    for (int s = 0; s < 4; ++s)
        stage[s] = lanes::Float4 { z[0][s], z[1][s], 0.0f, 0.0f };

    Lfo lfo (e.phaserPhase, (0.3 * p + 0.25) / e.sampleRate);
    for (int start = 0; start < n; start += 32)
    {
        const int m = n - start < 32 ? n - start : 32;
        float sweep[2][32];
        for (int i = 0; i < m; ++i)
        {
            lfo.advance();
            sweep[0][i] = (float) lfo.s;
            sweep[1][i] = (float) (lfo.s * cosOffset + lfo.c * sinOffset);
        }
        for (int i = m; i < 32; ++i)
            sweep[0][i] = sweep[1][i] = 0.0f;
        // Per sample, both channels side by side (left, right): the all-pass
        // coefficient k and the feedback's way through one to four stages,
        // k^s x the feedback gain.
        alignas (16) float coef[5][64];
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
        const auto pairAt = [] (const float* p)
        { return (lanes::Float4) _mm_castpd_ps (_mm_load_sd (reinterpret_cast<const double*> (p))); };

        // The chain with its input split in two: what the sample and the
        // stage states give (h, the stages fed without feedback) and what the
        // last output adds through each stage. Only the second waits for the
        // sample before, so the two channels' recurrences run at a short
        // latency per sample.
        float* const xl = left + start;
        float* const xr = right + start;
        for (int i = 0; i < m; ++i)
        {
            const lanes::Float4 k = pairAt (&coef[0][2 * i]);
            const lanes::Float4 x { xl[i], xr[i], 0.0f, 0.0f };
            lanes::Float4 h = k * x + stage[0];
            const lanes::Float4 o1 = h + pairAt (&coef[1][2 * i]) * fed;
            h = k * h + stage[1];
            const lanes::Float4 o2 = h + pairAt (&coef[2][2 * i]) * fed;
            h = k * h + stage[2];
            const lanes::Float4 o3 = h + pairAt (&coef[3][2 * i]) * fed;
            h = k * h + stage[3];
            const lanes::Float4 o4 = h + pairAt (&coef[4][2 * i]) * fed;
            stage[0] = (x + fbGain * fed) - k * o1;
            stage[1] = o1 - k * o2;
            stage[2] = o2 - k * o3;
            stage[3] = o3 - k * o4;
            fed = o4;
            const lanes::Float4 y = x + a * ((x * dry + wetGain * o4) - x);
            xl[i] = y[0];
            xr[i] = y[1];
        }
    }

    for (int c = 0; c < 2; ++c)
    {
        for (int s = 0; s < 4; ++s)
            z[c][s] = stage[s][c];
        feedback[c] = fed[c];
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

    const auto g = (float) std::pow (10.0, dB / 40.0);
    const float c = onePoleCoeff (900.0, e.sampleRate);

    // The low-passes sample by sample, both channels side by side; then the
    // tilt of up to 32 samples four at a time.
    lanes::Float4 lp { e.toneLow[0], e.toneLow[1], 0.0f, 0.0f };
    for (int start = 0; start < n; start += 32)
    {
        const int m = n - start < 32 ? n - start : 32;
        float* const l = left + start;
        float* const r = right + start;
        alignas (16) float pairs[64];
        for (int i = 0; i < m; ++i)
        {
            lp += (lanes::Float4 { l[i], r[i], 0.0f, 0.0f } - lp) * c;
            _mm_storel_pi (reinterpret_cast<__m64*> (&pairs[2 * i]), (__m128) lp);
        }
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
    const double f = laws::tremoloRateHz (unit (e.smoothed.rate, parameters::defaultOf ("rate")));
    const float k = 1.0f / (1.0f - 0.5f * depth);

    Lfo lfo (e.tremPhase, f / e.sampleRate);
    for (int start = 0; start < n; start += 32)
    {
        const int m = n - start < 32 ? n - start : 32;
        float sweep[32];
        for (int i = 0; i < m; ++i)
        {
            lfo.advance();
            sweep[i] = (float) lfo.s;
        }
        for (int i = m; i < 32; ++i)
            sweep[i] = 0.0f;

        // The gains of the span four at a time, then applied.
        float gainL[32], gainR[32];
        for (int i = 0; i < m; i += 4)
        {
            const lanes::Float4 shape = lanes::tanh (1.6f * lanes::load (sweep + i)) / 0.9217f;
            lanes::store (gainL + i, (1.0f - depth * (0.5f + 0.5f * shape)) * k);
            lanes::store (gainR + i, (1.0f - depth * (0.5f - 0.5f * shape)) * k);
        }
        float* const l = left + start;
        float* const r = right + start;
        for (int i = 0; i < m; ++i)
        {
            l[i] *= gainL[i];
            r[i] *= gainR[i];
        }
    }
}

void hall (Engine& e, float* left, float* right, int n, float a) noexcept
{
    const float wet = a * std::pow (unit (e.smoothed.space, 0.0f), 1.3f) * 1.4f;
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

    Lfo lfo (e.chorusPhase, laws::chorusRateHz (unit (e.smoothed.speed, parameters::defaultOf ("speed"))) / e.chorusSampleRate);
    for (int start = 0; start < n; start += pass)
    {
        const int m = n - start < pass ? n - start : pass;

        // Taps sit a third of a cycle apart and the right channel a quarter
        // cycle ahead, so one sine and one cosine give all six sweeps. The
        // sweeps and taps run four samples at a time, the pass rounded up to
        // a multiple of four (the extra samples are never used).
        const int padded = (m + 3) & ~3;
        double sines[32], cosines[32];
        for (int i = 0; i < m; ++i)
        {
            lfo.advance();
            sines[i] = lfo.s;
            cosines[i] = lfo.c;
        }
        for (int i = m; i < padded; ++i)
            sines[i] = cosines[i] = 0.0;

        float sweep[2][3][32];
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < padded; i += 2)
            {
                const lanes::Double2 sine { sines[i], sines[i + 1] }, cosine { cosines[i], cosines[i + 1] };
                const lanes::Double2 l = sine * kTapCos[j] + cosine * kTapSin[j];
                const lanes::Double2 r = cosine * kTapCos[j] - sine * kTapSin[j];
                _mm_storel_pi (reinterpret_cast<__m64*> (&sweep[0][j][i]), _mm_cvtpd_ps ((__m128d) l));
                _mm_storel_pi (reinterpret_cast<__m64*> (&sweep[1][j][i]), _mm_cvtpd_ps ((__m128d) r));
            }

        float wet[2][32];
        for (int ch = 0; ch < 2; ++ch)
        {
            const float* buf = line[ch];
            for (int i = 0; i < padded; i += 4)
            {
                lanes::Float4 sum = lanes::splat (0.0f);
                const lanes::Int4 at = lanes::Int4 { 0, 1, 2, 3 } + (write + i - 1);
                for (int j = 0; j < 3; ++j)
                {
                    // write - d, split as (write - whole - 1) + (1 - part); the
                    // mask wraps a negative index like adding the length.
                    const lanes::Float4 d = (0.5f * lanes::load (&sweep[ch][j][i]) + 0.5f) * depth + tapBase[j];
                    const auto whole = (lanes::Int4) _mm_cvttps_epi32 ((__m128) d);
                    const lanes::Float4 frac = 1.0f - (d - (lanes::Float4) _mm_cvtepi32_ps ((__m128i) whole));
                    const lanes::Int4 i0 = (at - whole) & mask;
                    int32_t first[4];
                    std::memcpy (first, &i0, sizeof (first));
                    lanes::Float4 t0, t1;
                    if (_mm_movemask_ps ((__m128) (i0 == mask)) == 0)
                        lanes::neighbourPairs (buf, first, t0, t1);
                    else // a neighbour wraps round to the line's start
                        for (int l = 0; l < 4; ++l)
                        {
                            t0[l] = buf[first[l]];
                            t1[l] = buf[(first[l] + 1) & mask];
                        }
                    sum += t0 + (t1 - t0) * frac;
                }
                lanes::store (&wet[ch][i], sum * 0.4f);
            }
        }

        // The line input takes the feedback of the sample before. The two
        // channels side by side in two lanes, as their recurrences are
        // serial: the wet taps interleaved (left, right) for the loop, its
        // results interleaved and parted again after it.
        alignas (16) float wetPairs[64], shapedPairs[64], fedPairs[64];
        for (int i = 0; i < padded; i += 4)
        {
            const auto l = (__m128) lanes::load (&wet[0][i]), r = (__m128) lanes::load (&wet[1][i]);
            lanes::store (&wetPairs[2 * i], (lanes::Float4) _mm_unpacklo_ps (l, r));
            lanes::store (&wetPairs[2 * i + 4], (lanes::Float4) _mm_unpackhi_ps (l, r));
        }
        {
            const float* xl = left + start;
            const float* xr = right + start;
            const auto pair = [] (float l, float r) { return lanes::Float4 { l, r, 0.0f, 0.0f }; };
            lanes::Float4 lowIn = pair (inLow[0], inLow[1]);
            lanes::Float4 low0 = pair (wetLow[0][0], wetLow[1][0]), low1 = pair (wetLow[0][1], wetLow[1][1]);
            lanes::Float4 fed = pair (feedback[0], feedback[1]);
            for (int i = 0; i < m; ++i)
            {
                lowIn += ((pair (xl[i], xr[i]) + fed) - lowIn) * inCoeff;
                _mm_storel_pi (reinterpret_cast<__m64*> (&shapedPairs[2 * i]), (__m128) lowIn);
                const auto wetPair =
                    (lanes::Float4) _mm_castpd_ps (_mm_load_sd (reinterpret_cast<const double*> (&wetPairs[2 * i])));
                low0 += (wetPair - low0) * wetCoeff;
                low1 += (low0 - low1) * wetCoeff;
                fed = fb * low1;
                _mm_storel_pi (reinterpret_cast<__m64*> (&fedPairs[2 * i]), (__m128) low1);
            }
            for (int i = 2 * m; i < 2 * padded; ++i)
                shapedPairs[i] = fedPairs[i] = 0.0f;
            inLow[0] = lowIn[0];
            inLow[1] = lowIn[1];
            wetLow[0][0] = low0[0];
            wetLow[1][0] = low0[1];
            wetLow[0][1] = low1[0];
            wetLow[1][1] = low1[1];
            feedback[0] = fed[0];
            feedback[1] = fed[1];
        }
        float fedBack[2][32], shaped[2][32];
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

        for (int ch = 0; ch < 2; ++ch)
        {
            float* x = channel[ch] + start;
            float* buf = line[ch];
            int i = 0;
            for (; i + 4 <= m; i += 4)
                lanes::store (&shaped[ch][i], lanes::zeroIfInaudible (lanes::tanh (1.4f * lanes::load (&shaped[ch][i])) / 1.4f));
            for (; i < m; ++i)
                shaped[ch][i] = zeroIfInaudible (fastTanh (1.4f * shaped[ch][i]) / 1.4f);
            // The pass's part before the line's end, then the part from its start.
            const int beforeEnd = std::min (m, mask + 1 - write);
            std::copy (shaped[ch], shaped[ch] + beforeEnd, buf + write);
            std::copy (shaped[ch] + beforeEnd, shaped[ch] + m, buf);
            for (int k = 0; k < m; ++k)
                x[k] = x[k] * dry + fedBack[ch][k] * wetGain;
        }
        write = (write + m) & mask;
    }

    for (int ch = 0; ch < 2; ++ch)
    {
        e.chorusInLow[ch] = zeroIfInaudible (inLow[ch]);
        e.chorusWetLow[ch][0] = zeroIfInaudible (wetLow[ch][0]);
        e.chorusWetLow[ch][1] = zeroIfInaudible (wetLow[ch][1]);
        e.chorusFeedback[ch] = zeroIfInaudible (feedback[ch]);
    }
    e.chorusWrite = write;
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
