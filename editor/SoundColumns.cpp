#include "editor/EditorLook.h"
#include "editor/VeltoView.h"

using namespace velto::ui;

void VeltoView::drawSound (juce::Graphics&, int, juce::Rectangle<float>) {}
