/*
 * Computes every slot, box and clickable region of the canvas from the panel's position and the
 * processor's current order lists. hitTest maps a point to a Hit by checking the title, sound row,
 * settings row and knob grid in a fixed order, and returns the first region that contains it. The
 * preset slot is split into four parts laid out from measured text widths; these, and the width of
 * the bass number, are measured once and reused until the text changes. Mouse moves turn hits into
 * hover state and cursors.
 */
#include "editor/EditorLook.h"
#include "editor/VeltoView.h"

// Where everything is on the canvas. Drawing and input both ask these functions; rectangles
// are computed on every call and text widths kept only until their text changes, so a moved
// item or a new preset name shows in both at once.

using namespace velto::ui;

namespace
{
// Closed at the left and top, open at the right and bottom.
bool holds (juce::Rectangle<float> r, juce::Point<float> p)
{
    // Half-open bounds mean two rectangles that share an edge never both claim a point on it.
    return r.getX() <= p.x && p.x < r.getX() + r.getWidth() && r.getY() <= p.y && p.y < r.getY() + r.getHeight();
}

const juce::String& presetId()
{
    // A static, so the returned reference stays valid after the call.
    static const juce::String id ("preset");
    return id;
}
} // namespace

juce::Rectangle<float> VeltoView::soundSlot (int slot) const
{
    // Three columns with two 6-unit gaps: with panelWidth 600, cw is 196 and slot 1 starts 202
    // units right of panelX.
    const auto cw = (panelWidth - 12.0f) / 3.0f;
    return { panelX + (float) slot * (cw + 6.0f), soundRowY, cw, 106.0f };
}

juce::Rectangle<float> VeltoView::settingSlot (int slot) const
{
    // Four slots with three 6-unit gaps, where the preset slot takes two units and each other slot
    // one: five units in all. A slot's x adds up the widths of the slots before it, so it moves
    // whenever the preset slot changes position.
    const auto unit = (panelWidth - 18.0f) / 5.0f;
    const auto widthOf = [&] (int j) { return proc.settingOrder[j] == presetId() ? 2.0f * unit : unit; };

    auto x = panelX;
    for (int j = 0; j < slot; ++j)
        x += widthOf (j) + 6.0f;
    return { x, settingRowY, widthOf (slot), 28.0f };
}

juce::Rectangle<float> VeltoView::knobSlot (int slot) const
{
    // Nine cells a row with eight 6-unit gaps; rows are 76 apart, 70 for the cell and 6 for the
    // gap. For example, slot 10 is column 1 of row 1.
    const auto kw = (panelWidth - 48.0f) / 9.0f;
    return { panelX + (float) (slot % 9) * (kw + 6.0f), knobRowY + (float) (slot / 9) * 76.0f, kw, 70.0f };
}

juce::Rectangle<float> VeltoView::bassTypeBox (int slot) const
{
    const auto column = soundSlot (slot);
    // A negative width means the bass number has not been measured yet. The box sits 3 units right
    // of that number, which is centred in the column.
    if (bassNumberWidth < 0.0f)
        bassNumberWidth = textWidth (mono (13.0f, false), juce::String (VeltoProcessor::soundNumber[soundIndex ("bass")]));
    const auto dw = bassNumberWidth;
    return { column.getX() + column.getWidth() / 2.0f + dw / 2.0f + 3.0f, soundRowY + 6.0f, 16.0f, 24.0f };
}

juce::Rectangle<float> VeltoView::presetPart (int part) const
{
    // Parts 0 to 2 are the previous arrow, the name and the next arrow; any other value gives the
    // save box.
    return presetParts()[part >= 0 && part <= 2 ? (size_t) part : 3u];
}

std::array<juce::Rectangle<float>, 4> VeltoView::presetParts() const
{
    // If the preset is missing from the order, slot 0 is used.
    const auto slot = proc.settingOrder.indexOf (presetId());
    const auto area = settingSlot (std::max (slot, 0));
    const auto x = area.getX();
    const auto w = area.getWidth();
    const auto y = settingRowY;

    // Measured again only when the displayed name changes; the face and size never do.
    auto& widths = presetTextWidths;
    const auto name = presetSlotText();
    if (widths.arrow < 0.0f || name != widths.name)
    {
        const auto font = mono (10.0f, false);
        widths.arrow = textWidth (font, juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xb9")));
        widths.save = textWidth (font, "SAVE");
        widths.nameWidth = textWidth (font, name);
        widths.name = name;
    }
    const auto wL = widths.arrow;
    const auto wS = widths.save;
    const auto wN = widths.nameWidth;

    // The previous arrow's box starts 13 units into the slot and the name starts 4 units after it
    // ends. "SAVE" ends 8 units before the slot's right edge, and the next arrow follows the name
    // 4 units after it.
    const auto nameX = x + 25.0f + wL;
    const auto saveX = x + w - 8.0f - wS;
    // The name never pushes the next arrow closer than 10 units to "SAVE".
    const auto nameW = std::min (wN, saveX - 10.0f - 8.0f - wL - nameX);

    return { juce::Rectangle<float> { x + 13.0f, y, wL + 8.0f, 28.0f }, juce::Rectangle<float> { nameX, y, nameW, 28.0f },
             juce::Rectangle<float> { nameX + nameW + 4.0f, y, wL + 8.0f, 28.0f },
             juce::Rectangle<float> { saveX - 4.0f, y, wS + 8.0f, 28.0f } };
}

Hit VeltoView::hitTest (juce::Point<float> p) const
{
    // The checks run in order and the first match wins: the tine strip, then the title, then the
    // rows.
    if (p.x < tineWidth)
        return { HitKind::tines, 0 };
    if (holds (kTitleBox, p))
        return { HitKind::title, 0 };

    // The returned index is the slot, not the sound; the id comes from soundOrder.
    if (soundRowY <= p.y && p.y < soundRowY + 106.0f)
    {
        for (int c = 0; c < VeltoProcessor::numSounds; ++c)
        {
            const auto column = soundSlot (c);
            if (! (column.getX() <= p.x && p.x < column.getRight()))
                continue;
            if (p.x < column.getX() + 18.0f && p.y < soundRowY + 20.0f)
                return { HitKind::soundGrip, c };
            // Only the column holding the bass has a type box, and it is checked before the name
            // band that it overlaps.
            if (proc.soundOrder[c] == "bass" && holds (bassTypeBox (c), p))
                return { HitKind::bassType, c };
            if (p.y < soundRowY + 28.0f)
                return { HitKind::soundName, c };
            if (p.y < soundRowY + 44.0f)
                return { HitKind::soundLevel, c };
            return { HitKind::soundPan, c };
        }
    }

    for (int i = 0; i < 4; ++i)
    {
        const auto area = settingSlot (i);
        if (! holds (area, p))
            continue;
        if (p.x < area.getX() + 18.0f && p.y < settingRowY + 20.0f)
            return { HitKind::settingGrip, i };

        const auto& id = proc.settingOrder[i];
        if (id == presetId())
        {
            static constexpr HitKind parts[] { HitKind::presetPrev, HitKind::presetMenu, HitKind::presetNext,
                                               HitKind::presetSave };
            const auto rects = presetParts();
            for (size_t k = 0; k < 4; ++k)
                if (holds (rects[k], p))
                    return { parts[k], i };
            // A point between the preset parts hits nothing, though it keeps the slot index.
            return { HitKind::none, i };
        }
        if (id == "mono")
            return { HitKind::monoSetting, i };
        if (id == "bansuri")
            return { HitKind::bansuriSetting, i };
        // Any setting id other than preset, mono and bansuri is taken as the tuning slot.
        return { HitKind::tuningSetting, i };
    }

    for (int i = 0; i < VeltoProcessor::numKnobs; ++i)
    {
        const auto cell = knobSlot (i);
        if (! holds (cell, p))
            continue;
        if (p.x < cell.getX() + 18.0f && p.y < cell.getY() + 20.0f)
            return { HitKind::knobGrip, i };
        if (VeltoProcessor::moduleOf (proc.knobOrder[i]) >= 0 && p.x >= cell.getX() + cell.getWidth() - 18.0f &&
            p.y < cell.getY() + 18.0f)
            return { HitKind::fxToggle, i };
        if (p.y > cell.getY() + 50.0f)
            return { HitKind::knobLabel, i };
        return { HitKind::knob, i };
    }

    return {};
}

juce::MouseCursor VeltoView::cursorFor (HitKind kind)
{
    switch (kind)
    {
        case HitKind::none: return juce::MouseCursor();
        case HitKind::soundGrip:
        case HitKind::settingGrip:
        case HitKind::knobGrip: return juce::MouseCursor::DraggingHandCursor;
        case HitKind::soundLevel: return juce::MouseCursor::LeftRightResizeCursor;
        case HitKind::soundPan:
        case HitKind::knob: return juce::MouseCursor::UpDownLeftRightResizeCursor;
        case HitKind::tuningSetting:
        case HitKind::knobLabel: return juce::MouseCursor::IBeamCursor;
        case HitKind::tines:
        case HitKind::title:
        case HitKind::soundName:
        case HitKind::bassType:
        case HitKind::presetPrev:
        case HitKind::presetMenu:
        case HitKind::presetNext:
        case HitKind::presetSave:
        case HitKind::monoSetting:
        case HitKind::bansuriSetting:
        case HitKind::fxToggle: return juce::MouseCursor::PointingHandCursor;
    }
    // Reached only for a value outside the enumerators, since the switch lists every kind.
    return juce::MouseCursor();
}

void VeltoView::mouseMove (const juce::MouseEvent& e)
{
    // Held while hitTest reads the processor's order lists.
    const juce::ScopedLock processorState (proc.stateLock);
    const auto hit = hitTest (e.position);
    // A repaint only when the region changes, so moving within one region costs no painting.
    if (hit != hover)
    {
        hover = hit;
        repaint();
    }
    setMouseCursor (cursorFor (hit.kind));
}

void VeltoView::mouseExit (const juce::MouseEvent&)
{
    // Clearing hover takes away any value text that was shown for the region just left.
    hover = {};
    repaint();
}
