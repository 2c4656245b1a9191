#pragma once

#include "editor/EditorLook.h"
#include "editor/VeltoView.h"

#include <gtest/gtest.h>

// The loading text is part of what the view shows: a test that compares paints made at
// different moments waits until decoding has ended, so the text cannot change between them.
inline bool decodingEnded (VeltoProcessor& proc)
{
    return proc.bank->waitForTables (600000);
}

// A view on a real processor with the default panel order and the knobs in id order,
// so that geometry tables do not depend on the factory presets' arrangement.
struct ViewFixture
{
    ViewFixture()
    {
        proc.knobOrder.clear();
        for (auto* id : VeltoProcessor::knobIds)
            proc.knobOrder.add (id);
        proc.soundOrder = { "bass", "strings", "rhodes" };
        proc.settingOrder = { "preset", "mono", "bansuri", "tuning" };
    }

    void set (const juce::String& id, float normalised)
    {
        auto* parameter = proc.parameterState.getParameter (id);
        ASSERT_NE (parameter, nullptr) << id;
        parameter->setValue (normalised);
    }

    void setHz (float hz)
    {
        auto* tuning = proc.parameterState.getParameter ("tuning");
        tuning->setValue (tuning->convertTo0to1 (hz));
    }

    VeltoProcessor proc;
    VeltoView view { proc };
};

// Draws with a routine of the view into a fresh image of canvas size w x h at a scale,
// over an opaque background, so pixel values can be compared.
template <typename Draw>
juce::Image drawInto (int w, int h, float scale, juce::Colour background, Draw&& draw)
{
    juce::Image image (juce::Image::ARGB, juce::roundToInt ((float) w * scale), juce::roundToInt ((float) h * scale), true,
                       juce::SoftwareImageType());
    juce::Graphics g (image);
    g.fillAll (background);
    g.addTransform (juce::AffineTransform::scale (scale));
    draw (g);
    return image;
}

inline float brightness (juce::Colour c)
{
    return ((float) c.getRed() + (float) c.getGreen() + (float) c.getBlue()) / 3.0f;
}
