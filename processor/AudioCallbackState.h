#pragma once

#include "AudioCallbackEvents.h"
#include "engine/EngineParams.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <vector>

// What the audio callback keeps besides the processor's own members: the raw
// value of every parameter it reads, looked up once so the audio thread never
// builds an id string; the scratch channels for an output with fewer than two
// channels, sized before audio starts; the block's events merged with the editor's notes,
// reserved before audio starts; and the last complete effect order.
class AudioCallbackState
{
public:
    explicit AudioCallbackState (juce::AudioProcessorValueTreeState& parameters);

    // Sizes the scratch channels and the event buffer; runs in prepareToPlay, never on the
    // audio thread.
    void prepare (int maximumBlockSize);

    bool isPrepared() const noexcept { return scratchFrames > 0; }

    // Writes every field of the parameter block from the current parameter
    // values ("mono" and "tuning" are not in it).
    void writeTargets (velto::EngineParams& targets) const noexcept;

    // Takes the six entries of the effect order written by another thread.
    // They are written one by one, so a reader can catch them halfway; only
    // a permutation of 0..5 replaces the order in use.
    const int32_t* effectOrder (const std::atomic<int> (&entries)[velto::parameters::numModules]) noexcept;

    // The concert pitch as semitones from A 440; NaN counts as 440.
    float tuningOffset() const noexcept;

    bool mono() const noexcept;

    // An offline render waits for the samples at most once per instance: after the tables
    // arrived or the bound passed it goes on like real-time processing.
    bool offlineWaitPending() const noexcept { return ! offlineWaitDone; }
    void endOfflineWait() noexcept { offlineWaitDone = true; }

    float* scratchLeft() noexcept { return scratch.data(); }
    float* scratchRight() noexcept { return scratch.data() + scratchFrames; }
    int scratchSize() const noexcept { return scratchFrames; }

    BlockEvents& blockEvents() noexcept { return events; }

    // The bass type as an index 0..3: truncated, NaN counts as 0.
    static int32_t bassTypeIndex (float raw) noexcept;

    // True when the six entries hold each module 0..5 exactly once.
    static bool isPermutation (const int (&order)[velto::parameters::numModules]) noexcept;

private:
    enum FloatField
    {
        attack,
        decay,
        release,
        volume,
        air,
        swell,
        meend,
        vibrato,
        drive,
        phase,
        tone,
        trem,
        rate,
        space,
        size,
        shine,
        chorus,
        speed,
        rhodesLevel,
        stringsLevel,
        bassLevel,
        rhodesPan,
        stringsPan,
        bassPan,
        numFloatFields
    };

    std::atomic<float>* floats[numFloatFields] {};
    std::atomic<float>* sources[velto::parameters::numSounds] {};
    std::atomic<float>* effects[velto::parameters::numModules] {};
    std::atomic<float>* bansuri = nullptr;
    std::atomic<float>* basstype = nullptr;
    std::atomic<float>* tuning = nullptr;
    std::atomic<float>* monoSwitch = nullptr;

    // The order in use until a complete one arrives.
    velto::EffectOrder orderInUse = velto::defaultEffectOrder;
    std::vector<float> scratch;
    int scratchFrames = 0;
    BlockEvents events;
    bool offlineWaitDone = false;
};
