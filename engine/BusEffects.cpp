#include "BusEffects.h"

#include "Engine.h"

#include <cmath>

namespace velto::fx
{

namespace
{
constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr double kPi = 3.1415926535897932384626433832795;
} // namespace

void drive (Engine& e, float* left, float* right, int n, float a) noexcept
{
    const float d = e.smoothed.drive;
    if (! (d >= 0.002f))
        return;
    const float dc = d > 1.0f ? 1.0f : d;

    const float G = 1.0f + 11.0f * dc * dc;
    const float b = 0.18f * dc;
    const float tb = std::tanh (b);
    const float k = 1.0f / ((1.0f - tb * tb) * std::pow (G, 0.85f));

    for (float* x : { left, right })
        for (int i = 0; i < n; ++i)
        {
            const float y = (std::tanh (G * x[i] + b) - tb) * k;
            x[i] = x[i] + a * (y - x[i]);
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
    const double step = (0.3 * p + 0.25) / e.sampleRate;
    const double piOverRate = kPi / e.sampleRate;
    constexpr double offset[2] = { 0.0, 0.21 };
    float* const channel[2] = { left, right };

    for (int i = 0; i < n; ++i)
    {
        e.phaserPhase += step;
        if (e.phaserPhase >= 1.0)
            e.phaserPhase -= 1.0;

        for (int c = 0; c < 2; ++c)
        {
            const double v = std::sin (kTwoPi * (e.phaserPhase + offset[c]));
            const double f = 220.0 * std::exp2 (3.2 * (0.5 * v + 0.5));
            const double t = std::tan (f * piOverRate);
            const auto coef = (float) ((t - 1.0) / (t + 1.0));

            float* z = e.phaserState[c];
            const float x = channel[c][i];
            float in = x + fbGain * e.phaserFeedback[c];
            for (int s = 0; s < 4; ++s)
            {
                const float out = coef * in + z[s];
                z[s] = in - coef * out;
                in = out;
            }
            e.phaserFeedback[c] = in;
            channel[c][i] = x + a * ((x * dry + wetGain * in) - x);
        }
    }
}

void tone (Engine& e, float* left, float* right, int n, float a) noexcept
{
    const float dB = a * (unit (e.smoothed.tone, 0.5f) - 0.5f) * 18.0f;
    if (! (std::abs (dB) >= 0.01f))
        return;

    const auto g = (float) std::pow (10.0, dB / 40.0);
    const auto c = (float) (1.0 - std::exp (-kTwoPi * 900.0 / e.sampleRate));

    float* const channel[2] = { left, right };
    for (int ch = 0; ch < 2; ++ch)
    {
        float lp = e.toneLow[ch];
        float* x = channel[ch];
        for (int i = 0; i < n; ++i)
        {
            lp += (x[i] - lp) * c;
            x[i] = lp / g + (x[i] - lp) * g;
        }
        e.toneLow[ch] = lp;
    }
}

void tremolo (Engine& e, float* left, float* right, int n, float a) noexcept
{
    const float trem = unit (e.smoothed.trem, 0.35f);
    const float wheel = unit (e.modWheel, 0.0f);
    const float depth = a * unit (trem + (1.0f - trem) * wheel, 0.0f);
    const double f = 0.6 * std::exp2 (4.0 * unit (e.smoothed.rate, 0.62f));
    const float k = 1.0f / (1.0f - 0.5f * depth);
    const double step = f / e.sampleRate;

    for (int i = 0; i < n; ++i)
    {
        e.tremPhase += step;
        if (e.tremPhase >= 1.0)
            e.tremPhase -= 1.0;
        const float l = std::tanh (1.6f * (float) std::sin (kTwoPi * e.tremPhase)) / 0.9217f;
        left[i] *= (1.0f - depth * (0.5f + 0.5f * l)) * k;
        right[i] *= (1.0f - depth * (0.5f - 0.5f * l)) * k;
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
    const double step = 0.08 * std::exp2 (6.5 * unit (e.smoothed.speed, 0.45f)) / e.chorusSampleRate;
    const int32_t length = e.chorusLength;
    const int32_t mask = length - 1;
    const float inCoeff = e.chorusInCoeff;
    const float wetCoeff = e.chorusWetCoeff;
    constexpr double offset[2] = { 0.0, 0.25 };

    float* const channel[2] = { left, right };
    float* const line[2] = { e.chorusLeft.data(), e.chorusRight.data() };

    for (int i = 0; i < n; ++i)
    {
        e.chorusPhase += step;
        if (e.chorusPhase >= 1.0)
            e.chorusPhase -= 1.0;
        const int32_t write = e.chorusWrite;

        for (int ch = 0; ch < 2; ++ch)
        {
            float* buf = line[ch];
            const float x = channel[ch][i];
            e.chorusInLow[ch] += ((x + e.chorusFeedback[ch]) - e.chorusInLow[ch]) * inCoeff;
            const float v = e.chorusInLow[ch];
            buf[write] = std::tanh (1.4f * v) / 1.4f;

            float sum = 0.0f;
            for (int j = 0; j < 3; ++j)
            {
                const auto sweep = (float) std::sin (kTwoPi * (e.chorusPhase + offset[ch] + j / 3.0));
                const float d = (0.5f * sweep + 0.5f) * depth + base + 0.0009f * (float) j * S;
                double pos = (double) write - d;
                if (pos < 0.0)
                    pos += length;
                const auto idx = (int32_t) pos;
                const auto frac = (float) (pos - idx);
                const float t0 = buf[idx & mask];
                sum += t0 + (buf[(idx + 1) & mask] - t0) * frac;
            }

            const float wet = sum * 0.4f;
            float* w = e.chorusWetLow[ch];
            w[0] += (wet - w[0]) * wetCoeff;
            w[1] += (w[0] - w[1]) * wetCoeff;
            e.chorusFeedback[ch] = fb * w[1];
            channel[ch][i] = x * dry + w[1] * wetGain;
        }
        e.chorusWrite = (write + 1) & mask;
    }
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
