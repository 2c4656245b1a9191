#include "editor/EditorLook.h"
#include "editor/VeltoView.h"

// Inline text field. (Placeholder bodies.)

using namespace velto::ui;

void VeltoView::startEdit (const juce::String&, juce::Rectangle<float>, const juce::String&, int, const juce::String&)
{
}

void VeltoView::finishRename (bool)
{
}
