#pragma once

#include "editor/VeltoView.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

// What a view asked to repaint, seen from outside: the framework hands every repaint request
// of a component to its cached image, so a cached image that only takes notes observes them
// without any window or screen.
struct RepaintLog
{
    int whole = 0;
    std::vector<juce::Rectangle<int>> areas;

    void clear()
    {
        whole = 0;
        areas.clear();
    }
};

class RepaintSpy final : public juce::CachedComponentImage
{
public:
    explicit RepaintSpy (RepaintLog& logToFill) : log (logToFill) { }

    void paint (juce::Graphics&) override { }
    bool invalidateAll() override
    {
        ++log.whole;
        return false;
    }
    bool invalidate (const juce::Rectangle<int>& area) override
    {
        log.areas.push_back (area);
        return false;
    }
    void releaseResources() override { }

private:
    RepaintLog& log;
};

// An image of size x size pixels showing the canvas around centre, magnified by zoom, drawn by
// draw (a function taking the graphics context); canvas point centre lands in the middle of
// pixel (size / 2, size / 2).
template <typename Draw>
juce::Image magnified (juce::Point<float> centre, float zoom, int size, Draw&& draw)
{
    juce::Image image (juce::Image::ARGB, size, size, true);
    juce::Graphics g (image);
    const float middle = (float) (size / 2) + 0.5f;
    g.addTransform (juce::AffineTransform::translation (-centre.x, -centre.y).scaled (zoom).translated (middle, middle));
    draw (g);
    return image;
}
