#pragma once

#include <juce_core/juce_core.h>

// The preset name that saving a typed name produces: trimmed, upper case, legal as a file name,
// prefixed with the sound tag of `soundMask` unless it already starts with "QK.". Control and
// bidirectional-formatting characters are dropped, and the name is cut at a character boundary
// so that its file, and the temporary file written beside it first, fit the file system's
// 255-byte limit for a name. Empty when nothing is left.
juce::String userPresetName (const juce::String& typed, int soundMask);

// The file a preset name is saved to, or an invalid file when the name would not make a plain
// file directly inside `folder`.
juce::File userPresetFileIn (const juce::File& folder, const juce::String& presetName);
