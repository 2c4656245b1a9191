#include "Hall.h"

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

// Keeps a knob value inside 0..1; NaN takes the fallback.
float unitOr (float value, float fallback)
{
    if (! (value == value))
        return fallback;
    return std::clamp (value, 0.0f, 1.0f);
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
        sr = sr == sr && sr > 0.0 ? 1000.0 : 48000.0;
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
    size = unitOr (newSize, 0.55f);
    shine = unitOr (newShine, 0.45f);

    rt60 = 1.2 * std::exp2 (5.0 * size);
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

void Hall::diffuse (float xL, float xR, float& chainA, float& chainB)
{
    float band[2];
    const float x[2] = { xL, xR };
    for (int c = 0; c < 2; ++c)
    {
        inLowA[c] += (x[c] - inLowA[c]) * inCoeff[0];
        inLowB[c] += (inLowA[c] - inLowB[c]) * inCoeff[1];
        band[c] = inLowA[c] - inLowB[c];
    }

    const auto preLength = (uint32_t) preDelay.size();
    const float mid = (band[0] + band[1]) * 0.5f;
    const float side = (band[0] - band[1]) * 0.5f;
    preDelay[preWrite] = mid;
    const float pre = preDelay[(preLength + preWrite - (uint32_t) preDelaySamples) % preLength];
    if (++preWrite == preLength)
        preWrite = 0;

    float a = pre + side;
    float b = pre - side;
    for (int d = 0; d < kDiffusers; ++d)
    {
        auto& diffuser = diffusers[d];
        float& in = d < 4 ? a : b;
        float* slot = diffuser.buffer.data() + diffuser.pos;
        const float out = *slot - kDiffuserGain * in;
        *slot = in + kDiffuserGain * out;
        if (++diffuser.pos == (uint32_t) diffuser.buffer.size())
            diffuser.pos = 0;
        in = out;
    }
    chainA = a;
    chainB = b;
}

float Hall::readShimmer (double distance) const
{
    const auto length = (uint32_t) shimmerLine.size();
    double pos = (double) shimmerWrite - distance;
    if (pos < 0.0)
        pos += length;
    return readLinear (shimmerLine.data(), length, pos);
}

void Hall::process (float* left, float* right, int n, float wet)
{
    if (! isPrepared())
        return;

    const double window = 0.08 * sampleRate;
    const double phaseStep = 1.0 / window;
    const auto shimmerLength = (uint32_t) shimmerLine.size();

    uint32_t lineLength[kLines];
    double maxDelay[kLines];
    for (int j = 0; j < kLines; ++j)
    {
        lineLength[j] = (uint32_t) lines[j].size();
        maxDelay[j] = (double) lineLength[j] - 2.0;
    }

    for (int i = 0; i < n; ++i)
    {
        const float xL = left[i];
        const float xR = right[i];

        float chainA, chainB;
        diffuse (xL, xR, chainA, chainB);

        float s = 0.0f;
        if (shimmerAmount > 0.0001f)
        {
            shimmerLine[shimmerWrite] = shimmerIn;
            shimmerPhase += phaseStep;
            if (shimmerPhase >= 1.0)
                shimmerPhase -= 1.0;
            const double p1 = shimmerPhase;
            double p2 = p1 + 0.5;
            if (p2 >= 1.0)
                p2 -= 1.0;
            const float v1 = readShimmer ((1.0 - p1) * window + 2.0);
            const float v2 = readShimmer ((1.0 - p2) * window + 2.0);
            const float g = (float) (4.0 * p1 * (1.0 - p1)) * v1 + (float) (4.0 * p2 * (1.0 - p2)) * v2;
            if (++shimmerWrite == shimmerLength)
                shimmerWrite = 0;

            shimmerLow[0] += (g - shimmerLow[0]) * shimmerCoeff[0];
            const float hp = g - shimmerLow[0];
            shimmerLow[1] += (hp - shimmerLow[1]) * shimmerCoeff[1];
            s = shimmerLow[1] * shimmerAmount;
        }

        double lfo[kLfos];
        for (int k = 0; k < kLfos; ++k)
        {
            const double re = lfoRe[k] * lfoCos[k] - lfoIm[k] * lfoSin[k];
            const double im = lfoRe[k] * lfoSin[k] + lfoCos[k] * lfoIm[k];
            lfoRe[k] = re;
            lfoIm[k] = im;
            lfo[k] = modDepth * im;
        }
        if (lfoCount < 4095)
            ++lfoCount;
        else
        {
            for (int k = 0; k < kLfos; ++k)
            {
                const double mag = std::sqrt (lfoRe[k] * lfoRe[k] + lfoIm[k] * lfoIm[k]);
                lfoRe[k] /= mag;
                lfoIm[k] /= mag;
            }
            lfoCount = 0;
        }

        float o[kLines];
        float sum = 0.0f;
        for (int j = 0; j < kLines; ++j)
        {
            double delay = lineDelay[j] + (kLineLfo[j] >= 0 ? lfo[kLineLfo[j]] : 0.0);
            delay = std::clamp (delay, 0.0, maxDelay[j]);
            double pos = (double) lineWrite[j] - delay;
            if (pos < 0.0)
                pos += lineLength[j];
            o[j] = readLinear (lines[j].data(), lineLength[j], pos);
            sum += o[j];
        }

        const float h = 0.25f * sum;
        shimmerIn = 0.35f * sum;

        for (int j = 0; j < kLines; ++j)
        {
            const float v = (o[j] - h) * lineGain[j];
            lineLow[j] += (v - lineLow[j]) * damping;
            const float e = 0.35f * (j < 4 ? chainA : chainB) + ((j & 1) == 0 ? -0.5f * s : 0.5f * s);
            lines[j][lineWrite[j]] = std::tanh (0.8f * (lineLow[j] + e)) * 1.25f;
            if (++lineWrite[j] == lineLength[j])
                lineWrite[j] = 0;
        }

        const float y[2] = { 0.5f * (o[0] - o[2] + o[4] - o[6]), 0.5f * (o[1] - o[3] + o[5] - o[7]) };
        float out[2];
        for (int c = 0; c < 2; ++c)
        {
            outLowA[c] += (y[c] - outLowA[c]) * outCoeff[0];
            const float z = y[c] + shelfGain * (y[c] - outLowA[c]);
            outLowB[c] += (z - outLowB[c]) * outCoeff[1];
            out[c] = z - outLowB[c];
        }

        left[i] = xL + wet * out[0];
        right[i] = xR + wet * out[1];
    }
}

} // namespace velto
