#pragma once

#include <juce_graphics/juce_graphics.h>

// Our own letter shapes for the wordmark, in a unit-high design frame: y 0 at the top,
// y 1 on the baseline, x growing to the right.
namespace velto::ui::wordmark
{
// The letters "Q" and "K" side by side (x 0 to 2.6), heavy and geometric, made of straight
// edges only. Filled with the non-zero winding rule: the Q's counter is wound against its ring.
juce::Path letters();

// The square point resting on the baseline between the letters and the digits.
juce::Path point();

// Left edge of the digits in the design frame.
inline constexpr float digitsLeft = 3.9186962f;

// Inside the Q's counter, clear of the ring and the tail: always left unfilled.
inline constexpr float counterCentreX = 0.58f;
inline constexpr float counterCentreY = 0.45f;
} // namespace velto::ui::wordmark
