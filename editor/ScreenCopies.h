#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace velto::ui
{
// The window system's copies of painted pixels to the screen. The framework hands a paint's
// copy over without sending it, and skips a paint while the screen still copies the last one;
// a window being dragged then shows its new strip unpainted until a later frame.

// Paints what the window has pending now, once the screen has finished with the last copy,
// and sends the copy on its way.
void paintPendingNow (juce::ComponentPeer&);
} // namespace velto::ui
