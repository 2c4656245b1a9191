#include "editor/EditorLook.h"
#include "editor/VeltoView.h"

// Double-click and wheel. (Placeholder bodies.)

using namespace velto::ui;

void VeltoView::mouseDoubleClick (const juce::MouseEvent&)
{
}

void VeltoView::mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&)
{
}
