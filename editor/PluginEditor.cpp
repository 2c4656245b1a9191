#include "processor/PluginProcessor.h"

// Placeholder until the drawn editor lands: the framework's generic parameter editor.
juce::AudioProcessorEditor* VeltoProcessor::createEditor()
{
    return new juce::GenericAudioProcessorEditor (*this);
}
