#include "editor/EditorLook.h"
#include "editor/VeltoView.h"

#include <cmath>

// The order of painting. Every slot is drawn whatever the repaint area; the framework
// clips to the area being repainted.

using namespace velto::ui;

const VeltoView::ScaledImages* VeltoView::imagesAt (float deviceScale) const
{
    // At twice the canvas and above the images are drawn as they are.
    if (! (deviceScale > 0.0f && deviceScale < 1.999f))
        return nullptr;
    if (std::abs (scaledImages.scale - deviceScale) > 1.0e-4f || ! scaledImages.paper.isValid())
    {
        const auto w = juce::roundToInt (kCanvasWidth * deviceScale);
        const auto h = juce::roundToInt (kCanvasHeight * deviceScale);
        scaledImages.scale = deviceScale;
        scaledImages.paper = paper.rescaled (w, h, juce::Graphics::highResamplingQuality);
        scaledImages.texture = texture.rescaled (w, h, juce::Graphics::highResamplingQuality);
    }
    return &scaledImages;
}

void VeltoView::paint (juce::Graphics& g)
{
    // Image fills rather than scaled image draws: the framework renders a fill the same
    // inside any clip, so a partial repaint matches the full paint pixel for pixel.
    const auto deviceScale = g.getInternalContext().getPhysicalPixelScaleFactor();
    if (const auto* scaled = imagesAt (deviceScale))
    {
        g.saveState();
        g.addTransform (juce::AffineTransform::scale (1.0f / deviceScale));
        g.setFillType (juce::FillType (scaled->paper, {}));
        g.fillRect (scaled->paper.getBounds());
        g.restoreState();
    }
    else
    {
        g.setFillType (juce::FillType (paper, juce::AffineTransform::scale (0.5f)));
        g.fillRect (juce::Rectangle<int> (0, 0, (int) kCanvasWidth, (int) kCanvasHeight));
    }

    drawTines (g);
    drawTitle (g);

    const auto hole = juce::Colour (0x2e000000u);
    const auto isMoving = [this] (HitKind kind, int slot)
    { return reordering && reorderKind == kind && reorderIndex == slot; };

    for (int s = 0; s < VeltoProcessor::numSounds; ++s)
    {
        const auto area = soundSlot (s);
        drawField (g, area, false);
        if (isMoving (HitKind::soundGrip, s))
        {
            g.setColour (hole);
            g.fillRect (area);
        }
        else
            drawSound (g, s, area);
    }

    for (int j = 0; j < 4; ++j)
    {
        const auto area = settingSlot (j);
        drawField (g, area, false);
        if (isMoving (HitKind::settingGrip, j))
        {
            g.setColour (hole);
            g.fillRect (area);
        }
        else
            drawSetting (g, j, area);
    }

    for (int c = 0; c < VeltoProcessor::numKnobs; ++c)
    {
        const auto area = knobSlot (c);
        drawField (g, area, false);
        if (isMoving (HitKind::knobGrip, c))
        {
            g.setColour (hole);
            g.fillRect (area);
        }
        else
            drawKnobField (g, c, area);
    }

    if (reordering)
    {
        juce::Rectangle<float> size;
        if (reorderKind == HitKind::settingGrip)
            size = settingSlot (reorderIndex).withPosition (0.0f, 0.0f);
        else if (reorderKind == HitKind::soundGrip)
            size = soundSlot (0).withPosition (0.0f, 0.0f);
        else
            size = knobSlot (0).withPosition (0.0f, 0.0f);

        const auto ghost = size.withPosition (dragPos - grabOffset);
        drawField (g, ghost, true);
        if (reorderKind == HitKind::settingGrip)
            drawSetting (g, reorderIndex, ghost);
        else if (reorderKind == HitKind::soundGrip)
            drawSound (g, reorderIndex, ghost);
        else
            drawKnobField (g, reorderIndex, ghost);
    }

    if (! (proc.bank->keysReady.load() && proc.bank->layersReady.load()))
    {
        g.setFont (mono (8.0f, false));
        g.setColour (withAlphaByte (kInk, 0x80));
        g.drawText ("LOADING SAMPLES", juce::Rectangle<float> (panelX, 402.0f, panelWidth, 10.0f),
                    juce::Justification::centredRight, false);
    }
}
