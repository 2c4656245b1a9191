#include "Hall.h"

#include "FastTanh.h"
#include "Inaudible.h"
#include "KnobLaws.h"
#include "ParameterTable.h"

#include <algorithm>
#include <cmath>

namespace velto
{

namespace
{
constexpr double kTwoPi = 6.283185307179586476925286766559;

float onePoleCoeff (double hz, double sampleRate)
{
    return (float) (1.0 - std::exp (-kTwoPi * hz / sampleRate));
}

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

// The saturator of all eight lines, x already clamped: tanh (x) x 1.25.
inline void saturate (const float (&x)[Hall::kLines], float (&y)[Hall::kLines]) noexcept
{
#if defined(__GNUC__)
    typedef float Float4 __attribute__ ((vector_size (16)));
    for (int half = 0; half < 2; ++half)
    {
        Float4 v;
        __builtin_memcpy (&v, x + 4 * half, sizeof (v));
        const Float4 t = fastTanhFit (v) * 1.25f;
        __builtin_memcpy (y + 4 * half, &t, sizeof (t));
    }
#else
    for (int j = 0; j < Hall::kLines; ++j)
        y[j] = fastTanhFit (x[j]) * 1.25f;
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

    // Band-limit, pre-delay of the mid part, then the two diffusion chains,
    // for m samples. Every delay here is at least m samples long, so each
    // stage can take the whole span in one pass: its reads never reach what
    // the same pass writes.
    void runBlock (const float* xL, const float* xR, float* chainA, float* chainB, int m) noexcept
    {
        float mid[kMaxBlock], side[kMaxBlock];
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

        auto read = (int64_t) preWrite - preDelaySamples;
        if (read < 0)
            read += preLength;
        auto r = (uint32_t) read;
        for (int i = 0; i < m; ++i)
        {
            const float delayed = pre[r];
            pre[preWrite] = zeroIfInaudible (mid[i]);
            if (++r == preLength)
                r = 0;
            if (++preWrite == preLength)
                preWrite = 0;
            chainA[i] = delayed + side[i];
            chainB[i] = delayed - side[i];
        }

        for (int d = 0; d < Hall::kDiffusers; ++d)
        {
            float* io = d < 4 ? chainA : chainB;
            float* const buf = diffuser[d];
            const uint32_t len = diffuserLength[d];
            uint32_t p = diffuserPos[d];
            for (int i = 0; i < m; ++i)
            {
                const float in = io[i];
                const float out = buf[p] - Hall::kDiffuserGain * in;
                buf[p] = zeroIfInaudible (in + Hall::kDiffuserGain * out);
                io[i] = out;
                if (++p == len)
                    p = 0;
            }
            diffuserPos[d] = p;
        }
    }

    void run (float xL, float xR, float& chainA, float& chainB) noexcept
    {
        runBlock (&xL, &xR, &chainA, &chainB, 1);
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

    const double window = 0.08 * sampleRate;
    const double phaseStep = 1.0 / window;
    const bool shimmerOn = shimmerAmount > 0.0001f;
    float* const shimmerData = shimmerLine.data();
    const auto shimmerLength = (uint32_t) shimmerLine.size();
    uint32_t shWrite = shimmerWrite;
    double shPhase = shimmerPhase;
    float shIn = shimmerIn;
    float shLow[2] = { shimmerLow[0], shimmerLow[1] };
    const float shCoeff[2] = { shimmerCoeff[0], shimmerCoeff[1] };
    const float shAmount = shimmerAmount;

    double re[kLfos], im[kLfos], rotCos[kLfos], rotSin[kLfos];
    for (int k = 0; k < kLfos; ++k)
    {
        re[k] = lfoRe[k];
        im[k] = lfoIm[k];
        rotCos[k] = lfoCos[k];
        rotSin[k] = lfoSin[k];
    }
    int32_t count = lfoCount;
    const double depth = modDepth;

    float* line[kLines];
    uint32_t length[kLines], write[kLines];
    double delayOf[kLines], maxDelay[kLines];
    float gain[kLines], low[kLines];
    double shortest = 1.0e9;
    for (int j = 0; j < kLines; ++j)
    {
        line[j] = lines[j].data();
        length[j] = (uint32_t) lines[j].size();
        write[j] = lineWrite[j];
        delayOf[j] = lineDelay[j];
        maxDelay[j] = (double) length[j] - 2.0;
        gain[j] = lineGain[j];
        low[j] = lineLow[j];
        shortest = std::min (shortest, lineDelay[j] - depth * 1.001);
    }
    const float damp = damping;

    // A block pass may take as many samples as the shortest delay it reads
    // across: then no read reaches a value written in the same pass.
    int blockLimit = kMaxBlock;
    for (int d = 0; d < kDiffusers; ++d)
        blockLimit = std::min (blockLimit, (int) input.diffuserLength[d]);
    blockLimit = std::min (blockLimit, (int) preDelaySamples);
    blockLimit = std::min (blockLimit, (int) shortest - 2);
    blockLimit = std::max (blockLimit, 1);

    // The unmodulated lines read at a fixed whole-sample distance and
    // fraction for the whole call.
    uint32_t fixedRead[kFixed];
    float fixedFrac[kFixed];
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

    float outA[2] = { outLowA[0], outLowA[1] };
    float outB[2] = { outLowB[0], outLowB[1] };
    const float outC[2] = { outCoeff[0], outCoeff[1] };
    const float shelf = shelfGain;

    for (int start = 0; start < n; start += blockLimit)
    {
        const int m = std::min (blockLimit, n - start);
        float* const l = left + start;
        float* const r = right + start;

        float chainA[kMaxBlock], chainB[kMaxBlock];
        input.runBlock (l, r, chainA, chainB, m);

        // LFOs, one rotation per sample.
        double lfo[kLfos][kMaxBlock];
        for (int i = 0; i < m; ++i)
        {
            for (int k = 0; k < kLfos; ++k)
            {
                const double nr = re[k] * rotCos[k] - im[k] * rotSin[k];
                const double ni = re[k] * rotSin[k] + rotCos[k] * im[k];
                re[k] = nr;
                im[k] = ni;
                lfo[k][i] = depth * ni;
            }
            if (count < 4095)
                ++count;
            else
            {
                for (int k = 0; k < kLfos; ++k)
                {
                    const double mag = std::sqrt (re[k] * re[k] + im[k] * im[k]);
                    re[k] /= mag;
                    im[k] /= mag;
                }
                count = 0;
            }
        }

        // Line outputs of the whole block: every read lies behind this
        // block's writes.
        float o[kLines][kMaxBlock];
        for (int mod = 0; mod < kModulated; ++mod)
        {
            const int j = kModulatedLine[mod];
            const float* const data = line[j];
            const uint32_t len = length[j];
            const double* const sway = lfo[mod];
            for (int i = 0; i < m; ++i)
            {
                double delay = delayOf[j] + sway[i];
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
            const float* const data = line[j];
            const uint32_t len = length[j];
            const float frac = fixedFrac[f];
            uint32_t rd = fixedRead[f];
            for (int i = 0; i < m; ++i)
            {
                const uint32_t next = rd + 1 == len ? 0 : rd + 1;
                const float a = data[rd];
                o[j][i] = a + (data[next] - a) * frac;
                rd = next;
            }
            fixedRead[f] = rd;
        }

        float sum[kMaxBlock];
        for (int i = 0; i < m; ++i)
        {
            float total = 0.0f;
            for (int j = 0; j < kLines; ++j)
                total += o[j][i];
            sum[i] = total;
        }

        // Shimmer: two read heads at twice the writing speed, crossfaded. Its
        // input is the network's sum one sample back.
        float s[kMaxBlock];
        for (int i = 0; i < m; ++i)
        {
            s[i] = 0.0f;
            if (shimmerOn)
            {
                shimmerData[shWrite] = zeroIfInaudible (shIn);
                shPhase += phaseStep;
                if (shPhase >= 1.0)
                    shPhase -= 1.0;
                const double p1 = shPhase;
                double p2 = p1 + 0.5;
                if (p2 >= 1.0)
                    p2 -= 1.0;
                const double phases[2] = { p1, p2 };
                float heads[2];
                for (int h = 0; h < 2; ++h)
                {
                    double pos = (double) shWrite - ((1.0 - phases[h]) * window + 2.0);
                    if (pos < 0.0)
                        pos += shimmerLength;
                    heads[h] = readLinear (shimmerData, shimmerLength, pos);
                }
                const float g = (float) (4.0 * p1 * (1.0 - p1)) * heads[0] + (float) (4.0 * p2 * (1.0 - p2)) * heads[1];
                if (++shWrite == shimmerLength)
                    shWrite = 0;

                shLow[0] += (g - shLow[0]) * shCoeff[0];
                const float hp = g - shLow[0];
                shLow[1] += (hp - shLow[1]) * shCoeff[1];
                s[i] = shLow[1] * shAmount;
            }
            shIn = 0.35f * sum[i];
        }

        // Feedback: Householder mix, gain, damping and the saturator, the
        // eight lines side by side.
        for (int i = 0; i < m; ++i)
        {
            const float h = 0.25f * sum[i];
            const float halfShimmer = 0.5f * s[i];
            const float a = 0.35f * chainA[i], b = 0.35f * chainB[i];
            const float inject[kLines] = { a - halfShimmer, a + halfShimmer, a - halfShimmer, a + halfShimmer,
                                           b - halfShimmer, b + halfShimmer, b - halfShimmer, b + halfShimmer };
            float drive[kLines];
            for (int j = 0; j < kLines; ++j)
            {
                const float v = (o[j][i] - h) * gain[j];
                low[j] += (v - low[j]) * damp;
                drive[j] = fastTanhClampInput (0.8f * (low[j] + inject[j]));
            }
            float feedback[kLines];
            saturate (drive, feedback);
            for (int j = 0; j < kLines; ++j)
            {
                line[j][write[j]] = zeroIfInaudible (feedback[j]);
                if (++write[j] == length[j])
                    write[j] = 0;
            }
        }

        // Stereo output through the shelf and the high-pass.
        for (int i = 0; i < m; ++i)
        {
            const float y[2] = { 0.5f * (o[0][i] - o[2][i] + o[4][i] - o[6][i]),
                                 0.5f * (o[1][i] - o[3][i] + o[5][i] - o[7][i]) };
            float out[2];
            for (int c = 0; c < 2; ++c)
            {
                outA[c] += (y[c] - outA[c]) * outC[0];
                const float z = y[c] + shelf * (y[c] - outA[c]);
                outB[c] += (z - outB[c]) * outC[1];
                out[c] = z - outB[c];
            }
            l[i] += wet * out[0];
            r[i] += wet * out[1];
        }
    }

    input.storeInto (*this);
    shimmerWrite = shWrite;
    shimmerPhase = shPhase;
    shimmerIn = zeroIfInaudible (shIn);
    shimmerLow[0] = zeroIfInaudible (shLow[0]);
    shimmerLow[1] = zeroIfInaudible (shLow[1]);
    for (int k = 0; k < kLfos; ++k)
    {
        lfoRe[k] = re[k];
        lfoIm[k] = im[k];
    }
    lfoCount = count;
    for (int j = 0; j < kLines; ++j)
    {
        lineWrite[j] = write[j];
        lineLow[j] = zeroIfInaudible (low[j]);
    }
    for (int c = 0; c < 2; ++c)
    {
        outLowA[c] = zeroIfInaudible (outA[c]);
        outLowB[c] = zeroIfInaudible (outB[c]);
    }
}

} // namespace velto
