#pragma once

#include <cstdint>

namespace velto
{

// One decoded tine recording. The memory belongs to the sample bank; the
// record only points into it.
struct KeySample
{
    const int16_t* data = nullptr; // first channel, followed by 4 zero frames
    int32_t numFrames = 0;         // frames without the guard frames
    float tuneCents = 0.0f;        // cents sharp; the voice subtracts it
    float gain = 1.0f;
};

// One decoded string or bass recording.
struct LayerSample
{
    const int16_t* left = nullptr;
    const int16_t* right = nullptr; // equal to left for a one-channel file
    int32_t numFrames = 0;
    double sourceRate = 0.0;
    int32_t group = 0;
    int32_t rootNote = 0;
    float tuneCents = 0.0f;
    float gain = 1.0f;
    int32_t loopStart = -1; // -1 and -1 for a one-shot
    int32_t loopEnd = -1;
};

struct KeyInfo
{
    int32_t note;
    float tuneCents;
    float gain;
};

struct LayerInfo
{
    int32_t group;
    int32_t rootNote;
    float tuneCents;
    float gain;
    int32_t loopStart;
    int32_t loopEnd;
    const char* file;
};

constexpr int kNumKeys = 73;
constexpr int kFirstKeyNote = 28;
constexpr int kNumStringRows = 99;
constexpr int kNumSynthRows = 44;

extern const KeyInfo kKeyInfo[kNumKeys];
extern const LayerInfo kStringInfo[kNumStringRows];
extern const LayerInfo kSynthInfo[kNumSynthRows];

} // namespace velto
