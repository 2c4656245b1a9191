#pragma once

#include <cstdint>
#include <limits>

namespace velto
{

// One electric-piano voice: a key recording through the pickup shaper and a
// resonant low-pass, shaped by attack, decay, damper and kill envelopes.
struct TineVoice
{
    bool active = false;
    bool gate = false;
    bool sustained = false;
    bool killed = false;
    bool primed = false; // a chunk start has set its coefficients: it sounds
    int32_t note = 0;
    int32_t key = 0;
    uint64_t serial = 0;
    float velocity = 0.0f;
    double position = 0.0;
    double step = 1.0;
    float cents = 0.0f;
    float gain = 0.0f;
    float level = 0.0f;
    float damperEnv = 1.0f, damperMult = 0.0f;
    float dampTime = 0.13f;
    float decayEnv = 1.0f, decayMult = 1.0f;
    float age = 0.0f;
    float glide = 0.0f, glideFast = 0.0f;
    float attackEnv = 1.0f, attackCoef = 0.0f;
    float killEnv = 1.0f, killMult = 0.0f;
    float cutoff = 20000.0f;
    float ic1 = 0.0f, ic2 = 0.0f;
    float g = 0.0f, k = 1.25f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
    float shaperDrive = 0.0f;
    float makeup = 1.0f;
    float bias = 0.55f, restLevel = 0.8762159f, slope = 0.3699952f;
    float rms = 0.0f;

    // Functions of the note and the velocity alone, the same in every chunk.
    float noteHz = 440.0f;      // the note's frequency
    float keyDrive = 1.25f;     // the pickup drive's dependence on the key
    float velocityDrive = 1.0f; // and on the velocity

    // The inputs of the last chunk's pitch factor, filter tangent and make-up gain:
    // while an input keeps its value, so does what is computed from it (NaN: none yet).
    double pitchCents = std::numeric_limits<double>::quiet_NaN();
    double pitchFactor = 1.0;
    float filterCorner = std::numeric_limits<float>::quiet_NaN();
    float makeupDrive = std::numeric_limits<float>::quiet_NaN();
};

} // namespace velto
