#include "editor/EditorLook.h"
#include "editor/GestureSupport.h"
#include "editor/VeltoView.h"

#include <array>

// The one inline text field: the concert pitch in Hz, or a knob's label. Return and focus loss
// commit, Escape cancels, and a press anywhere on the view commits first.

using namespace velto::ui;

namespace
{
const juce::String tuningMode ("tuning");

// Its callbacks arrive as posted messages, so one may come after the field was closed, when
// another field is already open: it must act only on the field it was made for.
void connect (VeltoView& view, juce::TextEditor& field)
{
    const auto act = [self = juce::Component::SafePointer<VeltoView> (&view), own = &field] (bool commit)
    {
        if (self != nullptr && self->inlineEditor.get() == own)
            self->finishRename (commit);
    };
    field.onReturnKey = [act] { act (true); };
    field.onEscapeKey = [act] { act (false); };
    field.onFocusLost = [act] { act (true); };
}

void commitPitch (VeltoView& view, const juce::String& text)
{
    const auto hz = (float) text.replaceCharacter (',', '.').getDoubleValue();
    if (! (hz > 0.0f))
        return; // empty, 0, a lone point: the pitch stays
    if (auto* p = view.proc.parameterState.getParameter ("tuning"))
        view.changeAsGesture ("tuning", p->convertTo0to1 (p->getNormalisableRange().getRange().clipValue (hz)));
}

void commitLabel (VeltoView& view, const juce::String& knobId, const juce::String& text)
{
    if (knobId.isEmpty())
        return;
    const auto label = text.trim().toUpperCase();
    const juce::Identifier key (knobId);
    // Repeating the built-in name removes the label rather than storing a copy of it.
    if (label.isEmpty() || label == VeltoProcessor::knobNames[juce::jmax (knobIndex (knobId), 0)])
        view.proc.knobLabels.remove (key);
    else
        view.proc.knobLabels.set (key, label);
}
} // namespace

void VeltoView::startEdit (const juce::String& mode, juce::Rectangle<float> bounds, const juce::String& text, int maxLength,
                           const juce::String& allowed)
{
    if (inlineEditor != nullptr)
        finishRename (true);

    editMode = mode;
    inlineEditor = std::make_unique<juce::TextEditor>();
    auto& field = *inlineEditor;

    field.setLookAndFeel (&lookAndFeel);
    field.setFont (mono (mode == tuningMode ? 10.0f : 8.0f, false));
    field.setJustification (juce::Justification::centred);
    field.setColour (juce::TextEditor::backgroundColourId, kBg.darker (0.3f));
    field.setColour (juce::TextEditor::textColourId, kInk);
    field.setColour (juce::TextEditor::outlineColourId, withAlphaByte (kInk, 0x4c));
    field.setColour (juce::TextEditor::focusedOutlineColourId, withAlphaByte (kInk, 0x80));
    field.setIndents (2, 1);
    field.setInputFilter (new juce::TextEditor::LengthAndCharacterRestriction (maxLength, allowed), true);
    field.setText (text, false);
    field.setBounds (juce::roundToInt (bounds.getX()), juce::roundToInt (bounds.getY()), juce::roundToInt (bounds.getWidth()),
                     juce::roundToInt (bounds.getHeight()));
    connect (*this, field);
    addAndMakeVisible (field);
    field.selectAll();
    if (field.isShowing()) // a view not on screen yet (or no longer) has no focus to give
        field.grabKeyboardFocus();
}

void VeltoView::finishRename (bool commit)
{
    const juce::ScopedLock processorState (proc.stateLock);
    if (inlineEditor == nullptr)
        return;

    std::shared_ptr<juce::TextEditor> field (inlineEditor.release());

    // Disarm the closed field: its focus loss (caused by hiding it below) or any other queued
    // callback must never close the next field. The callbacks are kept alive, not destroyed,
    // because this may be running inside one of them.
    auto callbacks = std::make_shared<std::array<std::function<void()>, 3>> (std::array<std::function<void()>, 3> {
        std::move (field->onReturnKey), std::move (field->onEscapeKey), std::move (field->onFocusLost) });
    field->onReturnKey = nullptr;
    field->onEscapeKey = nullptr;
    field->onFocusLost = nullptr;

    if (commit)
    {
        if (editMode == tuningMode)
            commitPitch (*this, field->getText());
        else
            commitLabel (*this, editMode, field->getText());
    }

    field->setVisible (false);
    field->setLookAndFeel (nullptr);

    // Deleted later, since the caller may be the field itself. Should the view go first, its
    // destruction detaches the hidden field, and the posted function still owns and deletes it.
    juce::MessageManager::callAsync (
        [field, callbacks]() mutable
        {
            field.reset();
            callbacks.reset();
        });

    editMode = {};
    repaint();
}
