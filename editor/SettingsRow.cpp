/*
 * Draws one slot of the settings row: the id at that slot in proc.settingOrder chooses between the
 * preset selector, the POLY / MONO switch, the BANSURI switch and the concert pitch. Hovered or
 * pressed parts draw in full ink and the rest dimmed. The POLY / MONO text layout is cached in
 * modeText and reused across paints. While the inline editor edits the tuning, that slot shows
 * only its grip.
 */
#include "editor/EditorLook.h"
#include "editor/VeltoView.h"

#include <cmath>

// One slot of the settings row: the preset selector, POLY / MONO, BANSURI or the concert pitch.

using namespace velto::ui;

// Rounds to the nearest whole Hz and keeps one decimal only when the pitch is 0.05 or more away
// from it: 440.04 gives "440", 440.06 gives "440.1".
juce::String VeltoView::frequencyText (float hz)
{
    const auto whole = std::nearbyint (hz);
    if (std::abs (hz - whole) >= 0.05f)
        return juce::String (hz, 1);
    return juce::String ((int) whole);
}

// The concert pitch in Hz from the normalised parameter, or 440 when no "tuning" parameter exists.
float VeltoView::tuningHz() const
{
    auto* tuning = proc.parameterState.getParameter ("tuning");
    return tuning != nullptr ? tuning->convertFrom0to1 (tuning->getValue()) : 440.0f;
}

void VeltoView::drawSetting (juce::Graphics& g, int slot, juce::Rectangle<float> area)
{
    const auto x = area.getX(), y = area.getY(), w = area.getWidth(), h = area.getHeight();
    // Starts 14 units in, past the grip, and ends 6 short of the slot's right edge.
    const juce::Rectangle<float> textArea (x + 14.0f, y, w - 20.0f, h);
    const auto id = proc.settingOrder[slot];
    const auto font = mono (10.0f, false);
    const auto dim = withAlphaByte (kInk, 0x66);

    drawGrip (g, area);
    g.setFont (font);

    if (id == "preset")
    {
        // Part 1 is the preset text and always draws in full ink; parts 0, 2 and 3 brighten only
        // while the pointer hovers their own hit kind.
        const auto parts = presetParts();
        const auto partText = [&] (size_t part, const juce::String& text, HitKind kind)
        {
            g.setColour (hover.kind == kind ? kInk : dim);
            g.drawText (text, parts[part], juce::Justification::centred, false);
        };
        partText (0, juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xb9")), HitKind::presetPrev);
        partText (2, juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xba")), HitKind::presetNext);
        partText (3, "SAVE", HitKind::presetSave);
        g.setColour (kInk);
        g.drawText (presetSlotText(), parts[1], juce::Justification::centred, false);
    }
    else if (id == "mono")
    {
        const auto isMono = value ("mono") > 0.5f;
        // Laid out again only when the switch or the slot's width changes.
        if (modeText.isMono != (isMono ? 1 : 0) || modeText.width != textArea.getWidth())
        {
            juce::AttributedString text;
            text.setJustification (juce::Justification::centred);
            text.setWordWrap (juce::AttributedString::none);
            text.append ("POLY", font, isMono ? dim : kInk);
            text.append (" / ", font, dim);
            text.append ("MONO", font, isMono ? kInk : dim);
            modeText.layout.createLayout (text, textArea.getWidth());
            modeText.isMono = isMono ? 1 : 0;
            modeText.width = textArea.getWidth();
        }
        // The cached layout is drawn only when the text's whole-pixel bounds meet the clip region.
        if (g.clipRegionIntersects (textArea.getSmallestIntegerContainer()))
            modeText.layout.draw (g, textArea);
    }
    else if (id == "bansuri")
    {
        const auto on = value ("bansuri") > 0.5f;
        g.setColour (on ? kInk : dim);
        g.drawText ("BANSURI", textArea, juce::Justification::centred, false);
        if (on)
        {
            // The underline is as wide as the measured word, centred on the text area and 7 units
            // below the slot's middle.
            const auto tw = textWidth (font, "BANSURI");
            g.setColour (kOrchid);
            g.fillRect (juce::Rectangle<float> (textArea.getCentreX() - tw / 2.0f, y + h / 2.0f + 7.0f, tw, 1.0f));
        }
    }
    else if (id == "tuning")
    {
        // Returning here keeps the label from showing beside the open field; the grip is already
        // drawn.
        if (inlineEditor != nullptr && editMode == "tuning")
            return;
        const auto hz = tuningHz();
        // The pitch stays bright while it differs from 440 by more than 0.05: 441 is bright,
        // 440.04 is dim unless hovered or pressed.
        const auto bright =
            hover.kind == HitKind::tuningSetting || pressed.kind == HitKind::tuningSetting || std::abs (hz - 440.0f) > 0.05f;
        g.setColour (bright ? kInk : dim);
        g.drawText ("A " + frequencyText (hz), textArea, juce::Justification::centred, false);
    }
}
