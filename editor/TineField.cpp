#include "editor/EditorLook.h"
#include "editor/TineShape.h"
#include "editor/VeltoView.h"

#include <cmath>
#include <utility>

// Tine field: the 16 ms tick (animation, preset polling, repaint policy) and the tines' painting.

using namespace velto::ui;

namespace
{
static_assert (tine::count == VeltoProcessor::numKeys);

constexpr double stallLimit = 0.1; // a longer gap between ticks animates as this long
constexpr double glowTimeConstant = 0.45;
constexpr float flashThreshold = 0.04f; // a rise above the excitation by more than this flashes
constexpr int fullRepaintEvery = 6;
constexpr float tineFieldSpare = 2.0f;  // units of the tick's tine area right of the field
constexpr float phaseWrap = 402.12387f; // 128 pi: a multiple of 2 pi keeps the sines continuous

juce::Colour withAlpha (juce::Colour colour, float alpha)
{
    const auto byte =
        alpha > 0.0f ? (alpha < 1.0f ? (juce::uint8) juce::roundToInt (255.0f * alpha) : (juce::uint8) 255) : (juce::uint8) 0;
    return withAlphaByte (colour, byte);
}

// The audio thread publishes levels; anything not a finite level counts as silence here, so
// one bad block cannot leave a tine's state poisoned for the rest of the session.
float sanitisedLevel (float level)
{
    return std::isfinite (level) ? level : 0.0f;
}
} // namespace

void VeltoView::timerCallback()
{
    const juce::ScopedLock processorState (proc.stateLock);
    tick (juce::Time::getMillisecondCounterHiRes() * 0.001);

    // A drag of the window has come to rest: paint once more with a backdrop made exactly.
    if (backdropStale())
        repaint();
}

void VeltoView::tick (double seconds)
{
    const double dt = juce::jlimit (0.0, stallLimit, seconds - lastTick);
    lastTick = now = seconds;

    bendShown += 0.35f * (bendTarget - bendShown);

    const auto decay = (float) std::exp (-dt / glowTimeConstant);
    const double w = juce::MathConstants<double>::twoPi * dt;

    for (int i = 0; i < tine::count; ++i)
    {
        const float target = sanitisedLevel (proc.keyLevel[i].load());
        const float e = excitation[i];
        const float d = target - e;

        if (target > e + flashThreshold)
            glow[i] = std::min (1.0f, glow[i] + 3.0f * d);
        glow[i] *= decay;

        excitation[i] = e + (target > e ? 0.6f : 0.06f) * d;

        const double speed = 5.0 + 11.0 * (double) i / 72.0;
        phase1[i] = std::fmod (phase1[i] + (float) (w * speed), phaseWrap);
        phase2[i] = std::fmod (phase2[i] + (float) (1.63 * w * speed), phaseWrap);
    }

    bool wholeView = false;
    const auto serial = (juce::int32) proc.presetSerial.load();
    if (serial != seenPresetSerial)
    {
        // A preset load or state restore happened: lay the panel out again, once however
        // many loads came in since the last tick.
        seenPresetSerial = serial;
        layOutPanel();
        wholeView = true;
    }

    frameCount = (juce::int32) ((juce::uint32) frameCount + 1u); // wraps instead of overflowing

    // What the tines cover in this frame and covered in the last: a bent or wide-swinging high
    // tine reaches past the field's edge, and its last picture must go too.
    const auto reachNow = tinesReach();
    const auto reachShown = std::max (reachNow, lastTinesReach);
    lastTinesReach = reachNow;

    if (wholeView || frameCount % fullRepaintEvery == 0)
    {
        repaint();
        return;
    }

    // Between full repaints only what moves: the tine field with 2 units to spare, further
    // right where a tine reaches, and the title box.
    const auto bounds = getLocalBounds();
    const auto tineRight = std::max (tineWidth + tineFieldSpare, reachShown);
    const auto tineArea = juce::Rectangle<int> (0, 0, (int) std::ceil (tineRight), getHeight()).getIntersection (bounds);
    const auto titleArea = wordmarkArea.getSmallestIntegerContainer().getIntersection (bounds);
    if (! tineArea.isEmpty())
        repaint (tineArea);
    if (! titleArea.isEmpty())
        repaint (titleArea);
}

float VeltoView::tineX (int i) const
{
    return ((float) i + 0.5f) * tineWidth / (float) tine::count;
}

bool VeltoView::tineIsLive (int i) const
{
    const float ex = std::min (excitation[i], 1.2f);
    const float a = juce::jlimit (0.0f, 1.0f, 3.0f * ex);
    const float amp = 0.6f * std::min (2.2f * ex, 1.0f) + glow[i];
    const bool held = tine::firstNote + i == heldNote;
    return a >= 0.02f || amp >= 0.01f || (held && std::abs (bendShown) > 0.01f);
}

float VeltoView::tinesReach() const
{
    const float pitch = tineWidth / (float) tine::count;
    const float maxBow = tine::bowPerSemitone * tine::maxBend;
    const float shownBow = juce::jlimit (-maxBow, maxBow, tine::bowPerSemitone * bendShown);
    float right = 0.0f;
    for (int i = 0; i < tine::count; ++i)
    {
        // A resting tine's bar lies well inside the field.
        if (! tineIsLive (i))
            continue;
        const float ex = std::min (excitation[i], 1.2f);
        const float amp = 0.6f * std::min (2.2f * ex, 1.0f) + glow[i];
        const bool held = tine::firstNote + i == heldNote;
        right = std::max (right, tine::reach (tineX (i), tine::swingWidth (i, amp, pitch), held ? shownBow : 0.0f));
    }
    return right;
}

bool VeltoView::tinesGrown() const
{
    return tine::opening ((float) (now - openTime), tine::count - 1) >= 1.0f;
}

void VeltoView::drawRestingTine (juce::Graphics& g, int i, float len) const
{
    const float x = tineX (i);
    g.setColour (withAlpha (tine::keyColour (i), 0.24f));
    g.fillRect (juce::Rectangle<float> (x - 0.5f, 0.0f, 1.0f, len));
}

void VeltoView::drawTines (juce::Graphics& g)
{
    const float pitch = tineWidth / (float) tine::count;
    const auto elapsed = (float) (now - openTime);
    const auto clip = g.getClipBounds().toFloat();
    const float maxBow = tine::bowPerSemitone * tine::maxBend;
    const float shownBow = juce::jlimit (-maxBow, maxBow, tine::bowPerSemitone * bendShown);
    // The window's copy holds the grown resting tines already, and the bare backdrop under the
    // live ones.
    const auto restingDrawn = std::exchange (restingTinesUnder, false);

    // One rectangle around everything a tine can reach: a repaint of several areas otherwise
    // clips every stroke to each of them in turn, row by row. It holds every pixel the strokes
    // touch, so what they leave is the same.
    juce::Graphics::ScopedSaveState state (g);
    g.reduceClipRegion (0, 0, (int) std::ceil (tine::rightmostReach (tineWidth)), (int) std::ceil (tine::fullLength));

    juce::Path curve;
    for (int i = 0; i < tine::count; ++i)
    {
        const float opened = tine::opening (elapsed, i);
        if (opened <= 0.0f)
            continue;

        const float x = tineX (i);
        const float len = tine::length (opened);
        const auto colour = tine::keyColour (i);

        const float ex = std::min (excitation[i], 1.2f);
        const float a = juce::jlimit (0.0f, 1.0f, 3.0f * ex);
        const float amp = 0.6f * std::min (2.2f * ex, 1.0f) + glow[i];
        const bool held = tine::firstNote + i == heldNote;

        if (! tineIsLive (i))
        {
            if (! restingDrawn)
                drawRestingTine (g, i, len);
            continue;
        }

        const float swing = tine::swingWidth (i, amp, pitch);
        const float bow = held ? shownBow : 0.0f;
        const float reach = swing + std::abs (bow) + 8.0f;
        if (x + reach < clip.getX() || x - reach > clip.getRight())
            continue; // nothing of this tine falls inside the area being repainted

        const float s1 = std::sin (phase1[i]);
        const float s2 = std::sin (phase2[i]);
        const float tip = 0.62f * swing;
        const float belly = 0.38f * swing;

        // The two envelope curves are stroked one by one: where they meet near the top their
        // colours add up like any two strokes.
        const auto envelopeColour = withAlpha (colour, 0.1f * a + 0.08f * glow[i]);
        g.setColour (envelopeColour);
        for (const float side : { 1.0f, -1.0f })
        {
            if (envelopeColour.getAlpha() == 0)
                break;
            curve.clear();
            tine::addCurve (curve, x, len, side * tip, side * belly + bow);
            g.strokePath (curve, juce::PathStrokeType (1.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
        }

        curve.clear();
        tine::addCurve (curve, x, len, tip * s1, belly * s2 + bow);
        g.setColour (withAlpha (colour, std::min (1.0f, (0.24f + 0.76f * a) * (0.85f + 0.15f * s2) + 0.3f * glow[i])));
        g.strokePath (curve, juce::PathStrokeType (1.0f + 0.6f * a, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
    }
}
