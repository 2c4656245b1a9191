/*
 * Gives a window's paints a software renderer that can copy opaque image rows straight into the
 * window's image. WindowLook makes a new WindowRenderer for each paint. drawOpaqueImage first
 * tries that renderer's copyOpaque, and falls back to drawImageAt when the context is another kind
 * or its state is not plain. clipRegionIntersects tests each clip rectangle under a scaling
 * transform rather than the clip's bounds.
 */
#include "editor/WindowImage.h"

#include <cstring>

namespace velto::ui
{
namespace
{
using ListRegion = juce::RenderingHelpers::ClipRegions::RectangleListRegion<juce::RenderingHelpers::SoftwareRendererSavedState>;
} // namespace

WindowRenderer::WindowRenderer (const juce::Image& target, juce::Point<int> origin, const juce::RectangleList<int>& clip)
    : juce::LowLevelGraphicsSoftwareRenderer (target, origin, clip)
{ }

bool WindowRenderer::copyOpaque (const juce::Image& source, juce::Rectangle<int> sourceArea, juce::Point<int> at)
{
    // The top of the state stack is the state the current drawing uses.
    auto& state = *stack;
    if (! state.transform.isOnlyTranslated || ! juce::exactlyEqual (state.transparencyLayerAlpha, 1.0f))
        return false;
    if (source.getFormat() != juce::Image::ARGB || ! source.getBounds().contains (sourceArea))
        return false;
    const auto targetFormat = state.image.getFormat();
    if (targetFormat != juce::Image::ARGB && targetFormat != juce::Image::RGB)
        return false;
    // An empty clip shows nothing.
    if (state.clip == nullptr || sourceArea.isEmpty())
        return true;
    // Only a rectangle list can be walked rectangle by rectangle; any other clip kind returns
    // false, so the caller falls back to the framework's draw.
    const auto* region = dynamic_cast<const ListRegion*> (state.clip.get());
    if (region == nullptr)
        return false;

    // Where the source's pixel (0, 0) lands in the target.
    const auto shift = at + state.transform.offset - sourceArea.getPosition();
    // For example, at (10, 5), no offset and a source area at (2, 3) sized 4 x 4 give a shift of
    // (8, 2). The area then covers (10, 5) to (14, 9) in the target, cut to the target's bounds.
    const auto reach = (sourceArea + shift).getIntersection (state.image.getBounds());
    if (reach.isEmpty())
        return true;

    juce::Image::BitmapData to (state.image, juce::Image::BitmapData::readWrite);
    const juce::Image::BitmapData from (source, juce::Image::BitmapData::readOnly);
    // Each clip rectangle is cut to reach, so every row written lies in both the clip and the
    // target.
    for (auto area : region->clip)
    {
        area = area.getIntersection (reach);
        if (area.isEmpty())
            continue;
        for (int y = area.getY(); y < area.getBottom(); ++y)
        {
            auto* out = to.getPixelPointer (area.getX(), y);
            // Subtracting the shift finds the source pixel that lands on this target pixel.
            const auto* in = reinterpret_cast<const juce::PixelARGB*> (from.getPixelPointer (area.getX() - shift.x, y - shift.y));
            // Whole rows are copied only into a 32-bit target with packed pixels.
            if (targetFormat == juce::Image::ARGB && to.pixelStride == 4)
            {
                // Blending an opaque pixel leaves its own bytes.
                std::memcpy (out, in, (size_t) area.getWidth() * sizeof (juce::PixelARGB));
            }
            else
            {
                // RGB targets and wider strides go pixel by pixel; blending an opaque pixel gives
                // its own colour.
                for (int x = 0; x < area.getWidth(); ++x, out += to.pixelStride)
                {
                    if (targetFormat == juce::Image::ARGB)
                        reinterpret_cast<juce::PixelARGB*> (out)->blend (in[x]);
                    else
                        reinterpret_cast<juce::PixelRGB*> (out)->blend (in[x]);
                }
            }
        }
    }
    // True means the draw is finished, even when no clip rectangle met the area.
    return true;
}

bool WindowRenderer::clipRegionIntersects (const juce::Rectangle<int>& area)
{
    const auto& state = *stack;
    // Under a scale without rotation, maps the area to device pixels and tests it against the
    // clip's rectangles themselves.
    if (state.clip != nullptr && ! state.transform.isOnlyTranslated && ! state.transform.isRotated)
        if (const auto* region = dynamic_cast<const ListRegion*> (state.clip.get()))
            return region->clip.intersectsRectangle (
                area.toFloat().transformedBy (state.transform.complexTransform).getSmallestIntegerContainer());
    return juce::LowLevelGraphicsSoftwareRenderer::clipRegionIntersects (area);
}

void drawOpaqueImage (juce::Graphics& g, const juce::Image& source, juce::Rectangle<int> sourceArea, juce::Point<int> at)
{
    // The framework's image draw takes its opacity from g's colour, so an opaque colour keeps the
    // fallback equal to the row copy.
    g.setColour (juce::Colours::black);
    if (auto* renderer = dynamic_cast<WindowRenderer*> (&g.getInternalContext()))
        if (renderer->copyOpaque (source, sourceArea, at))
            return;
    // A whole image is drawn as it is, without making a clipped image first.
    if (sourceArea == source.getBounds())
        g.drawImageAt (source, at.x, at.y);
    else
        g.drawImageAt (source.getClippedImage (sourceArea), at.x, at.y);
}

std::unique_ptr<juce::LowLevelGraphicsContext> WindowLook::createGraphicsContext (const juce::Image& imageToRenderOn,
                                                                                  juce::Point<int> origin,
                                                                                  const juce::RectangleList<int>& initialClip)
{
    return std::make_unique<WindowRenderer> (imageToRenderOn, origin, initialClip);
}
} // namespace velto::ui
