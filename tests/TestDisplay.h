#pragma once

#include <juce_core/juce_core.h>

// Runs without a window set DISPLAY to QK_WINDOWLESS_DISPLAY (given by the build), a name no X
// server can answer to: with DISPLAY unset the framework would connect to ":0", whatever runs
// there. Only a real name means a display, one of our own private servers.
inline bool haveDisplay()
{
    const auto name = juce::SystemStats::getEnvironmentVariable ("DISPLAY", {});
    return name.isNotEmpty() && name != QK_WINDOWLESS_DISPLAY;
}
