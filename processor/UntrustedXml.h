#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

// Reading XML and numbers that come from outside the process (host projects, shared preset
// files). The framework's parser follows DTDs, expands entities recursively, recurses once per
// nesting level and asserts on odd names or encodings, so text is screened first and only the
// plain subset the plug-in writes is handed to it.
namespace untrusted
{
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. (The framework's
// decoder reads an overlong "/" as a slash.)
bool isValidUtf8 (std::string_view bytes);

// Parses UTF-8 text held in memory. Null when the text is not valid UTF-8, declares a DTD or a
// non-UTF encoding, uses an entity other than the five predefined ones and character
// references, holds a name the framework would refuse or an attribute whose name begins
// "base64:" (which the framework would decode), nests deeper than a few levels or has more
// elements or attributes than any stored state could need. Nothing outside the bytes is ever
// read.
std::unique_ptr<juce::XmlElement> parseXml (const char* text, size_t numBytes);

// The framework's element-to-tree conversion, except that text elements (which a tree cannot
// hold) are skipped instead of asserting and every attribute becomes a text property: nothing is
// decoded, so nothing the text declares sizes an allocation.
juce::ValueTree toValueTree (const juce::XmlElement& xml);

// The text with everything the framework's number reading cannot take safely removed: it stops at
// the first non-ASCII character (no number goes on past one), and an exponent longer than any
// double needs (the framework gathers its digits in an int) is shortened to one that reads as
// the same overflow or underflow. Numbers the plug-in writes come back unchanged.
juce::String numberText (const juce::String& text);

// The text cut to its first maxCharacters characters (code points).
juce::String boundedText (const juce::String& text, int maxCharacters);

// A number read the framework's way (a text that does not begin with a number reads as 0).
double number (const juce::var& value);

// The number as a float when it is finite and fits a float; empty otherwise (NaN, infinities,
// 1e300), so such values are never applied.
std::optional<float> finiteFloat (const juce::var& value);

// A whole number by the framework's leading-integer rule, but empty instead of wrapping when the
// number does not fit an int.
std::optional<int> integer (const juce::var& value);
} // namespace untrusted
