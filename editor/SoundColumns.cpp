/*
 * Draws one sound column for the sound at that slot in proc.soundOrder: grip, a bass-type arrow
 * for the bass sound only, the sound's number, a level bar and a pan knob with L and R marks. A
 * sound counts as on when its source parameter is above 0.5. On sounds use their own colour, off
 * sounds dimmed ink. The percent and pan readouts appear only while that column's level or pan
 * region is hovered or pressed.
 */
#include "editor/EditorLook.h"
#include "editor/VeltoView.h"

#include <cmath>

// One sound column: grip, bass-type arrow, number, level bar and pan knob.

using namespace velto::ui;

// Maps pan 0..1 to -100..100 and rounds: 0.25 gives "L 50", 0.5 gives "C", 0.503 rounds to 1 and
// gives "R 1".
juce::String VeltoView::panText (float p)
{
    const auto n = (int) std::nearbyint ((p - 0.5f) * 200.0f);
    if (n == 0)
        return "C";
    return n > 0 ? "R " + juce::String (n) : "L " + juce::String (-n);
}

void VeltoView::drawSound (juce::Graphics& g, int slot, juce::Rectangle<float> area)
{
    const auto x = area.getX(), y = area.getY(), w = area.getWidth();
    const auto cx = x + w / 2.0f;

    const auto si = soundIndex (proc.soundOrder[slot]);
    // An unknown sound id (soundIndex below 0) falls back to index 0, so the array lookups below
    // stay in range.
    const auto k = std::max (si, 0);
    const juce::String soundId (VeltoProcessor::soundIds[k]);
    const auto levelId = VeltoProcessor::levelId (k);
    const auto on = value (VeltoProcessor::srcId (k)) > 0.5f;
    const auto colour = kSoundCol[k];
    const auto dim = withAlphaByte (kInk, 0x66);

    drawGrip (g, area);

    // The arrow stays with the slot, also while the column's ghost is dragged elsewhere.
    if (soundId == "bass")
    {
        const auto bright = hover.kind == HitKind::bassType && hover.index == slot;
        g.setFont (mono (11.0f, false));
        g.setColour (bright ? kInk : dim);
        g.drawText (juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xba")), bassTypeBox (slot), juce::Justification::centred,
                    false);
    }

    g.setFont (mono (13.0f, false));
    g.setColour (on ? colour : dim);
    g.drawText (juce::String (VeltoProcessor::soundNumber[k]), juce::Rectangle<float> (x, y + 10.0f, w, 16.0f),
                juce::Justification::centred, false);

    // A faint 1-unit track with a 3-unit fill over it, as wide as the level's share of the track:
    // w = 100 and level 0.5 give 36 units.
    const auto level = value (levelId);
    g.setColour (withAlphaByte (kInk, 0x33));
    g.fillRect (juce::Rectangle<float> (x + 14.0f, y + 34.0f, w - 28.0f, 1.0f));
    g.setColour (on ? colour : withAlphaByte (kInk, 0x59));
    g.fillRect (juce::Rectangle<float> (x + 14.0f, y + 33.0f, (w - 28.0f) * level, 3.0f));

    const auto isAt = [slot] (Hit h, HitKind kind) { return h.kind == kind && h.index == slot; };
    if (isAt (hover, HitKind::soundLevel) || isAt (pressed, HitKind::soundLevel))
    {
        g.setFont (mono (8.0f, true));
        g.setColour (kInk);
        // The level as a rounded percentage: 0.456 shows "46 %".
        g.drawText (juce::String ((int) std::nearbyint (100.0f * level)) + " %", juce::Rectangle<float> (x, y + 37.0f, w, 10.0f),
                    juce::Justification::centred, false);
    }

    const auto pan = value (VeltoProcessor::panId (k));
    // A switched-off sound's pan knob at half opacity.
    const auto angle = 4.7124f * (pan - 0.5f);
    drawFadedKnob (g, { cx, y + 72.0f }, 22.0f, 28.0f, 0.0f, angle, angle, on ? kInk : withAlphaByte (kInk, 0x80), 2.0f,
                   on ? 1.0f : 0.5f);

    g.setColour (dim);
    // A 4-unit tick on the column's centre line, above the knob.
    g.fillRect (juce::Rectangle<float> (cx - 0.5f, y + 42.0f, 1.0f, 4.0f));

    g.setFont (mono (8.0f, false));
    g.drawText ("L", juce::Rectangle<float> (cx - 38.0f, y + 86.0f, 10.0f, 10.0f), juce::Justification::centred, false);
    g.drawText ("R", juce::Rectangle<float> (cx + 28.0f, y + 86.0f, 10.0f, 10.0f), juce::Justification::centred, false);

    if (isAt (hover, HitKind::soundPan) || isAt (pressed, HitKind::soundPan))
    {
        g.setFont (mono (8.0f, true));
        g.setColour (kInk);
        // The pan readout sits right-aligned in the column's top-right corner.
        g.drawText (panText (pan), juce::Rectangle<float> (x + w - 40.0f, y + 6.0f, 34.0f, 10.0f),
                    juce::Justification::centredRight, false);
    }
}
