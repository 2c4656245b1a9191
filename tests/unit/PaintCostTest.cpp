#include "EditorTestSupport.h"
#include "ViewInputSupport.h"
#include "ViewTestSupport.h"

#include "editor/PluginEditor.h"
#include "editor/WindowImage.h"

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

// What keeps an open editor cheap must not change what it shows: shared images, the backdrop
// that stands for the unchanging panel, a drag's stretched frames, and repaints limited to the
// slot that changed.

using namespace velto::ui;

namespace
{
// A paint the way a window does it: the view scaled uniformly, the context scaled to match.
// Otherwise the view's own scale differs from the paint's, and the view draws everything itself.
juce::Image paintAt (VeltoView& view, float scale, bool asWindow = true)
{
    view.setTransform (juce::AffineTransform::scale (asWindow ? scale : 2.0f * scale));
    juce::Image image (juce::Image::ARGB, juce::roundToInt (1170.0f * scale), juce::roundToInt (428.0f * scale), true,
                       juce::SoftwareImageType());
    juce::Graphics g (image);
    g.addTransform (juce::AffineTransform::scale (scale));
    view.paintEntireComponent (g, true);
    return image;
}

bool samePixels (const juce::Image& a, const juce::Image& b)
{
    if (a.getBounds() != b.getBounds())
        return false;
    const juce::Image::BitmapData da (a, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData db (b, juce::Image::BitmapData::readOnly);
    for (int y = 0; y < a.getHeight(); ++y)
        if (std::memcmp (da.getLinePointer (y), db.getLinePointer (y), (size_t) (a.getWidth() * da.pixelStride)) != 0)
            return false;
    return true;
}

// The editor at this width, at rest (not a frame of a drag), with only the view showing: the
// resizing corner would be drawn over it.
void restAtWidth (VeltoProcessor& proc, VeltoEditor& editor, int width)
{
    proc.uiScale = (float) width / 1170.0f; // nothing for the settings file to store
    editor.setSize (width, juce::roundToInt (width * 428.0 / 1170.0));
    editor.view.resizing = false;
    for (auto* child : editor.getChildren())
        child->setVisible (child == &editor.view);
}

// The window's own paint: its fill, its copy and the view.
juce::Image paintWindow (VeltoEditor& editor)
{
    juce::Image image (juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true, juce::SoftwareImageType());
    juce::Graphics g (image);
    editor.paintEntireComponent (g, true);
    return image;
}

// The same pass by hand, the view's own scale differing from the paint's so that it draws
// everything itself.
juce::Image drawEverything (VeltoView& drawing, const VeltoEditor& editor)
{
    const auto scale = (float) editor.getWidth() / 1170.0f;
    drawing.hover = editor.view.hover;
    drawing.setTransform (juce::AffineTransform::scale (2.0f * scale));
    juce::Image image (juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true, juce::SoftwareImageType());
    juce::Graphics g (image);
    g.fillAll (kBg);
    g.addTransform (juce::AffineTransform::scale (scale));
    g.reduceClipRegion (drawing.getLocalBounds());
    drawing.paintEntireComponent (g, true);
    return image;
}
} // namespace

TEST (PaintCost, EveryViewSharesTheProcesssImages)
{
    VeltoProcessor proc;
    VeltoView a (proc), b (proc);
    EXPECT_EQ (a.paper.getPixelData(), b.paper.getPixelData());
    EXPECT_EQ (a.texture.getPixelData(), b.texture.getPixelData());
    EXPECT_EQ (a.imagesAt (1.0f)->paper.getPixelData(), b.imagesAt (1.0f)->paper.getPixelData());
    EXPECT_EQ (a.imagesAt (1.0f)->paper.getWidth(), 1170);
    EXPECT_EQ (a.imagesAt (2.0f), nullptr); // from twice the canvas on, the images serve as they are
}

// The backdrop only moves work: a window's paint gives the pixels of drawing everything in turn,
// at every scale, also where the two partial areas of a tick cut through the panel.
TEST (PaintCost, TheBackdropGivesThePixelsOfDrawingEverything)
{
    VeltoProcessor proc;
    ASSERT_TRUE (decodingEnded (proc));
    VeltoView view (proc);
    view.now = view.openTime + 2.0;
    view.hover = { HitKind::knob, 3 };
    for (const auto scale : { 0.55f, 1.0f, 1.1f, 1.6f })
    {
        const auto drawn = paintAt (view, scale, false);
        const auto copied = paintAt (view, scale, true);
        EXPECT_TRUE (view.backdrop.image.isValid());
        EXPECT_NEAR (view.backdrop.scale, scale, 1.0e-4f);
        EXPECT_TRUE (samePixels (drawn, copied)) << scale;
    }
}

namespace
{
// A window at rest beside a view that draws everything by hand at the same moment, once the
// samples are in (their arrival changes the picture between two paints).
struct WindowBesideDrawing : ::testing::Test
{
    VeltoProcessor proc;
    VeltoEditor editor { proc };
    VeltoView drawing { proc };

    void SetUp() override
    {
        ASSERT_TRUE (decodingEnded (proc));
        drawing.openTime = editor.view.openTime;
        drawing.now = editor.view.now = editor.view.openTime + 2.0;
    }
};
} // namespace

// The window copies the backdrop over its fill in one piece; the picture is that of the window
// filling itself and the view drawing everything through its scaled clip.
TEST_F (WindowBesideDrawing, TheWindowsCopyGivesThePixelsOfItsFillAndTheView)
{
    // A few tines sounding among the resting ones, the outermost included.
    for (const auto i : { 0, 1, 30, 72 })
        drawing.excitation[i] = editor.view.excitation[i] = 0.5f;
    for (const auto width : { 644, 1170, 1287, 1872 })
    {
        restAtWidth (proc, editor, width);
        const auto copied = paintWindow (editor);
        EXPECT_TRUE (editor.view.backdrop.window.isValid()) << width;
        EXPECT_TRUE (samePixels (drawEverything (drawing, editor), copied)) << width;
    }
}

// The window's copy may also hold the slots' contents: only once two paints in a row found the
// panel showing the same, and never a value, hover or label that has changed since.
TEST_F (WindowBesideDrawing, TheWindowsCopyOfTheSlotsShowsWhatDrawingThemShows)
{
    const auto setValue = [this] (const char* id, float v)
    {
        auto* parameter = proc.parameterState.getParameter (id);
        ASSERT_NE (parameter, nullptr);
        parameter->setValueNotifyingHost (v);
    };

    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        { "nothing", [] {} },
        { "a knob's value", [&] { setValue ("drive", 0.8f); } },
        { "a switch that dims knobs", [&] { setValue ("fx_chorus", 0.0f); } },
        { "a level and a pan",
          [&]
          {
              setValue ("lvl_rhodes", 0.3f);
              setValue ("pan_bass", 0.9f);
          } },
        { "the concert pitch", [&] { setValue ("tuning", 0.7f); } },
        { "the hovered knob",
          [&] {
              editor.view.hover = { HitKind::knob, 4 };
          } },
        { "a knob's label", [&] { proc.knobLabels.set ("tone", "TILT"); } },
        { "the knob order", [&] { proc.knobOrder.move (0, 5); } },
    };
    for (const auto width : { 1170, 1872 })
    {
        restAtWidth (proc, editor, width);
        for (const auto& [what, change] : changes)
        {
            SCOPED_TRACE (std::string (what) + " at " + std::to_string (width));
            change();
            const auto drawn = drawEverything (drawing, editor);
            // The first paint after a change draws the slots; the next makes the copy and uses it.
            for (int paint = 0; paint < 3; ++paint)
                EXPECT_TRUE (samePixels (drawn, paintWindow (editor))) << paint;
            EXPECT_TRUE (editor.view.backdrop.windowLive.isValid());
        }
    }
}

namespace
{
// A paint the way the window system's repaint does it: into an image covering the areas to be
// repainted, the areas as the clip. The image starts with an opaque pattern, so that a pixel
// outside the areas, or one blended rather than replaced, would show.
template <typename Renderer>
juce::Image paintWindowAreas (VeltoEditor& editor, const juce::RectangleList<int>& areas, juce::Image::PixelFormat format)
{
    const auto total = areas.getBounds();
    juce::Image image (format, total.getWidth(), total.getHeight(), false, juce::SoftwareImageType());
    {
        juce::Graphics pattern (image);
        pattern.fillAll (juce::Colour (0xff3a7f21u));
        pattern.setColour (juce::Colour (0xffd02090u));
        for (int x = 0; x < image.getWidth(); x += 7)
            pattern.fillRect (x, 0, 3, image.getHeight());
    }
    auto clip = areas;
    clip.offsetAll (-total.getPosition());
    Renderer renderer (image, -total.getPosition(), clip);
    juce::Graphics g (renderer);
    editor.paintEntireComponent (g, true);
    return image;
}
} // namespace

// The window's paint copies whole rows into the window system's image where drawing the image
// blends it in one pixel at a time: the same pixels, inside any clip, into a 32-bit image and
// a 24-bit one, with the slots' contents drawn over the copy or held in it, and with live
// tines over it.
TEST (PaintCost, TheWindowsRowCopiesGiveThePixelsOfItsImageDraws)
{
    VeltoProcessor proc;
    VeltoEditor editor (proc);
    ASSERT_TRUE (decodingEnded (proc));
    auto& view = editor.view;
    view.now = view.openTime + 2.0;
    for (const auto i : { 0, 30, 72 })
        view.excitation[i] = 0.5f;
    for (const auto width : { 1170, 1872 })
    {
        restAtWidth (proc, editor, width);
        const auto scale = (float) width / 1170.0f;
        const auto device = [scale] (float x, float y, float w, float h)
        { return (juce::Rectangle<float> (x, y, w, h) * scale).getSmallestIntegerContainer(); };
        // A tick's two areas, and one more across the knob grid.
        juce::RectangleList<int> areas;
        areas.add (device (0.0f, 0.0f, 642.0f, 428.0f));
        areas.add (device (686.0f, 38.0f, 144.0f, 36.0f));
        areas.add (device (900.0f, 250.0f, 250.0f, 101.0f));
        for (const auto format : { juce::Image::ARGB, juce::Image::RGB })
            for (const auto slotsInCopy : { false, true })
            {
                SCOPED_TRACE (std::to_string (width) + (format == juce::Image::ARGB ? " ARGB" : " RGB") +
                              (slotsInCopy ? ", slots in the copy" : ", slots drawn"));
                // Both paints take the same way to the slots' contents: drawn each time, or
                // from the copy that two paints finding the same panel make.
                const auto prepare = [&]
                {
                    if (! slotsInCopy)
                    {
                        view.shownBefore.reset();
                        view.backdrop.windowLive = {};
                    }
                };
                if (slotsInCopy)
                    for (int paint = 0; paint < 2; ++paint)
                        paintWindowAreas<juce::LowLevelGraphicsSoftwareRenderer> (editor, areas, format);
                prepare();
                const auto drawn = paintWindowAreas<juce::LowLevelGraphicsSoftwareRenderer> (editor, areas, format);
                prepare();
                const auto copied = paintWindowAreas<WindowRenderer> (editor, areas, format);
                EXPECT_EQ (view.backdrop.windowLive.isValid(), slotsInCopy);
                EXPECT_TRUE (samePixels (drawn, copied));
            }
    }
}

// Anything but a plain state (here a transform beyond a translation) leaves the drawing to the
// framework.
TEST (PaintCost, ARendererInAnyOtherStateCopiesNothing)
{
    juce::Image target (juce::Image::ARGB, 40, 30, true, juce::SoftwareImageType());
    juce::Image source (juce::Image::ARGB, 10, 10, false, juce::SoftwareImageType());
    source.clear (source.getBounds(), juce::Colours::red);
    WindowRenderer renderer (target, {}, juce::RectangleList<int> (target.getBounds()));
    renderer.addTransform (juce::AffineTransform::scale (1.5f));
    EXPECT_FALSE (renderer.copyOpaque (source, source.getBounds(), {}));
    EXPECT_EQ (target.getPixelAt (1, 1), juce::Colours::transparentBlack);
}

// Under a window's scale, what lies between two areas being repainted is outside the clip:
// the view draws nothing there.
TEST (PaintCost, TheWindowRendererKnowsWhatLiesBetweenTheAreasUnderAScale)
{
    juce::Image target (juce::Image::ARGB, 200, 100, true, juce::SoftwareImageType());
    juce::RectangleList<int> areas;
    areas.add ({ 0, 0, 40, 100 });
    areas.add ({ 160, 0, 40, 20 });
    WindowRenderer renderer (target, {}, areas);
    renderer.addTransform (juce::AffineTransform::scale (1.6f));
    struct Case
    {
        juce::Rectangle<int> area;
        bool intersects;
    };
    // In canvas units: the first area ends at 25, the second spans 100 to 125 and 0 to 12.5.
    for (const auto& c : { Case { { 30, 20, 60, 40 }, false }, Case { { 24, 20, 60, 40 }, true },
                           Case { { 90, 13, 20, 40 }, false }, Case { { 90, 12, 20, 40 }, true } })
        EXPECT_EQ (renderer.clipRegionIntersects (c.area), c.intersects) << c.area.toString();
}

TEST (PaintCost, TheWindowIsOpaque)
{
    VeltoProcessor proc;
    VeltoEditor editor (proc);
    // Its own fill covers it: whatever holds it (a host's frame) need not paint behind it.
    EXPECT_TRUE (editor.isOpaque());
}

TEST (PaintCost, ADraggedWindowEndsOnTheExactPicture)
{
    VeltoProcessor proc;
    ASSERT_TRUE (decodingEnded (proc));
    VeltoView dragged (proc);
    // The drag's time is the test's own: a paint that takes long on a busy machine must not
    // end the drag early.
    double seconds = 100.0;
    dragged.resizeClock = [&seconds] { return seconds; };
    dragged.now = dragged.openTime + 2.0;
    paintAt (dragged, 1.0f);

    // Two size changes in quick succession: a drag. Its frames may be stretched stand-ins...
    dragged.windowResized();
    seconds += 0.01;
    dragged.windowResized();
    const auto during = paintAt (dragged, 1.1f);
    EXPECT_EQ (during.getWidth(), 1287);
    EXPECT_FALSE (dragged.backdropStale()); // the drag goes on

    // ...but once the size rests, the tick asks for a paint that is exact again.
    seconds += 1.0;
    EXPECT_TRUE (dragged.backdropStale());
    const auto rested = paintAt (dragged, 1.1f);
    EXPECT_FALSE (dragged.backdropStale());

    VeltoView fresh (proc);
    fresh.now = fresh.openTime + 2.0;
    fresh.openTime = dragged.openTime;
    fresh.now = dragged.now;
    EXPECT_TRUE (samePixels (rested, paintAt (fresh, 1.1f)));
}

TEST (PaintCost, ASingleNewSizeShowsAtOnceAndExactlyOnceItRests)
{
    VeltoProcessor proc;
    VeltoView view (proc);
    double seconds = 100.0;
    view.resizeClock = [&seconds] { return seconds; };
    view.now = view.openTime + 2.0;
    paintAt (view, 1.0f);

    // One change of size, not a drag: still no wait for a backdrop made at the new scale.
    view.windowResized();
    paintAt (view, 1.1f);
    EXPECT_NEAR (view.backdrop.scale, 1.0f, 1.0e-4f);
    EXPECT_FALSE (view.backdropStale());

    seconds += 1.0;
    EXPECT_TRUE (view.backdropStale());
    paintAt (view, 1.1f);
    EXPECT_NEAR (view.backdrop.scale, 1.1f, 1.0e-4f);
}

TEST (PaintCost, MovingThePresetSlotMakesTheBackdropAgain)
{
    ViewFixture f;
    ASSERT_TRUE (decodingEnded (f.proc));
    f.view.now = f.view.openTime + 2.0;
    paintAt (f.view, 1.0f);
    f.proc.settingOrder = { "mono", "bansuri", "tuning", "preset" };
    const auto moved = paintAt (f.view, 1.0f);

    VeltoView fresh (f.proc);
    fresh.openTime = f.view.openTime;
    fresh.now = f.view.now;
    EXPECT_TRUE (samePixels (moved, paintAt (fresh, 1.0f)));
}

namespace
{
struct ValueRepaints : viewinput::ViewFixture
{
    RepaintLog log;

    void SetUp() override
    {
        view->setVisible (true);
        view->setCachedComponentImage (new RepaintSpy (log));
    }
    void TearDown() override
    {
        view->setCachedComponentImage (nullptr);
        viewinput::ViewFixture::TearDown();
    }

    bool repainted (juce::Rectangle<float> slot) const
    {
        for (const auto& area : log.areas)
            if (area.toFloat().contains (slot))
                return true;
        return false;
    }
};
} // namespace

// A wheel step or a double-click shows its value at once: the slot showing it is repainted,
// not the whole view.
TEST_F (ValueRepaints, AWheelStepOrAResetRepaintsTheSlotShowingTheValue)
{
    const auto knob = knobSlotOf ("drive");
    const auto bass = soundSlotOf ("bass");
    const auto tuning = settingSlotOf ("tuning");
    struct Case
    {
        const char* what;
        juce::Point<float> at;
        juce::Rectangle<float> slot;
    };
    const std::vector<Case> cases = {
        { "knob", inKnob (knob, 21.0f, 35.0f), view->knobSlot (knob) },
        { "knob caption", inKnob (knob, 21.0f, 60.0f), view->knobSlot (knob) },
        { "level", inSound (bass, 70.0f, 36.0f), view->soundSlot (bass) },
        { "pan", inSound (bass, 70.0f, 80.0f), view->soundSlot (bass) },
        { "concert pitch", inSetting (tuning, 60.0f, 14.0f), view->settingSlot (tuning) },
    };
    for (const auto& c : cases)
    {
        log.clear();
        wheel (c.at, 0.0f, 1.0f);
        EXPECT_EQ (log.whole, 0) << c.what;
        EXPECT_TRUE (repainted (c.slot)) << c.what;
        // The caption reaches 4 units past the cell's sides; nothing far beyond the slot.
        for (const auto& area : log.areas)
            EXPECT_TRUE (c.slot.expanded (8.0f).contains (area.toFloat())) << c.what;
    }

    log.clear();
    view->mouseDoubleClick (event (inKnob (knob, 21.0f, 35.0f), juce::ModifierKeys(), false, 2));
    EXPECT_TRUE (repainted (view->knobSlot (knob)));
}

TEST_F (ValueRepaints, TheChorusKnobAlsoRepaintsTheSpeedKnobItDims)
{
    const auto chorus = knobSlotOf ("chorus");
    wheel (inKnob (chorus, 21.0f, 35.0f), 0.0f, -1.0f);
    EXPECT_TRUE (repainted (view->knobSlot (chorus)));
    EXPECT_TRUE (repainted (view->knobSlot (knobSlotOf ("speed"))));
}

TEST (PanelLook, TheMenuAndTheDialogAskForThePanelsFace)
{
    ViewFixture f;
    auto& look = f.view.lookAndFeel;
    juce::TextButton button ("SAVE");
    const std::vector<std::pair<const char*, juce::Font>> fonts = {
        { "menu", look.getPopupMenuFont() },
        { "dialog title", look.getAlertWindowTitleFont() },
        { "dialog message", look.getAlertWindowMessageFont() },
        { "dialog", look.getAlertWindowFont() },
        { "dialog button", look.getTextButtonFont (button, 28) },
    };
    for (const auto& [what, font] : fonts)
    {
        EXPECT_EQ (font.getTypefacePtr(), f.view.regularFace) << what;
        EXPECT_GT (font.getHeight(), 8.0f) << what;
    }
}
