#include "editor/EditorLook.h"
#include "editor/GestureSupport.h"
#include "editor/VeltoView.h"
#include "processor/UserPresetName.h"

// The save dialog: asks for a name and writes the current sound as a user preset file. It is
// owned by the view and closed by a posted function once it has answered.

using namespace velto::ui;

namespace
{
using ViewRef = juce::Component::SafePointer<VeltoView>;
using DialogRef = juce::Component::SafePointer<juce::AlertWindow>;

const char* const askMessage = "NAME (QK.<SOUNDS> IS ADDED)";
const char* const notSavedMessage = "NOT SAVED: THE FILE COULD NOT BE WRITTEN";

// A dialog's callbacks act only while that very dialog is the view's current one: a dialog
// replaced or deleted in the meantime must not save into, or close, its successor.
VeltoView* ownerOf (const ViewRef& view, const DialogRef& dialog)
{
    if (view == nullptr || dialog == nullptr || view->saveDialog.get() != dialog.getComponent())
        return nullptr;
    return view.getComponent();
}

void closeDialog (ViewRef view, DialogRef dialog)
{
    if (auto* owner = ownerOf (view, dialog))
    {
        owner->saveDialog->setLookAndFeel (nullptr);
        owner->saveDialog.reset();
        owner->repaint();
    }
}

void answered (ViewRef view, DialogRef dialog, int result);

// Modal until it answers; the answer comes back to `answered`.
void awaitAnswer (VeltoView& view, juce::AlertWindow& dialog)
{
    dialog.enterModalState (true,
                            juce::ModalCallbackFunction::create ([view = ViewRef (&view), own = DialogRef (&dialog)] (int result)
                                                                 { answered (view, own, result); }),
                            false);

    // The framework would hand the focus to the first button; the user came to type a name.
    if (auto* field = dialog.getTextEditor ("name"); field != nullptr && field->isShowing())
        field->grabKeyboardFocus();
}

void answered (ViewRef view, DialogRef dialog, int result)
{
    auto* owner = ownerOf (view, dialog);
    if (owner == nullptr)
        return;

    if (result == 1)
    {
        auto& proc = owner->proc;
        const auto typed = owner->saveDialog->getTextEditorContents ("name");
        // A name with nothing left in it closes the dialog like a cancel; a write that fails keeps
        // it open and says so, so that nobody takes the sound for saved. What was on disk stays.
        if (userPresetName (typed, proc.soundMask()).isNotEmpty() && ! proc.saveUserPreset (typed))
        {
            owner->saveDialog->setMessage (notSavedMessage);
            awaitAnswer (*owner, *owner->saveDialog);
            return;
        }
    }

    juce::MessageManager::callAsync ([view, dialog] { closeDialog (view, dialog); });
}
} // namespace

void VeltoView::openSave()
{
    auto dialog = std::make_unique<juce::AlertWindow> ("SAVE SOUND", askMessage, juce::MessageBoxIconType::NoIcon, nullptr);
    if (saveDialog != nullptr)
        saveDialog->setLookAndFeel (nullptr);
    saveDialog = std::move (dialog);
    auto& d = *saveDialog;

    d.setLookAndFeel (&lookAndFeel);

    // Reopening over a user preset offers its name without the sound tag, to save it again.
    const auto initial = proc.presetIndex >= 7 && proc.presetName.containsChar (' ')
                             ? proc.presetName.fromFirstOccurrenceOf (" ", false, false)
                             : juce::String();
    d.addTextEditor ("name", initial);
    d.addButton ("SAVE", 1, juce::KeyPress (juce::KeyPress::returnKey));
    d.addButton ("CANCEL", 0, juce::KeyPress (juce::KeyPress::escapeKey));

    awaitAnswer (*this, d);
}
