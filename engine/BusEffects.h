#pragma once

#include "engine/ParameterTable.h"

#include <cmath>

namespace velto
{

class Engine;

// The six effect modules of the bus, by module number:
// 0 drive, 1 phaser, 2 tone, 3 tremolo, 4 hall, 5 chorus.
// Each runs in place on n samples of both channels with the module's smoothed
// on/off amount a, reads its knobs from the engine's smoothed parameters and
// keeps its state in the engine. A module whose own threshold is not met
// leaves the audio and its state untouched.
namespace fx
{
constexpr int kNumModules = parameters::numModules;
enum Module
{
    driveModule = 0,
    phaserModule = 1,
    toneModule = 2,
    tremoloModule = 3,
    hallModule = 4,
    chorusModule = 5
};

void drive (Engine& e, float* left, float* right, int n, float a) noexcept;
void phaser (Engine& e, float* left, float* right, int n, float a) noexcept;
void tone (Engine& e, float* left, float* right, int n, float a) noexcept;
void tremolo (Engine& e, float* left, float* right, int n, float a) noexcept;
void hall (Engine& e, float* left, float* right, int n, float a) noexcept;
void chorus (Engine& e, float* left, float* right, int n, float a) noexcept;

// Runs module m; anything outside 0..5 does nothing.
void run (int m, Engine& e, float* left, float* right, int n, float a) noexcept;

// Whether n values are all zeros (told by the bits, so NaN never counts), and of
// which signs.
enum class Zeros
{
    none,
    positive,
    signedZeros
};
Zeros zeros (const float* x, int n) noexcept;

// True when each of the n values is +0 or -0.
bool allZero (const float* x, int n) noexcept;

// A knob value as the effects use it: inside 0..1, NaN replaced by the fallback.
inline float unit (float x, float fallback) noexcept
{
    return parameters::unitOr (x, fallback);
}
} // namespace fx

} // namespace velto
