#include "editor/EditorLook.h"
#include "editor/VeltoView.h"

// Preset menu and title link. (Placeholder bodies.)

using namespace velto::ui;

void VeltoView::openPresetMenu()
{
}

void VeltoView::openTitleLink()
{
}
