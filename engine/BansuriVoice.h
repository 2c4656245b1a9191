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

// What every bansuri voice shares for one span.
struct BansuriSpanShared
{
    // per sample
    float attackCoef = 0.0f;
    float breathMult = 0.0f;
    float noiseCoef = 0.0f;
    // once per voice and span
    double dt = 0.0; // the span's duration in seconds
    double maxFrequency = 0.0;
    float glideMult = 1.0f, glideFastMult = 1.0f;
    float vibratoDepth = 0.0f; // cents at full swell
    float gainCommon = 0.0f;
};

// One voice's resonator tuning, weights and gain for one span.
struct BansuriSpanVoice
{
    float c1 = 0.0f, c2 = 0.0f;
    float w1 = 0.0f, w2 = 0.0f;
    float outGain = 0.0f;
    bool held = false; // gate or pedal: the envelope rises
};

// Two double values side by side in one SSE2 register.
typedef double DoublePair __attribute__ ((vector_size (16)));

// sin of two angles from 0 to 0.51 (the resonators' range reaches 0.16 pi) at once, in
// double precision: the Taylor series to x^15, whose remainder there lies below 1e-19,
// so that only the rounding of the last operations counts (an ulp or so).
inline DoublePair resonatorSines (DoublePair x) noexcept
{
    const DoublePair z = x * x;
    DoublePair p = z * (-1.0 / 1307674368000.0) + 1.0 / 6227020800.0;
    p = p * z + -1.0 / 39916800.0;
    p = p * z + 1.0 / 362880.0;
    p = p * z + -1.0 / 5040.0;
    p = p * z + 1.0 / 120.0;
    p = p * z + -1.0 / 6.0;
    return x + (x * z) * p;
}

// Adds n samples (at most one 32-sample chunk) of one voice into the two buses,
// one sample after the other: the form every faster path must equal.
void addBansuriVoice (BansuriVoice& voice, const BansuriSpanVoice& values, const BansuriSpanShared& shared, int n, float* left,
                      float* right) noexcept;

// The same for `count` voices, four at a time side by side. Each sample's sum is
// taken in voice order, so the buses end up exactly as addBansuriVoice called for
// one voice after the other leaves them.
void addBansuriVoices (BansuriVoice* const voices[], const BansuriSpanVoice values[], int count, const BansuriSpanShared& shared,
                       int n, float* left, float* right) noexcept;

} // namespace velto
