#include "editor/EditorLook.h"
#include "editor/GestureSupport.h"
#include "editor/VeltoView.h"

#include <cmath>
#include <utility>

// Press, drag and release: the view handles every button itself, so every change it makes
// must reach the host as an automation gesture.

using namespace velto::ui;

namespace
{
constexpr int tineCount = VeltoProcessor::numKeys;
constexpr int lowestTine = 28;
constexpr int tineChannel = 1;
constexpr float axisLockDistance = 8.0f;
constexpr float bendOffset = 8.0f;
constexpr float bendUnitsPerSemitone = 32.0f;
constexpr float bendLimit = 12.0f;
constexpr float levelMargin = 14.0f;
constexpr float panRate = 0.004f;
constexpr float knobRate = 0.005f;
constexpr float fineFactor = 0.2f;
constexpr float tuningUnitsPerStep = 4.0f;
constexpr float tuningLow = 400.0f;
constexpr float tuningHigh = 480.0f;

bool opensGesture (HitKind k)
{
    return k == HitKind::soundLevel || k == HitKind::soundPan || k == HitKind::tuningSetting || k == HitKind::knob;
}

juce::RangedAudioParameter* parameter (VeltoProcessor& proc, const juce::String& id)
{
    return id.isEmpty() ? nullptr : proc.parameterState.getParameter (id);
}

void beginGesture (VeltoProcessor& proc, const juce::String& id)
{
    if (auto* p = parameter (proc, id))
        p->beginChangeGesture();
}

void valueStep (VeltoProcessor& proc, const juce::String& id, float normalised)
{
    if (auto* p = parameter (proc, id))
    {
        const auto v = juce::jlimit (0.0f, 1.0f, normalised);
        p->setValue (v);
        p->sendValueChangedMessageToListeners (v);
    }
}

void endGesture (VeltoProcessor& proc, const juce::String& id)
{
    if (auto* p = parameter (proc, id))
        p->endChangeGesture();
}

float hzOf (VeltoProcessor& proc)
{
    auto* p = parameter (proc, "tuning");
    return p != nullptr ? p->convertFrom0to1 (p->getValue()) : 440.0f;
}
} // namespace

juce::String velto::ui::regionParameterId (const VeltoProcessor& proc, Hit hit)
{
    if (hit.kind == HitKind::knob || hit.kind == HitKind::knobLabel)
        return proc.knobOrder[hit.index];
    if (hit.kind == HitKind::tuningSetting)
        return "tuning";
    if (hit.kind != HitKind::soundLevel && hit.kind != HitKind::soundPan)
        return {};

    const auto s = soundIndex (proc.soundOrder[hit.index]);
    if (s < 0)
        return {};
    return hit.kind == HitKind::soundPan ? VeltoProcessor::panId (s) : VeltoProcessor::levelId (s);
}

void VeltoView::mouseDown (const juce::MouseEvent& e)
{
    // A release that never arrived (a dialog took the pointer) must not leave a gesture open.
    if (dragParamId.isNotEmpty())
        endGesture (proc, std::exchange (dragParamId, {}));

    const auto pos = e.position;
    pressed = hitTest (pos);
    mouseDownPos = pos;

    if (inlineEditor != nullptr)
        finishRename (true);

    const auto i = pressed.index;
    switch (pressed.kind)
    {
        case HitKind::none:
            break;

        case HitKind::tines:
            tineDragMode = 0;
            bendTarget = 0.0f;
            proc.viewBend.store (0.0f);
            playTine (pos);
            break;

        case HitKind::title:
            openTitleLink();
            break;

        case HitKind::soundGrip:
        case HitKind::settingGrip:
        case HitKind::knobGrip:
        {
            reorderKind = pressed.kind;
            reorderIndex = i;
            reordering = true;
            dragPos = pos;
            const auto slot = pressed.kind == HitKind::soundGrip     ? soundSlot (i)
                            : pressed.kind == HitKind::settingGrip ? settingSlot (i)
                                                                   : knobSlot (i);
            grabOffset = pos - slot.getTopLeft();
            break;
        }

        case HitKind::soundName:
        {
            const auto s = soundIndex (proc.soundOrder[i]);
            if (s < 0)
                break;
            if (e.mods.isAltDown())
            {
                for (int k = 0; k < VeltoProcessor::numSounds; ++k)
                    changeAsGesture (VeltoProcessor::srcId (k), k == s ? 1.0f : 0.0f);
                break;
            }
            int on = 0;
            for (int k = 0; k < VeltoProcessor::numSounds; ++k)
                if (value (VeltoProcessor::srcId (k)) > 0.5f)
                    ++on;
            // The last sound that is on stays on: an instrument with no sound is never one click away.
            if (on >= 2 || value (VeltoProcessor::srcId (s)) < 0.5f)
                toggle (VeltoProcessor::srcId (s));
            break;
        }

        case HitKind::bassType:
            if (auto* raw = proc.parameterState.getRawParameterValue ("basstype"))
            {
                const auto idx = juce::jmax (0, (int) raw->load());
                changeAsGesture ("basstype", (float) ((idx + 1) % 4) / 3.0f);
            }
            break;

        case HitKind::soundLevel:
        {
            dragParamId = regionParameterId (proc, pressed);
            beginGesture (proc, dragParamId);
            const auto column = soundSlot (i);
            valueStep (proc, dragParamId, (pos.x - column.getX() - levelMargin) / (column.getWidth() - 2.0f * levelMargin));
            break;
        }

        case HitKind::soundPan:
            dragParamId = regionParameterId (proc, pressed);
            dragStartValue = parameter (proc, dragParamId) != nullptr ? value (dragParamId) : 0.0f;
            beginGesture (proc, dragParamId);
            break;

        case HitKind::presetPrev:
            proc.stepPreset (-1);
            break;
        case HitKind::presetMenu:
            openPresetMenu();
            break;
        case HitKind::presetNext:
            proc.stepPreset (+1);
            break;
        case HitKind::presetSave:
            openSave();
            break;
        case HitKind::monoSetting:
            toggle ("mono");
            break;
        case HitKind::bansuriSetting:
            toggle ("bansuri");
            break;

        case HitKind::tuningSetting:
            dragParamId = "tuning";
            dragStartValue = hzOf (proc);
            beginGesture (proc, dragParamId);
            break;

        case HitKind::fxToggle:
        {
            const auto module = VeltoProcessor::moduleOf (proc.knobOrder[i]);
            if (module >= 0)
                toggle (VeltoProcessor::fxIds[module]);
            break;
        }

        case HitKind::knob:
        case HitKind::knobLabel:
            pressed.kind = HitKind::knob;
            dragParamId = proc.knobOrder[i];
            dragStartValue = parameter (proc, dragParamId) != nullptr ? value (dragParamId) : 0.0f;
            beginGesture (proc, dragParamId);
            break;
    }

    repaint();
}

void VeltoView::mouseDrag (const juce::MouseEvent& e)
{
    const auto pos = e.position;
    const auto d = pos - mouseDownPos;
    const auto shift = e.mods.isShiftDown();
    const auto fine = shift ? fineFactor : 1.0f;

    switch (pressed.kind)
    {
        case HitKind::tines:
        {
            if (tineDragMode == 0)
            {
                if (std::sqrt (d.x * d.x + d.y * d.y) <= axisLockDistance)
                    break;
                tineDragMode = std::abs (d.y) > std::abs (d.x) ? 2 : 1;
            }
            if (tineDragMode == 2)
            {
                const auto b = d.y > 0.0f ? -(d.y - bendOffset) / bendUnitsPerSemitone
                                          : -(d.y + bendOffset) / bendUnitsPerSemitone;
                bendTarget = juce::jlimit (-bendLimit, bendLimit, b);
                proc.viewBend.store (bendTarget);
            }
            else if (pos.x >= 0.0f && pos.x < tineWidth)
            {
                playTine (pos);
            }
            break;
        }

        case HitKind::soundGrip:
        case HitKind::settingGrip:
        case HitKind::knobGrip:
        {
            if (! reordering)
                break;
            dragPos = pos;
            const auto kind = reorderKind;
            const auto count = kind == HitKind::soundGrip ? VeltoProcessor::numSounds
                             : kind == HitKind::settingGrip ? 4
                                                            : VeltoProcessor::numKnobs;
            int best = -1;
            auto nearest = 1.0e9f;
            for (int j = 0; j < count; ++j)
            {
                const auto slot = kind == HitKind::soundGrip ? soundSlot (j)
                                : kind == HitKind::settingGrip ? settingSlot (j)
                                                               : knobSlot (j);
                const auto distance = pos.getDistanceFrom (slot.getCentre());
                if (distance < nearest)
                {
                    best = j;
                    nearest = distance;
                }
            }
            if (best < 0 || best == reorderIndex)
                break;

            auto& list = kind == HitKind::soundGrip ? proc.soundOrder
                       : kind == HitKind::settingGrip ? proc.settingOrder
                                                      : proc.knobOrder;
            if (juce::isPositiveAndBelow (reorderIndex, list.size()))
                list.move (reorderIndex, juce::jmin (best, list.size() - 1));
            reorderIndex = best;
            proc.rebuildFxOrder();
            break;
        }

        case HitKind::soundLevel:
        {
            const auto column = soundSlot (pressed.index);
            valueStep (proc, dragParamId, (pos.x - column.getX() - levelMargin) / (column.getWidth() - 2.0f * levelMargin));
            break;
        }

        case HitKind::soundPan:
            valueStep (proc, dragParamId, dragStartValue + (d.x - d.y) * panRate * fine);
            break;

        case HitKind::knob:
            valueStep (proc, dragParamId, dragStartValue + (d.x - d.y) * knobRate * fine);
            break;

        case HitKind::tuningSetting:
            if (auto* p = parameter (proc, dragParamId))
            {
                const auto steps = std::round ((d.x - d.y) / tuningUnitsPerStep);
                const auto hz = juce::jlimit (tuningLow, tuningHigh, dragStartValue + steps * (shift ? 0.1f : 1.0f));
                valueStep (proc, dragParamId, p->convertTo0to1 (hz));
            }
            break;

        case HitKind::none:
        case HitKind::title:
        case HitKind::soundName:
        case HitKind::bassType:
        case HitKind::presetPrev:
        case HitKind::presetMenu:
        case HitKind::presetNext:
        case HitKind::presetSave:
        case HitKind::monoSetting:
        case HitKind::bansuriSetting:
        case HitKind::fxToggle:
        case HitKind::knobLabel: // stored as a knob press
            break;
    }

    repaint();
}

void VeltoView::mouseUp (const juce::MouseEvent& e)
{
    const auto kind = pressed.kind;
    const auto slot = pressed.index;

    if (opensGesture (kind) && dragParamId.isNotEmpty())
    {
        endGesture (proc, dragParamId);
    }
    else if (kind == HitKind::tines)
    {
        if (heldNote >= 0)
            proc.keyboardState.noteOff (tineChannel, heldNote, 0.0f);
        heldNote = -1;
        bendTarget = 0.0f;
        proc.viewBend.store (0.0f);
        tineDragMode = 0;
    }

    reordering = false;
    reorderKind = HitKind::none;
    pressed = {};
    dragParamId = {};

    // A plain click on the concert pitch types it instead; the (empty) gesture has ended above.
    if (kind == HitKind::tuningSetting && e.getDistanceFromDragStart() < 3 && ! e.mouseWasDraggedSinceMouseDown())
    {
        auto j = proc.settingOrder.indexOf ("tuning");
        if (j < 0)
            j = slot;
        const auto area = settingSlot (j);
        startEdit ("tuning",
                   { area.getX() + 18.0f, settingRowY + 6.0f, juce::jmax (area.getWidth() - 32.0f, 0.0f), 16.0f },
                   frequencyText (tuningHz()), 6, "0123456789.,");
    }

    repaint();
}

void VeltoView::playTine (juce::Point<float> p)
{
    const auto t = juce::jlimit (0.0f, (float) (tineCount - 1), p.x / tineWidth * (float) tineCount);
    const auto note = lowestTine + (int) t;
    if (note == heldNote)
        return;
    if (heldNote >= 0)
        proc.keyboardState.noteOff (tineChannel, heldNote, 0.0f);
    heldNote = note;
    const auto velocity = juce::jlimit (0.12f, 1.0f, 0.12f + 0.88f * p.y / 428.0f);
    proc.keyboardState.noteOn (tineChannel, note, velocity);
}

void VeltoView::toggle (const juce::String& id)
{
    if (parameter (proc, id) == nullptr)
        return;
    changeAsGesture (id, value (id) > 0.5f ? 0.0f : 1.0f);
}

void VeltoView::changeAsGesture (const juce::String& id, float normalised)
{
    auto* p = parameter (proc, id);
    if (p == nullptr)
        return;
    const auto v = juce::jlimit (0.0f, 1.0f, normalised);
    p->beginChangeGesture();
    p->setValue (v);
    p->sendValueChangedMessageToListeners (v);
    p->endChangeGesture();
}

void VeltoView::closeTransients()
{
    if (dragParamId.isNotEmpty())
        endGesture (proc, std::exchange (dragParamId, {}));

    // Pop-up menus (the preset menu, a text field's context menu) draw with the view's look and
    // outlive it by a message or two: detach them before that look is destroyed.
    auto& desktop = juce::Desktop::getInstance();
    for (int i = desktop.getNumComponents(); --i >= 0;)
    {
        auto* c = desktop.getComponent (i);
        if (c == nullptr || c == saveDialog.get() || &c->getLookAndFeel() != &lookAndFeel)
            continue;
        c->setLookAndFeel (nullptr);
        if (c->isCurrentlyModal (false))
            c->exitModalState (0);
    }
}
