#include "EditorTestSupport.h"

#include <algorithm>
#include <cmath>

using namespace velto::ui;

namespace
{
constexpr float kScale = 4.0f;
const juce::Colour kBackground { 0xff000000u };

juce::Colour at (const juce::Image& image, juce::Point<float> canvas)
{
    return image.getPixelAt ((int) std::floor (canvas.x * kScale), (int) std::floor (canvas.y * kScale));
}

juce::Point<float> polar (juce::Point<float> c, float distance, float angle)
{
    return { c.x + distance * std::sin (angle), c.y - distance * std::cos (angle) };
}

// A knob cell's knob, alone, at 4x.
juce::Image knobAt (VeltoView& view, float v, juce::Colour accent)
{
    const auto angle = 4.7124f * v - 2.3562f;
    return drawInto (60, 60, kScale, kBackground,
                     [&] (juce::Graphics& g) {
                         view.drawKnob (g, { 30.0f, 30.0f }, 14.0f, 18.0f, -2.3562f, angle, angle, accent, 1.5f);
                     });
}
} // namespace

TEST (PanelDrawing, KnobPointerPointsAtTheValue)
{
    ViewFixture f;
    const juce::Point<float> centre (30.0f, 30.0f);
    for (const auto v : { 0.0f, 0.25f, 0.5f, 1.0f })
    {
        const auto image = knobAt (f.view, v, kRose);
        const auto angle = 4.7124f * v - 2.3562f;
        EXPECT_GT (brightness (at (image, polar (centre, 0.6f * 14.0f, angle))), 140.0f) << v;
        // A quarter turn either way and the opposite side are knob body, not pointer.
        for (const auto off : { 1.5708f, 3.1416f, -1.5708f })
            EXPECT_LT (brightness (at (image, polar (centre, 0.6f * 14.0f, angle + off))), 90.0f) << v << " " << off;
    }
}

TEST (PanelDrawing, ValueArcOnlyAboveZero)
{
    ViewFixture f;
    const juce::Point<float> centre (30.0f, 30.0f);
    // A point of the ring a little past the start of travel.
    const auto probe = polar (centre, 18.0f, -2.3562f + 0.6f);
    const auto isRose = [] (juce::Colour c) { return c.getRed() > 200 && c.getGreen() < 200 && c.getRed() - c.getGreen() > 40; };

    EXPECT_FALSE (isRose (at (knobAt (f.view, 0.0f, kRose), probe)));
    EXPECT_TRUE (isRose (at (knobAt (f.view, 0.5f, kRose), probe)));
    // The whole ring carries no accent at 0: only the dim track.
    const auto zero = knobAt (f.view, 0.0f, kRose);
    for (int i = 0; i <= 20; ++i)
        EXPECT_FALSE (isRose (at (zero, polar (centre, 18.0f, -2.3562f + 4.7124f * (float) i / 20.0f)))) << i;
}

TEST (PanelDrawing, DimmedCellKeepsItsGrip)
{
    ViewFixture f;
    const auto slot = f.proc.knobOrder.indexOf ("air");
    const juce::Rectangle<float> cell (0.0f, 0.0f, 42.889f, 70.0f);
    const auto paint = [&] (float stringsOn)
    {
        f.set ("src_strings", stringsOn);
        f.set ("air", 0.5f);
        return drawInto (43, 70, kScale, kBackground, [&] (juce::Graphics& g) { f.view.drawKnobField (g, slot, cell); });
    };
    const auto lit = paint (1.0f);
    const auto dim = paint (0.0f);

    // The pointer (straight up at 0.5) at 40 % of its contrast to the background.
    const auto pointer = juce::Point<float> (cell.getCentreX(), 29.0f - 0.6f * 14.0f);
    const auto full = brightness (at (lit, pointer));
    const auto faded = brightness (at (dim, pointer));
    ASSERT_GT (full, 140.0f);
    // Alpha-scaled drawing lets the faded body show through the faded pointer, so the
    // pointer keeps a little more than 40 % of its contrast, but far less than half.
    EXPECT_NEAR (faded / full, 0.4f, 0.09f);

    // The caption fades too; the grip dots do not.
    int captionLit = 0, captionDim = 0;
    for (int y = 52 * (int) kScale; y < 64 * (int) kScale; ++y)
        for (int x = 0; x < lit.getWidth(); ++x)
        {
            captionLit = std::max (captionLit, (int) lit.getPixelAt (x, y).getGreen());
            captionDim = std::max (captionDim, (int) dim.getPixelAt (x, y).getGreen());
        }
    EXPECT_NEAR ((float) captionDim / (float) captionLit, 0.4f, 0.06f);
    for (const auto& dot : { juce::Point<float> (7.0f, 7.0f), juce::Point<float> (10.0f, 13.0f) })
        EXPECT_EQ (at (lit, dot), at (dim, dot));
}

TEST (PanelDrawing, LevelBarLength)
{
    ViewFixture f;
    f.set ("src_bass", 1.0f);
    const auto column = f.view.soundSlot (0).withPosition (0.0f, 0.0f);
    const auto barLeft = 14.0f;
    const auto barWidth = column.getWidth() - 28.0f;
    for (const auto level : { 0.0f, 0.25f, 1.0f })
    {
        f.set ("bass", level);
        const auto image = drawInto (141, 106, kScale, kBackground, [&] (juce::Graphics& g) { f.view.drawSound (g, 0, column); });
        const auto end = barLeft + barWidth * level;
        const auto isBar = [&] (float x) { return at (image, { x, 34.5f }).getRed() > 200; };
        if (level > 0.0f)
        {
            EXPECT_TRUE (isBar (barLeft + 0.5f)) << level;
            EXPECT_TRUE (isBar (end - 0.5f)) << level;
        }
        EXPECT_FALSE (isBar (end + 0.5f)) << level;
        EXPECT_FALSE (isBar (barLeft - 0.5f)) << level;
    }
}

TEST (PanelDrawing, ClippedPaintMatchesTheFullPaint)
{
    ViewFixture f;
    ASSERT_TRUE (decodingEnded (f.proc));
    f.view.hover = { HitKind::knob, 3 };
    for (const auto scale : { 1.0f, 1.6f })
    {
        const auto paintWithin = [&f, scale] (juce::Rectangle<int> clip)
        {
            juce::Image image (juce::Image::ARGB, 1872, 685, true, juce::SoftwareImageType());
            juce::Graphics g (image);
            g.reduceClipRegion (clip);
            g.addTransform (juce::AffineTransform::scale (scale));
            f.view.paintEntireComponent (g, true);
            return image;
        };
        const auto full = paintWithin ({ 0, 0, 1872, 685 });
        // Areas that cut through fields, knobs, texts and the preset selector.
        for (const auto clip : { juce::Rectangle<int> (700, 250, 200, 100), juce::Rectangle<int> (690, 80, 300, 160),
                                 juce::Rectangle<int> (1000, 380, 170, 48), juce::Rectangle<int> (745, 95, 33, 7),
                                 juce::Rectangle<int> (1250, 500, 301, 77) })
        {
            const auto part = paintWithin (clip);
            // The framework's anti-aliased edges may differ by a level or two in the clip's outermost
            // pixels; everything else must match exactly.
            const auto inner = clip.reduced (1);
            int differing = 0;
            for (int y = clip.getY(); y < clip.getBottom(); ++y)
                for (int x = clip.getX(); x < clip.getRight(); ++x)
                {
                    const auto a = part.getPixelAt (x, y), b = full.getPixelAt (x, y);
                    const auto step = std::max ({ std::abs (a.getRed() - b.getRed()), std::abs (a.getGreen() - b.getGreen()),
                                                  std::abs (a.getBlue() - b.getBlue()), std::abs (a.getAlpha() - b.getAlpha()) });
                    if (step > (inner.contains (x, y) ? 0 : 2))
                        ++differing;
                }
            EXPECT_EQ (differing, 0) << clip.toString() << " at scale " << scale;
        }
    }
}

TEST (PanelDrawing, LoadingTextUntilTheBankIsReady)
{
    ViewFixture f;
    const auto strip = juce::Rectangle<int> (688, 400, 434, 14);
    const auto inkIn = [&]
    {
        const auto image = f.view.createComponentSnapshot (strip, true, 2.0f);
        int bright = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                bright = std::max (bright, (int) image.getPixelAt (x, y).getGreen());
        return bright;
    };
    const auto keys = f.proc.bank->keysReady.load();
    const auto layers = f.proc.bank->layersReady.load();
    f.proc.bank->keysReady = true;
    f.proc.bank->layersReady = false;
    EXPECT_GT (inkIn(), 80);
    f.proc.bank->layersReady = true;
    EXPECT_LT (inkIn(), 70);
    f.proc.bank->keysReady = keys;
    f.proc.bank->layersReady = layers;
}

// Pictures for people to look at; nothing compares against them.
TEST (PanelDrawing, SnapshotsOfAFreshInstance)
{
    VeltoProcessor proc;
    VeltoView view (proc);
    view.now = view.openTime + 2.0; // tines fully grown
    const auto folder =
        juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory().getChildFile ("snapshots");
    ASSERT_TRUE (folder.createDirectory());
    for (const auto scale : { 0.55f, 1.0f, 1.6f })
    {
        const auto image = view.createComponentSnapshot (view.getLocalBounds(), true, scale);
        EXPECT_EQ (image.getWidth(), juce::roundToInt (1170.0f * scale));
        const auto file = folder.getChildFile ("editor-" + juce::String (scale, 2) + ".png");
        file.deleteFile();
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        EXPECT_TRUE (juce::PNGImageFormat().writeImageToStream (image, out));
    }
}
