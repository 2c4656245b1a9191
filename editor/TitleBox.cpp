#include "editor/EditorLook.h"
#include "editor/VeltoView.h"

// Title box and wordmark. (Placeholder bodies.)

using namespace velto::ui;

void VeltoView::buildWordmark()
{
    titleBox = kTitleBox;
    wordmarkArea = kTitleBox.expanded (2.0f);
}

void VeltoView::drawTitle (juce::Graphics& g)
{
    drawField (g, kTitleBox, false);
}
