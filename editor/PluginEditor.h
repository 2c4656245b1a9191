#pragma once

#include "editor/VeltoView.h"

#include <juce_audio_processors/juce_audio_processors.h>

// The resizable window: one VeltoView, scaled as a whole to the window's width.
class VeltoEditor : public juce::AudioProcessorEditor
{
public:
    explicit VeltoEditor (VeltoProcessor&);
    ~VeltoEditor() override;

    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    void resized() override;

    VeltoProcessor& proc;
    VeltoView view;
    juce::ComponentBoundsConstrainer constrainer;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VeltoEditor)
};
