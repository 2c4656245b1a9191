/*
 * Checks where the title box places the wordmark and what it paints. Bounds are checked in canvas
 * units, the letters in their unit-high design frame, and ink through pixels. For pixel checks,
 * one image painted with the title is compared against one painted with only the bare field, and
 * any pixel that differs counts as ink. The fixture holds a processor and a view built on it.
 * `painted` renders either layer over the 1170 by 428 canvas at a chosen scale, and `placed` maps
 * design points into canvas coordinates through the wordmark's bounds.
 */
#include "ViewTestSupport.h"

#include "editor/EditorLook.h"
#include "editor/VeltoView.h"
#include "editor/WordmarkLetters.h"

#include <gtest/gtest.h>

namespace
{
// gtest builds a fresh fixture for each test, so a `buildWordmark` call in one test does not carry
// into the next.
class TitleBox : public testing::Test
{
protected:
    // The title as painted, and the bare field under it, over the whole canvas at scale s.
    juce::Image painted (bool withTitle, float scale)
    {
        // The image is transparent and sized to the canvas times the scale, so a scale of 4 gives
        // 4680 by 1712 pixels. The transform lets the drawing calls keep working in canvas units.
        juce::Image image (juce::Image::ARGB, juce::roundToInt (1170 * scale), juce::roundToInt (428 * scale), true);
        juce::Graphics g (image);
        g.addTransform (juce::AffineTransform::scale (scale));
        // Both layers are painted into the same kind of cleared image, so the tests can treat
        // every pixel that differs between the two as the title's ink.
        if (withTitle)
            view.drawTitle (g);
        else
            view.drawField (g, velto::ui::kTitleBox, false);
        return image;
    }

    // `proc` is declared before `view` so it is constructed first, since the view is built from
    // it.
    VeltoProcessor proc;
    VeltoView view { proc };
};

// A canvas point of the wordmark's design frame (unit high, baseline at 1), as placed.
juce::Point<float> placed (const VeltoView& view, float x, float y)
{
    // The wordmark is 14 canvas units high. At a top of 49, design y 0.5 lands at canvas 56 and
    // the baseline (y 1) at 63.
    const auto b = view.wordmark.getBounds();
    return { b.getX() + 14.0f * x, b.getY() + 14.0f * y };
}
} // namespace

// The expected numbers fit together: a top of 49 plus a height of 14 puts the centre at 56, and
// the right edge must stay 20 units inside 828.
TEST_F (TitleBox, WordmarkSitsFourteenUnitsHighInTheTitleBox)
{
    const auto b = view.wordmark.getBounds();
    EXPECT_NEAR (b.getX(), 704.0f, 1.0e-3f);
    EXPECT_NEAR (b.getY(), 49.0f, 1.0e-3f);
    EXPECT_NEAR (b.getHeight(), 14.0f, 1.0e-3f);
    EXPECT_NEAR (b.getCentreY(), 56.0f, 1.0e-3f);
    // Letters, point and three digits: wider than the letters alone, inside the box.
    EXPECT_GT (b.getWidth(), 14.0f * 4.5f);
    EXPECT_LT (b.getRight(), 828.0f - 20.0f);

    EXPECT_EQ (view.titleBox, velto::ui::kTitleBox);
    EXPECT_EQ (view.wordmarkArea, juce::Rectangle<float> (686.0f, 38.0f, 144.0f, 36.0f));

    // This copy is taken before a second build, so equality shows that `buildWordmark` gives the
    // same result each time it runs.
    const auto first = view.wordmark;
    view.buildWordmark();
    EXPECT_EQ (view.wordmark, first) << "rebuilding gives the same wordmark";
}

TEST_F (TitleBox, LettersPointAndDigitsShareTheBaseline)
{
    // In the design frame the letters start at x 0 and span y 0 to 1, about 2.6 units wide. The
    // point must end on that same baseline.
    const auto letters = velto::ui::wordmark::letters().getBounds();
    EXPECT_EQ (letters.getY(), 0.0f);
    EXPECT_EQ (letters.getBottom(), 1.0f);
    EXPECT_EQ (letters.getX(), 0.0f);
    EXPECT_NEAR (letters.getRight(), 2.6f, 0.05f);
    EXPECT_EQ (velto::ui::wordmark::point().getBounds().getBottom(), 1.0f);
}

// At zoom 4 each canvas unit is four pixels, so a probe at canvas point p reads the pixel at p
// times 4, truncated.
TEST_F (TitleBox, PaintedWordmarkLeavesTheCountersOpen)
{
    constexpr float zoom = 4.0f;
    const auto title = painted (true, zoom);
    const auto field = painted (false, zoom);
    const auto at = [zoom] (const juce::Image& image, juce::Point<float> p)
    { return image.getPixelAt ((int) (p.x * zoom), (int) (p.y * zoom)); };
    const auto filled = [&] (juce::Point<float> p) { return at (title, p) != at (field, p); };

    using namespace velto::ui::wordmark;
    EXPECT_FALSE (filled (placed (view, counterCentreX, counterCentreY))) << "the Q's counter";
    EXPECT_TRUE (filled (placed (view, 0.09f, 0.5f))) << "the Q's left side";
    EXPECT_TRUE (filled (placed (view, 1.1f, 0.95f))) << "the Q's tail";
    EXPECT_TRUE (filled (placed (view, 1.51f, 0.5f))) << "the K's stem";
    EXPECT_FALSE (filled (placed (view, 2.3f, 0.5f))) << "between the K's arm and leg";
    EXPECT_TRUE (filled (placed (view, 3.26f, 0.9f))) << "the point";
    EXPECT_FALSE (filled (placed (view, 3.26f, 0.5f))) << "above the point";
    EXPECT_FALSE (filled (placed (view, 3.26f, 1.05f))) << "below the baseline";
    EXPECT_FALSE (filled (placed (view, -0.3f, 0.5f))) << "left of the wordmark";

    // The digits' ink, whatever the light face's metrics, spans the letters' height: y 49 to 63.
    int top = title.getHeight(), bottom = -1;
    // Scans every column from design x 3.8, right of the letters, to the wordmark's right edge,
    // over canvas rows 0 to 99. It keeps the highest and lowest rows that hold ink.
    for (int x = (int) (placed (view, 3.8f, 0.0f).x * zoom); x < (int) (view.wordmark.getBounds().getRight() * zoom); ++x)
        for (int y = 0; y < (int) (100 * zoom); ++y)
            if (title.getPixelAt (x, y) != field.getPixelAt (x, y))
            {
                top = std::min (top, y);
                bottom = std::max (bottom, y);
            }
    // 49 times 4 is 196. `bottom + 1` turns the last inked row into an exclusive edge, to compare
    // with 63 times 4, which is 252.
    EXPECT_NEAR (top, 49.0f * zoom, 1.0f);
    EXPECT_NEAR (bottom + 1, 63.0f * zoom, 1.0f);

    // The filled colour is the soft ink over the field.
    const auto stem = at (title, placed (view, 1.51f, 0.5f));
    const auto under = at (field, placed (view, 1.51f, 0.5f));
    // Composites the soft colour over the field's pixel; each channel of the painted stem must
    // match within 2.
    const auto expected = under.overlaidWith (velto::ui::kSoft);
    EXPECT_NEAR (stem.getRed(), expected.getRed(), 2);
    EXPECT_NEAR (stem.getGreen(), expected.getGreen(), 2);
    EXPECT_NEAR (stem.getBlue(), expected.getBlue(), 2);
}

TEST_F (TitleBox, VersionTextStandsOnTheBaselineRightOfTheWordmark)
{
    const auto title = painted (true, 1.0f);
    const auto field = painted (false, 1.0f);
    const auto b = view.wordmark.getBounds();
    // The version text is expected to start 5 units right of the wordmark. `inkIn` counts
    // differing pixels in a box whose x1 and y1 edges are exclusive.
    const int left = juce::roundToInt (b.getRight() + 5.0f);

    const auto inkIn = [&] (int x0, int x1, int y0, int y1)
    {
        int count = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                count += title.getPixelAt (x, y) != field.getPixelAt (x, y) ? 1 : 0;
        return count;
    };
    // Rows 57 to 62 sit just above the baseline at 63, so more than 10 inked pixels there shows
    // the text stands on it. Rows 64 to 71 must stay empty.
    EXPECT_GT (inkIn (left, left + 20, 57, 63), 10);
    EXPECT_EQ (inkIn (left, left + 20, 64, 72), 0) << "nothing hangs below the baseline";
    // The columns from one past the rounded-up wordmark edge to just before the text must hold no
    // ink.
    EXPECT_EQ (inkIn ((int) std::ceil (b.getRight()) + 1, left - 1, 40, 72), 0) << "a gap before the text";
}
