#include "Hall.h"

#include "FastApproximations.h"
#include "Inaudible.h"
#include "KnobLaws.h"
#include "OnePole.h"
#include "ParameterTable.h"

#include <algorithm>
#include <cmath>

namespace velto
{

namespace
{
constexpr double kTwoPi = 6.283185307179586476925286766559;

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

    for (int c = 0; c < 2; ++c)
        inLowA[c] = inLowB[c] = outLowA[c] = outLowB[c] = 0.0f;

    update (0.55f, 0.45f);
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
}

namespace
{
// Lines 0, 3, 5 and 6 are swayed by LFOs 0 to 3; the others are fixed.
constexpr int kModulated = 4;
constexpr int kModulatedLine[kModulated] = { 0, 3, 5, 6 };
constexpr int kFixed = 4;
constexpr int kFixedLine[kFixed] = { 1, 2, 4, 7 };

// Longest span one block pass takes.
constexpr int kMaxBlock = 32;

// Circular buffers taken a pass at a time: count never exceeds the length,
// so a pass wraps at most once and each part is a plain loop that vectorises.
inline uint32_t ringAdvance (uint32_t pos, int count, uint32_t length) noexcept
{
    pos += (uint32_t) count;
    return pos >= length ? pos - length : pos;
}

inline void ringRead (const float* ring, uint32_t length, uint32_t pos, float* out, int count) noexcept
{
    const int first = (int) std::min ((uint32_t) count, length - pos);
    for (int i = 0; i < first; ++i)
        out[i] = ring[pos + (uint32_t) i];
    for (int i = first; i < count; ++i)
        out[i] = ring[i - first];
}

// Writes count values, each set to 0 when inaudible; stride steps through in.
inline void ringWrite (float* ring, uint32_t length, uint32_t pos, const float* in, int count, int stride = 1) noexcept
{
    const int first = (int) std::min ((uint32_t) count, length - pos);
    for (int i = 0; i < first; ++i)
        ring[pos + (uint32_t) i] = zeroIfInaudible (in[i * stride]);
    for (int i = first; i < count; ++i)
        ring[i - first] = zeroIfInaudible (in[i * stride]);
}

// The saturator of the lines, count values already clamped: tanh (x) x 1.25.
inline void saturate (const float* x, float* y, int count) noexcept
{
#if defined(__GNUC__)
    typedef float Float4 __attribute__ ((vector_size (16)));
    for (int i = 0; i < count; i += 4)
    {
        Float4 v;
        __builtin_memcpy (&v, x + i, sizeof (v));
        const Float4 t = fastTanhFit (v) * 1.25f;
        __builtin_memcpy (y + i, &t, sizeof (t));
    }
#else
    for (int i = 0; i < count; ++i)
        y[i] = fastTanhFit (x[i]) * 1.25f;
#endif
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

    explicit InputStage (Hall& h) noexcept
        : pre (h.preDelay.data()),
          preLength ((uint32_t) h.preDelay.size()),
          preWrite (h.preWrite),
          preDelaySamples (h.preDelaySamples)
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
    void preDelayMid (const float* mid, const float* side, float* chainA, float* chainB, int m) noexcept
    {
        auto read = (int64_t) preWrite - preDelaySamples;
        if (read < 0)
            read += preLength;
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

    // The two chains of four all-passes each, in place.
    void diffuseChains (float* chainA, float* chainB, int m) noexcept
    {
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
                for (int i = 0; i < run; ++i)
                {
                    const float in = x[i];
                    const float out = b[i] - Hall::kDiffuserGain * in;
                    b[i] = zeroIfInaudible (in + Hall::kDiffuserGain * out);
                    x[i] = out;
                }
                p = ringAdvance (p, run, len);
                done += run;
            }
            diffuserPos[d] = p;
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
    double delayOf[Hall::kLines], maxDelay[Hall::kLines];
    float gain[Hall::kLines], low[Hall::kLines];
    float damp;

    double re[Hall::kLfos], im[Hall::kLfos], rotCos[Hall::kLfos], rotSin[Hall::kLfos];
    int32_t count;
    double depth;

    // The unmodulated lines read at a fixed whole-sample distance and
    // fraction for the whole call.
    uint32_t fixedRead[kFixed];
    float fixedFrac[kFixed];

    explicit Network (Hall& h) noexcept : damp (h.damping), count (h.lfoCount), depth (h.modDepth)
    {
        for (int j = 0; j < Hall::kLines; ++j)
        {
            line[j] = h.lines[j].data();
            length[j] = (uint32_t) h.lines[j].size();
            write[j] = h.lineWrite[j];
            delayOf[j] = h.lineDelay[j];
            maxDelay[j] = (double) length[j] - 2.0;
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
            double delay = delayOf[j];
            delay = delay < 0.0 ? 0.0 : (delay > maxDelay[j] ? maxDelay[j] : delay);
            const double back = std::ceil (delay);
            fixedFrac[f] = (float) (back - delay);
            auto r = (int64_t) write[j] - (int64_t) back;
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

    // The shortest distance any line read may reach back.
    double shortestRead() const noexcept
    {
        double shortest = 1.0e9;
        for (int j = 0; j < Hall::kLines; ++j)
            shortest = std::min (shortest, delayOf[j] - depth * 1.001);
        return shortest;
    }

    // The LFOs' sways in samples, one phasor rotation per sample; every
    // 4096th rotation also renormalises the phasors.
    void advanceLfos (double (&sway)[Hall::kLfos][kMaxBlock], int m) noexcept
    {
        for (int i = 0; i < m;)
        {
            const int plain = std::min (m - i, 4095 - count);
            for (int end = i + plain; i < end; ++i)
                rotateLfos (sway, i);
            count += plain;
            if (i < m)
            {
                rotateLfos (sway, i++);
                for (int k = 0; k < Hall::kLfos; ++k)
                {
                    const double mag = std::sqrt (re[k] * re[k] + im[k] * im[k]);
                    re[k] /= mag;
                    im[k] /= mag;
                }
                count = 0;
            }
        }
    }

    void rotateLfos (double (&sway)[Hall::kLfos][kMaxBlock], int i) noexcept
    {
        for (int k = 0; k < Hall::kLfos; ++k)
        {
            const double nr = re[k] * rotCos[k] - im[k] * rotSin[k];
            const double ni = re[k] * rotSin[k] + rotCos[k] * im[k];
            re[k] = nr;
            im[k] = ni;
            sway[k][i] = depth * ni;
        }
    }

    // Line outputs of the whole pass: every read lies behind this pass's
    // writes.
    void readLines (const double (&sway)[Hall::kLfos][kMaxBlock], float (&o)[Hall::kLines][kMaxBlock], int m) noexcept
    {
        for (int mod = 0; mod < kModulated; ++mod)
        {
            const int j = kModulatedLine[mod];
            const float* const data = line[j];
            const uint32_t len = length[j];
            for (int i = 0; i < m; ++i)
            {
                double delay = delayOf[j] + sway[mod][i];
                delay = delay < 0.0 ? 0.0 : (delay > maxDelay[j] ? maxDelay[j] : delay);
                double pos = (double) (write[j] + (uint32_t) i) - delay;
                if (pos < 0.0)
                    pos += len;
                o[j][i] = readLinear (data, len, pos);
            }
        }
        for (int f = 0; f < kFixed; ++f)
        {
            const int j = kFixedLine[f];
            const float frac = fixedFrac[f];
            float tap[kMaxBlock + 1];
            ringRead (line[j], length[j], fixedRead[f], tap, m + 1);
            for (int i = 0; i < m; ++i)
                o[j][i] = tap[i] + (tap[i + 1] - tap[i]) * frac;
            fixedRead[f] = ringAdvance (fixedRead[f], m, length[j]);
        }
    }

    // Householder mix, gain, damping and the saturator, the eight lines side
    // by side, and the result written into the lines.
    void feedBack (const float (&o)[Hall::kLines][kMaxBlock], const float* sum, const float* shimmer, const float* chainA,
                   const float* chainB, int m) noexcept
    {
        float drive[kMaxBlock][Hall::kLines];
        for (int i = 0; i < m; ++i)
        {
            const float h = 0.25f * sum[i];
            const float halfShimmer = 0.5f * shimmer[i];
            const float a = 0.35f * chainA[i], b = 0.35f * chainB[i];
            const float inject[Hall::kLines] = { a - halfShimmer, a + halfShimmer, a - halfShimmer, a + halfShimmer,
                                                 b - halfShimmer, b + halfShimmer, b - halfShimmer, b + halfShimmer };
            for (int j = 0; j < Hall::kLines; ++j)
            {
                const float v = (o[j][i] - h) * gain[j];
                low[j] += (v - low[j]) * damp;
                drive[i][j] = fastTanhClampInput (0.8f * (low[j] + inject[j]));
            }
        }
        float fed[kMaxBlock][Hall::kLines];
        saturate (&drive[0][0], &fed[0][0], m * Hall::kLines);
        for (int j = 0; j < Hall::kLines; ++j)
        {
            ringWrite (line[j], length[j], write[j], &fed[0][j], m, Hall::kLines);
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
    bool on;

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
          on (h.shimmerAmount > 0.0001f)
    { }

    void storeInto (Hall& h) const noexcept
    {
        h.shimmerWrite = write;
        h.shimmerPhase = phase;
        h.shimmerIn = zeroIfInaudible (in);
        h.shimmerLow[0] = zeroIfInaudible (low[0]);
        h.shimmerLow[1] = zeroIfInaudible (low[1]);
    }

    // The longest pass for which writing the whole pass before reading
    // leaves every read as it was: the heads reach back at most W + 3
    // samples, so they must not wrap round to what the pass writes ahead.
    int passLimit() const noexcept { return (int) ((double) length - window) - 4; }

    // The shimmer's output s for m samples; its input is the network's sum
    // one sample back. The pass's input is written first: the heads read at
    // least two samples behind the write position, so never ahead of it.
    void run (const float* sum, float* s, int m) noexcept
    {
        if (! on)
        {
            for (int i = 0; i < m; ++i)
                s[i] = 0.0f;
            in = 0.35f * sum[m - 1];
            return;
        }

        float written[kMaxBlock];
        written[0] = in;
        for (int i = 1; i < m; ++i)
            written[i] = 0.35f * sum[i - 1];
        in = 0.35f * sum[m - 1];
        ringWrite (data, length, write, written, m);

        double phases[2][kMaxBlock];
        for (int i = 0; i < m; ++i)
        {
            phase += phaseStep;
            if (phase >= 1.0)
                phase -= 1.0;
            phases[0][i] = phase;
            const double p2 = phase + 0.5;
            phases[1][i] = p2 >= 1.0 ? p2 - 1.0 : p2;
        }

        float g[kMaxBlock];
        for (int i = 0; i < m; ++i)
        {
            const uint32_t at = ringAdvance (write, i, length);
            float heads[2];
            for (int h = 0; h < 2; ++h)
            {
                double pos = (double) at - ((1.0 - phases[h][i]) * window + 2.0);
                if (pos < 0.0)
                    pos += length;
                heads[h] = readLinear (data, length, pos);
            }
            const double p1 = phases[0][i], p2 = phases[1][i];
            g[i] = (float) (4.0 * p1 * (1.0 - p1)) * heads[0] + (float) (4.0 * p2 * (1.0 - p2)) * heads[1];
        }
        write = ringAdvance (write, m, length);

        for (int i = 0; i < m; ++i)
        {
            low[0] += (g[i] - low[0]) * coeff[0];
            const float hp = g[i] - low[0];
            low[1] += (hp - low[1]) * coeff[1];
            s[i] = low[1] * amount;
        }
    }
};

// The network's sum, from which the Householder mix and the shimmer start.
inline void sumLines (const float (&o)[Hall::kLines][kMaxBlock], float* sum, int m) noexcept
{
    for (int i = 0; i < m; ++i)
    {
        float total = 0.0f;
        for (int j = 0; j < Hall::kLines; ++j)
            total += o[j][i];
        sum[i] = total;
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

    void addTo (const float (&o)[Hall::kLines][kMaxBlock], float* l, float* r, float wet, int m) noexcept
    {
        for (int i = 0; i < m; ++i)
        {
            const float y[2] = { 0.5f * (o[0][i] - o[2][i] + o[4][i] - o[6][i]), 0.5f * (o[1][i] - o[3][i] + o[5][i] - o[7][i]) };
            float out[2];
            for (int c = 0; c < 2; ++c)
            {
                lowA[c] += (y[c] - lowA[c]) * coeff[0];
                const float z = y[c] + shelf * (y[c] - lowA[c]);
                lowB[c] += (z - lowB[c]) * coeff[1];
                out[c] = z - lowB[c];
            }
            l[i] += wet * out[0];
            r[i] += wet * out[1];
        }
    }
};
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

    // A pass may take as many samples as the shortest delay it reads across:
    // then no read reaches a value written in the same pass.
    int passLimit = kMaxBlock;
    for (int d = 0; d < kDiffusers; ++d)
        passLimit = std::min (passLimit, (int) input.diffuserLength[d]);
    passLimit = std::min (passLimit, (int) preDelaySamples);
    passLimit = std::min (passLimit, (int) network.shortestRead() - 2);
    passLimit = std::min (passLimit, shimmer.passLimit());
    passLimit = std::max (passLimit, 1);

    for (int start = 0; start < n; start += passLimit)
    {
        const int m = std::min (passLimit, n - start);
        float* const l = left + start;
        float* const r = right + start;

        float chainA[kMaxBlock], chainB[kMaxBlock];
        input.runBlock (l, r, chainA, chainB, m);

        double sway[kLfos][kMaxBlock];
        network.advanceLfos (sway, m);
        float o[kLines][kMaxBlock];
        network.readLines (sway, o, m);

        float sum[kMaxBlock];
        sumLines (o, sum, m);

        float s[kMaxBlock];
        shimmer.run (sum, s, m);
        network.feedBack (o, sum, s, chainA, chainB, m);
        output.addTo (o, l, r, wet, m);
    }

    input.storeInto (*this);
    network.storeInto (*this);
    shimmer.storeInto (*this);
    output.storeInto (*this);
}

} // namespace velto
