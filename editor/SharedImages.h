#pragma once

#include <juce_events/juce_events.h>
#include <juce_graphics/juce_graphics.h>

#include <atomic>
#include <vector>

namespace velto::ui
{
// The paper and the stroke texture, generated once per process and shared by every view, and
// their copies resampled to the device scales painted at lately. The first processor of the
// process has them made ahead on a thread of their own, so that the first editor finds them
// ready; everything else is message thread only. The framework deletes it when it shuts down.
class SharedImages final : public juce::DeletedAtShutdown
{
public:
    SharedImages();
    ~SharedImages() override;

    JUCE_DECLARE_SINGLETON_INLINE (SharedImages, false)

    struct Scaled
    {
        float scale = 0.0f;
        juce::Image paper, texture;
    };

    // Starts making the images, with their copies for a window opened at this scale, on their
    // own thread. Any thread; only the first call of the process starts anything.
    void makeAhead (float windowScale);

    // Both wait for the images when they are still being made, or make them.
    const juce::Image& paper();
    const juce::Image& texture();

    // Both images resampled to round(canvas x scale) pixels, made once per scale. A few scales
    // are kept, so two windows of different sizes do not take turns making theirs.
    const Scaled& at (float deviceScale);

private:
    struct Made
    {
        juce::Image paper, texture;
        Scaled scaled;
    };
    static Made make (float deviceScale);
    static Scaled resample (const juce::Image& paper, const juce::Image& texture, float deviceScale);
    // Message thread: takes over what the thread made, once it has ended.
    void takeMade();

    class Maker final : public juce::Thread
    {
    public:
        Maker() : juce::Thread ("QK.159 images") { }
        ~Maker() override { stopThread (-1); }
        void run() override;

        float deviceScale = 0.0f;
        Made made;
        std::atomic<bool> done { false };
    };

    Maker maker;
    std::atomic<bool> started { false };
    bool taken = false;
    juce::Image fullPaper, fullTexture;
    std::vector<Scaled> scaled; // most recently used first

    JUCE_DECLARE_NON_COPYABLE (SharedImages)
};
} // namespace velto::ui
