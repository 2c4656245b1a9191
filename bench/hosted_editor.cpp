// The editor the way a musician meets it: the built bundle loaded through the framework's VST3
// hosting, its window on an X display, the plug-in played in real time on an audio thread of
// its own. Prints, with the load average:
// - the message thread's share of one core with the editor closed and open, at rest at scales
//   1.0 and 1.6 and with 16 notes sounding at 1.0 (median and range over repeats);
// - the time from asking for the editor to its first painted pixels, for the first opening in
//   the process (while the samples decode) and for a later one;
// - a resize drag: steps of 4 pixels every 16 ms, how many of them showed painted content at
//   the new edge before the next step, and how many left a black band there.
// A yardstick measured in the same run (a fixed image fill) lets runs on busy machines be compared.
//
// Run on purpose, on a private X server:
//   scripts/xvfb-run.sh env QK_BUNDLE=<build>/QK159_artefacts/Release/VST3/QK159.vst3 \
//       <build>/bench/hosted_editor_bench
// With --hold <scale> <notes> <seconds> it only opens the editor at that scale, with that many
// notes sounding (0 or 16), and runs the message loop for that long, to be profiled from
// outside (perf record -p <pid>); it prints its process id when the editor is ready.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace juce::detail
{
// The framework's own step of its message loop: dispatches one event, waiting for one if none
// is pending.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce::detail

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr int repeats = 3;
constexpr double secondsPerRepeat = 4.0;

std::unique_ptr<juce::AudioPluginInstance> loadBundle()
{
    // A path relative to the working folder as well as an absolute one.
    const auto path = juce::File::getCurrentWorkingDirectory()
                          .getChildFile (juce::SystemStats::getEnvironmentVariable ("QK_BUNDLE", {}))
                          .getFullPathName();
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, path);
    if (found.isEmpty())
        return nullptr;
    juce::String error;
    return format.createInstanceFromDescription (*found[0], sampleRate, blockSize, error);
}

void runMessagesFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

// Runs the message loop as a host's does, asleep until the next event arrives, for some
// milliseconds. (runDispatchLoopUntil wakes every millisecond to look at its clock, which on
// a busy machine costs several per cent of a core and would be counted against the editor.)
void runMessagesAsAHostFor (int milliseconds)
{
    struct Alarm final : juce::Timer
    {
        void timerCallback() override { stopTimer(); }
    } alarm;
    const auto end = juce::Time::getMillisecondCounterHiRes() + milliseconds;
    while (juce::Time::getMillisecondCounterHiRes() < end)
    {
        // A timer due at the end, so the wait for the next event never outlasts it.
        if (! alarm.isTimerRunning())
            alarm.startTimer (juce::jmax (1, (int) (end - juce::Time::getMillisecondCounterHiRes())));
        juce::detail::dispatchNextMessageOnSystemQueue (false);
    }
}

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
                for (int n = 0; n < 16; ++n) // white and black keys over two octaves and more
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

double cpuSeconds (clockid_t clock)
{
    timespec t {};
    clock_gettime (clock, &t);
    return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
}

// Share of one core that the message thread (the editor's timer, painting and the window
// system's traffic) used over some seconds of running the message loop.
double messageThreadShare (double seconds)
{
    const double wall0 = juce::Time::getMillisecondCounterHiRes();
    const double cpu0 = cpuSeconds (CLOCK_THREAD_CPUTIME_ID);
    runMessagesAsAHostFor ((int) (seconds * 1000.0));
    const double wall = (juce::Time::getMillisecondCounterHiRes() - wall0) * 0.001;
    return (cpuSeconds (CLOCK_THREAD_CPUTIME_ID) - cpu0) / wall;
}

struct Spread
{
    double median, low, high;
};

template <typename Measure>
Spread repeated (Measure&& measure)
{
    std::vector<double> values;
    for (int r = 0; r < repeats; ++r)
        values.push_back (measure());
    std::sort (values.begin(), values.end());
    return { values[values.size() / 2], values.front(), values.back() };
}

// A fixed amount of drawing on this thread: the same run's measure of how fast the machine is now.
double yardstickMs()
{
    juce::Image image (juce::Image::ARGB, 1170, 428, true, juce::SoftwareImageType());
    const double t0 = juce::Time::getMillisecondCounterHiRes();
    for (int i = 0; i < 50; ++i)
    {
        juce::Graphics g (image);
        g.setColour (juce::Colour (0x80406080u).withRotatedHue (0.01f * (float) i));
        g.fillRect (image.getBounds().toFloat().reduced (0.5f));
    }
    return (juce::Time::getMillisecondCounterHiRes() - t0) / 50.0;
}

std::string loadAverage()
{
    double load[3] {};
    if (getloadavg (load, 3) != 3)
        return "unknown";
    char text[64];
    std::snprintf (text, sizeof (text), "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

// Reads single pixels of the X server's screen, to see when and where the plug-in has painted.
class ScreenReader
{
public:
    ScreenReader() : display (XOpenDisplay (nullptr)) { }
    ~ScreenReader()
    {
        if (display != nullptr)
            XCloseDisplay (display);
    }

    bool isOpen() const { return display != nullptr; }

    // The paper is an even dark grey; an unpainted window is black.
    bool showsPaper (int x, int y) const
    {
        auto* image = XGetImage (display, DefaultRootWindow (display), x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr)
            return false;
        const auto pixel = XGetPixel (image, 0, 0);
        XDestroyImage (image);
        const int r = (int) ((pixel >> 16) & 0xff), g = (int) ((pixel >> 8) & 0xff), b = (int) (pixel & 0xff);
        return r >= 20 && r <= 70 && std::abs (r - g) <= 3 && std::abs (r - b) <= 3;
    }

private:
    Display* display;
};

struct OpenEditor
{
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    double openMs = -1.0;
};

// Asks for the editor, puts it on screen at the top left, and waits for its first paper pixels
// at a point of the canvas that holds nothing but paper.
OpenEditor open (juce::AudioPluginInstance& plugin, const ScreenReader& screen)
{
    OpenEditor w;
    const double t0 = juce::Time::getMillisecondCounterHiRes();
    w.editor.reset (plugin.createEditorIfNeeded());
    if (w.editor == nullptr)
        return w;
    w.editor->setTopLeftPosition (0, 0);
    w.editor->addToDesktop (0);
    w.editor->setVisible (true);
    while (juce::Time::getMillisecondCounterHiRes() - t0 < 20000.0)
    {
        runMessagesFor (2);
        if (screen.showsPaper (1150, 20))
        {
            w.openMs = juce::Time::getMillisecondCounterHiRes() - t0;
            break;
        }
    }
    return w;
}

void close (OpenEditor& w)
{
    w.editor.reset();
    runMessagesFor (300);
}

void printShare (const char* what, Spread open, Spread closed)
{
    std::printf ("  %-30s %5.1f %% (%.1f to %.1f)   editor closed %4.1f %% (%.1f to %.1f)\n", what, 100.0 * open.median,
                 100.0 * open.low, 100.0 * open.high, 100.0 * closed.median, 100.0 * closed.low, 100.0 * closed.high);
}

// Drags the window's corner outwards: a step of 4 pixels every 16 ms, as a pointer moves.
void resizeDrag (OpenEditor& w, const ScreenReader& screen)
{
    constexpr int steps = 70;
    int painted = 0, blackBands = 0;
    juce::String bandedSteps;
    const double t0 = juce::Time::getMillisecondCounterHiRes();
    for (int i = 1; i <= steps; ++i)
    {
        const int width = 1170 + 4 * i;
        const int height = juce::roundToInt (width * 428.0 / 1170.0);
        w.editor->setSize (width, height);
        runMessagesFor (16);
        const bool rightEdge = screen.showsPaper (width - 3, 20);
        const bool bottomEdge = screen.showsPaper (1150, height - 3);
        if (rightEdge && bottomEdge)
            ++painted;
        else
        {
            ++blackBands;
            bandedSteps << " " << i << (rightEdge ? "" : "r") << (bottomEdge ? "" : "b");
        }
    }
    const double seconds = (juce::Time::getMillisecondCounterHiRes() - t0) * 0.001;
    std::printf ("  resize drag 1170 -> %d wide: %d steps in %.2f s, %d painted to the new edges in time "
                 "(%.0f frames/s), %d left a black band\n",
                 1170 + 4 * steps, steps, seconds, painted, painted / seconds, blackBands);
    if (blackBands > 0) // which steps, and at which new edge: r(ight), b(ottom)
        std::printf ("    banded steps:%s\n", bandedSteps.toRawUTF8());
    w.editor->setSize (1170, 428);
    runMessagesFor (500);
}
} // namespace

// Opens the editor at a scale, with or without notes, and keeps it open for a profiler.
void hold (juce::AudioPluginInstance& plugin, RealTimeAudio& audio, const ScreenReader& screen, float scale, bool notes,
           double seconds)
{
    runMessagesFor (8000); // the recordings decode
    auto w = open (plugin, screen);
    w.editor->setSize (juce::roundToInt (1170.0f * scale), juce::roundToInt (428.0f * scale));
    audio.play (notes);
    runMessagesFor (1500);
    std::printf ("holding: pid %d, load average %s\n", (int) getpid(), loadAverage().c_str());
    std::fflush (stdout);
    std::printf ("  message thread %.1f %% of a core\n", 100.0 * messageThreadShare (seconds));
    audio.play (false);
    close (w);
}

int main (int argc, char** argv)
{
    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("qk159-hosted-bench-" + juce::String (juce::Time::currentTimeMillis()));
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName().toRawUTF8(), 1);

    juce::ScopedJuceInitialiser_GUI framework;
    // A host's own windowing is up before any plug-in opens (the framework's first use of it
    // asks the desktop for its theme in a child process): not part of the plug-in's opening.
    juce::Desktop::getInstance().getDisplays();
    ScreenReader screen;
    if (! screen.isOpen())
    {
        std::fprintf (stderr, "needs an X display: run under scripts/xvfb-run.sh\n");
        return 1;
    }

    auto plugin = loadBundle();
    if (plugin == nullptr)
    {
        std::fprintf (stderr, "could not load the bundle named by QK_BUNDLE\n");
        return 1;
    }
    plugin->prepareToPlay (sampleRate, blockSize);
    for (auto* p : plugin->getParameters())
        if (p->getName (100) == "Rhodes On")
            p->setValueNotifyingHost (1.0f);
    RealTimeAudio audio (*plugin);

    if (argc == 5 && juce::String (argv[1]) == "--hold")
    {
        hold (*plugin, audio, screen, (float) std::atof (argv[2]), std::atoi (argv[3]) > 0, std::atof (argv[4]));
        plugin->releaseResources();
        return 0;
    }

    std::printf ("Load average at start: %s; yardstick (a 1170 x 428 fill): %.3f ms\n", loadAverage().c_str(), yardstickMs());

    // The first editor of the process, while the recordings still decode.
    auto first = open (*plugin, screen);
    std::printf ("Opening: first in the process (samples decoding): %.0f ms\n", first.openMs);
    runMessagesFor (1500);
    close (first);
    runMessagesFor (8000); // the recordings decode

    auto later = open (*plugin, screen);
    std::printf ("Opening: a later one: %.0f ms\n", later.openMs);
    close (later);

    std::printf ("Message thread's share of one core over %d x %.0f s:\n", repeats, secondsPerRepeat);
    const auto closedAtRest = repeated ([] { return messageThreadShare (secondsPerRepeat); });
    audio.play (true);
    runMessagesFor (500);
    const auto closedPlaying = repeated ([] { return messageThreadShare (secondsPerRepeat); });
    audio.play (false);
    runMessagesFor (3000);

    auto w = open (*plugin, screen);
    runMessagesFor (1500);
    const auto atRest = repeated ([] { return messageThreadShare (secondsPerRepeat); });
    w.editor->setSize (1872, 685);
    runMessagesFor (1500);
    const auto atRestLarge = repeated ([] { return messageThreadShare (secondsPerRepeat); });
    w.editor->setSize (1170, 428);
    runMessagesFor (1500);
    audio.play (true);
    runMessagesFor (500);
    const auto playing = repeated ([] { return messageThreadShare (secondsPerRepeat); });
    audio.play (false);
    runMessagesFor (1500);

    printShare ("at rest, scale 1.0", atRest, closedAtRest);
    printShare ("at rest, scale 1.6", atRestLarge, closedAtRest);
    printShare ("16 notes sounding, scale 1.0", playing, closedPlaying);

    resizeDrag (w, screen);
    close (w);

    std::printf ("Load average at end: %s; yardstick: %.3f ms\n", loadAverage().c_str(), yardstickMs());
    plugin->releaseResources();
    return 0;
}
