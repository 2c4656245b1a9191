#include "editor/WordmarkLetters.h"

#include <initializer_list>

namespace velto::ui::wordmark
{
namespace
{
void addPolygon (juce::Path& path, std::initializer_list<juce::Point<float>> corners)
{
    bool first = true;
    for (const auto& c : corners)
    {
        if (first)
            path.startNewSubPath (c);
        else
            path.lineTo (c);
        first = false;
    }
    path.closeSubPath();
}

// The Q: an octagonal ring with a diagonal tail through its lower right corner.
constexpr float qWidth = 1.16f;
constexpr float stroke = 0.18f;
constexpr float chamfer = 0.28f;
// Offsetting an octagon inwards by the stroke shortens its chamfers by stroke (sqrt 2 - 1).
constexpr float innerChamfer = chamfer - stroke * 0.41421356f;

void addQ (juce::Path& path)
{
    // Outer ring, clockwise on screen.
    addPolygon (path, { { chamfer, 0.0f },
                        { qWidth - chamfer, 0.0f },
                        { qWidth, chamfer },
                        { qWidth, 1.0f - chamfer },
                        { qWidth - chamfer, 1.0f },
                        { chamfer, 1.0f },
                        { 0.0f, 1.0f - chamfer },
                        { 0.0f, chamfer } });

    // Counter, anticlockwise, so the non-zero rule leaves it open.
    const float l = stroke, r = qWidth - stroke, t = stroke, b = 1.0f - stroke, c = innerChamfer;
    addPolygon (
        path, { { l, t + c }, { l, b - c }, { l + c, b }, { r - c, b }, { r, b - c }, { r, t + c }, { r - c, t }, { l + c, t } });

    // Tail at 45 degrees, clockwise like the ring, from inside the counter to the baseline.
    addPolygon (path, { { 0.60f, 0.60f }, { 0.855f, 0.60f }, { 1.255f, 1.0f }, { 1.0f, 1.0f } });
}

// The K: a stem, an arm up to the top right and a leg down to the baseline, all clockwise;
// the leg starts inside the arm so the two read as one joint.
void addK (juce::Path& path)
{
    addPolygon (path, { { 1.42f, 0.0f }, { 1.60f, 0.0f }, { 1.60f, 1.0f }, { 1.42f, 1.0f } });
    addPolygon (path, { { 1.60f, 0.40f }, { 2.24f, 0.0f }, { 2.58f, 0.0f }, { 1.60f, 0.612f } });
    addPolygon (path, { { 1.80f, 0.48f }, { 1.98f, 0.36f }, { 2.60f, 1.0f }, { 2.345f, 1.0f } });
}
} // namespace

juce::Path letters()
{
    juce::Path path;
    path.setUsingNonZeroWinding (true);
    addQ (path);
    addK (path);
    return path;
}

juce::Path point()
{
    juce::Path path;
    addPolygon (path, { { 3.1516962f, 1.0f }, { 3.1516962f, 0.781f }, { 3.3706963f, 0.781f }, { 3.3706963f, 1.0f } });
    return path;
}
} // namespace velto::ui::wordmark
