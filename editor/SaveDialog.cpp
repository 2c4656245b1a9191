#include "editor/EditorLook.h"
#include "editor/VeltoView.h"

// Save dialog. (Placeholder bodies.)

using namespace velto::ui;

void VeltoView::openSave()
{
}
