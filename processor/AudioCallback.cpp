#include "PluginProcessor.h"

// Placeholder until the engine is driven: the instrument stays silent.
void VeltoProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    buffer.clear();
}
