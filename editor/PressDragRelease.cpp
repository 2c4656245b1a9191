#include "editor/EditorLook.h"
#include "editor/VeltoView.h"

// Press, drag and release. (Placeholder bodies.)

using namespace velto::ui;

void VeltoView::mouseDown (const juce::MouseEvent&)
{
}

void VeltoView::mouseDrag (const juce::MouseEvent&)
{
}

void VeltoView::mouseUp (const juce::MouseEvent&)
{
}

void VeltoView::playTine (juce::Point<float>)
{
}

void VeltoView::toggle (const juce::String& id)
{
    changeAsGesture (id, value (id) > 0.5f ? 0.0f : 1.0f);
}

void VeltoView::changeAsGesture (const juce::String& id, float normalised)
{
    auto* parameter = proc.parameterState.getParameter (id);
    if (parameter == nullptr)
        return;
    const auto v = juce::jlimit (0.0f, 1.0f, normalised);
    parameter->beginChangeGesture();
    parameter->setValue (v);
    parameter->sendValueChangedMessageToListeners (v);
    parameter->endChangeGesture();
}
