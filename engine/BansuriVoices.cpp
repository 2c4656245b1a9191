#include "Engine.h"

#include <algorithm>
#include <cmath>

namespace velto
{
namespace
{
constexpr double kPi = 3.14159265358979323846;
}

void Engine::startBansuriVoice (int note, float v, float g, float gf) noexcept
{
    int chosen = -1;
    for (int i = 0; i < kNumBansuriVoices && chosen < 0; ++i)
        if (! bansuriVoices[i].active)
            chosen = i;
    if (chosen < 0)
    {
        chosen = 0;
        for (int i = 1; i < kNumBansuriVoices; ++i)
            if (bansuriVoices[i].env < bansuriVoices[chosen].env)
                chosen = i;
    }

    BansuriVoice& b = bansuriVoices[chosen];
    b.sustained = false;
    b.env = 0.0f;
    b.age = 0.0f;
    b.low1 = b.band1 = b.low2 = b.band2 = b.noiseLow = 0.0f;
    b.active = true;
    b.gate = true;
    b.note = note;
    b.amp = 0.6f * v + 0.4f;
    b.breath = 1.0f;
    b.releaseMult = 1.0f;
    b.glide = g;
    b.glideFast = gf;

    // The generator runs on from the voice's previous state, mixed with the note,
    // so two strikes of one note never share their noise.
    const uint32_t x = b.noiseState * 2654435761u + (uint32_t) note * 40503u;
    b.noiseState = x + 1u == 0u ? 1u : x + 1u;
}

void Engine::renderBansuriVoices (int n) noexcept
{
    // Spans never cross the 32-sample grid; the scratch buffers hold one chunk.
    n = std::clamp (n, 0, kChunkSize);
    bool anyActive = false;
    for (const auto& b : bansuriVoices)
        anyActive = anyActive || b.active;
    if (n == 0 || ! anyActive)
        return;
    const float gainCommon = bansuriMix * smoothed.bansuriLevel;
    const double dt = n / sampleRate;
    const float attackCoef = (float) (1.0 - std::exp (-1.0 / (0.07 * sampleRate)));
    const float breathMult = (float) std::exp (-1.0 / (0.05 * sampleRate));
    const float noiseCoef = (float) (1.0 - std::exp (-2.0 * kPi * 3200.0 / sampleRate));
    const float e1 = (float) std::exp (-dt / glideTime (smoothed.meend, smoothed.bansuri));
    const float e2 = (float) std::exp (-dt / 0.022);
    const double fmax = 0.16 * sampleRate;
    const float vibratoDepth = smoothed.vibrato * 28.0f * bansuriMix * vibratoLfo;

    for (auto& b : bansuriVoices)
    {
        if (! b.active)
            continue;

        const float x = std::clamp ((b.age - 0.3f) / 0.9f, 0.0f, 1.0f);
        const float vib = (3.0f - 2.0f * x) * x * x * vibratoDepth;
        b.age += (float) dt;

        const double cents = (double) (vib + b.glideFast) + 100.0 * (double) smoothedPitch + (double) b.glide;
        double f = 440.0 * std::exp2 ((b.note - 69) / 12.0) * std::exp2 (cents / 1200.0);
        if (! (f >= 0.0))
            f = 0.0;
        const float c1 = (float) (2.0 * std::sin (kPi * std::min (f, fmax) / sampleRate));
        const float c2 = (float) (2.0 * std::sin (kPi * std::min (2.0 * f, fmax) / sampleRate));
        b.glide *= e1;
        b.glideFast *= e2;

        const float w1 = 0.9f * std::sqrt (0.12f / std::max (c1, 0.0001f));
        const float w2 = 0.35f * std::sqrt (0.12f / std::max (c2, 0.0001f));
        const float outGain = b.amp * gainCommon * 0.16f;
        const bool held = b.gate || b.sustained;

        const float releaseMult = b.releaseMult;
        uint32_t state = b.noiseState;
        float low1 = b.low1, band1 = b.band1, low2 = b.low2, band2 = b.band2;
        float noiseLow = b.noiseLow, env = b.env, breath = b.breath;
        for (int t = 0; t < n; ++t)
        {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const float nz = (float) (int32_t) state * 4.656613e-10f;

            low1 += c1 * band1;
            const float high1 = nz - low1 - 0.06f * band1;
            band1 += c1 * high1;

            low2 += c2 * band2;
            const float high2 = nz - low2 - 0.06f * band2;
            band2 += c2 * high2;

            noiseLow += noiseCoef * (nz - noiseLow);
            const float hiss = 0.06f * (nz - noiseLow);

            env = held ? env + (1.0f - env) * attackCoef : env * releaseMult;
            breath *= breathMult;

            const float y = (w1 * band1 + w2 * band2 + hiss * (1.0f + 3.0f * breath)) * (0.55f * env + 0.5f * breath) * outGain;
            voiceBusLeft[t] += 0.92f * y;
            voiceBusRight[t] += y;
        }
        b.noiseState = state;
        b.low1 = low1;
        b.band1 = band1;
        b.low2 = low2;
        b.band2 = band2;
        b.noiseLow = noiseLow;
        b.env = env;
        b.breath = breath;

        // The breath transient has long gone; keep it from sinking into denormals.
        if (b.breath < 1.0e-20f)
            b.breath = 0.0f;

        if (! b.gate && ! b.sustained && b.env < 0.0001f)
            b.active = false;
    }
}

} // namespace velto
