#pragma once

#include <juce_graphics/juce_graphics.h>

// Colour and geometry of the 73 tines: one per key of MIDI notes 28 to 100, hanging from the
// top of the canvas. Shared by the tick (what to repaint) and the tine painting (what to draw).
namespace velto::ui::tine
{
inline constexpr int count = 73;
inline constexpr int firstNote = 28;
inline constexpr float fullLength = 428.0f;

// A bend drag is limited to this many semitones either way; the held tine bows by
// bowPerSemitone canvas units per semitone at mid-length.
inline constexpr float maxBend = 12.0f;
inline constexpr float bowPerSemitone = 2.2f;

// Each curve is drawn through this many points, from the top edge to the tip.
inline constexpr int curvePoints = 25;

// The key's colour: hue from the pitch class (C 340 degrees, then 30 more per semitone),
// saturation 0.72, lightness 0.82.
juce::Colour keyColour (int index);

// Growth of tine index at elapsed seconds after opening, 0 (not yet started) to 1 (grown):
// each tine starts 4 ms after its left neighbour and takes 0.6 s to grow.
float opening (float elapsed, int index);

// Length of a tine at the given opening, with an ease-out: 428 when fully grown.
float length (float openingAmount);

// Widest sideways swing of tine index for a swing amount amp; pitch is the tine spacing.
float swingWidth (int index, float amp, float pitch);

// Appends one curve to path: from (x, 0) down to (x + offset(1), len), where
// offset(u) = tip u^2 + belly sin(pi u) at curvePoints evenly spaced heights.
void addCurve (juce::Path& path, float x, float len, float tip, float belly);

// The rightmost x that a tine centred at x, swinging by swing and bowed by bow, paints into,
// strokes and anti-aliasing included.
float reach (float x, float swing, float bow);

// The rightmost x that any tine can paint into, strokes and anti-aliasing included, for a
// field of the given width: the highest tine at its widest swing and fully bent to the right.
float rightmostReach (float fieldWidth);
} // namespace velto::ui::tine
