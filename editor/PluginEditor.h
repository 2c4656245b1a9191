#pragma once

#include "editor/VeltoView.h"
#include "editor/WindowImage.h"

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
    // Gives the window that holds the editor on screen the look whose renderer lets the view
    // copy rows into the window's image, and takes it back when the editor leaves that window.
    void parentHierarchyChanged() override;

    VeltoProcessor& proc;
    VeltoView view;
    juce::ComponentBoundsConstrainer constrainer;

private:
    void releaseWindow();

    velto::ui::WindowLook windowLook;
    // The window that has windowLook, while it has it.
    juce::Component::SafePointer<juce::Component> lookedWindow;
    // The editor keeps the look it would have had from the window: set while it has that look.
    bool keepsLook = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VeltoEditor)
};
