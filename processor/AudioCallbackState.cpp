#include "AudioCallbackState.h"

#include <cmath>

namespace
{
// Parameter ids of the float fields, in FloatField order, and where each goes.
struct FloatSource
{
    const char* id;
    float velto::EngineParams::*field;
};

constexpr FloatSource floatSources[] = {
    { "attack", &velto::EngineParams::attack },
    { "decay", &velto::EngineParams::decay },
    { "release", &velto::EngineParams::release },
    { "volume", &velto::EngineParams::volume },
    { "air", &velto::EngineParams::air },
    { "swell", &velto::EngineParams::swell },
    { "meend", &velto::EngineParams::meend },
    { "vibrato", &velto::EngineParams::vibrato },
    { "drive", &velto::EngineParams::drive },
    { "phase", &velto::EngineParams::phase },
    { "tone", &velto::EngineParams::tone },
    { "trem", &velto::EngineParams::trem },
    { "rate", &velto::EngineParams::rate },
    { "space", &velto::EngineParams::space },
    { "size", &velto::EngineParams::size },
    { "shine", &velto::EngineParams::shine },
    { "chorus", &velto::EngineParams::chorus },
    { "speed", &velto::EngineParams::speed },
    { "lvl_rhodes", &velto::EngineParams::rhodesLevel },
    { "strings", &velto::EngineParams::stringsLevel },
    { "bass", &velto::EngineParams::bassLevel },
    { "pan_rhodes", &velto::EngineParams::rhodesPan },
    { "pan_strings", &velto::EngineParams::stringsPan },
    { "pan_bass", &velto::EngineParams::bassPan },
};

constexpr const char* sourceIds[3] = { "src_rhodes", "src_strings", "src_bass" };
constexpr const char* effectIds[6] = { "fx_drive", "fx_phase", "fx_tone", "fx_trem", "fx_hall", "fx_chorus" };

// The scratch channels never shrink below this, so hosts that under-announce
// their block size rarely need the segmented path.
constexpr int minimumScratch = 1024;

float read (const std::atomic<float>* handle, float fallback) noexcept
{
    return handle != nullptr ? handle->load (std::memory_order_relaxed) : fallback;
}

bool isOn (const std::atomic<float>* handle, bool fallback) noexcept
{
    return handle != nullptr ? handle->load (std::memory_order_relaxed) > 0.5f : fallback;
}
} // namespace

AudioCallbackState::AudioCallbackState (juce::AudioProcessorValueTreeState& parameters)
{
    static_assert (std::size (floatSources) == numFloatFields);
    for (int f = 0; f < numFloatFields; ++f)
        floats[f] = parameters.getRawParameterValue (floatSources[f].id);
    for (int s = 0; s < 3; ++s)
        sources[s] = parameters.getRawParameterValue (sourceIds[s]);
    for (int m = 0; m < 6; ++m)
        effects[m] = parameters.getRawParameterValue (effectIds[m]);
    bansuri = parameters.getRawParameterValue ("bansuri");
    basstype = parameters.getRawParameterValue ("basstype");
    tuning = parameters.getRawParameterValue ("tuning");
    monoSwitch = parameters.getRawParameterValue ("mono");
}

void AudioCallbackState::prepare (int maximumBlockSize)
{
    const int frames = juce::jmax (minimumScratch, maximumBlockSize);
    if (frames > scratchFrames)
    {
        scratch.assign ((size_t) frames * 2, 0.0f);
        scratchFrames = frames;
    }
}

void AudioCallbackState::writeTargets (velto::EngineParams& t) const noexcept
{
    static const velto::EngineParams defaults;
    for (int f = 0; f < numFloatFields; ++f)
        t.*(floatSources[f].field) = read (floats[f], defaults.*(floatSources[f].field));

    t.rhodesOn = isOn (sources[0], defaults.rhodesOn);
    t.stringsOn = isOn (sources[1], defaults.stringsOn);
    t.bassOn = isOn (sources[2], defaults.bassOn);
    t.bansuri = isOn (bansuri, defaults.bansuri);
    t.basstype = bassTypeIndex (read (basstype, 0.0f));
    for (int m = 0; m < 6; ++m)
        t.effectOn[m] = isOn (effects[m], true);

    t.pickupDrive = 0.4f;
    t.velocityCurve = 0.6f;
    t.bansuriLevel = 0.18f;
    t.bansuriShape = 0.7f;
}

const int32_t* AudioCallbackState::effectOrder (const std::atomic<int> (&entries)[6]) noexcept
{
    int order[6];
    for (int slot = 0; slot < 6; ++slot)
        order[slot] = entries[slot].load();
    if (isPermutation (order))
        for (int slot = 0; slot < 6; ++slot)
            orderInUse[slot] = order[slot];
    return orderInUse;
}

bool AudioCallbackState::isPermutation (const int (&order)[6]) noexcept
{
    bool seen[6] {};
    for (int m : order)
    {
        if (m < 0 || m >= 6 || seen[m])
            return false;
        seen[m] = true;
    }
    return true;
}

float AudioCallbackState::tuningOffset() const noexcept
{
    float hz = read (tuning, 440.0f);
    if (std::isnan (hz))
        hz = 440.0f;
    hz = juce::jlimit (400.0f, 480.0f, hz);
    return 12.0f * std::log2 (hz / 440.0f);
}

bool AudioCallbackState::mono() const noexcept
{
    return isOn (monoSwitch, false);
}

int32_t AudioCallbackState::bassTypeIndex (float raw) noexcept
{
    if (! (raw >= 0.0f))
        return 0; // NaN and negatives
    if (raw >= 3.0f)
        return 3;
    return (int32_t) raw;
}
