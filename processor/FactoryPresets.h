#pragma once

#include <juce_core/juce_core.h>

#include <utility>

// The seven built-in sounds, one per non-empty combination of the three sounds, in program
// order (masks 1, 2, 4, 3, 5, 6, 7).
struct Factory
{
    const char* name;
    juce::Array<std::pair<const char*, float>> params; // parameter id, normalised value
    juce::Array<const char*> order;                    // the 18 knob ids in panel order
};

// Built on first use, shared by every instance of the process and never changed.
const juce::Array<Factory>& factory();
