#include "editor/EditorLook.h"
#include "editor/MovableItems.h"
#include "editor/SharedImages.h"
#include "editor/TineShape.h"
#include "editor/VeltoView.h"
#include "editor/WindowImage.h"

#include <cmath>
#include <functional>
#include <utility>

// The order of painting. What changes only with the layout (paper, title box, the slots'
// fields, the knob cells' bodies at their opacity) is drawn once per device scale into the
// backdrop and copied; what shows values is drawn over it, and only for the slots that reach
// into the area being repainted. Nothing drawn over the backdrop overlaps what it holds except
// in the original order, so the pixels are those of drawing everything in turn.

using namespace velto::ui;

namespace
{
// Paints at twice the canvas and above use the full-size images as they are.
bool scaledCopiesServe (float deviceScale)
{
    return deviceScale > 0.0f && deviceScale < 1.999f;
}

constexpr float sameScale = 1.0e-4f;
// A window whose size changed again within this many seconds is being dragged.
constexpr double resizeSettle = 0.2;

// How far a slot's content may reach past its rectangle (a knob cell's caption 4 units), with
// anti-aliasing to spare.
constexpr float contentReach = 6.0f;
} // namespace

const SharedImages::Scaled* VeltoView::imagesAt (float deviceScale) const
{
    if (! scaledCopiesServe (deviceScale))
        return nullptr;
    return &SharedImages::getInstance()->at (deviceScale);
}

std::array<juce::Rectangle<float>, 4> VeltoView::settingSlots() const
{
    return { settingSlot (0), settingSlot (1), settingSlot (2), settingSlot (3) };
}

std::array<juce::String, VeltoProcessor::numKnobs> VeltoView::knobCells() const
{
    // The knob id, its switch and its opacity: everything the fixed part of a cell shows.
    std::array<juce::String, VeltoProcessor::numKnobs> cells {};
    for (int c = 0; c < VeltoProcessor::numKnobs; ++c)
    {
        if (reordering && reorderKind == HitKind::knobGrip && reorderIndex == c)
            continue;
        const auto& id = proc.knobOrder[c];
        const auto m = VeltoProcessor::moduleOf (id);
        const auto on = m >= 0 && value (VeltoProcessor::fxIds[m]) > 0.5f;
        // The opacity as a whole number: every paint compares these, and turning a float into
        // text is the dearest part of it.
        cells[(size_t) c] = id + (on ? "|on|" : "|off|") + juce::String (juce::roundToInt (1000.0f * knobCellOpacity (id)));
    }
    return cells;
}

void VeltoView::windowResized()
{
    // Every new size after the first paint shows at once, the last picture stretched: the first
    // step of a drag cannot wait for the images to be resampled. The tick has the picture made
    // exactly once the size rests.
    lastResize = resizeClock();
    resizing = backdrop.image.isValid();
}

bool VeltoView::backdropStale() const
{
    return backdrop.image.isValid() && resizing && resizeClock() - lastResize >= resizeSettle;
}

void VeltoView::drawUnchanging (juce::Graphics& g)
{
    drawTitle (g);
    for (int s = 0; s < VeltoProcessor::numSounds; ++s)
        drawField (g, soundSlot (s), false);
    for (int j = 0; j < 4; ++j)
        drawField (g, settingSlot (j), false);
    for (int c = 0; c < VeltoProcessor::numKnobs; ++c)
        drawField (g, knobSlot (c), false);

    // The knob cells' grips, switch squares and bodies, as the cells show them now.
    const auto cells = knobCells();
    for (int c = 0; c < VeltoProcessor::numKnobs; ++c)
        if (cells[(size_t) c].isNotEmpty())
            drawKnobCellFixed (g, c, knobSlot (c));
}

void VeltoView::makeBackdrop (float deviceScale)
{
    const auto scaledPaper = imagesAt (deviceScale)->paper;

    // The scaled paper as it is, then the same drawing calls a paint would make, at the same
    // scale: the copy equals what painting them straight into the window gives.
    backdrop.image = scaledPaper.createCopy();
    {
        juce::Graphics g (backdrop.image);
        g.addTransform (juce::AffineTransform::scale (deviceScale));
        drawUnchanging (g);
    }
    backdrop.scale = deviceScale;
    backdrop.settings = settingSlots();
    backdrop.knobCells = knobCells();
    backdrop.window = {};
}

void VeltoView::makeWindowBackdrop (juce::Rectangle<int> windowArea, juce::AffineTransform viewTransform)
{
    // The window's fill, then the backdrop through the view's transform and clip, with the same
    // calls the two paints make: the copy equals what they leave in the window.
    juce::Image composed (juce::Image::ARGB, windowArea.getWidth(), windowArea.getHeight(), true, juce::SoftwareImageType());
    juce::Graphics g (composed);
    g.fillAll (kBg);
    g.addTransform (viewTransform);
    if (g.reduceClipRegion (getLocalBounds()))
    {
        juce::Graphics::ScopedSaveState state (g);
        g.addTransform (juce::AffineTransform::scale (1.0f / g.getInternalContext().getPhysicalPixelScaleFactor()));
        g.setColour (juce::Colours::black);
        g.drawImageAt (backdrop.image, 0, 0);
    }
    // Every pixel is opaque, so a paint into the window's own image may copy these rows as
    // they are (drawOpaqueImage).
    backdrop.window = composed.createCopy();
    backdrop.windowTransform = viewTransform;

    for (int i = 0; i < tine::count; ++i)
        drawRestingTine (g, i, tine::fullLength);
    backdrop.windowAtRest = composed;
    backdrop.windowLive = {};
    backdrop.liveShows.reset();
}

VeltoView::PanelShows VeltoView::panelShows() const
{
    PanelShows shows;
    const auto& parameters = proc.getParameters();
    shows.values.reserve ((size_t) parameters.size());
    for (const auto* parameter : parameters)
        shows.values.push_back (parameter->getValue());
    shows.knobs = proc.knobOrder;
    shows.sounds = proc.soundOrder;
    shows.settings = proc.settingOrder;
    shows.labels = proc.knobLabels;
    shows.presetName = presetSlotText();
    shows.editMode = editMode;
    shows.hover = hover;
    shows.pressed = pressed;
    shows.editing = inlineEditor != nullptr;
    shows.loaded = proc.bank->keysReady.load() && proc.bank->layersReady.load();
    return shows;
}

bool VeltoView::livePanelReady()
{
    // A moved item's hole and ghost follow the pointer: drawn on every paint.
    if (reordering)
        return false;
    auto shows = panelShows();
    if (backdrop.windowLive.isValid() && backdrop.liveShows == shows)
        return true;
    if (shownBefore != shows)
    {
        shownBefore = std::move (shows);
        return false;
    }
    makeLivePanel (std::move (shows));
    return true;
}

void VeltoView::makeLivePanel (PanelShows shows)
{
    // The window's copy with the resting tines, then the slots' contents through the view's
    // transform and clip, as a paint of the whole window draws them over that copy. Every
    // pixel stays opaque.
    auto composed = backdrop.windowAtRest.createCopy();
    {
        juce::Graphics g (composed);
        g.addTransform (backdrop.windowTransform);
        if (g.reduceClipRegion (getLocalBounds()))
        {
            drawSlotContents (g, true);
            drawLoadingText (g);
        }
    }
    backdrop.windowLive = composed;
    backdrop.liveShows = std::move (shows);
}

juce::Rectangle<int> VeltoView::restingTineArea (int i, float deviceScale) const
{
    // Every device pixel the resting tine's bar touches, with one to spare on each side: the
    // nearest neighbour stands more than four pixels away at the smallest scale.
    const float x = tineX (i);
    return (juce::Rectangle<float> (x - 0.5f, 0.0f, 1.0f, tine::fullLength) * deviceScale)
        .getSmallestIntegerContainer()
        .expanded (1, 1);
}

void VeltoView::drawPaper (juce::Graphics& g, float deviceScale) const
{
    // Image fills rather than scaled image draws: the framework renders a fill the same inside
    // any clip, so a partial repaint matches the full paint pixel for pixel.
    if (const auto* scaled = imagesAt (deviceScale))
    {
        juce::Graphics::ScopedSaveState state (g);
        g.addTransform (juce::AffineTransform::scale (1.0f / deviceScale));
        g.setFillType (juce::FillType (scaled->paper, {}));
        g.fillRect (scaled->paper.getBounds());
    }
    else
    {
        g.setFillType (juce::FillType (paper, juce::AffineTransform::scale (0.5f)));
        g.fillRect (juce::Rectangle<int> (0, 0, (int) kCanvasWidth, (int) kCanvasHeight));
    }
}

bool VeltoView::paintsAtWindowScale (float deviceScale) const
{
    // The backdrop is made with a uniform scale; a paint through any other transform (a snapshot
    // stretched to whole pixels in each direction) draws everything itself.
    auto expected = getApproximateScaleFactorForComponent (this);
    if (auto* peer = getPeer())
        expected *= (float) peer->getPlatformScaleFactor();
    return std::abs (deviceScale - expected) <= 1.0e-4f * expected;
}

bool VeltoView::prepareBackdrop (float deviceScale)
{
    if (resizing && resizeClock() - lastResize >= resizeSettle)
        resizing = false;

    const auto layoutChanged = backdrop.settings != settingSlots() || backdrop.knobCells != knobCells();
    const auto scaleChanged = std::abs (backdrop.scale - deviceScale) > sameScale;
    // While the window is dragged, the last backdrop stretched stands in for a new one; the
    // tick has it made exactly once the size rests.
    const auto standIn = scaleChanged && ! layoutChanged && resizing && backdrop.image.isValid();
    if (! backdrop.image.isValid() || layoutChanged || (scaleChanged && ! standIn))
        makeBackdrop (deviceScale);
    return standIn;
}

bool VeltoView::paintBackdrop (juce::Graphics& g, float deviceScale)
{
    if (! scaledCopiesServe (deviceScale) || ! paintsAtWindowScale (deviceScale))
        return false;

    const auto standIn = prepareBackdrop (deviceScale);
    juce::Graphics::ScopedSaveState state (g);
    g.addTransform (juce::AffineTransform::scale (1.0f / deviceScale));
    if (standIn)
    {
        g.setImageResamplingQuality (juce::Graphics::lowResamplingQuality);
        g.drawImageTransformed (backdrop.image, juce::AffineTransform::scale (deviceScale / backdrop.scale));
    }
    else
    {
        // A plain copy at whole device pixels: the same inside any clip, and without the
        // per-pixel wrapping of a tiled image fill.
        g.setColour (juce::Colours::black);
        g.drawImageAt (backdrop.image, 0, 0);
    }
    return true;
}

bool VeltoView::paintUnder (juce::Graphics& g, juce::Rectangle<int> windowArea)
{
    // Only a window painted at whole device pixels, holding the view at a uniform scale.
    const auto& t = getTransform();
    const auto deviceScale = t.mat00;
    if (! juce::exactlyEqual (g.getInternalContext().getPhysicalPixelScaleFactor(), 1.0f) ||
        t != juce::AffineTransform::scale (deviceScale) || ! scaledCopiesServe (deviceScale))
        return false;

    const auto standIn = prepareBackdrop (deviceScale);
    if (standIn)
    {
        // The last size's picture stretched; exact again once the size rests.
        if (! backdrop.window.isValid())
            makeWindowBackdrop (windowArea, juce::AffineTransform::scale (backdrop.scale));
        g.fillAll (kBg);
        g.setImageResamplingQuality (juce::Graphics::lowResamplingQuality);
        g.drawImageTransformed (backdrop.window, juce::AffineTransform::scale (deviceScale / backdrop.scale));
    }
    else
    {
        if (! backdrop.window.isValid() || backdrop.window.getBounds() != windowArea.withZeroOrigin() ||
            backdrop.windowTransform != t)
            makeWindowBackdrop (windowArea, t);
        restingTinesUnder = tinesGrown();
        if (! restingTinesUnder)
            drawOpaqueImage (g, backdrop.window, backdrop.window.getBounds(), windowArea.getPosition());
        else
        {
            // The resting tines come with the copy, and the slots' contents when they show what
            // they showed at the last paint; a live tine is drawn over the bare backdrop.
            // Only a paint that reaches the slots looks at what they show (a tick's partial
            // repaint does not), so a drag's ticks between its events make no copy.
            const auto slots =
                (juce::Rectangle<float> (panelX, settingRowY, panelWidth, kCanvasHeight - settingRowY).expanded (contentReach) *
                 deviceScale)
                    .getSmallestIntegerContainer();
            panelUnder = g.clipRegionIntersects (slots + windowArea.getPosition()) && livePanelReady();
            const auto& under = panelUnder ? backdrop.windowLive : backdrop.windowAtRest;
            drawOpaqueImage (g, under, under.getBounds(), windowArea.getPosition());
            for (int i = 0; i < tine::count; ++i)
                if (tineIsLive (i))
                {
                    // Only the strip's own pixels: a draw of the whole image clipped to it
                    // would first cover the whole window.
                    const auto strip = restingTineArea (i, deviceScale).getIntersection (backdrop.window.getBounds());
                    if (! strip.isEmpty() && g.clipRegionIntersects (strip + windowArea.getPosition()))
                        drawOpaqueImage (g, backdrop.window, strip, windowArea.getPosition() + strip.getPosition());
                }
        }
    }
    backdropUnder = true;
    return true;
}

void VeltoView::paint (juce::Graphics& g)
{
    const juce::ScopedLock processorState (proc.stateLock);
    const auto deviceScale = g.getInternalContext().getPhysicalPixelScaleFactor();
    // The window's paint copied the backdrop already when it could.
    const auto fromBackdrop = std::exchange (backdropUnder, false) || paintBackdrop (g, deviceScale);
    if (! fromBackdrop)
        drawPaper (g, deviceScale);

    // The window's copy holds the slots' contents and the loading text already.
    const auto panelDrawn = std::exchange (panelUnder, false);

    drawTines (g);
    if (! fromBackdrop)
        drawTitle (g);

    if (! panelDrawn)
        drawSlotContents (g, fromBackdrop);

    if (reordering)
    {
        // The moved item at the pointer, the size of the slot it holds (a settings slot's width
        // depends on what it holds; the others are all alike).
        const auto& items = movableItems (reorderKind);
        const auto ghost = std::invoke (items.slot, *this, reorderIndex).withPosition (dragPos - grabOffset);
        drawField (g, ghost, true);
        std::invoke (items.draw, *this, g, reorderIndex, ghost);
    }

    if (! panelDrawn)
        drawLoadingText (g);
}

void VeltoView::drawSlotContents (juce::Graphics& g, bool fromBackdrop)
{
    const auto hole = juce::Colour (0x2e000000u);
    // Fields first (from the backdrop, or drawn here), then the hole or the content, and only
    // where the slot reaches into the area being repainted.
    const auto slot = [&] (juce::Rectangle<float> area, bool moving, auto&& drawContent)
    {
        if (! fromBackdrop)
            drawField (g, area, false);
        if (! g.clipRegionIntersects (area.expanded (contentReach).getSmallestIntegerContainer()))
            return;
        if (moving)
        {
            g.setColour (hole);
            g.fillRect (area);
        }
        else
            drawContent (area);
    };
    const auto isMoving = [this] (HitKind kind, int index) { return reordering && reorderKind == kind && reorderIndex == index; };

    for (int s = 0; s < VeltoProcessor::numSounds; ++s)
        slot (soundSlot (s), isMoving (HitKind::soundGrip, s), [&] (auto area) { drawSound (g, s, area); });
    for (int j = 0; j < 4; ++j)
        slot (settingSlot (j), isMoving (HitKind::settingGrip, j), [&] (auto area) { drawSetting (g, j, area); });
    for (int c = 0; c < VeltoProcessor::numKnobs; ++c)
        slot (knobSlot (c), isMoving (HitKind::knobGrip, c), [&] (auto area) { drawKnobCell (g, c, area, ! fromBackdrop); });
}

void VeltoView::drawLoadingText (juce::Graphics& g)
{
    if (! (proc.bank->keysReady.load() && proc.bank->layersReady.load()))
    {
        g.setFont (mono (8.0f, false));
        g.setColour (withAlphaByte (kInk, 0x80));
        g.drawText ("LOADING SAMPLES", juce::Rectangle<float> (panelX, 402.0f, panelWidth, 10.0f),
                    juce::Justification::centredRight, false);
    }
}
