#pragma once

#include <cstdint>

namespace velto
{

// One synthesized bamboo-flute voice: per-voice noise through two resonators
// (note and octave) plus a breath hiss.
struct BansuriVoice
{
    bool active = false;
    bool gate = false;
    bool sustained = false;
    int32_t note = 0;
    float amp = 0.0f;
    float env = 0.0f;
    float breath = 0.0f;
    float releaseMult = 1.0f;
    float glide = 0.0f, glideFast = 0.0f;
    float age = 0.0f;
    float low1 = 0.0f, band1 = 0.0f;
    float low2 = 0.0f, band2 = 0.0f;
    float noiseLow = 0.0f;
    uint32_t noiseState = 1;
};

} // namespace velto
