#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace velto::ui
{
// A window's paint straight into the window system's image. The framework copies an image onto
// its window's 32-bit image one pixel at a time, blending, even when every source pixel is
// opaque; a paint that knows where the window's pixels lie copies whole rows instead.

// The framework's software renderer, telling what it draws into while its state is plain.
class WindowRenderer final : public juce::LowLevelGraphicsSoftwareRenderer
{
public:
    WindowRenderer (const juce::Image& target, juce::Point<int> origin, const juce::RectangleList<int>& clip);

    // Puts the opaque pixels of source's area where drawing it at `at` (current coordinates)
    // would, inside the clip: the bytes drawImageAt writes there. False when the state is not
    // plain (a transform beyond a translation, a clip that is not a list of rectangles, a
    // transparency layer, a target or source in an unexpected format): nothing was drawn then.
    bool copyOpaque (const juce::Image& source, juce::Rectangle<int> sourceArea, juce::Point<int> at);

    // Exact under a scale as well: the framework answers from the clip's bounds alone once the
    // transform scales, and a paint of several areas would then draw for all that lies between.
    bool clipRegionIntersects (const juce::Rectangle<int>&) override;
};

// Draws source's area (every pixel opaque) at `at`: rows copied when g paints into a window's
// image through a WindowRenderer, otherwise the framework's own image draw with g's colour
// set to opaque black. Either gives the same pixels.
void drawOpaqueImage (juce::Graphics& g, const juce::Image& source, juce::Rectangle<int> sourceArea, juce::Point<int> at);

// The look a window's own component is given so that its paints come through a WindowRenderer.
// It draws nothing itself; the components inside keep the look they had.
class WindowLook final : public juce::LookAndFeel_V4
{
public:
    std::unique_ptr<juce::LowLevelGraphicsContext> createGraphicsContext (const juce::Image& imageToRenderOn,
                                                                          juce::Point<int> origin,
                                                                          const juce::RectangleList<int>& initialClip) override;
};
} // namespace velto::ui
