#include "FactoryPresets.h"
#include "PluginProcessor.h"

namespace
{
void setNotifying (juce::RangedAudioParameter& parameter, float normalised)
{
    parameter.setValueNotifyingHost (normalised); // set, then tell the listeners; no gesture
}
} // namespace

int VeltoProcessor::soundMask() const
{
    int mask = 0;
    for (int s = 0; s < numSounds; ++s)
        if (const auto* value = parameterState.getRawParameterValue (srcId (s)); value != nullptr && value->load() > 0.5f)
            mask |= soundBit[s];
    return mask;
}

bool VeltoProcessor::presetsLeave (const juce::String& parameterId)
{
    return parameterId == velto::parameters::idOf (velto::parameters::tuning);
}

juce::String VeltoProcessor::soundTag (int mask)
{
    juce::String tag ("QK.");
    for (int s = numSounds; --s >= 0;) // bass first, rhodes last
        if ((mask & soundBit[s]) != 0)
            tag << soundNumber[s];
    return tag;
}

int VeltoProcessor::programOfMask (int mask)
{
    for (int i = 0; i < numFactoryPresets; ++i)
        if (programMasks[i] == mask)
            return i;
    return 0;
}

juce::StringArray VeltoProcessor::getAllPresetNames() const
{
    return presetNamesWith (userPresetFiles());
}

juce::StringArray VeltoProcessor::presetNamesWith (const juce::Array<juce::File>& userFiles)
{
    juce::StringArray names;
    for (const auto mask : programMasks)
        names.add (soundTag (mask));
    for (const auto& file : userFiles)
        names.add (presetNameOf (file));
    return names;
}

void VeltoProcessor::loadPreset (int index)
{
    const juce::ScopedLock lock (stateLock);
    const auto names = getAllPresetNames();
    const auto n = names.size();
    const auto idx = ((index % n) + n) % n;

    if (idx < numFactoryPresets)
    {
        const auto& record = factory()[idx];

        for (auto* parameter : getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
                if (! presetsLeave (ranged->getParameterID()))
                    setNotifying (*ranged, ranged->getDefaultValue());

        for (const auto& [id, value] : record.params)
            if (auto* parameter = parameterState.getParameter (id))
                setNotifying (*parameter, value);

        juce::StringArray order;
        for (const auto* id : record.order)
            order.add (id);
        auto sortedOrder = order;
        juce::StringArray sortedIds (knobIds, numKnobs);
        sortedOrder.sort (false);
        sortedIds.sort (false);
        if (sortedOrder == sortedIds)
            knobOrder = order;

        rebuildFxOrder();
    }
    else
    {
        // The entry's file as listed now; an entry gone since the names were read loads nothing.
        const auto files = userPresetFiles();
        if (idx - numFactoryPresets < files.size())
            loadUserPreset (files.getReference (idx - numFactoryPresets));
        return;
    }

    makeCurrent (idx, names[idx]);
}

bool VeltoProcessor::loadUserPreset (const juce::File& file)
{
    const juce::ScopedLock lock (stateLock); // the editor's menu calls it directly
    // A file that cannot be read or is no preset changes nothing and does not become the current
    // preset: its name in the panel would claim a sound that was never loaded.
    if (! applyUserPresetFile (file))
        return false;

    const auto position = userPresetFiles().indexOf (file);
    makeCurrent (numFactoryPresets + juce::jmax (0, position), presetNameOf (file));
    return true;
}

void VeltoProcessor::makeCurrent (int index, const juce::String& name)
{
    presetIndex = index;
    presetName = name;
    loadedMask = soundMask();
    ++presetSerial;
}

juce::String VeltoProcessor::displayPresetName() const
{
    const juce::ScopedLock lock (stateLock);
    const auto mask = soundMask();
    if (presetIndex >= numFactoryPresets && mask == loadedMask)
        return presetName;
    return soundTag (mask);
}

void VeltoProcessor::stepPreset (int delta)
{
    const juce::ScopedLock lock (stateLock); // the sounds the step starts from stay those it loads over
    auto r = ((int64_t) programOfMask (soundMask()) + delta) % numFactoryPresets;
    if (r < 0)
        r += numFactoryPresets;
    loadPreset ((int) r);
}

int VeltoProcessor::getNumPrograms()
{
    return numFactoryPresets;
}

// The framework's VST3 controller, when a host restores a project, maps this value through its
// program parameter and selects the result whenever it differs from this value. Each of 0 to 6
// maps onto itself, so answering within them never loads a program over the restored state;
// while a user preset is current the answer is the program of the sounds it was loaded with.
int VeltoProcessor::getCurrentProgram()
{
    const juce::ScopedLock lock (stateLock);
    // The controller asks for this when a host synchronises it after a restore.
    restoreAnnouncer.announceRestoredValues();
    if (presetIndex < 0)
        return 0;
    if (presetIndex < numFactoryPresets)
        return presetIndex;
    return programOfMask (loadedMask);
}

void VeltoProcessor::setCurrentProgram (int index)
{
    const juce::ScopedLock lock (stateLock);
    restoreAnnouncer.announceRestoredValues();
    if (index >= 0 && index < getNumPrograms())
        loadPreset (index);
}

const juce::String VeltoProcessor::getProgramName (int index)
{
    return juce::isPositiveAndBelow (index, numFactoryPresets) ? soundTag (programMasks[index]) : juce::String();
}

void VeltoProcessor::changeProgramName (int, const juce::String&) { }
