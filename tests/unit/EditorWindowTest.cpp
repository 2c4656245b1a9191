#include "TestDisplay.h"

#include "editor/PluginEditor.h"

#include <gtest/gtest.h>

namespace
{
struct ScaleCase
{
    float stored;
    int width, height;
    bool storesScale;
    float expectedScale;
};
} // namespace

// The window opens at the remembered scale, clamped to the allowed range, and remembers
// the actual scale only when it differs noticeably from the one it had.
TEST (EditorWindow, OpensAtTheRememberedScale)
{
    const ScaleCase cases[] = {
        { 1.0f, 1170, 428, false, 1.0f },
        { 0.3f, 644, 235, true, 644.0f / 1170.0f },
        { 2.0f, 1872, 685, true, 1.6f },
    };
    for (const auto& c : cases)
    {
        VeltoProcessor p;
        p.uiScale = c.stored;
        auto& settings = VeltoProcessor::globalSettings();
        settings.removeValue ("uiScale");

        VeltoEditor editor (p);
        EXPECT_EQ (editor.getWidth(), c.width) << c.stored;
        EXPECT_EQ (editor.getHeight(), c.height) << c.stored;
        EXPECT_EQ (settings.containsKey ("uiScale"), c.storesScale) << c.stored;
        EXPECT_NEAR (p.uiScale, c.expectedScale, 1.0e-6f) << c.stored;
        if (c.storesScale)
        {
            EXPECT_NEAR (settings.getDoubleValue ("uiScale"), c.expectedScale, 1.0e-6) << c.stored;
        }

        // The view keeps its logical canvas and is scaled as a whole.
        EXPECT_EQ (editor.view.getBounds(), juce::Rectangle<int> (0, 0, 1170, 428));
        EXPECT_EQ (editor.view.getTransform().mat00, (float) c.width / 1170.0f);
    }
    VeltoProcessor::globalSettings().saveIfNeeded();
}

TEST (EditorWindow, ResizeWithinAThousandthStoresNothing)
{
    VeltoProcessor p;
    p.uiScale = 1.0f;
    VeltoEditor editor (p);
    auto& settings = VeltoProcessor::globalSettings();
    settings.removeValue ("uiScale");

    editor.setSize (1171, 428);
    EXPECT_EQ (p.uiScale, 1.0f);
    EXPECT_FALSE (settings.containsKey ("uiScale"));

    editor.setSize (1287, 471);
    EXPECT_NEAR (p.uiScale, 1287.0f / 1170.0f, 1.0e-6f);
    EXPECT_NEAR (settings.getDoubleValue ("uiScale"), 1287.0 / 1170.0, 1.0e-6);
    settings.saveIfNeeded();
}

TEST (EditorWindow, ClosingTheViewEndsItsNoteAndItsBend)
{
    VeltoProcessor p;
    {
        VeltoView view (p);
        view.heldNote = 60;
        p.keyboardState.noteOn (1, 60, 0.8f);
        view.bendTarget = 1.5f;
        p.viewBend.store (1.5f);
    }
    EXPECT_FALSE (p.keyboardState.isNoteOn (1, 60));
    EXPECT_EQ (p.viewBend.load(), 0.0f);
}

// On screen inside a host's frame, the frame paints through the renderer that lets the view
// copy rows into the window's image; everything inside keeps the look it had, and the frame
// has no look of the editor's once the editor has left it or gone.
TEST (WindowOnScreen, TheFrameHoldingTheEditorPaintsThroughTheWindowRenderer)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs a display";
    VeltoProcessor proc;
    auto& plain = juce::LookAndFeel::getDefaultLookAndFeel();
    const auto paintsThroughWindowRenderer = [] (juce::Component& c)
    {
        juce::Image image (juce::Image::ARGB, 8, 8, true);
        return dynamic_cast<velto::ui::WindowRenderer*> (
                   c.getLookAndFeel().createGraphicsContext (image, {}, juce::RectangleList<int> (image.getBounds())).get()) !=
               nullptr;
    };

    juce::Component frame;
    {
        VeltoEditor editor (proc);
        frame.setSize (editor.getWidth(), editor.getHeight());
        frame.addAndMakeVisible (editor);
        EXPECT_FALSE (paintsThroughWindowRenderer (frame)); // not on screen yet
        frame.addToDesktop (0);
        for (int opening = 0; opening < 2; ++opening)
        {
            EXPECT_TRUE (paintsThroughWindowRenderer (frame)) << opening;
            EXPECT_EQ (&editor.getLookAndFeel(), &plain) << opening;
            EXPECT_EQ (&editor.view.getLookAndFeel(), &plain) << opening;
            frame.removeChildComponent (&editor);
            EXPECT_FALSE (paintsThroughWindowRenderer (frame)) << opening;
            EXPECT_EQ (&editor.getLookAndFeel(), &plain) << opening;
            frame.addAndMakeVisible (editor);
        }
    }
    // The editor went while on screen.
    EXPECT_FALSE (paintsThroughWindowRenderer (frame));
    frame.removeFromDesktop();

    // An editor that is the window itself paints through the framework's renderer.
    VeltoEditor window (proc);
    window.addToDesktop (0);
    EXPECT_FALSE (paintsThroughWindowRenderer (window));
    window.removeFromDesktop();
}
