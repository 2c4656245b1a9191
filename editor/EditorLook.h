#pragma once

// Colours, boxes and small look-ups shared by every file of the editor.

#include "processor/PluginProcessor.h"

#include <juce_graphics/juce_graphics.h>

namespace velto::ui
{
inline constexpr float kCanvasWidth = 1170.0f;
inline constexpr float kCanvasHeight = 428.0f;

inline const juce::Colour kInk { 0xffbbbbbbu };
inline const juce::Colour kBg { 0xff222222u };
inline const juce::Colour kSoft { 0x8cbbbbbbu };
inline const juce::Colour kRose { 0xfff4b6c2u };
inline const juce::Colour kLav { 0xffc9b6f2u };
inline const juce::Colour kMint { 0xffb6e8d3u };
inline const juce::Colour kPeach { 0xfff7d1b0u };
inline const juce::Colour kSky { 0xffb6d4f2u };
inline const juce::Colour kOrchid { 0xffecc8e8u };
inline const juce::Colour kJanuary { 0xfff7d6a0u };
inline const juce::Colour kMay { 0xfff6a08au };
inline const juce::Colour kSeptember { 0xffc4aad6u };

// Indexed by sound: 0 rhodes, 1 strings, 2 bass.
inline const juce::Colour kSoundCol[VeltoProcessor::numSounds] { kSeptember, kMay, kJanuary };

inline const juce::Rectangle<float> kTitleBox { 688.0f, 40.0f, 140.0f, 32.0f };

// A named colour with its alpha byte replaced.
inline juce::Colour withAlphaByte (juce::Colour colour, juce::uint8 alpha)
{
    return juce::Colour (colour.getRed(), colour.getGreen(), colour.getBlue(), alpha);
}

// Position of id among the 18 knob ids, or -1.
inline int knobIndex (const juce::String& id)
{
    for (int i = 0; i < VeltoProcessor::numKnobs; ++i)
        if (id == VeltoProcessor::knobIds[i])
            return i;
    return -1;
}

// Sound index of id (0 rhodes, 1 strings, 2 bass), or -1.
inline int soundIndex (const juce::String& id)
{
    for (int i = 0; i < VeltoProcessor::numSounds; ++i)
        if (id == VeltoProcessor::soundIds[i])
            return i;
    return -1;
}
// The knob's user label, or the fallback when it has none (or an empty one).
inline juce::String knobCaption (const VeltoProcessor& proc, const juce::String& id, const juce::String& fallback)
{
    if (id.isEmpty())
        return fallback;
    const auto* label = proc.knobLabels.getVarPointer (juce::Identifier (id));
    const auto text = label != nullptr ? label->toString() : juce::String();
    return text.isEmpty() ? fallback : text;
}
} // namespace velto::ui
