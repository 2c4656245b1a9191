#include "editor/EditorLook.h"
#include "editor/VeltoView.h"

using namespace velto::ui;

void VeltoView::drawField (juce::Graphics&, juce::Rectangle<float>, bool) const {}
void VeltoView::drawKnob (juce::Graphics&, juce::Point<float>, float, float, float, float, float, juce::Colour, float) const {}
void VeltoView::drawKnobField (juce::Graphics&, int, juce::Rectangle<float>) {}
void VeltoView::drawGrip (juce::Graphics&, juce::Rectangle<float>) const {}
juce::Colour VeltoView::knobColour (const juce::String&) const { return kInk; }
bool VeltoView::knobDimmed (const juce::String&) const { return false; }

float VeltoView::value (const juce::String& id) const
{
    auto* parameter = proc.parameterState.getParameter (id);
    jassert (parameter != nullptr);
    return parameter != nullptr ? parameter->getValue() : 0.0f;
}

juce::String VeltoView::valueText (const juce::String&) const { return {}; }
