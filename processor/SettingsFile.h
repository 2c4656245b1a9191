#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <memory>

// The per-user settings file. The framework's properties file reads its file with a parser that
// recurses once per element and opens it with a call that waits forever on a FIFO, so it is given
// only what was screened here first: no file at all, an empty regular file, or a regular file of
// bounded size holding plain XML with the properties format's root. Anything else is refused:
// the framework never sees the path, its values are the defaults, and nothing is ever written
// over it.
std::unique_ptr<juce::PropertiesFile> openSettings (const juce::File& file, const juce::PropertiesFile::Options& options);

// A stored number when it lies in [lowest, highest]; the fallback when the key is missing, the
// value is no finite number or it lies outside that range.
float storedSetting (const juce::PropertySet& settings, const juce::StringRef key, float lowest, float highest, float fallback);
