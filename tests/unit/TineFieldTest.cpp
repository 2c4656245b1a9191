#include "ViewTestSupport.h"

#include "editor/EditorLook.h"
#include "editor/TineShape.h"
#include "editor/VeltoView.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
constexpr double tickPeriod = 0.016;
constexpr float pi = juce::MathConstants<float>::pi;

int indexOf (int note)
{
    return note - 28;
}

float centreOf (int note)
{
    return ((float) indexOf (note) + 0.5f) * 640.0f / 73.0f;
}

// The view is driven by hand: time is whatever the test says, levels whatever it stores.
class TineField : public testing::Test
{
protected:
    void SetUp() override
    {
        view.setVisible (true);
        clock = view.lastTick;
    }

    void tick (double step = tickPeriod)
    {
        clock += step;
        view.tick (clock);
    }

    void setLevel (int note, float level) { proc.keyLevel[indexOf (note)].store (level); }

    // A grown field, every tine still, nothing held or bent.
    void restingField()
    {
        view.now = view.openTime + 2.0;
        for (int i = 0; i < 73; ++i)
            view.excitation[i] = view.glow[i] = view.phase1[i] = view.phase2[i] = 0.0f;
        view.heldNote = -1;
        view.bendShown = view.bendTarget = 0.0f;
    }

    juce::Image drawnTines (float scale = 1.0f)
    {
        juce::Image image (juce::Image::ARGB, juce::roundToInt (1170 * scale), juce::roundToInt (428 * scale), true);
        juce::Graphics g (image);
        g.addTransform (juce::AffineTransform::scale (scale));
        view.drawTines (g);
        return image;
    }

    VeltoProcessor proc;
    VeltoView view { proc };
    double clock = 0.0;
};

// Last row with any ink in column x, or -1.
int lastInkedRow (const juce::Image& image, int x)
{
    for (int y = image.getHeight() - 1; y >= 0; --y)
        if (image.getPixelAt (x, y).getAlpha() != 0)
            return y;
    return -1;
}

// Standard HSL to RGB, independent of the framework's conversion.
juce::Colour hsl (float degrees, float s, float l)
{
    const float c = (1.0f - std::abs (2.0f * l - 1.0f)) * s;
    const float h = degrees / 60.0f;
    const float x = c * (1.0f - std::abs (std::fmod (h, 2.0f) - 1.0f));
    float r = 0, g = 0, b = 0;
    switch ((int) h)
    {
        case 0:
            r = c;
            g = x;
            break;
        case 1:
            r = x;
            g = c;
            break;
        case 2:
            g = c;
            b = x;
            break;
        case 3:
            g = x;
            b = c;
            break;
        case 4:
            r = x;
            b = c;
            break;
        default:
            r = c;
            b = x;
            break;
    }
    const float m = l - c / 2.0f;
    const auto byte = [m] (float v) { return (juce::uint8) juce::roundToInt (255.0f * (v + m)); };
    return juce::Colour (byte (r), byte (g), byte (b));
}
} // namespace

TEST_F (TineField, LevelJumpFlashesAndExcites)
{
    struct Case
    {
        float level, glowBeforeDecay, excitation;
    };
    // A jump to 0.5 flashes fully (1.5 capped at 1) and excites by 60 % of the gap; a rise of
    // 0.04 or less above the excitation raises no flash at all.
    const Case cases[] = { { 0.5f, 1.0f, 0.3f },    { 0.2f, 0.6f, 0.12f },   { 0.1f, 0.3f, 0.06f },
                           { 0.05f, 0.15f, 0.03f }, { 0.04f, 0.0f, 0.024f }, { 0.01f, 0.0f, 0.006f } };
    const float decay = std::exp (-0.016f / 0.45f);
    for (int i = 0; i < 6; ++i)
        setLevel (40 + 5 * i, cases[i].level);

    tick();

    for (int i = 0; i < 6; ++i)
    {
        SCOPED_TRACE (cases[i].level);
        const int k = indexOf (40 + 5 * i);
        EXPECT_NEAR (view.glow[k], cases[i].glowBeforeDecay * decay, 1.0e-5f);
        EXPECT_NEAR (view.excitation[k], cases[i].excitation, 1.0e-6f);
    }
    EXPECT_EQ (view.glow[indexOf (41)], 0.0f);
    EXPECT_EQ (view.excitation[indexOf (41)], 0.0f);
}

TEST_F (TineField, SmallRiseOverASoundingKeyKeepsTheFlashDecaying)
{
    setLevel (60, 0.3f);
    for (int i = 0; i < 100; ++i)
        tick();
    const float settled = view.excitation[indexOf (60)];
    ASSERT_NEAR (settled, 0.3f, 1.0e-4f);

    view.glow[indexOf (60)] = 0.5f;
    setLevel (60, settled + 0.039f);
    tick();
    EXPECT_NEAR (view.glow[indexOf (60)], 0.5f * std::exp (-0.016f / 0.45f), 1.0e-6f);

    setLevel (60, view.excitation[indexOf (60)] + 0.1f); // a real rise flashes again
    tick();
    EXPECT_GT (view.glow[indexOf (60)], 0.5f);
}

TEST_F (TineField, SilenceLetsTheTineFallSlowlyBackToRest)
{
    setLevel (60, 1.0f);
    tick();
    setLevel (60, 0.0f);
    float previous = view.excitation[indexOf (60)];
    for (int i = 0; i < 5; ++i)
    {
        tick();
        EXPECT_NEAR (view.excitation[indexOf (60)], 0.94f * previous, 1.0e-6f);
        previous = view.excitation[indexOf (60)];
    }
}

TEST_F (TineField, AStallAnimatesAsATenthOfASecondAndTimeNeverRunsBackwards)
{
    setLevel (28, 0.5f);
    tick();
    setLevel (28, 0.0f);
    const float glowBefore = view.glow[0];
    const float phase1Before = view.phase1[0];
    const float phase2Before = view.phase2[0];

    tick (2.0);
    // The lowest tine turns at 5 cycles a second: 0.1 s moves it by half a cycle.
    EXPECT_NEAR (view.glow[0], glowBefore * std::exp (-0.1f / 0.45f), 1.0e-6f);
    EXPECT_NEAR (view.phase1[0], phase1Before + pi, 1.0e-4f);
    EXPECT_NEAR (view.phase2[0], phase2Before + 1.63f * pi, 1.0e-4f);

    const float glowAfter = view.glow[0];
    const float phase2After = view.phase2[0];
    tick (-1.0);
    EXPECT_EQ (view.glow[0], glowAfter);
    EXPECT_EQ (view.phase2[0], phase2After);
}

TEST_F (TineField, PhasesStayBoundedAndContinuous)
{
    for (int i = 0; i < 20000; ++i)
        tick (0.1);
    for (int i = 0; i < 73; ++i)
    {
        EXPECT_GE (view.phase1[i], 0.0f);
        EXPECT_LT (view.phase1[i], 128.0f * pi);
        EXPECT_LT (view.phase2[i], 128.0f * pi);
    }
}

TEST_F (TineField, NonFiniteLevelsCountAsSilence)
{
    setLevel (60, std::numeric_limits<float>::quiet_NaN());
    setLevel (61, std::numeric_limits<float>::infinity());
    tick();
    tick();
    for (const int note : { 60, 61 })
    {
        EXPECT_EQ (view.excitation[indexOf (note)], 0.0f);
        EXPECT_EQ (view.glow[indexOf (note)], 0.0f);
    }
}

TEST_F (TineField, EverySixthTickRepaintsEverythingTheOthersOnlyTheTinesAndTitle)
{
    RepaintLog log;
    view.setCachedComponentImage (new RepaintSpy (log));

    for (int n = 1; n <= 18; ++n)
    {
        SCOPED_TRACE (n);
        log.clear();
        tick();
        if (n % 6 == 0)
        {
            EXPECT_EQ (log.whole, 1);
            EXPECT_TRUE (log.areas.empty());
            continue;
        }
        EXPECT_EQ (log.whole, 0);
        ASSERT_EQ (log.areas.size(), 2u);
        const auto tines = log.areas[0];
        EXPECT_EQ (tines.getPosition(), juce::Point<int> (0, 0));
        EXPECT_EQ (tines.getHeight(), 428);
        EXPECT_GE (tines.getRight(), 642);
        EXPECT_LE (tines.getRight(), 688); // not the panel
        EXPECT_EQ (log.areas[1], juce::Rectangle<int> (686, 38, 144, 36));
    }
    view.setCachedComponentImage (nullptr);
}

// The tick's tine area holds all that the tines draw in the frame it asks for, and all that
// they drew in the frame before, which it must wipe.
TEST_F (TineField, EverythingTheTinesDrawLiesInsideThePartialRepaint)
{
    RepaintLog log;
    view.setCachedComponentImage (new RepaintSpy (log));
    const auto tineArea = [&]
    {
        log.clear();
        tick();
        if (log.areas.size() != 2u) // a whole repaint: tick on to a partial one
            tick();
        EXPECT_EQ (log.areas.size(), 2u);
        return log.areas.empty() ? juce::Rectangle<int>() : log.areas[0];
    };
    const auto inkBeyond = [&] (int right)
    {
        const auto image = drawnTines();
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = right; x < image.getWidth(); ++x)
                if (image.getPixelAt (x, y).getAlpha() != 0)
                    return true;
        return false;
    };

    restingField();
    clock = view.now; // the ticks' frames show the field grown
    const auto atRest = tineArea();
    EXPECT_FALSE (inkBeyond (atRest.getRight()));

    // The highest tine, held, bent as far as a drag goes, at full excitation and flash.
    view.heldNote = 100;
    view.bendShown = view.bendTarget = 12.0f;
    setLevel (100, 1.2f);
    view.excitation[72] = 1.2f;
    view.glow[72] = 1.0f;
    const auto bent = tineArea();
    bool reachedPastTheField = false;
    for (const float p1 : { 0.0f, 0.5f * pi, pi, 1.5f * pi })
        for (const float p2 : { 0.0f, 0.5f * pi, pi, 1.5f * pi })
        {
            view.phase1[72] = p1;
            view.phase2[72] = p2;
            EXPECT_FALSE (inkBeyond (bent.getRight())) << p1 << ", " << p2;
            reachedPastTheField = reachedPastTheField || lastInkedRow (drawnTines(), 645) >= 0;
        }
    EXPECT_TRUE (reachedPastTheField) << "the bent tine should bow beyond the field's own width";

    // Let go and silent: the next area still wipes the bent picture, the one after need not.
    view.heldNote = -1;
    view.bendShown = view.bendTarget = 0.0f;
    setLevel (100, 0.0f);
    view.excitation[72] = view.glow[72] = 0.0f;
    EXPECT_EQ (tineArea().getRight(), bent.getRight());
    EXPECT_EQ (tineArea().getRight(), atRest.getRight());
    view.setCachedComponentImage (nullptr);
}

TEST_F (TineField, APresetChangeLaysThePanelOutOnceAndOpeningDoesNot)
{
    RepaintLog log;
    view.setCachedComponentImage (new RepaintSpy (log));
    const auto sabotageLayout = [this]
    {
        view.panelX = view.panelWidth = 1.0f;
        view.settingRowY = view.soundRowY = view.knobRowY = 1.0f;
        view.wordmark.clear();
    };

    // The processor's construction loaded a preset before the view opened: not new.
    ASSERT_GE (proc.presetSerial.load(), 1);
    sabotageLayout();
    log.clear();
    tick();
    EXPECT_EQ (log.whole, 0);
    EXPECT_EQ (view.panelX, 1.0f);

    // Two loads between ticks: one re-layout with one whole repaint, then partial ones again.
    proc.loadPreset (3);
    proc.loadPreset (4);
    log.clear();
    tick();
    EXPECT_EQ (log.whole, 1);
    EXPECT_EQ (view.panelX, 688.0f);
    EXPECT_EQ (view.panelWidth, 434.0f);
    EXPECT_EQ (view.settingRowY, 84.0f);
    EXPECT_EQ (view.soundRowY, 124.0f);
    EXPECT_EQ (view.knobRowY, 242.0f);
    EXPECT_EQ (view.wordmark.getBounds().getX(), 704.0f);

    sabotageLayout();
    log.clear();
    tick();
    tick();
    EXPECT_EQ (log.whole, 0) << "the change was already taken in";
    EXPECT_EQ (view.panelX, 1.0f);

    // Any change of the counter counts, whoever made it.
    proc.presetSerial += 1;
    log.clear();
    tick();
    EXPECT_EQ (log.whole, 1);
    EXPECT_EQ (view.knobRowY, 242.0f);
    view.setCachedComponentImage (nullptr);
}

TEST_F (TineField, TinesGrowInOneAfterAnother)
{
    restingField();
    view.now = view.openTime + 0.2;
    const auto image = drawnTines();

    // Tine 0 is a third grown: 428 (1 - (2/3)^2), about 238 units.
    EXPECT_NEAR (lastInkedRow (image, 4) + 1, 428.0 * (1.0 - (2.0 / 3.0) * (2.0 / 3.0)), 1.0);
    // Tine 49 has just started (about 5.7 units), tine 50 not yet, nor any after it.
    EXPECT_NEAR (std::max (lastInkedRow (image, 433), lastInkedRow (image, 434)) + 1, 5.7, 1.0);
    for (int x = 440; x < 660; ++x)
        EXPECT_EQ (lastInkedRow (image, x), -1) << x;

    view.now = view.openTime;
    EXPECT_EQ (lastInkedRow (drawnTines(), 4), -1);
    view.now = view.openTime + 0.888;
    EXPECT_EQ (lastInkedRow (drawnTines(), (int) centreOf (100)), 427);
}

TEST_F (TineField, ARestingTineIsABarInItsKeyColour)
{
    struct Case
    {
        int note;
        float hue;
    };
    // C is 340 degrees, C sharp 10, D 40, then 30 more per semitone.
    const Case cases[] = { { 28, 100 }, { 36, 340 }, { 60, 340 }, { 61, 10 }, { 62, 40 }, { 71, 310 }, { 100, 100 } };
    restingField();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.note);
        const auto centre = juce::Point<float> (centreOf (c.note), 200.0f);
        const auto image = magnified (centre, 8.0f, 64, [this] (juce::Graphics& g) { view.drawTines (g); });
        const auto inside = image.getPixelAt (32, 32);
        const auto expected = hsl (c.hue, 0.72f, 0.82f);
        EXPECT_EQ (inside.getAlpha(), 61); // 0.24
        EXPECT_NEAR (inside.getRed(), expected.getRed(), 3);
        EXPECT_NEAR (inside.getGreen(), expected.getGreen(), 3);
        EXPECT_NEAR (inside.getBlue(), expected.getBlue(), 3);
        // One unit wide: half a unit beside the centre is bare.
        EXPECT_EQ (image.getPixelAt (32 + 6, 32).getAlpha(), 0);
        EXPECT_EQ (image.getPixelAt (32 - 6, 32).getAlpha(), 0);
    }
}

TEST_F (TineField, TheHeldTineBowsByTheShownBendAtMidLength)
{
    restingField();
    view.heldNote = 60;
    view.bendShown = 5.0f; // 2.2 units a semitone: 11 units at mid-length
    const float x = centreOf (60);

    const auto bowed = magnified ({ x + 11.0f, 214.0f }, 8.0f, 64, [this] (juce::Graphics& g) { view.drawTines (g); });
    EXPECT_EQ (bowed.getPixelAt (32, 32).getAlpha(), 52); // silent: 0.24 x 0.85
    const auto straight = magnified ({ x, 214.0f }, 8.0f, 64, [this] (juce::Graphics& g) { view.drawTines (g); });
    EXPECT_EQ (straight.getPixelAt (32, 32).getAlpha(), 0);

    // Near the ends the bow vanishes: the tine still hangs from its own place.
    const auto top = magnified ({ x, 2.0f }, 8.0f, 64, [this] (juce::Graphics& g) { view.drawTines (g); });
    EXPECT_GT (top.getPixelAt (32, 32).getAlpha(), 0);

    // Another tine is not bent by it.
    const auto other = magnified ({ centreOf (64), 214.0f }, 8.0f, 64, [this] (juce::Graphics& g) { view.drawTines (g); });
    EXPECT_EQ (other.getPixelAt (32, 32).getAlpha(), 61);

    // Barely shown bends leave the tine resting.
    view.bendShown = 0.01f;
    const auto resting = magnified ({ x, 214.0f }, 8.0f, 64, [this] (juce::Graphics& g) { view.drawTines (g); });
    EXPECT_EQ (resting.getPixelAt (32, 32).getAlpha(), 61);
}

TEST_F (TineField, ASilentBentTineShadesWithTheSecondPhaseFullyBothWays)
{
    // (0.24 + 0.76 a)(0.85 + 0.15 sin phase2) for a silent tine runs from 0.168 to 0.24.
    struct Case
    {
        float phase2;
        int alpha;
    };
    const Case cases[] = { { -0.5f * pi, 43 }, { 0.0f, 52 }, { 0.5f * pi, 61 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.phase2);
        restingField();
        view.heldNote = 60;
        view.bendShown = 5.0f;
        view.phase2[indexOf (60)] = c.phase2;

        // The curve is vertical at mid-length; find it along the row and read its core.
        const auto image =
            magnified ({ centreOf (60) + 11.0f, 214.0f }, 8.0f, 128, [this] (juce::Graphics& g) { view.drawTines (g); });
        int strongest = 0;
        for (int px = 64 - 12; px <= 64 + 12; ++px) // 1.5 units either way: clear of the neighbours
            strongest = std::max (strongest, (int) image.getPixelAt (px, 64).getAlpha());
        EXPECT_EQ (strongest, c.alpha);
    }
}

TEST_F (TineField, ASoundingTineLightsUpAndSwings)
{
    restingField();
    setLevel (60, 0.8f);
    tick();
    view.now = view.openTime + 2.0;
    const auto image = drawnTines();
    const float x = centreOf (60);

    // Three curves instead of one bar: ink well beside the resting place, and a strong core.
    int inked = 0, strongest = 0;
    for (int px = (int) x - 12; px <= (int) x + 12; ++px)
    {
        const int alpha = image.getPixelAt (px, 300).getAlpha();
        inked += alpha > 0 ? 1 : 0;
        strongest = std::max (strongest, alpha);
    }
    EXPECT_GE (inked, 4);
    EXPECT_GT (strongest, 150);
}
