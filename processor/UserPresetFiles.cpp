#include "PluginProcessor.h"

juce::File VeltoProcessor::userPresetDir()
{
    return juce::File::getSpecialLocation (juce::File::userMusicDirectory).getChildFile ("QK.159").getChildFile ("Presets");
}

juce::Array<juce::File> VeltoProcessor::userPresetFiles() const { return {}; }
