#include "editor/EditorLook.h"
#include "editor/VeltoView.h"

using namespace velto::ui;

void VeltoView::paint (juce::Graphics& g)
{
    g.drawImage (paper, getLocalBounds().toFloat());
}
