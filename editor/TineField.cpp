#include "editor/EditorLook.h"
#include "editor/VeltoView.h"

// Tine field: the 16 ms tick and the tines' painting. (Placeholder bodies.)

using namespace velto::ui;

void VeltoView::timerCallback()
{
}

void VeltoView::drawTines (juce::Graphics&)
{
}
