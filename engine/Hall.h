#pragma once

#include <cstdint>
#include <vector>

namespace velto
{

// Stereo hall reverb: band-limited input, pre-delayed mid, two all-pass
// diffusion chains feeding an eight-line feedback delay network (Householder
// mixing, modulated lines, per-line damping, soft saturation) with an
// octave-up shimmer fed back into it.
//
// Every buffer is sized in prepare() for the largest size; process() never
// allocates. The members are public so the engine and its tests can inspect
// the state directly. process() takes a call in passes of up to passLength
// samples, each stage over the whole pass (engine/HallPass.h).
class Hall
{
public:
    static constexpr int kDiffusers = 8;
    static constexpr int kLines = 8;
    static constexpr int kLfos = 4;

    struct Diffuser
    {
        std::vector<float> buffer;
        uint32_t pos = 0;
    };

    Hall() = default;

    // Sizes and clears every line; the reverb tail is cut.
    void prepare (double sampleRate);

    // Recomputes the size- and shine-dependent values. Values outside 0..1
    // are clamped and NaN falls back to the default, so no value reaching the
    // hall can move a read position out of its line.
    void update (float size, float shine);

    // Adds wet x the hall's output to both buffers in place. Does nothing
    // before prepare().
    void process (float* left, float* right, int n, float wet);

    // The input stage of one sample: band-limit, pre-delay of the mid part,
    // the two diffusion chains. Returns the outputs of chains A and B.
    void diffuse (float xL, float xR, float& chainA, float& chainB);

    bool isPrepared() const { return ! preDelay.empty(); }

    double sampleRate = 48000.0;

    std::vector<float> preDelay;
    uint32_t preWrite = 0;
    int32_t preDelaySamples = 1000;

    Diffuser diffusers[kDiffusers];

    std::vector<float> lines[kLines];
    uint32_t lineWrite[kLines] {};
    double baseDelay[kLines] {};
    double lineDelay[kLines] {};
    float lineGain[kLines] {};
    float lineLow[kLines] {};
    // Derived from lineDelay by update(), so that a pass need not: the
    // unmodulated lines' read as whole samples behind the write position and
    // the fraction towards the sample after.
    uint32_t fixedBack[kLines] {};
    float fixedFrac[kLines] {};
    // Also from update(): the longest pass whose reads never reach a value
    // the same pass writes.
    int32_t passLength = 1;
    float damping = 0.3f;

    double lfoRe[kLfos] {};
    double lfoIm[kLfos] {};
    double lfoCos[kLfos] {};
    double lfoSin[kLfos] {};
    int32_t lfoCount = 0;
    double modDepth = 16.0;

    std::vector<float> shimmerLine;
    uint32_t shimmerWrite = 0;
    double shimmerPhase = 0.0;
    float shimmerIn = 0.0f;
    float shimmerAmount = 0.0f;
    float shimmerLow[2] {};
    float shimmerCoeff[2] {};

    float inLowA[2] {};
    float inLowB[2] {};
    float inCoeff[2] {};
    float outLowA[2] {};
    float outLowB[2] {};
    float outCoeff[2] {};

    float shelfGain = 0.0f;
    double rt60 = 5.0;
    double scale = 1.0;
    float size = 0.5f;
    float shine = 0.5f;

    // Fixed design tables.
    static constexpr int kDiffuserLength[kDiffusers] = { 142, 107, 379, 277, 151, 113, 389, 283 };
    static constexpr float kDiffuserGain = 0.7f;
    static constexpr double kLineSeconds[kLines] = { 0.0371, 0.0437, 0.0539, 0.0613, 0.0719, 0.0833, 0.0971, 0.1097 };
    static constexpr double kLfoRate[kLfos] = { 0.31, 0.47, 0.59, 0.73 };
    static constexpr double kLfoStart[kLfos] = { 0.0, 1.3, 2.6, 3.9 };
    // Lines 0, 3, 5 and 6 are swayed by LFOs 0 to 3; the others are fixed.
    static constexpr int kModulatedLine[kLfos] = { 0, 3, 5, 6 };
    static constexpr int kFixedLine[kLines - kLfos] = { 1, 2, 4, 7 };
};

} // namespace velto
