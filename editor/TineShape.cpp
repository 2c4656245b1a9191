/*
 * Shape and colour rules for the tines: painting and the repaint bounds both use them. addCurve
 * reads the offsets of a curve from one table that is built on first use and then shared.
 * keyColour reads from an array of colours that is also built once. reach and rightmostReach use
 * the same widths and overhang as the strokes, so the repaint areas cover what is drawn.
 */
#include "editor/TineShape.h"

#include <array>
#include <cmath>

namespace velto::ui::tine
{
namespace
{
// The thickest stroke a tine gets, and how far a mitred joint of it may stick out beyond
// the curve (the framework limits mitres to three times the stroke thickness).
constexpr float thickestStroke = 1.6f;
// 0.8 + 4.8 + 1 = 6.6 canvas units.
constexpr float strokeOverhang = 0.5f * thickestStroke + 3.0f * thickestStroke + 1.0f;

struct CurveTable
{
    std::array<float, curvePoints> u {};
    std::array<float, curvePoints> uSquared {};
    std::array<float, curvePoints> belly {};

    CurveTable()
    {
        for (int j = 0; j < curvePoints; ++j)
        {
            u[(size_t) j] = (float) j / (float) (curvePoints - 1);
            uSquared[(size_t) j] = u[(size_t) j] * u[(size_t) j];
            // The ends are forced to 0 so that the rounding of sin(pi) cannot shift the tip away
            // from x + tip.
            belly[(size_t) j] = j == 0 || j == curvePoints - 1
                                    ? 0.0f
                                    : (float) std::sin (juce::MathConstants<double>::pi * (double) u[(size_t) j]);
        }
    }
};

const CurveTable& curveTable()
{
    static const CurveTable table;
    return table;
}

juce::Colour makeKeyColour (int index)
{
    const int pitchClass = (firstNote + index) % 12;
    // Note 28 is pitch class 4, so it gets 100 degrees. Pitch class 0 gets 340, and pitch class 11
    // gets 310.
    const float degrees = pitchClass == 0 ? 340.0f : (float) (30 * pitchClass - 20);
    return juce::Colour::fromHSL (degrees / 360.0f, 0.72f, 0.82f, 1.0f);
}
} // namespace

juce::Colour keyColour (int index)
{
    static const auto colours = []
    {
        std::array<juce::Colour, count> c;
        for (int i = 0; i < count; ++i)
            c[(size_t) i] = makeKeyColour (i);
        return c;
    }();
    // An index outside the range gets the colour of the nearest end.
    return colours[(size_t) juce::jlimit (0, count - 1, index)];
}

float opening (float elapsed, int index)
{
    const float e = (elapsed - 0.004f * (float) index) / 0.6f;
    return e > 0.0f ? (e < 1.0f ? e : 1.0f) : 0.0f; // also 0 for a NaN
}

float length (float openingAmount)
{
    const float rest = 1.0f - openingAmount;
    // Opening 0.5 leaves a rest of 0.5, which gives 428 × 0.75 = 321.
    return fullLength * (1.0f - rest * rest);
}

float swingWidth (int index, float amp, float pitch)
{
    const float t = (float) index / (float) (count - 1);
    const float k1 = 1.2f - 0.45f * t;
    const float k2 = 1.6f - 0.7f * t;
    // With a field of 640, the pitch is about 8.77. The lowest tine is capped at about 14.0 and
    // the highest at 0.9 pitch.
    return std::min (k1 * (1.0f + 6.0f * amp), k2 * pitch);
}

void addCurve (juce::Path& path, float x, float len, float tip, float belly)
{
    const auto& table = curveTable();
    path.startNewSubPath (x, 0.0f);
    // j starts at 1 because point 0 is the start of the subpath.
    for (size_t j = 1; j < (size_t) curvePoints; ++j)
        path.lineTo (x + tip * table.uSquared[j] + belly * table.belly[j], table.u[j] * len);
}

float reach (float x, float swing, float bow)
{
    return x + swing + std::abs (bow) + strokeOverhang;
}

float rightmostReach (float fieldWidth)
{
    const float pitch = fieldWidth / (float) count;
    const float highestCentre = ((float) (count - 1) + 0.5f) * pitch;
    // However strong the excitation and flash, the highest tine swings at most 0.9 spacings.
    const float widestSwing = (1.6f - 0.7f) * pitch;
    return reach (highestCentre, widestSwing, bowPerSemitone * maxBend);
}
} // namespace velto::ui::tine
