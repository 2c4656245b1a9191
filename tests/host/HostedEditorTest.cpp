#include "HostedPlugin.h"

#include <juce_gui_basics/juce_gui_basics.h>

// Needs an X display: run through scripts/xvfb-run.sh (ctest's host_editor entry does).

namespace
{
void runMessageLoop (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

// Grabs the window's pixels from the X server as a PNG, the way a person would see them.
juce::Image screenshot (juce::Component& window, const juce::File& png)
{
    auto* peer = window.getPeer();
    if (peer == nullptr)
        return {};
    const auto id = juce::String ((juce::pointer_sized_uint) peer->getNativeHandle());
    png.deleteFile();
    juce::ChildProcess grab;
    if (! grab.start (
            juce::StringArray { "sh", "-c", "xwd -silent -id " + id + " | convert xwd:- png:'" + png.getFullPathName() + "'" }))
        return {};
    grab.waitForProcessToFinish (20000);
    return juce::ImageFileFormat::loadFrom (png);
}

struct PaperCheck
{
    int dark = 0, grey = 0, coloured = 0, total = 0;
};

// The paper is an even grey between 20 and 60; the panel adds lighter text and a few colours.
PaperCheck lookAt (const juce::Image& image)
{
    PaperCheck check;
    for (int y = 0; y < image.getHeight(); y += 3)
        for (int x = 0; x < image.getWidth(); x += 3)
        {
            const auto c = image.getPixelAt (x, y);
            ++check.total;
            const auto spread =
                std::max ({ c.getRed(), c.getGreen(), c.getBlue() }) - std::min ({ c.getRed(), c.getGreen(), c.getBlue() });
            if (c.getRed() < 12 && c.getGreen() < 12 && c.getBlue() < 12)
                ++check.dark;
            else if (spread <= 2 && c.getRed() >= 20 && c.getRed() <= 60)
                ++check.grey;
            else if (spread > 30)
                ++check.coloured;
        }
    return check;
}

// The window's pixels once they show the painted panel at the given size: a slow machine maps
// and paints the window late, so look again for a while before giving the last look.
juce::Image paintedShot (juce::Component& window, const juce::File& png, int width, int height)
{
    juce::Image shot;
    for (int look = 0; look < 40; ++look)
    {
        shot = screenshot (window, png);
        const auto seen = lookAt (shot);
        if (shot.getWidth() == width && shot.getHeight() == height && seen.grey > seen.total * 7 / 10)
            break;
        runMessageLoop (250);
    }
    return shot;
}

juce::File shotFolder()
{
    auto folder =
        juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory().getChildFile ("screenshots");
    folder.createDirectory();
    return folder;
}
} // namespace

TEST (HostedEditor, OpensShowsThePanelResizesAndCloses)
{
    ASSERT_TRUE (haveDisplay()) << "run through scripts/xvfb-run.sh";

    auto plugin = HostedPlugin::create();
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->hasEditor());

    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->getWidth(), 1170);
    EXPECT_EQ (editor->getHeight(), 428);

    editor->setTopLeftPosition (20, 20);
    editor->addToDesktop (juce::ComponentPeer::windowHasTitleBar | juce::ComponentPeer::windowIsResizable);
    editor->setVisible (true);
    runMessageLoop (1500);

    const auto first = paintedShot (*editor, shotFolder().getChildFile ("editor-hosted.png"), 1170, 428);
    ASSERT_TRUE (first.isValid());
    EXPECT_EQ (first.getWidth(), 1170);
    EXPECT_EQ (first.getHeight(), 428);
    const auto seen = lookAt (first);
    EXPECT_LT (seen.dark, seen.total / 50) << "mostly black: the view did not paint";
    EXPECT_GT (seen.grey, seen.total * 7 / 10) << "not the paper's greys";
    EXPECT_GT (seen.coloured, 0) << "no sound or knob colours";

    // Larger, at the window's fixed aspect; the view is scaled, not laid out again.
    editor->setSize (1287, 471);
    runMessageLoop (800);
    EXPECT_EQ (editor->getWidth(), 1287);
    const auto second = paintedShot (*editor, shotFolder().getChildFile ("editor-hosted-resized.png"), 1287, 471);
    ASSERT_TRUE (second.isValid());
    EXPECT_EQ (second.getWidth(), 1287);
    EXPECT_EQ (second.getHeight(), 471);
    const auto resized = lookAt (second);
    EXPECT_GT (resized.grey, resized.total * 7 / 10);

    // Smaller than allowed: the window's constrainer keeps it at the lower limit.
    editor->setBoundsConstrained (editor->getBounds().withSize (300, 110));
    runMessageLoop (300);
    EXPECT_EQ (editor->getWidth(), 644);
    EXPECT_NEAR (editor->getHeight(), 235, 1); // the fixed aspect gives 235.6

    // Closed the way a host closes it: the plug-in's view goes while its parent window still
    // exists (removing the parent first would leave the plug-in a dead window to talk to).
    HostedPlugin::closeEditor (editor);
    plugin.reset();
    HostedPlugin::deliverQueuedMessages();
}
