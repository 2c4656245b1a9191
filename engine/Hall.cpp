/*
 * Sets up and drives the stereo hall reverb. prepare() clamps the rate, sizes and clears every
 * buffer, sets the LFO phasors and then calls update(). update() turns size and shine into line
 * delays, gains, fixed read offsets, filter coefficients, the pre-delay and passLength, and it
 * reads the line sizes that prepare() set. process() splits a block into passes of at most
 * passLength samples and runs the five stages of HallPass.h on each in a fixed order. diffuse()
 * runs only the input stage for one sample.
 */
#include "Hall.h"

#include "HallPass.h"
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
} // namespace

void Hall::prepare (double sr)
{
    // A host never offers a rate outside this; the clamp only keeps the
    // line sizes sane if something does.
    if (! (sr >= 1000.0))
        sr = sr > 0.0 ? 1000.0 : 48000.0;
    sr = std::min (sr, 1536000.0);

    sampleRate = sr;
    // Scales lengths given at 48 kHz: at 96 kHz, diffuser 0 gets 142 * 2 + 1 = 285 samples.
    const double k = sr / 48000.0;

    // The longest pre-delay, at size 1, is 0.035 + 0.045 = 0.08 s, so 0.12 s leaves room.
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
        // At size 1, scale is 0.85 + 0.75 = 1.6, so 1.7 times the base delay leaves room for the
        // LFO sway (modDepth is 16 * k) and the interpolation neighbour.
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
        // Amplitude falls by 10^-3 (-60 dB) over rt60 seconds, so a line of D samples keeps 10^(-3
        // D / (rt60 sr)) per trip.
        lineGain[j] = (float) std::pow (10.0, -3.0 * lineDelay[j] / (rt60 * sampleRate));

        // A read with its next sample stays inside the line.
        const double longest = std::max ((double) lines[j].size() - 2.0, 0.0);
        const double delay = std::clamp (lineDelay[j], 0.0, longest);
        // Reads whole samples behind and interpolates toward the newer sample: a delay of 2849.3
        // gives back 2850 and frac 0.7.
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

    // Extra gain above the output's first corner: shine 1 gives 10^(7/20) - 1, about 1.24, which
    // is +7 dB.
    shelfGain = (float) std::pow (10.0, 7.0 * shine / 20.0) - 1.0f;
    shimmerAmount = 0.16f * shine;

    // A pass may take as many samples as the shortest delay it reads across
    // (the phasors' magnitude stays within 1e-12 of 1 between
    // renormalisations). The shimmer's heads reach back at most its window
    // and 3 samples, so they must not wrap round to what the pass writes ahead.
    const double reach = modDepth * 1.001;
    int limit = hall::kMaxPass;
    for (const auto& d : diffusers)
        limit = std::min (limit, (int) (uint32_t) d.buffer.size());
    limit = std::min (limit, (int) preDelaySamples);
    double shortest = 1.0e9;
    for (const double delay : lineDelay)
        shortest = std::min (shortest, delay - reach);
    // Minus 2 keeps the sample after each read out of what this pass writes.
    limit = std::min (limit, (int) shortest - 2);
    limit = std::min (limit, (int) ((double) (uint32_t) shimmerLine.size() - 0.08 * sampleRate) - 4);
    // Kept at least 1 so the pass loop in process() always advances.
    passLength = std::max (limit, 1);
}

void Hall::diffuse (float xL, float xR, float& chainA, float& chainB)
{
    const float x[2] = { xL, xR };
    float band[2];
    for (int c = 0; c < 2; ++c)
    {
        inLowA[c] += (x[c] - inLowA[c]) * inCoeff[0];
        inLowB[c] += (inLowA[c] - inLowB[c]) * inCoeff[1];
        band[c] = inLowA[c] - inLowB[c];
    }
    hall::Pass pass;
    pass.length = 1;
    pass.mid[0] = (band[0] + band[1]) * 0.5f;
    pass.side[0] = (band[0] - band[1]) * 0.5f;
    hall::diffuseMidSide (*this, pass);
    chainA = pass.chainA[0];
    chainB = pass.chainB[0];
}

void Hall::process (float* left, float* right, int n, float wet)
{
    if (! isPrepared())
        return;

    hall::Pass pass;
    // The last pass takes whatever remains, so n need not be a multiple of passLength.
    for (int start = 0; start < n; start += passLength)
    {
        pass.length = std::min ((int) passLength, n - start);
        hall::readLines (*this, pass);
        hall::readShimmerHeads (*this, pass);
        hall::runFilters (*this, pass, left + start, right + start, wet);
        hall::diffuseMidSide (*this, pass);
        hall::feedBack (*this, pass);
    }

    // States gone quiet end in true zeros.
    zeroInaudible (lineLow);
    zeroInaudible (inLowA);
    zeroInaudible (inLowB);
    zeroInaudible (outLowA);
    zeroInaudible (outLowB);
    zeroInaudible (shimmerLow);
    shimmerIn = zeroIfInaudible (shimmerIn);
}

} // namespace velto
