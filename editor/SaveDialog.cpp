#include "editor/EditorLook.h"
#include "editor/GestureSupport.h"
#include "editor/VeltoView.h"

// The save dialog: asks for a name and writes the current sound as a user preset file. It is
// owned by the view and closed by a posted function once it has answered.

using namespace velto::ui;

namespace
{
using ViewRef = juce::Component::SafePointer<VeltoView>;
using DialogRef = juce::Component::SafePointer<juce::AlertWindow>;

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

void answered (ViewRef view, DialogRef dialog, int result)
{
    auto* owner = ownerOf (view, dialog);
    if (owner == nullptr)
        return;

    if (result == 1)
        owner->proc.saveUserPreset (owner->saveDialog->getTextEditorContents ("name"));

    juce::MessageManager::callAsync ([view, dialog] { closeDialog (view, dialog); });
}
} // namespace

void VeltoView::openSave()
{
    auto dialog = std::make_unique<juce::AlertWindow> ("SAVE SOUND", "NAME (QK.<SOUNDS> IS ADDED)",
                                                       juce::MessageBoxIconType::NoIcon, nullptr);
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

    d.enterModalState (true,
                       juce::ModalCallbackFunction::create ([view = ViewRef (this), own = DialogRef (&d)] (int result)
                                                            { answered (view, own, result); }),
                       false);

    // The framework would hand the focus to the first button; the user came to type a name.
    if (auto* field = d.getTextEditor ("name"); field != nullptr && field->isShowing())
        field->grabKeyboardFocus();
}
