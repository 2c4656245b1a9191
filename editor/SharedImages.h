#pragma once

#include <juce_events/juce_events.h>
#include <juce_graphics/juce_graphics.h>

#include <vector>

namespace velto::ui
{
// The paper and the stroke texture, generated once per process and shared by every view, and
// their copies resampled to the device scales painted at lately. Message thread only; the
// framework deletes it when it shuts down.
class SharedImages final : public juce::DeletedAtShutdown
{
public:
    SharedImages();
    ~SharedImages() override;

    JUCE_DECLARE_SINGLETON_SINGLETHREADED_MINIMAL_INLINE (SharedImages)

    struct Scaled
    {
        float scale = 0.0f;
        juce::Image paper, texture;
    };

    const juce::Image& paper() const { return fullPaper; }
    const juce::Image& texture() const { return fullTexture; }

    // Both images resampled to round(canvas x scale) pixels, made once per scale. A few scales
    // are kept, so two windows of different sizes do not take turns making theirs.
    const Scaled& at (float deviceScale);

private:
    juce::Image fullPaper, fullTexture;
    std::vector<Scaled> scaled; // most recently used first

    JUCE_DECLARE_NON_COPYABLE (SharedImages)
};
} // namespace velto::ui
