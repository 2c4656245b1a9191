/*
 * Looks up every parameter's raw atomic value once in the constructor, then reads those values on
 * the audio thread into the engine's parameter block, the tuning offset, the mono switch and the
 * bass type index. Each read falls back to a default when a handle is null: either the field of a
 * default-built EngineParams or the table row's default. prepare only grows the scratch storage,
 * holding both channels in one vector, and reserves the event buffer. effectOrder adopts a new
 * effect order only when all six entries form a permutation; otherwise the last good order stays
 * in use.
 */
#include "AudioCallbackState.h"

#include <algorithm>
#include <cmath>

namespace
{
namespace params = velto::parameters;

// The table rows of the float fields, in FloatField order, and where each goes.
struct FloatSource
{
    // Index into the parameter table; used to look up the parameter's handle.
    int row;
    // Pointer to the EngineParams member that receives this row's value.
    float velto::EngineParams::*field;
};

// Must follow FloatField order: the constructor stores floats[f] from floatSources[f].row, and
// writeTargets writes floats[f] into floatSources[f].field, while the static_assert below checks
// only the count.
constexpr FloatSource floatSources[] = {
    { params::row ("attack"), &velto::EngineParams::attack },
    { params::row ("decay"), &velto::EngineParams::decay },
    { params::row ("release"), &velto::EngineParams::release },
    { params::row ("volume"), &velto::EngineParams::volume },
    { params::row ("air"), &velto::EngineParams::air },
    { params::row ("swell"), &velto::EngineParams::swell },
    { params::row ("meend"), &velto::EngineParams::meend },
    { params::row ("vibrato"), &velto::EngineParams::vibrato },
    { params::row ("drive"), &velto::EngineParams::drive },
    { params::row ("phase"), &velto::EngineParams::phase },
    { params::row ("tone"), &velto::EngineParams::tone },
    { params::row ("trem"), &velto::EngineParams::trem },
    { params::row ("rate"), &velto::EngineParams::rate },
    { params::row ("space"), &velto::EngineParams::space },
    { params::row ("size"), &velto::EngineParams::size },
    { params::row ("shine"), &velto::EngineParams::shine },
    { params::row ("chorus"), &velto::EngineParams::chorus },
    { params::row ("speed"), &velto::EngineParams::speed },
    { params::soundLevel (0), &velto::EngineParams::rhodesLevel },
    { params::soundLevel (1), &velto::EngineParams::stringsLevel },
    { params::soundLevel (2), &velto::EngineParams::bassLevel },
    { params::soundPan (0), &velto::EngineParams::rhodesPan },
    { params::soundPan (1), &velto::EngineParams::stringsPan },
    { params::soundPan (2), &velto::EngineParams::bassPan },
};

// Supplies both the fallback pitch and the clamp range for tuningOffset.
constexpr const auto& tuningRow = params::table[params::tuning];

// The scratch channels never shrink below this, so hosts that under-announce
// their block size rarely need the segmented path.
constexpr int minimumScratch = 1024;

// A relaxed load is enough because only the value itself is used, with no ordering against other
// memory.
float read (const std::atomic<float>* handle, float fallback) noexcept
{
    return handle != nullptr ? handle->load (std::memory_order_relaxed) : fallback;
}

// A threshold of 0.5 splits a normalised switch, so 0.7 reads as on and 0.3 as off.
bool isOn (const std::atomic<float>* handle, bool fallback) noexcept
{
    return handle != nullptr ? handle->load (std::memory_order_relaxed) > 0.5f : fallback;
}
} // namespace

AudioCallbackState::AudioCallbackState (juce::AudioProcessorValueTreeState& parameters)
{
    static_assert (std::size (floatSources) == numFloatFields);
    // Every parameter has a handle: the floats, the sound and effect switches, the bansuri
    // switch, the bass type, the tuning and the mono switch.
    static_assert (numFloatFields + params::numSounds + params::numModules + 4 == params::count);
    // The id string is built here once per parameter, so the audio thread never builds one; read
    // and isOn treat a null result as absent.
    const auto handle = [&parameters] (int row) { return parameters.getRawParameterValue (params::idOf (row)); };
    for (int f = 0; f < numFloatFields; ++f)
        floats[f] = handle (floatSources[f].row);
    for (int s = 0; s < params::numSounds; ++s)
        sources[s] = handle (params::soundSwitch (s));
    for (int m = 0; m < params::numModules; ++m)
        effects[m] = handle (params::effectSwitch (m));
    bansuri = handle (params::bansuri);
    basstype = handle (params::bassType);
    tuning = handle (params::tuning);
    monoSwitch = handle (params::mono);
}

void AudioCallbackState::prepare (int maximumBlockSize)
{
    // A 256-frame host block still gets 1024 frames, and a 4096-frame block gets 4096.
    const int frames = juce::jmax (minimumScratch, maximumBlockSize);
    // A smaller later prepare keeps the larger buffer, so scratchSize never shrinks.
    if (frames > scratchFrames)
    {
        // One vector holds both channels: left in [0, frames), right in [frames, 2 * frames).
        scratch.assign ((size_t) frames * 2, 0.0f);
        scratchFrames = frames;
    }
    events.prepare();
}

void AudioCallbackState::writeTargets (velto::EngineParams& t) const noexcept
{
    // Built once on first call and then shared as the source of every fallback below.
    static const velto::EngineParams defaults;
    for (int f = 0; f < numFloatFields; ++f)
        t.*(floatSources[f].field) = read (floats[f], defaults.*(floatSources[f].field));

    t.rhodesOn = isOn (sources[0], defaults.rhodesOn);
    t.stringsOn = isOn (sources[1], defaults.stringsOn);
    t.bassOn = isOn (sources[2], defaults.bassOn);
    t.bansuri = isOn (bansuri, defaults.bansuri);
    // The raw choice value arrives as a float and is truncated and clamped by bassTypeIndex.
    t.basstype = bassTypeIndex (read (basstype, (float) defaults.basstype));
    for (int m = 0; m < params::numModules; ++m)
        t.effectOn[m] = isOn (effects[m], defaults.effectOn[m]);

    // Runs after every field has been written, so it sees the values just read.
    velto::applyPlayedConstants (t);
}

// Each entry is loaded separately, so a half-written order such as {1, 1, 2, 3, 4, 5} fails
// isPermutation and the previous order is kept. The returned pointer refers to this object's
// storage and is overwritten by the next adopted order.
const int32_t* AudioCallbackState::effectOrder (const std::atomic<int> (&entries)[params::numModules]) noexcept
{
    int order[params::numModules];
    for (int slot = 0; slot < params::numModules; ++slot)
        order[slot] = entries[slot].load();
    if (isPermutation (order))
        std::copy (order, order + params::numModules, orderInUse.begin());
    return orderInUse.data();
}

bool AudioCallbackState::isPermutation (const int (&order)[params::numModules]) noexcept
{
    // Zero-initialised, so every module starts unseen.
    bool seen[params::numModules] {};
    for (int m : order)
    {
        // Fails on the first out-of-range or repeated entry; for example, the second 2 in {0, 2,
        // 2, ...} is rejected.
        if (m < 0 || m >= params::numModules || seen[m])
            return false;
        seen[m] = true;
    }
    return true;
}

float AudioCallbackState::tuningOffset() const noexcept
{
    constexpr float concertA = 440.0f; // the offset counts semitones from A 440
    float hz = read (tuning, tuningRow.defaultValue);
    // Replaced before clamping, because jlimit gives no meaningful result for NaN.
    if (std::isnan (hz))
        hz = tuningRow.defaultValue;
    hz = juce::jlimit (tuningRow.low, tuningRow.high, hz);
    // For example, 432 Hz gives 12 * log2(432 / 440), about -0.32 semitones, and 880 Hz gives +12.
    return 12.0f * std::log2 (hz / concertA);
}

bool AudioCallbackState::mono() const noexcept
{
    return isOn (monoSwitch, params::table[params::mono].defaultValue > 0.5f);
}

int32_t AudioCallbackState::bassTypeIndex (float raw) noexcept
{
    // Written as a negated comparison because any comparison with NaN is false, so NaN falls into
    // this branch.
    if (! (raw >= 0.0f))
        return 0; // NaN and negatives
    if (raw >= params::numBassTypes - 1.0f)
        return params::numBassTypes - 1;
    // Truncates, so a raw value of 2.7 gives index 2.
    return (int32_t) raw;
}
