#pragma once

#include "SampleTypes.h"

#include <cstdint>
#include <limits>

namespace velto
{

struct LayerPlayerRun;
struct SteppedPosition;

constexpr int kMaxLayerSamples = 192;
constexpr int kNumLayerVoices = 32;
constexpr int kNumLayerPlayers = 5;
// Room for voices that were taken over while sounding and fade out under the new ones.
constexpr int kNumFadingLayerVoices = 8;
// Time constant of that fade, in seconds.
constexpr double kTakeOverFade = 0.006;

// What the layer voices read of the engine's parameters, copied at every chunk
// start and at every note-on.
struct LayerParams
{
    float stringsLevel = 0.35f, air = 0.2f, swell = 0.35f;
    float velocityCurve = 0.6f;
    float bassLevel = 0.0f;
    int32_t basstype = 0;
    float groupOn[2] { 0.0f, 0.0f };
    float bansuriMix = 0.0f;
    float attackFloor = 0.1f;
    float glideTau = 0.1f;
    float vibratoCents = 0.0f;
    float vibratoLfo = 0.0f;
    float filterCap = 4.0f;
    float attackTime = 0.0f;
    float releaseTime = 0.0f;
    float panLeft[2] { 1.0f, 1.0f };
    float panRight[2] { 1.0f, 1.0f };
};

// Where a player's recording wraps or stops and what its reads need of it, taken
// once when the voice starts: the bank hands its recordings over once and never
// changes one under a sounding voice, so every call would find the same.
struct LayerRecordingGeometry
{
    const int16_t* left = nullptr;
    const int16_t* right = nullptr;
    int32_t numFrames = 0;
    bool looped = false, stereo = false;
    // The loop end kept inside the decoded frames, and the loop start.
    double loopEnd = 0.0, loopStart = 0.0;
    // As single steps take them: wrap point (none: infinity), the way back, the stop point.
    double wrapAt = 0.0, back = 0.0, stopAt = 0.0;
};

struct LayerPlayer
{
    bool active = false;
    int32_t sample = 0;
    double position = 0.0;
    double step = 1.0;
    float gain = 0.0f;
    // Frames per output sample: step x pitch factor x the voice's glide and vibrato ratio.
    double increment = 0.0;
    LayerRecordingGeometry geometry;
};

struct LayerVoice
{
    bool active = false, gate = false, sustained = false, releasing = false;
    int32_t note = 0;
    uint64_t serial = 0;
    float velocity = 0.0f;
    LayerPlayer players[kNumLayerPlayers] {};
    float env = 0.0f;
    float releaseMult = 1.0f;
    float lpCoef = 1.0f;
    float lpLeft = 0.0f, lpRight = 0.0f;
    float age = 0.0f;
    float glide = 0.0f, glideFast = 0.0f;
    float baseCutoff = 0.0f;
    // The bansuri mix and filter cap that lpCoef was last computed from (-1: none yet).
    float cutoffMix = -1.0f, cutoffCap = -1.0f;

    // The pitch factor and ratio that the players' increments were taken from (none yet).
    double incrementPitch = std::numeric_limits<double>::quiet_NaN();
    double incrementRatio = std::numeric_limits<double>::quiet_NaN();
    // While a voice is not heard and its increments stay the same, its players stay
    // where they are and are moved on by all the samples since `settledAt` (a count
    // of the layer part's samples) at once, when they are next needed.
    uint64_t settledAt = 0;
    // Every active player moves by single steps that wrap at most once (no step
    // longer than half its loop), and at least one of them loops, so the voice can
    // lose none of its players by moving on.
    bool steppable = false, keepsPlaying = false;
};

// The string and bass layers: one voice per note-on, five sample players each.
class Layers
{
public:
    // Player group: 0 strings, 1 bass.
    static constexpr int kGroup[kNumLayerPlayers] { 0, 0, 0, 0, 1 };

    LayerSample layerSamples[kMaxLayerSamples] {};
    int32_t layerCount = 0;
    bool hasLayers = false;
    bool layerSustain = false;
    double layerRate = 48000.0;
    LayerParams layerParams;
    LayerVoice layerVoices[kNumLayerVoices] {};
    uint64_t layerSerial = 0;
    float layerPitch = 0.0f;
    float groupSwitch[2] { 0.0f, 0.0f };
    LayerVoice fadingVoices[kNumFadingLayerVoices] {};
    // Samples rendered so far: the clock of the players' `settledAt`.
    uint64_t renderedSamples = 0;

    // The exponentials of the last render call and what they were computed from
    // (with the sample rate, which only reset() changes).
    struct CallExponentials
    {
        static constexpr int kInputs = 7;
        float inputs[kInputs] {};
        bool valid = false;
        float attackCoef = 0.0f, e1 = 0.0f, e2 = 0.0f;
        double pitch = 1.0;
    };
    CallExponentials callExponentials;

    Layers() noexcept;

    void noteOn (int note, float velocity, float glide, float glideFast) noexcept;
    void noteOff (int note) noexcept;
    void allNotesOff() noexcept;
    void releaseSustained() noexcept;

    // Adds every layer voice into the two voice buses (n <= 32).
    void render (float* busLeft, float* busRight, int n) noexcept;

    // Makes every voice idle (sample-rate change).
    void reset (double sampleRate) noexcept;

    // Moves every voice's players to where they are now: voices that are not heard
    // leave them behind between render calls.
    void settlePlayers() noexcept;

    // Index of the table entry of `group` whose root lies nearest to `note`, or -1.
    int nearestSample (int group, int note) const noexcept;

    // Folds a note by octaves into lo..hi.
    static int foldNote (int note, int lo, int hi) noexcept;

private:
    struct CallValues;
    struct QuietVoices;

    void release (LayerVoice& v) noexcept;
    void releaseRestruck (int note) noexcept;
    int chooseVoice() noexcept;
    void startPlayers (LayerVoice& voice, int note, float velocity) noexcept;
    void fadeOut (const LayerVoice& v) noexcept;
    CallValues callValues (int n) noexcept;
    void renderVoice (LayerVoice& voice, const CallValues& call, QuietVoices& quiet, int n) noexcept;
    double startCall (LayerVoice& voice, const CallValues& call) noexcept;
    void takeIncrements (LayerVoice& voice, double pitch, double r) noexcept;
    static void settle (LayerVoice& voice, uint64_t at) noexcept;
    static SteppedPosition steppedPosition (const LayerPlayer& player) noexcept;
    static LayerRecordingGeometry recordingGeometry (const LayerSample& sample) noexcept;
    static bool unheard (const LayerVoice& voice, const CallValues& call) noexcept;
    int playerRuns (LayerVoice& voice, const CallValues& call, LayerPlayerRun* runs) const noexcept;
};

} // namespace velto
