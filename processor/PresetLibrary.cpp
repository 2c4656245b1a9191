#include "PluginProcessor.h"

// Placeholder library until the factory presets land: the programs exist, loading only moves the fields.
void VeltoProcessor::loadPreset (int index)
{
    presetIndex = index;
    ++presetSerial;
}

juce::StringArray VeltoProcessor::getAllPresetNames() const
{
    return { "QK.1", "QK.5", "QK.9", "QK.15", "QK.19", "QK.59", "QK.159" };
}

juce::String VeltoProcessor::displayPresetName() const { return presetName; }

void VeltoProcessor::stepPreset (int delta) { loadPreset (presetIndex + delta); }

int VeltoProcessor::getNumPrograms() { return 7; }
int VeltoProcessor::getCurrentProgram() { return juce::jlimit (0, 6, presetIndex); }
void VeltoProcessor::setCurrentProgram (int index)
{
    if (index >= 0 && index < 7)
        loadPreset (index);
}
const juce::String VeltoProcessor::getProgramName (int index)
{
    const auto names = getAllPresetNames();
    return juce::isPositiveAndBelow (index, 7) ? names[index] : juce::String();
}
void VeltoProcessor::changeProgramName (int, const juce::String&) {}
