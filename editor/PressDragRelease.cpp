#include "editor/EditorLook.h"
#include "editor/GestureSupport.h"
#include "editor/MovableItems.h"
#include "editor/VeltoView.h"

#include <cmath>
#include <functional>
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

// The axes of a tine drag, as `tineDragMode` holds them.
constexpr juce::int32 axisUndecided = 0;
constexpr juce::int32 glideAxis = 1;
constexpr juce::int32 bendAxis = 2;

// For the pointer d from the press: undecided within the lock distance; beyond it a bend when
// the pointer went further up or down than sideways, else a glide (equal distances glide).
juce::int32 tineAxisOf (juce::Point<float> d)
{
    if (std::sqrt (d.x * d.x + d.y * d.y) <= axisLockDistance)
        return axisUndecided;
    return std::abs (d.y) > std::abs (d.x) ? bendAxis : glideAxis;
}

// Semitones of bend for a pointer dy units below the press: dragging up bends up. The offset
// is not held at 0 near the press, where the bend takes the other sign (up to a quarter semitone).
float bendFor (float dy)
{
    const auto b = dy > 0.0f ? -(dy - bendOffset) / bendUnitsPerSemitone : -(dy + bendOffset) / bendUnitsPerSemitone;
    return juce::jlimit (-bendLimit, bendLimit, b);
}

// The concert pitch after a drag from the press: whole steps of (dx - dy), halves away from zero.
float draggedHz (float startHz, juce::Point<float> fromPress, bool shift)
{
    const auto steps = std::round ((fromPress.x - fromPress.y) / tuningUnitsPerStep);
    return juce::jlimit (tuningLow, tuningHigh, startHz + steps * (shift ? 0.1f : 1.0f));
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
    const juce::ScopedLock processorState (proc.stateLock);
    // A release that never arrived (a dialog took the pointer) must not leave a gesture open.
    endOpenGesture();

    pressed = hitTest (e.position);
    mouseDownPos = e.position;
    if (inlineEditor != nullptr)
        finishRename (true);

    pressRegion (e);
    repaint();
}

void VeltoView::pressRegion (const juce::MouseEvent& e)
{
    const auto pos = e.position;
    const auto i = pressed.index;
    switch (pressed.kind)
    {
        case HitKind::none: break;
        case HitKind::tines: pressTine (pos); break;
        case HitKind::title: openTitleLink(); break;
        case HitKind::soundGrip:
        case HitKind::settingGrip:
        case HitKind::knobGrip: pickUp (pos); break;
        case HitKind::soundName: switchSound (i, e.mods.isAltDown()); break;
        case HitKind::bassType: stepBassType(); break;
        case HitKind::soundLevel: pressLevel (pos.x); break;
        case HitKind::soundPan: startValueDrag (regionParameterId (proc, pressed)); break;
        case HitKind::presetPrev: proc.stepPreset (-1); break;
        case HitKind::presetMenu: openPresetMenu(); break;
        case HitKind::presetNext: proc.stepPreset (+1); break;
        case HitKind::presetSave: openSave(); break;
        case HitKind::monoSetting: toggle ("mono"); break;
        case HitKind::bansuriSetting: toggle ("bansuri"); break;
        case HitKind::tuningSetting: startTuningDrag(); break;
        case HitKind::fxToggle: toggleEffectOf (i); break;
        case HitKind::knob:
        case HitKind::knobLabel:
            // A press on the caption drags the knob's value, and the caption shows it meanwhile.
            pressed.kind = HitKind::knob;
            startValueDrag (proc.knobOrder[i]);
            break;
    }
}

void VeltoView::endOpenGesture()
{
    if (dragParamId.isNotEmpty())
        endGesture (proc, std::exchange (dragParamId, {}));
}

void VeltoView::pressTine (juce::Point<float> pos)
{
    tineDragMode = axisUndecided;
    bendTarget = 0.0f;
    proc.viewBend.store (0.0f);
    playTine (pos);
}

void VeltoView::pickUp (juce::Point<float> pos)
{
    reorderKind = pressed.kind;
    reorderIndex = pressed.index;
    reordering = true;
    dragPos = pos;
    const auto slot = std::invoke (movableItems (reorderKind).slot, *this, reorderIndex);
    grabOffset = pos - slot.getTopLeft();
}

void VeltoView::switchSound (int slot, bool solo)
{
    const auto s = soundIndex (proc.soundOrder[slot]);
    if (s < 0)
        return;
    if (solo)
    {
        for (int k = 0; k < VeltoProcessor::numSounds; ++k)
            changeAsGesture (VeltoProcessor::srcId (k), k == s ? 1.0f : 0.0f);
        return;
    }
    int on = 0;
    for (int k = 0; k < VeltoProcessor::numSounds; ++k)
        if (value (VeltoProcessor::srcId (k)) > 0.5f)
            ++on;
    // The last sound that is on stays on: an instrument with no sound is never one click away.
    if (on >= 2 || value (VeltoProcessor::srcId (s)) < 0.5f)
        toggle (VeltoProcessor::srcId (s));
}

void VeltoView::stepBassType()
{
    if (auto* raw = proc.parameterState.getRawParameterValue ("basstype"))
    {
        const auto idx = juce::jmax (0, (int) raw->load());
        changeAsGesture ("basstype", (float) ((idx + 1) % 4) / 3.0f);
    }
}

void VeltoView::toggleEffectOf (int slot)
{
    const auto module = VeltoProcessor::moduleOf (proc.knobOrder[slot]);
    if (module >= 0)
        toggle (VeltoProcessor::fxIds[module]);
}

void VeltoView::pressLevel (float x)
{
    dragParamId = regionParameterId (proc, pressed);
    beginGesture (proc, dragParamId);
    setLevelFromX (x);
}

void VeltoView::setLevelFromX (float x)
{
    const auto column = soundSlot (pressed.index);
    valueStep (proc, dragParamId, (x - column.getX() - levelMargin) / (column.getWidth() - 2.0f * levelMargin));
}

void VeltoView::startValueDrag (const juce::String& id)
{
    dragParamId = id;
    dragStartValue = parameter (proc, dragParamId) != nullptr ? value (dragParamId) : 0.0f;
    beginGesture (proc, dragParamId);
}

void VeltoView::startTuningDrag()
{
    dragParamId = "tuning";
    dragStartValue = hzOf (proc);
    beginGesture (proc, dragParamId);
}

void VeltoView::mouseDrag (const juce::MouseEvent& e)
{
    const juce::ScopedLock processorState (proc.stateLock);
    const auto pos = e.position;
    const auto d = pos - mouseDownPos;
    const auto shift = e.mods.isShiftDown();
    const auto fine = shift ? fineFactor : 1.0f;

    switch (pressed.kind)
    {
        case HitKind::tines: dragTine (pos, d); break;
        case HitKind::soundGrip:
        case HitKind::settingGrip:
        case HitKind::knobGrip:
            if (reordering)
                moveItemTo (pos);
            break;
        case HitKind::soundLevel: setLevelFromX (pos.x); break;
        case HitKind::soundPan: valueStep (proc, dragParamId, dragStartValue + (d.x - d.y) * panRate * fine); break;
        case HitKind::knob: valueStep (proc, dragParamId, dragStartValue + (d.x - d.y) * knobRate * fine); break;
        case HitKind::tuningSetting: dragTuning (d, shift); break;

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

void VeltoView::dragTine (juce::Point<float> pos, juce::Point<float> fromPress)
{
    // The first drag beyond the lock distance decides the axis until the release.
    if (tineDragMode == axisUndecided)
        tineDragMode = tineAxisOf (fromPress);

    if (tineDragMode == bendAxis)
    {
        bendTarget = bendFor (fromPress.y);
        proc.viewBend.store (bendTarget);
    }
    else if (tineDragMode == glideAxis && pos.x >= 0.0f && pos.x < tineWidth)
    {
        playTine (pos);
    }
}

void VeltoView::moveItemTo (juce::Point<float> pos)
{
    dragPos = pos;
    const auto best = nearestSlot (pos);
    if (best < 0 || best == reorderIndex)
        return;

    // The list changes as the item crosses into a slot, not at the release.
    auto& list = proc.*(movableItems (reorderKind).order);
    if (juce::isPositiveAndBelow (reorderIndex, list.size()))
        list.move (reorderIndex, juce::jmin (best, list.size() - 1));
    reorderIndex = best;
    proc.rebuildFxOrder();
}

int VeltoView::nearestSlot (juce::Point<float> pos) const
{
    // The slots as they lie now: a moving "preset" keeps its double width and shifts the
    // others' centres. Of equally near slots the first wins.
    const auto& items = movableItems (reorderKind);
    int best = -1;
    auto nearest = 1.0e9f;
    for (int j = 0; j < items.count; ++j)
    {
        const auto distance = pos.getDistanceFrom (std::invoke (items.slot, *this, j).getCentre());
        if (distance < nearest)
        {
            best = j;
            nearest = distance;
        }
    }
    return best;
}

void VeltoView::dragTuning (juce::Point<float> fromPress, bool shift)
{
    if (auto* p = parameter (proc, dragParamId))
        valueStep (proc, dragParamId, p->convertTo0to1 (draggedHz (dragStartValue, fromPress, shift)));
}

void VeltoView::mouseUp (const juce::MouseEvent& e)
{
    const juce::ScopedLock processorState (proc.stateLock);
    const auto kind = pressed.kind;
    const auto slot = pressed.index;

    if (opensGesture (kind) && dragParamId.isNotEmpty())
        endGesture (proc, dragParamId);
    else if (kind == HitKind::tines)
        releaseTine();

    reordering = false;
    reorderKind = HitKind::none;
    pressed = {};
    dragParamId = {};

    // A plain click on the concert pitch types it instead; the (empty) gesture has ended above.
    if (kind == HitKind::tuningSetting && e.getDistanceFromDragStart() < 3 && ! e.mouseWasDraggedSinceMouseDown())
        openTuningField (slot);

    repaint();
}

void VeltoView::releaseTine()
{
    if (heldNote >= 0)
        proc.keyboardState.noteOff (tineChannel, heldNote, 0.0f);
    heldNote = -1;
    bendTarget = 0.0f;
    proc.viewBend.store (0.0f);
    tineDragMode = axisUndecided;
}

void VeltoView::openTuningField (int pressedSlot)
{
    auto j = proc.settingOrder.indexOf ("tuning");
    if (j < 0)
        j = pressedSlot;
    const auto area = settingSlot (j);
    startEdit ("tuning", { area.getX() + 18.0f, settingRowY + 6.0f, juce::jmax (area.getWidth() - 32.0f, 0.0f), 16.0f },
               frequencyText (tuningHz()), 6, "0123456789.,");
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
    endOpenGesture();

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
