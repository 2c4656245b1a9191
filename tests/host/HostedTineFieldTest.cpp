#include "HostedPlugin.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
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
    const auto geometry = juce::String (area.getWidth()) + "x" + juce::String (area.getHeight()) + "+"
                        + juce::String (area.getX()) + "+" + juce::String (area.getY());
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
            sum += std::abs (a.getRed() - b.getRed()) + std::abs (a.getGreen() - b.getGreen())
                 + std::abs (a.getBlue() - b.getBlue());
        }
    return sum;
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
            midi.addEvent (on ? juce::MidiMessage::noteOn (1, note, (juce::uint8) 100)
                              : juce::MidiMessage::noteOff (1, note),
                           0);
        return midi;
    };

    // Grown in and silent: every tine at rest.
    playBlock ({});
    runMessagesFor (1500);
    const auto folder = juce::File::getCurrentWorkingDirectory();
    const auto area = editor->getScreenBounds();
    const auto before = screenshot (area, folder.getChildFile ("tines-at-rest.png"));
    ASSERT_TRUE (before.isValid()) << "no screenshot: is ImageMagick's import installed?";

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

    // A few ticks with the chord held, the levels published after every block.
    for (int b = 0; b < 12; ++b)
    {
        playBlock ({});
        runMessagesFor (10);
    }
    const auto playing = screenshot (area, folder.getChildFile ("tines-playing.png"));
    ASSERT_TRUE (playing.isValid());
    ASSERT_EQ (playing.getBounds(), before.getBounds());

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
    editor.reset();
    plugin->releaseResources();
}

namespace
{
// Plays the plug-in in real time on its own thread, like an audio device would.
class RealTimeAudio : private juce::Thread
{
public:
    explicit RealTimeAudio (juce::AudioPluginInstance& p) : juce::Thread ("audio"), plugin (p) { startThread(); }
    ~RealTimeAudio() override { stopThread (2000); }

    void play (bool on) { playing.store (on ? 1 : 0); }

private:
    void run() override
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        const double period = 1000.0 * blockSize / sampleRate;
        auto next = juce::Time::getMillisecondCounterHiRes();
        int sent = 0;
        while (! threadShouldExit())
        {
            juce::MidiBuffer midi;
            const int wanted = playing.load();
            if (wanted != sent)
            {
                for (int n = 0; n < 16; ++n) // two octaves and a bit of white keys and black keys
                    midi.addEvent (wanted ? juce::MidiMessage::noteOn (1, 40 + 3 * n, (juce::uint8) 90)
                                          : juce::MidiMessage::noteOff (1, 40 + 3 * n),
                                   0);
                sent = wanted;
            }
            buffer.clear();
            plugin.processBlock (buffer, midi);
            next += period;
            const auto wait = next - juce::Time::getMillisecondCounterHiRes();
            if (wait > 0)
                juce::Thread::sleep ((int) wait);
        }
    }

    juce::AudioPluginInstance& plugin;
    std::atomic<int> playing { 0 };
};

double threadCpuSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
}

double processCpuSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
}

struct CpuShare
{
    double messageThread, process;
};

// Share of one core used over seconds of running the message loop (the editor's timer,
// painting and the window system's traffic run on this thread).
CpuShare measureFor (double seconds)
{
    const double wall0 = juce::Time::getMillisecondCounterHiRes();
    const double thread0 = threadCpuSeconds(), process0 = processCpuSeconds();
    runMessagesFor ((int) (seconds * 1000.0));
    const double wall = (juce::Time::getMillisecondCounterHiRes() - wall0) * 0.001;
    return { (threadCpuSeconds() - thread0) / wall, (processCpuSeconds() - process0) / wall };
}
} // namespace

// A measurement, not a check: run it on purpose with --gtest_also_run_disabled_tests under X.
TEST (HostedTineField, DISABLED_EditorCpuShareAtRestAndPlaying)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs an X display";
    constexpr double seconds = 10.0;

    auto plugin = HostedPlugin::create (sampleRate, blockSize);
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (sampleRate, blockSize);
    if (auto* rhodes = HostedPlugin::find (*plugin, "Rhodes On"))
        rhodes->setValueNotifyingHost (1.0f);
    RealTimeAudio audio (*plugin);
    runMessagesFor (8000); // the recordings decode

    const auto closedAtRest = measureFor (seconds);
    audio.play (true);
    runMessagesFor (500);
    const auto closedPlaying = measureFor (seconds);
    audio.play (false);
    runMessagesFor (3000);

    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    editor->setTopLeftPosition (0, 0);
    editor->addToDesktop (0);
    editor->setVisible (true);
    runMessagesFor (1500);
    const auto openAtRest = measureFor (seconds);
    audio.play (true);
    runMessagesFor (500);
    const auto openPlaying = measureFor (seconds);
    audio.play (false);
    editor.reset();

    const auto line = [] (const char* what, CpuShare open, CpuShare closed)
    {
        std::printf ("%-26s message thread %5.1f %% (closed %4.1f %%), process %5.1f %% (closed %5.1f %%)\n", what,
                     100.0 * open.messageThread, 100.0 * closed.messageThread, 100.0 * open.process,
                     100.0 * closed.process);
    };
    std::printf ("Share of one core over %.0f s, editor open vs closed:\n", seconds);
    line ("at rest", openAtRest, closedAtRest);
    line ("16 notes sounding", openPlaying, closedPlaying);
}
