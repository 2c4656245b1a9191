#include "editor/EditorLook.h"
#include "editor/VeltoView.h"

using namespace velto::ui;

void VeltoView::drawSetting (juce::Graphics&, int, juce::Rectangle<float>) {}
juce::String VeltoView::frequencyText (float) { return {}; }
float VeltoView::tuningHz() const { return 440.0f; }
