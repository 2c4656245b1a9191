#include "editor/SharedImages.h"

#include "editor/BackgroundImages.h"
#include "editor/EditorLook.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

namespace velto::ui
{
namespace
{
constexpr size_t scalesKept = 3;
constexpr float sameScale = 1.0e-4f;

// The copies serve paints below twice the canvas; at 2 and above the images serve as they are.
bool copiesServe (float deviceScale)
{
    return deviceScale > 0.0f && deviceScale < 1.999f;
}

juce::Image resampled (const juce::Image& image, int width, int height)
{
    return image.rescaled (width, height, juce::Graphics::highResamplingQuality);
}
} // namespace

SharedImages::SharedImages() = default;

SharedImages::~SharedImages()
{
    maker.stopThread (-1);
    clearSingletonInstance();
}

void SharedImages::makeAhead (float windowScale)
{
    if (started.exchange (true))
        return;
    // The scale the window paints at: its width in whole pixels over the canvas's.
    maker.deviceScale = (float) juce::roundToInt (kCanvasWidth * windowScale) / kCanvasWidth;
    maker.startThread();
}

void SharedImages::Maker::run()
{
    made = make (deviceScale);
    done.store (true);
}

SharedImages::Made SharedImages::make (float deviceScale)
{
    const auto copies = copiesServe (deviceScale);
    const auto w = juce::roundToInt (kCanvasWidth * deviceScale);
    const auto h = juce::roundToInt (kCanvasHeight * deviceScale);
    Made m;
    m.scaled.scale = deviceScale;

    // The texture and its copy beside the paper and its copy.
    const auto textureAndCopy = [&m, copies, w, h]
    {
        m.texture = makeTexture();
        if (copies)
            m.scaled.texture = resampled (m.texture, w, h);
    };
    std::thread texturing;
    try
    {
        texturing = std::thread (textureAndCopy);
    }
    catch (const std::system_error&)
    {
        textureAndCopy();
    }

    m.paper = makePaper();
    if (copies)
        m.scaled.paper = resampled (m.paper, w, h);
    if (texturing.joinable())
        texturing.join();
    if (! copies)
        m.scaled = {};
    return m;
}

SharedImages::Scaled SharedImages::resample (const juce::Image& paper, const juce::Image& texture, float deviceScale)
{
    const auto w = juce::roundToInt (kCanvasWidth * deviceScale);
    const auto h = juce::roundToInt (kCanvasHeight * deviceScale);
    return { deviceScale, resampled (paper, w, h), resampled (texture, w, h) };
}

void SharedImages::takeMade()
{
    if (taken)
        return;
    taken = true;

    Made m;
    if (! started.exchange (true))
        m = make (0.0f); // nothing made them ahead
    else
    {
        // The thread is under way: the rest of its work is less than all of it. A thread the
        // system refused to start leaves the work to this one.
        while (! maker.done.load() && maker.isThreadRunning())
            juce::Thread::sleep (1);
        maker.stopThread (-1);
        m = maker.done.load() ? std::move (maker.made) : make (0.0f);
    }
    fullPaper = m.paper;
    fullTexture = m.texture;
    if (m.scaled.paper.isValid())
        scaled.push_back (std::move (m.scaled));
}

const juce::Image& SharedImages::paper()
{
    takeMade();
    return fullPaper;
}

const juce::Image& SharedImages::texture()
{
    takeMade();
    return fullTexture;
}

const SharedImages::Scaled& SharedImages::at (float deviceScale)
{
    takeMade();
    for (size_t i = 0; i < scaled.size(); ++i)
        if (std::abs (scaled[i].scale - deviceScale) <= sameScale)
        {
            if (i > 0)
                std::rotate (scaled.begin(), scaled.begin() + (std::ptrdiff_t) i, scaled.begin() + (std::ptrdiff_t) i + 1);
            return scaled.front();
        }

    scaled.insert (scaled.begin(), resample (fullPaper, fullTexture, deviceScale));
    if (scaled.size() > scalesKept)
        scaled.pop_back();
    return scaled.front();
}
} // namespace velto::ui
