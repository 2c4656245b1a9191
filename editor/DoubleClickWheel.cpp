#include "editor/EditorLook.h"
#include "editor/GestureSupport.h"
#include "editor/VeltoView.h"

// Double-click resets and wheel steps: each change is one complete automation gesture, and the
// slot showing the value is repainted at once rather than at the timer's next whole repaint.

using namespace velto::ui;

namespace
{
constexpr float wheelStep = 0.025f;
constexpr float fineWheelStep = 0.005f;
constexpr const auto& tuningRow = velto::parameters::table[velto::parameters::tuning];
constexpr float defaultPitch = tuningRow.defaultValue;
constexpr float pitchLow = tuningRow.low;
constexpr float pitchHigh = tuningRow.high;
constexpr int labelMaxLength = 12;
} // namespace

void VeltoView::mouseDoubleClick (const juce::MouseEvent& e)
{
    const juce::ScopedLock processorState (proc.stateLock);
    const auto hit = hitTest (e.position);
    const auto kind = hit.kind;

    if (kind == HitKind::soundLevel || kind == HitKind::soundPan || kind == HitKind::knob)
    {
        const auto id = regionParameterId (proc, hit);
        if (auto* p = id.isEmpty() ? nullptr : proc.parameterState.getParameter (id))
            changeAsGesture (id, p->getDefaultValue());
        repaintValueOf (hit);
    }
    else if (kind == HitKind::tuningSetting)
    {
        if (auto* p = proc.parameterState.getParameter ("tuning"))
            changeAsGesture ("tuning", p->convertTo0to1 (defaultPitch));
        repaintValueOf (hit);
    }
    else if (kind == HitKind::knobLabel)
    {
        const auto id = proc.knobOrder[hit.index];
        const auto text = proc.labelFor (id); // the user label, or the built-in name
        const auto cell = knobSlot (hit.index);
        startEdit (id, { cell.getX() + 2.0f, cell.getY() + 51.0f, cell.getWidth() - 4.0f, 14.0f }, text, labelMaxLength, {});
    }
}

void VeltoView::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    const juce::ScopedLock processorState (proc.stateLock);
    const auto hit = hitTest (e.position);
    const auto kind = hit.kind;
    // Every event is one step, whatever its size: only the sign of the two deltas' sum counts.
    const auto dir = wheel.deltaX + wheel.deltaY >= 0.0f ? 1.0f : -1.0f;
    const auto fine = e.mods.isShiftDown();

    if (kind == HitKind::knob || kind == HitKind::knobLabel || kind == HitKind::soundLevel || kind == HitKind::soundPan)
    {
        const auto id = regionParameterId (proc, hit);
        if (auto* p = id.isEmpty() ? nullptr : proc.parameterState.getParameter (id))
            changeAsGesture (id, p->getValue() + dir * (fine ? fineWheelStep : wheelStep));
        repaintValueOf (hit);
    }
    else if (kind == HitKind::tuningSetting)
    {
        if (auto* p = proc.parameterState.getParameter ("tuning"))
        {
            const auto hz = juce::jlimit (pitchLow, pitchHigh, p->convertFrom0to1 (p->getValue()) + dir * (fine ? 0.1f : 1.0f));
            changeAsGesture ("tuning", p->convertTo0to1 (hz));
        }
        repaintValueOf (hit);
    }
    // Anything else: nothing, and the event is not handed on to the window.
}

void VeltoView::repaintValueOf (Hit hit)
{
    const auto id = regionParameterId (proc, hit);
    const auto repaintSlot = [this] (juce::Rectangle<float> area)
    {
        // A knob cell's caption reaches 4 units past its sides.
        repaint (area.expanded (6.0f).getSmallestIntegerContainer());
    };

    if (hit.kind == HitKind::soundLevel || hit.kind == HitKind::soundPan)
        repaintSlot (soundSlot (hit.index));
    else if (hit.kind == HitKind::tuningSetting)
        repaintSlot (settingSlot (hit.index));
    else if (hit.kind == HitKind::knob || hit.kind == HitKind::knobLabel)
        for (int c = 0; c < VeltoProcessor::numKnobs; ++c)
        {
            // The "speed" knob shows dimmed while the "chorus" knob is at zero.
            const auto& shown = proc.knobOrder[c];
            if (shown == id || (id == "chorus" && shown == "speed"))
                repaintSlot (knobSlot (c));
        }
}
