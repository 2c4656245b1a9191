#include "HostedPlugin.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <array>
#include <cmath>

// The real thing: the built bundle's editor on an X display, a chord played through the
// plug-in, and the screen itself read back to see which tines move.

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr std::array<int, 4> chord { 48, 55, 64, 72 };

// Lets the editor's timer tick and its window paint.
void runMessagesFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

// What the X server shows in area, read through ImageMagick's import.
juce::Image screenshot (juce::Rectangle<int> area, const juce::File& keepAs)
{
    keepAs.deleteFile();
    juce::ChildProcess grab;
    const auto geometry = juce::String (area.getWidth()) + "x" + juce::String (area.getHeight()) + "+" +
                          juce::String (area.getX()) + "+" + juce::String (area.getY());
    if (! grab.start (juce::StringArray { "import", "-window", "root", "-crop", geometry, keepAs.getFullPathName() }))
        return {};
    grab.waitForProcessToFinish (20000);
    return juce::ImageFileFormat::loadFrom (keepAs);
}

bool anySound (const juce::AudioBuffer<float>& buffer)
{
    return buffer.getMagnitude (0, buffer.getNumSamples()) > 1.0e-4f;
}

// Sum of channel differences between two screenshots over the columns of tine index.
long long change (const juce::Image& before, const juce::Image& after, int index)
{
    const float scale = (float) before.getWidth() / 1170.0f;
    const float pitch = 640.0f / 73.0f;
    const float centre = ((float) index + 0.5f) * pitch * scale;
    const int x0 = juce::jmax (0, (int) std::floor (centre - 0.4f * pitch * scale));
    const int x1 = juce::jmin (before.getWidth() - 1, (int) std::ceil (centre + 0.4f * pitch * scale));
    long long sum = 0;
    for (int y = 0; y < before.getHeight(); ++y)
        for (int x = x0; x <= x1; ++x)
        {
            const auto a = before.getPixelAt (x, y), b = after.getPixelAt (x, y);
            sum += std::abs (a.getRed() - b.getRed()) + std::abs (a.getGreen() - b.getGreen()) +
                   std::abs (a.getBlue() - b.getBlue());
        }
    return sum;
}

bool samePicture (const juce::Image& a, const juce::Image& b)
{
    if (a.getBounds() != b.getBounds())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;
    return true;
}

int distanceToChord (int index)
{
    int best = 1000;
    for (const int note : chord)
        best = std::min (best, std::abs (note - 28 - index));
    return best;
}
} // namespace

TEST (HostedTineField, AChordLightsItsTinesAndLeavesTheOthersAtRest)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs an X display (run under scripts/xvfb-run.sh)";

    auto plugin = HostedPlugin::create (sampleRate, blockSize);
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (sampleRate, blockSize);
    if (auto* rhodes = HostedPlugin::find (*plugin, "Rhodes On"))
        rhodes->setValueNotifyingHost (1.0f);

    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    editor->setTopLeftPosition (0, 0);
    editor->addToDesktop (0);
    editor->setVisible (true);

    juce::AudioBuffer<float> buffer (2, blockSize);
    const auto playBlock = [&] (juce::MidiBuffer midi)
    {
        buffer.clear();
        plugin->processBlock (buffer, midi);
        return anySound (buffer);
    };
    const auto chordEvents = [] (bool on)
    {
        juce::MidiBuffer midi;
        for (const int note : chord)
            midi.addEvent (on ? juce::MidiMessage::noteOn (1, note, (juce::uint8) 100) : juce::MidiMessage::noteOff (1, note), 0);
        return midi;
    };

    // Grown in and silent: every tine at rest, once the picture holds still (a busy machine
    // paints the end of the growth late).
    playBlock ({});
    runMessagesFor (1500);
    const auto folder = juce::File::getCurrentWorkingDirectory();
    const auto area = editor->getScreenBounds();
    auto before = screenshot (area, folder.getChildFile ("tines-at-rest.png"));
    ASSERT_TRUE (before.isValid()) << "no screenshot: is ImageMagick's import installed?";
    for (int look = 0; look < 60; ++look)
    {
        runMessagesFor (250);
        const auto again = screenshot (area, folder.getChildFile ("tines-at-rest.png"));
        ASSERT_TRUE (again.isValid());
        if (samePicture (before, again))
            break;
        before = again;
    }

    // The recordings decode in the background: strike the chord until it sounds.
    bool sounding = false;
    for (int attempt = 0; attempt < 150 && ! sounding; ++attempt)
    {
        sounding = playBlock (chordEvents (true));
        for (int b = 0; b < 8 && ! sounding; ++b)
            sounding = playBlock ({});
        if (! sounding)
        {
            playBlock (chordEvents (false));
            runMessagesFor (200);
        }
    }
    ASSERT_TRUE (sounding) << "the chord never sounded";

    // A few ticks with the chord held, the levels published after every block; on a busy
    // machine, more of them until the chord's tines are painted lit.
    const auto chordShows = [&] (const juce::Image& picture)
    { return std::all_of (chord.begin(), chord.end(), [&] (int note) { return change (before, picture, note - 28) > 3000; }); };
    juce::Image playing;
    for (int look = 0; look < 20 && (! playing.isValid() || ! chordShows (playing)); ++look)
    {
        for (int b = 0; b < 12; ++b)
        {
            playBlock ({});
            runMessagesFor (10);
        }
        playing = screenshot (area, folder.getChildFile ("tines-playing.png"));
        ASSERT_TRUE (playing.isValid());
        ASSERT_EQ (playing.getBounds(), before.getBounds());
    }

    for (int i = 0; i < 73; ++i)
    {
        SCOPED_TRACE ("tine " + std::to_string (i) + " (note " + std::to_string (28 + i) + ")");
        const auto moved = change (before, playing, i);
        if (distanceToChord (i) == 0)
        {
            EXPECT_GT (moved, 3000) << "a sounding tine lights up";
        }
        else if (distanceToChord (i) >= 3)
        {
            EXPECT_LE (moved, 60) << "a silent tine stays at rest";
        }
    }

    // The title box shows the wordmark: the K's stem is ink, the Q's counter is not.
    const float scale = (float) playing.getWidth() / 1170.0f;
    const auto brightness = [&] (float x, float y)
    { return playing.getPixelAt ((int) (x * scale), (int) (y * scale)).getBrightness(); };
    EXPECT_GT (brightness (725.2f, 56.0f) - brightness (712.1f, 55.3f), 0.08f);

    playBlock (chordEvents (false));
    HostedPlugin::closeEditor (editor);
    plugin->releaseResources();
}

// The editor's share of a core, its opening time and resize frames are measured on purpose by
// bench/hosted_editor.cpp, not here.
