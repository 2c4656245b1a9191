#pragma once

#include "BansuriVoice.h"
#include "EngineParams.h"
#include "Hall.h"
#include "LayerVoices.h"
#include "SampleTypes.h"
#include "TineVoice.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

namespace velto
{

constexpr int kChunkSize = 32;
constexpr int kNumTineVoices = 48;
constexpr int kNumBansuriVoices = 16;

// Walks n samples along the free-running 32-sample control grid: calls
// onChunk() at every grid start and onSpan(offset, length) for each piece that
// does not cross a grid line.
template <typename OnChunk, typename OnSpan>
void walkControlGrid (int32_t& chunkPos, int n, OnChunk&& onChunk, OnSpan&& onSpan)
{
    int pos = 0;
    while (pos < n)
    {
        if (chunkPos == 0)
            onChunk();
        const int m = (n - pos < kChunkSize - chunkPos) ? n - pos : kChunkSize - chunkPos;
        onSpan (pos, m);
        pos += m;
        chunkPos = (chunkPos + m) % kChunkSize;
    }
}

// The whole sound engine. Audio thread only; no allocation after prepare().
class Engine
{
public:
    Engine() noexcept;
    ~Engine();
    Engine (const Engine&) = delete;
    Engine& operator= (const Engine&) = delete;

    void prepare (double newSampleRate);
    void render (float* left, float* right, int n) noexcept;
    void updateChunk() noexcept;
    void renderVoices (float* mono, int n) noexcept;
    void renderBus (float* left, float* right, int n) noexcept;

    void noteOn (int note, float velocity) noexcept;
    void noteOff (int note) noexcept;
    void allNotesOff() noexcept;
    void releaseSustained() noexcept;

    // Voice loops of the bus stage: add into voiceBusLeft / voiceBusRight.
    void renderLayerVoices (int n) noexcept;
    void renderBansuriVoices (int n) noexcept;

    // The parts of the bansuri voice loop: the values all voices share for a span of
    // n samples, each given voice's own values for it (moving its age and glide on),
    // and the end rules after the span.
    BansuriSpanShared bansuriSpanShared (int n) noexcept;
    void startBansuriSpans (BansuriVoice* const voices[], int count, const BansuriSpanShared& shared,
                            BansuriSpanVoice values[]) const noexcept;
    static void endBansuriSpan (BansuriVoice& voice) noexcept;

    // Effects, DC blocker and limiter part of prepare().
    void prepareBus (double newSampleRate);

    // Shared voice helpers.
    static float shapedVelocity (float v, float curve) noexcept;
    static float velocityGain (float v, float curve, float c) noexcept;
    static double glideTime (float meend, bool bansuri) noexcept;
    static double releaseTime (float release) noexcept;

    //==============================================================================
    // Parameters and control grid
    EngineParams targets;
    EngineParams smoothed;
    // What sanitise() last made of targets: while targets keep those bytes, there is
    // nothing to sanitise again (the processor writes them once per block).
    EngineParams sanitisedTargets;
    bool targetsSanitised = false;
    double sampleRate = 48000.0;
    int32_t chunkPos = 0;
    double clock = 0.0;
    float pitchBend = 0.0f;
    float modWheel = 0.0f;
    float tuningOffset = 0.0f;
    float smoothedPitch = 0.0f;
    bool sustain = false;
    float rhodesAmount = 1.0f;
    float bansuriMix = 0.0f;
    double vibratoPhase = 0.0;
    double vibratoRatePhase = 0.0;
    float vibratoLfo = 0.0f;
    float appliedSize = -1.0f;
    float appliedShine = -1.0f;
    float keyMeter[kNumKeys] {};
    // Every keyMeter entry outside [keyMeterFrom, keyMeterTo) is +0, so the fade
    // per chunk need not visit it (only the engine writes the meter).
    int32_t keyMeterFrom = 0, keyMeterTo = 0;

    // Sample tables, handed over by the processor
    KeySample keySamples[kNumKeys] {};
    double keyRate = 48000.0;
    bool hasKeys = false;

    // Note handling
    bool keyDown[128] {};
    double lastNoteOffTime = -10.0;
    double lastNoteOnTime = -10.0;
    double lastBansuriOn = -10.0;
    int32_t prevNote = -1;
    bool chordOpen = false;

    // Voices
    TineVoice tineVoices[kNumTineVoices] {};
    uint64_t tineSerial = 0;
    // Bit i set: tine voice i may be active. A voice starts only through
    // startTineVoice(), which sets its bit; the loops that visit the active voices
    // (in array order) clear the bits of the idle ones they meet.
    uint64_t tineMaybeActive = 0;
    static_assert (kNumTineVoices <= 64);

    // The per-chunk values every tine voice shares and what they were computed from
    // (with the sample rate, which only prepare() changes).
    struct TineChunkValues
    {
        static constexpr int kInputs = 4;
        float inputs[kInputs] {};
        bool valid = false;
        float decayMult = 1.0f, glideMult = 1.0f, glideFastMult = 1.0f, driveBase = 0.0f;
    };
    TineChunkValues tineChunkValues;
    Layers layers;
    BansuriVoice bansuriVoices[kNumBansuriVoices] {};

    // The bansuri voices' shared values of the last span and what they came from.
    struct BansuriSpanCache
    {
        double rate = 0.0;
        int32_t n = 0;
        float meend = 0.0f;
        bool bansuri = false;
        bool valid = false;
        BansuriSpanShared values;
    };
    BansuriSpanCache bansuriSpanCache;

    // The layer part's table and pedal, reachable under the engine's own names.
    LayerSample (&layerSamples)[kMaxLayerSamples] = layers.layerSamples;
    int32_t& layerCount = layers.layerCount;
    bool& hasLayers = layers.hasLayers;
    bool& layerSustain = layers.layerSustain;

    // Bus, effects and output stage
    float voiceBusLeft[kChunkSize] {};
    float voiceBusRight[kChunkSize] {};
    float dcIn = 0.0f, dcOut = 0.0f;
    // The tine bus's pan gains and the pan angle they were computed from (NaN: none yet).
    float tinePanAngle = std::numeric_limits<float>::quiet_NaN();
    float tinePanLeft = 1.0f, tinePanRight = 1.0f;
    // The string and bass pans that the layer part's pan gains were computed from (NaN: none yet).
    float layerPanAngle[2] { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN() };
    double dcCoeff = 0.998;
    float effectAmount[parameters::numModules] { 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f };
    float toneLow[2] {};
    double tremPhase = 0.0;
    double phaserPhase = 0.0;
    float phaserState[2][4] {};
    float phaserFeedback[2] {};
    Hall hall; // declared before the chorus lines: they are freed first
    double chorusSampleRate = 48000.0;
    double chorusPhase = 0.0;
    int32_t chorusLength = 0;
    int32_t chorusWrite = 0;
    std::vector<float> chorusLeft, chorusRight;
    float chorusInLow[2] {};
    float chorusWetLow[2][2] {};
    float chorusFeedback[2] {};
    float chorusInCoeff = 0.5f, chorusWetCoeff = 0.5f;
    // How many of the samples last written to both chorus lines, counted back from the
    // write position, hold +0 (at most chorusLength: then both lines are silent).
    int32_t chorusQuietRun = 0;
    // Values the effects compute once per call, with the inputs they came from: a call
    // whose inputs are the same to the bit takes them as they are. An LFO's step per
    // sample (from a knob and a sample rate) with the step's cosine and sine; the drive
    // curve's constants; the tone tilt's gain and low-pass coefficient.
    struct LfoStep
    {
        bool valid = false;
        float knob = 0.0f;
        double rate = 0.0;
        double step = 0.0, cosine = 1.0, sine = 0.0;
    };
    LfoStep tremStep, phaserStep, chorusStep;
    struct DriveCurve
    {
        bool valid = false;
        float drive = 0.0f;
        float gain = 1.0f, bias = 0.0f, biasTanh = 0.0f, scale = 1.0f;
    };
    DriveCurve driveCurve;
    struct ToneTilt
    {
        bool valid = false;
        float dB = 0.0f;
        double rate = 0.0;
        float gain = 1.0f, coeff = 0.0f;
    };
    ToneTilt toneTilt;
    // The hall's wet curve space^1.3 and the space it came from.
    struct HallCurve
    {
        bool valid = false;
        float space = 0.0f;
        float curve = 0.0f;
    };
    HallCurve hallCurve;
    // False makes the effects take their full per-sample forms even on silence, for
    // the tests that hold the shortcuts to them.
    bool effectShortcuts = true;
    float limiterGain = 1.0f;
    float limiterRelease = 0.001f;
    // The master gain and the volume it was computed from (NaN: none yet).
    float masterGainVolume = std::numeric_limits<float>::quiet_NaN();
    float masterGain = 0.6f;

    // Calls visit (voice) for every active tine voice, in array order.
    template <typename Visit>
    void forActiveTines (Visit&& visit) noexcept
    {
        for (uint64_t bits = tineMaybeActive; bits != 0; bits &= bits - 1)
        {
            const int i = std::countr_zero (bits);
            if (tineVoices[i].active)
                visit (tineVoices[i]);
            else
                tineMaybeActive &= ~(uint64_t (1) << i);
        }
    }

private:
    void smoothParameters() noexcept;
    void fadeSwitches() noexcept;
    void advanceVibrato() noexcept;
    void refreshLayerParams (bool atChunkStart) noexcept;
    void startTineVoice (int note, float v, float g, float gf) noexcept;
    void updateTineVoices() noexcept;
    void updateTineChunkValues() noexcept;
    void startBansuriVoice (int note, float v, float g, float gf) noexcept;
    void updateKeyMeter() noexcept;
};

} // namespace velto
