#include "editor/SharedImages.h"

#include "editor/BackgroundImages.h"
#include "editor/EditorLook.h"

#include <algorithm>
#include <cmath>

namespace velto::ui
{
namespace
{
constexpr size_t scalesKept = 3;
constexpr float sameScale = 1.0e-4f;
} // namespace

SharedImages::SharedImages() : fullPaper (makePaper()), fullTexture (makeTexture()) { }

SharedImages::~SharedImages()
{
    clearSingletonInstance();
}

const SharedImages::Scaled& SharedImages::at (float deviceScale)
{
    for (size_t i = 0; i < scaled.size(); ++i)
        if (std::abs (scaled[i].scale - deviceScale) <= sameScale)
        {
            if (i > 0)
                std::rotate (scaled.begin(), scaled.begin() + (std::ptrdiff_t) i, scaled.begin() + (std::ptrdiff_t) i + 1);
            return scaled.front();
        }

    const auto w = juce::roundToInt (kCanvasWidth * deviceScale);
    const auto h = juce::roundToInt (kCanvasHeight * deviceScale);
    Scaled made { deviceScale, fullPaper.rescaled (w, h, juce::Graphics::highResamplingQuality),
                  fullTexture.rescaled (w, h, juce::Graphics::highResamplingQuality) };
    scaled.insert (scaled.begin(), std::move (made));
    if (scaled.size() > scalesKept)
        scaled.pop_back();
    return scaled.front();
}
} // namespace velto::ui
