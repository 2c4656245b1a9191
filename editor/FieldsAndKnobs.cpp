/*
 * Paints the panel's fields and knob cells and picks the colours, dimming and value texts they
 * show, all read from the processor's parameters at paint time. A field is a flat or raised box
 * overlaid with the matching patch of the background texture and finished with edge lines. A knob
 * is drawn in two steps: the body, which does not depend on the value, and the value arc, pointer
 * and caption. drawKnobCell runs both steps, or only the second when withBody is false. Fading
 * scales each colour's alpha with the same factor, so a dimmed cell keeps its shape.
 */
#include "editor/EditorLook.h"
#include "editor/VeltoView.h"
#include "engine/KnobLaws.h"

#include <cmath>

// The panel's look: sunken and raised fields, the knob, the knob cell, accent colours,
// activity (dimming) and the value texts shown while a knob is hovered or dragged.

using namespace velto::ui;

namespace
{
// Angles are radians, clockwise from straight up, and kSweep is twice kTravel: a value of 0 points
// at -kTravel, 1 at +kTravel, and 0.5 straight up.
constexpr float kTravel = 2.3562f;
constexpr float kSweep = 4.7124f;

const juce::Colour kBlack { 0xff000000u };
const juce::Colour kWhite { 0xffffffffu };
const juce::Colour kRaisedBody { 0xff2c2c2cu };

// Angle 0 points up, because y grows downwards; angle pi/2 points right, so angles grow clockwise
// on screen, as in Path::addCentredArc.
juce::Point<float> polar (juce::Point<float> c, float distance, float angle)
{
    return { c.x + distance * std::sin (angle), c.y - distance * std::cos (angle) };
}

// Butt caps end the arc flat at exactly its two angles, with no rounded overshoot.
void strokeArc (juce::Graphics& g, juce::Point<float> c, float radius, float from, float to, float thickness)
{
    juce::Path arc;
    arc.addCentredArc (c.x, c.y, radius, radius, 0.0f, from, to, true);
    g.strokePath (arc, juce::PathStrokeType (thickness, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}

// std::nearbyint follows the current rounding mode; under the default mode halves go to the even
// neighbour, so 2.5 gives "2".
juce::String wholeNumber (double x)
{
    return juce::String ((juce::int64) std::nearbyint (x));
}

// Three ranges: 0.25 gives "250 MS", 2.345 gives "2.3 S", and 12.6 gives "13 S".
juce::String secondsText (double s)
{
    if (s < 1.0)
        return wholeNumber (1000.0 * s) + " MS";
    if (s < 10.0)
        return juce::String (s, 1) + " S";
    return wholeNumber (s) + " S";
}

// Values within 0.05 of zero snap to 0, so -0.04 shows "+0.0 DB" and not "-0.0 DB"; negatives get
// their sign from the number itself.
juce::String decibelText (double x)
{
    if (std::abs (x) < 0.05)
        x = 0.0;
    return (x >= 0.0 ? "+" : "") + juce::String (x, 1) + " DB";
}
} // namespace

// A raised field gets a dark shadow that is 1 unit wider on each side and shifted 2 units down,
// under a solid body; a sunken field gets only a faint dark wash over the background.
void VeltoView::drawField (juce::Graphics& g, juce::Rectangle<float> area, bool raised) const
{
    const auto x = area.getX(), y = area.getY(), w = area.getWidth(), h = area.getHeight();

    if (raised)
    {
        g.setColour (withAlphaByte (kBlack, 0x59));
        // std::max keeps the shadow's size from going negative for a degenerate area.
        g.fillRect (juce::Rectangle<float> (x - 1.0f, y + 2.0f, std::max (0.0f, w + 2.0f), std::max (0.0f, h + 2.0f)));
        g.setColour (kRaisedBody);
        g.fillRect (area);
    }
    else
    {
        g.setColour (withAlphaByte (kBlack, 0x12));
        g.fillRect (area);
    }

    // Only the part of the texture under the field, in whole canvas units.
    const auto inside = area.getIntersection ({ 0.0f, 0.0f, kCanvasWidth, kCanvasHeight });
    // Floor and ceil widen the patch to whole canvas units, so a field with fractional edges is
    // still fully covered by texture.
    const auto ix = (int) std::floor (inside.getX());
    const auto iy = (int) std::floor (inside.getY());
    const auto iw = (int) std::ceil (inside.getRight()) - ix;
    const auto ih = (int) std::ceil (inside.getBottom()) - iy;
    if (! inside.isEmpty() && iw >= 1 && ih >= 1)
    {
        // Texture pixel (2x, 2y) lies under canvas point (x, y); drawn as an image fill at full
        // opacity so a clipped repaint gives the same pixels as a full one.
        const auto deviceScale = g.getInternalContext().getPhysicalPixelScaleFactor();
        // With images at the device's scale, the fill is done in physical pixels: the transform
        // undoes the scale, so each image pixel lands on one device pixel and the rectangle is
        // scaled back up to match.
        if (const auto* scaled = imagesAt (deviceScale))
        {
            // saveState and restoreState keep the transform and image fill from reaching the edge
            // lines drawn below.
            g.saveState();
            g.addTransform (juce::AffineTransform::scale (1.0f / deviceScale));
            g.setFillType (juce::FillType (scaled->texture, {}));
            g.fillRect (juce::Rectangle<float> ((float) ix * deviceScale, (float) iy * deviceScale, (float) iw * deviceScale,
                                                (float) ih * deviceScale));
            g.restoreState();
        }
        else
        {
            // Otherwise the canvas-sized texture is used: it is twice the canvas in each
            // direction, so scaling it by 0.5 lines it up with canvas units.
            g.setFillType (juce::FillType (texture, juce::AffineTransform::scale (0.5f)));
            g.fillRect (juce::Rectangle<int> (ix, iy, iw, ih));
        }
    }

    if (raised)
    {
        g.setColour (withAlphaByte (kWhite, 0x0f));
        g.fillRect (juce::Rectangle<float> (x, y, w, 1.0f));
        // A raised field ends with its top highlight and skips the sunken field's bevel.
        return;
    }

    // The sunken bevel: dark top and left edges, light bottom and right edges inside the field,
    // and a faint light line just below it.
    g.setColour (withAlphaByte (kBlack, 0x80));
    g.fillRect (juce::Rectangle<float> (x, y, w, 1.0f));
    g.setColour (withAlphaByte (kBlack, 0x38));
    g.fillRect (juce::Rectangle<float> (x, y, 1.0f, h));
    g.setColour (withAlphaByte (kWhite, 0x0e));
    g.fillRect (juce::Rectangle<float> (x, y + h - 1.0f, w, 1.0f));
    g.setColour (withAlphaByte (kWhite, 0x08));
    g.fillRect (juce::Rectangle<float> (x + w - 1.0f, y, 1.0f, h));
    g.setColour (withAlphaByte (kWhite, 0x09));
    g.fillRect (juce::Rectangle<float> (x, y + h, w, 1.0f));
}

// The unfaded knob: full opacity leaves every colour exactly as given.
void VeltoView::drawKnob (juce::Graphics& g, juce::Point<float> c, float r, float ringRadius, float arcStart, float arcEnd,
                          float pointerAngle, juce::Colour colour, float arcWidth) const
{
    drawFadedKnob (g, c, r, ringRadius, arcStart, arcEnd, pointerAngle, colour, arcWidth, 1.0f);
}

// Fading scales each colour's alpha instead of painting through a transparency layer: a layer
// is an extra image per cell and per paint, and its edges depend on the repaint area.
void VeltoView::drawFadedKnob (juce::Graphics& g, juce::Point<float> c, float r, float ringRadius, float arcStart, float arcEnd,
                               float pointerAngle, juce::Colour colour, float arcWidth, float opacity) const
{
    drawKnobBody (g, c, r, ringRadius, opacity);
    drawKnobValue (g, c, r, ringRadius, arcStart, arcEnd, pointerAngle, colour, arcWidth, opacity);
}

namespace
{
// At full opacity the colour is returned unchanged.
juce::Colour faded (juce::Colour x, float opacity)
{
    return opacity < 1.0f ? x.withMultipliedAlpha (opacity) : x;
}
} // namespace

// Layers, drawn in order: a shadow disc 2 units lower, a radial gradient whose light centre sits
// up and to the left, faint radial lines, a dark rim, a short highlight arc at the top, and the
// dim track of the full travel at ringRadius.
void VeltoView::drawKnobBody (juce::Graphics& g, juce::Point<float> c, float r, float ringRadius, float opacity) const
{
    const auto fade = [opacity] (juce::Colour x) { return faded (x, opacity); };

    g.setColour (fade (withAlphaByte (kBlack, 0x73)));
    g.fillEllipse (c.x - r, c.y - r + 2.0f, 2.0f * r, 2.0f * r);

    juce::ColourGradient body (fade (juce::Colour (0xff3b3b3bu)), c.x - 0.28f * r, c.y - 0.4f * r,
                               fade (juce::Colour (0xff1d1d1du)), c.x + r, c.y + r, true);
    body.addColour (0.48, fade (juce::Colour (0xff2a2a2au)));
    g.setGradientFill (body);
    g.fillEllipse (c.x - r, c.y - r, 2.0f * r, 2.0f * r);

    // The 51 radial lines as one path: one fill instead of 51 per knob and paint.
    juce::Path lines;
    for (int i = 0; i < 51; ++i)
    {
        // 51 lines spaced evenly at 2*pi/51 apart, each running from a quarter of the radius to
        // just inside the rim.
        const auto a = juce::MathConstants<float>::twoPi * (float) i / 51.0f;
        lines.addLineSegment ({ polar (c, 0.25f * r, a), polar (c, 0.95f * r, a) }, 0.5f);
    }
    g.setColour (fade (withAlphaByte (kWhite, 0x09)));
    g.fillPath (lines);

    g.setColour (fade (withAlphaByte (kBlack, 0x8c)));
    // The half-unit inset keeps the 1-unit stroke inside the body's edge.
    g.drawEllipse (c.x - r + 0.5f, c.y - r + 0.5f, 2.0f * r - 1.0f, 2.0f * r - 1.0f, 1.0f);

    g.setColour (fade (withAlphaByte (kWhite, 0x1a)));
    strokeArc (g, c, r - 1.2f, -0.9f, 0.9f, 0.8f);

    g.setColour (fade (withAlphaByte (kInk, 0x29)));
    strokeArc (g, c, ringRadius, -kTravel, kTravel, 1.0f);
}

void VeltoView::drawKnobValue (juce::Graphics& g, juce::Point<float> c, float r, float ringRadius, float arcStart, float arcEnd,
                               float pointerAngle, juce::Colour colour, float arcWidth, float opacity) const
{
    // An arc shorter than 0.005 radians, for example a value at its minimum, is left out; only the
    // pointer shows.
    if (std::abs (arcEnd - arcStart) > 0.005f)
    {
        g.setColour (faded (colour, opacity));
        // Ordering the two angles lets callers pass them either way round.
        strokeArc (g, c, ringRadius, std::min (arcStart, arcEnd), std::max (arcStart, arcEnd), arcWidth);
    }

    g.setColour (faded (kInk, opacity));
    g.drawLine ({ polar (c, 0.33f * r, pointerAngle), polar (c, 0.85f * r, pointerAngle) }, 1.5f);
}

// Six dots in two columns of three, 3 units apart, placed inside the 18 by 20 corner that hitTest
// reports as a grip.
void VeltoView::drawGrip (juce::Graphics& g, juce::Rectangle<float> area) const
{
    g.setColour (withAlphaByte (kInk, 0x61));
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            g.fillEllipse (area.getX() + 6.4f + 3.0f * (float) i, area.getY() + 6.4f + 3.0f * (float) j, 1.2f, 1.2f);
}

// Has the signature that MovableItems expects of its draw member; draws the whole cell, body
// included.
void VeltoView::drawKnobField (juce::Graphics& g, int slot, juce::Rectangle<float> area)
{
    drawKnobCell (g, slot, area, true);
}

// Grip, switch square and the knob's body: what a knob cell shows before its value.
void VeltoView::drawKnobCellFixed (juce::Graphics& g, int slot, juce::Rectangle<float> area) const
{
    const auto x = area.getX(), y = area.getY(), w = area.getWidth();
    const auto id = proc.knobOrder[slot];

    drawGrip (g, area);

    // Only a knob of an effect module has a switch square. It is filled in the knob's colour when
    // the module's switch parameter is above 0.5, and only outlined otherwise. It sits inside the
    // 18 by 18 corner that hitTest reports as fxToggle.
    if (const auto m = VeltoProcessor::moduleOf (id); m >= 0)
    {
        const juce::Rectangle<float> square (x + w - 12.0f, y + 6.0f, 6.0f, 6.0f);
        if (value (VeltoProcessor::fxIds[m]) > 0.5f)
        {
            g.setColour (knobColour (id));
            g.fillRect (square);
        }
        else
        {
            g.setColour (withAlphaByte (kInk, 0x73));
            g.drawRect (square, 1.0f);
        }
    }

    // Knob and caption of an inactive knob at 40 %; grip and switch square stay as they are.
    drawKnobBody (g, knobCentre (area), knobRadius, knobRingRadius, knobCellOpacity (id));
}

float VeltoView::knobCellOpacity (const juce::String& id) const
{
    return knobDimmed (id) ? 0.4f : 1.0f;
}

// Centred across the cell and 29 units below its top, which leaves room for the caption at 52
// units down in the 70-unit cell.
juce::Point<float> VeltoView::knobCentre (juce::Rectangle<float> cell)
{
    return { cell.getX() + cell.getWidth() / 2.0f, cell.getY() + 29.0f };
}

// With withBody false only the arc, pointer and caption are drawn, over a body painted earlier.
void VeltoView::drawKnobCell (juce::Graphics& g, int slot, juce::Rectangle<float> area, bool withBody)
{
    const auto x = area.getX(), y = area.getY(), w = area.getWidth();
    const auto id = proc.knobOrder[slot];
    const auto k = knobIndex (id);

    if (withBody)
        drawKnobCellFixed (g, slot, area);

    // Knob and caption of an inactive knob at 40 %; grip and switch square stay as they are.
    const auto opacity = knobCellOpacity (id);
    // For example, a value of 0.25 gives 4.7124 * 0.25 - 2.3562, or about -1.178 radians: the arc
    // runs from the start of travel to that angle, and the pointer sits at its end.
    const auto angle = kSweep * value (id) - kTravel;
    drawKnobValue (g, knobCentre (area), knobRadius, knobRingRadius, -kTravel, angle, angle, knobColour (id), 1.5f, opacity);

    // The value text replaces the caption while the pointer is over this cell's knob or label, or
    // while its knob is being pressed.
    const auto showValue = ((hover.kind == HitKind::knob || hover.kind == HitKind::knobLabel) && hover.index == slot) ||
                           (pressed.kind == HitKind::knob && pressed.index == slot);
    // While the inline field edits this knob's label, the caption is left out so the text does not
    // show twice.
    const auto editingLabel = inlineEditor != nullptr && editMode == id;
    if (! editingLabel)
    {
        g.setColour (kInk.withMultipliedAlpha (opacity));
        g.setFont (mono (8.0f, showValue));
        // std::max keeps the name lookup in range when knobIndex returns -1.
        const auto text = showValue ? valueText (id) : knobCaption (proc, id, VeltoProcessor::knobNames[std::max (k, 0)]);
        g.drawText (text, juce::Rectangle<float> (x - 4.0f, y + 52.0f, w + 8.0f, 12.0f), juce::Justification::centred, false);
    }
}

// Knobs share accent colours by group; an id not listed here is drawn in ink.
juce::Colour VeltoView::knobColour (const juce::String& id) const
{
    if (id == "air" || id == "swell" || id == "trem" || id == "rate")
        return kMint;
    if (id == "meend" || id == "vibrato")
        return kOrchid;
    if (id == "drive")
        return kPeach;
    if (id == "phase" || id == "chorus" || id == "speed")
        return kLav;
    if (id == "tone")
        return kRose;
    if (id == "space" || id == "size" || id == "shine")
        return kSky;
    return kInk;
}

// The checks run in order, so an id matched by one of the early tests never reaches the module
// test. Thresholds of 0.5 read switch parameters; thresholds of 0.005 treat a knob at its minimum
// as off.
bool VeltoView::knobDimmed (const juce::String& id) const
{
    if (id == "air" || id == "swell")
        return value ("src_strings") < 0.5f;
    if (id == "vibrato")
        return value ("bansuri") < 0.5f;
    if (id == "meend")
        return value ("meend") < 0.005f && value ("bansuri") < 0.5f;
    if (id == "speed")
        return value ("chorus") < 0.005f;
    if (const auto m = VeltoProcessor::moduleOf (id); m >= 0)
        return value (VeltoProcessor::fxIds[m]) < 0.5f || (id == "phase" && value ("phase") < 0.005f);
    return false;
}

// The parameter's normalised value in 0 to 1. A missing id asserts in debug builds and reads as 0
// otherwise.
float VeltoView::value (const juce::String& id) const
{
    auto* parameter = proc.parameterState.getParameter (id);
    jassert (parameter != nullptr);
    return parameter != nullptr ? parameter->getValue() : 0.0f;
}

juce::String VeltoView::valueText (const juce::String& id) const
{
    // Thresholds compare the parameter's own single-precision value; the texts are computed in double.
    namespace laws = velto::laws;
    const auto vf = value (id);
    const auto v = (double) vf;

    // For example, attack at 0.003 shows "0 MS" without calling the attack law.
    if (id == "attack")
        return vf < 0.005f ? juce::String ("0 MS") : secondsText (laws::attackSeconds (v));
    if (id == "decay")
        return vf >= laws::decayNaturalFrom ? juce::String ("NATURAL") : secondsText (laws::decaySeconds (v));
    if (id == "release")
        return vf < laws::releaseNaturalBelow ? juce::String ("NATURAL") : secondsText (laws::releaseSeconds (v));
    if (id == "volume")
        return decibelText (laws::volumeDb (v));
    if (id == "tone")
        return decibelText (laws::toneDb (v));
    if (id == "rate")
        return juce::String (laws::tremoloRateHz (v), 1) + " HZ";
    if (id == "speed")
    {
        const auto s = laws::chorusRateHz (v);
        // Rates below 1 Hz get two decimals, so 0.75 shows "0.75 HZ" and 2.5 shows "2.5 HZ".
        return juce::String (s, s < 1.0 ? 2 : 1) + " HZ";
    }
    if (id == "meend")
        return vf < laws::glideOffBelow ? juce::String ("OFF") : secondsText (laws::glideShownSeconds (v));
    if (id == "size")
        return secondsText (laws::hallReverbSeconds (v));
    // Any other id shows as a percentage of its normalised value: 0.456 gives "46 %".
    return wholeNumber (100.0 * v) + " %";
}
