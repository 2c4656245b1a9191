#include "HostedPlugin.h"

#include <cmath>
#include <cstdlib>
#include <functional>

// The built bundle's editor in a real window, driven by a real pointer and keyboard through
// xdotool. Runs where a display exists (the Xvfb script); elsewhere it is skipped.
namespace
{
// Runs the message loop for a while (the framework offers no timed loop without modal loops).
// Whatever is queued is delivered however long that takes, so a stalled machine never ends
// the wait before a message already posted (or one it posts in turn) arrives.
void pump (int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;
    do
    {
        while (juce::detail::dispatchNextMessageOnSystemQueue (true))
        { }
        juce::Thread::sleep (1);
    } while (juce::Time::getMillisecondCounter() < end);
}

// Runs the message loop until the condition holds, for at most a generous bound: a slow
// machine takes its time, but whatever the test waits for comes in the end.
bool pumpUntil (const std::function<bool()>& condition, int boundMilliseconds = 20000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) boundMilliseconds;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() >= end)
            return false;
        pump (50);
    }
    return true;
}

// The geometry lines (X=, Y=, WIDTH=, HEIGHT=) of the visible window of that exact name, or none.
juce::StringArray visibleWindow (const juce::String& name)
{
    juce::ChildProcess search;
    juce::StringArray geometry;
    if (search.start ("xdotool search --onlyvisible --name ^" + name + "$ getwindowgeometry --shell"))
        geometry.addLines (search.readAllProcessOutput());
    geometry.removeEmptyStrings();
    return geometry;
}

// The screen area of a window from its geometry lines (empty when they hold none).
juce::Rectangle<int> areaOf (const juce::StringArray& geometry)
{
    const auto valueOf = [&] (const char* key)
    {
        for (const auto& line : geometry)
            if (line.startsWith (key))
                return line.fromFirstOccurrenceOf ("=", false, false).getIntValue();
        return 0;
    };
    return { valueOf ("X="), valueOf ("Y="), valueOf ("WIDTH="), valueOf ("HEIGHT=") };
}

bool run (const juce::String& command)
{
    const auto ok = std::system (command.toRawUTF8()) == 0;
    pump (400);
    return ok;
}

// The window sits at the screen's origin; canvas points scale with its width.
double canvasScale = 1.0;

juce::String at (double canvasX, double canvasY)
{
    return "mousemove --sync " + juce::String (juce::roundToInt (canvasX * canvasScale)) + " " +
           juce::String (juce::roundToInt (canvasY * canvasScale)) + " ";
}

// What the host sees of the editor's edits: gestures and values, per parameter name.
struct Automation : juce::AudioProcessorParameter::Listener
{
    explicit Automation (juce::AudioPluginInstance& p) : plugin (p)
    {
        for (auto* parameter : plugin.getParameters())
            parameter->addListener (this);
    }
    ~Automation() override
    {
        for (auto* parameter : plugin.getParameters())
            parameter->removeListener (this);
    }
    juce::String nameOf (int index) const { return plugin.getParameters()[index]->getName (100); }
    void parameterValueChanged (int index, float) override { lines.add ("value " + nameOf (index)); }
    void parameterGestureChanged (int index, bool starting) override
    {
        lines.add ((starting ? "begin " : "end ") + nameOf (index));
    }

    juce::StringArray linesFor (const juce::String& name) const
    {
        juce::StringArray out;
        for (const auto& l : lines)
            if (l.endsWith (" " + name))
                out.add (l.upToFirstOccurrenceOf (" ", false, false));
        return out;
    }

    juce::AudioPluginInstance& plugin;
    juce::StringArray lines;
};

// The editor in a window at the screen's origin, painted.
std::unique_ptr<juce::AudioProcessorEditor> openAtTheOrigin (juce::AudioPluginInstance& plugin)
{
    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin.createEditorIfNeeded());
    if (editor == nullptr)
        return editor;
    editor->setTopLeftPosition (0, 0);
    editor->addToDesktop (0);
    editor->setVisible (true);
    pump (1500);
    canvasScale = editor->getWidth() / 1170.0; // a window opened earlier may have stored another scale
    return editor;
}

// Canvas points of the default panel.
constexpr int monoX = 902, monoY = 98;            // "POLY / MONO", settings slot 1
constexpr int firstKnobX = 709, firstKnobY = 280; // knob part of cell 0 ("decay" in "QK.5")
constexpr int saveX = 834, saveY = 98;            // "SAVE" in the preset slot
constexpr int presetNameX = 740, presetNameY = 98;

// Opens the preset menu from the panel and clicks its last item.
void chooseLastPresetInTheMenu()
{
    ASSERT_TRUE (run ("xdotool " + at (presetNameX, presetNameY) + "click 1"));
    juce::StringArray menuGeometry;
    pumpUntil ([&] { return (menuGeometry = visibleWindow ("menu")).size() >= 4; });
    const auto menu = areaOf (menuGeometry);
    ASSERT_GT (menu.getHeight(), 0) << menuGeometry.joinIntoString ("\n");
    ASSERT_TRUE (run ("xdotool mousemove --sync " + juce::String (menu.getCentreX()) + " " + juce::String (menu.getBottom() - 8) +
                      " click 1"));
}
} // namespace

TEST (HostedEditor, PointerAndKeyboardDriveTheEditorAndTheHostSeesAutomation)
{
    if (! haveDisplay() || std::system ("command -v xdotool >/dev/null") != 0)
        GTEST_SKIP() << "needs a display and xdotool (run under scripts/xvfb-run.sh)";

    auto plugin = HostedPlugin::create();
    ASSERT_NE (plugin, nullptr);
    auto* mono = HostedPlugin::find (*plugin, "Mono");
    auto* decay = HostedPlugin::find (*plugin, "Decay");
    ASSERT_TRUE (mono != nullptr && decay != nullptr);

    auto editor = openAtTheOrigin (*plugin);
    ASSERT_NE (editor, nullptr);

    Automation automation (*plugin);

    // A click toggles a switch, as one complete gesture.
    const auto monoBefore = mono->getValue();
    ASSERT_TRUE (run ("xdotool " + at (monoX, monoY) + "click 1"));
    pumpUntil ([&] { return automation.linesFor ("Mono").contains ("end"); });
    EXPECT_NE (mono->getValue(), monoBefore);
    EXPECT_EQ (automation.linesFor ("Mono"), juce::StringArray ({ "begin", "value", "end" }));

    // A drag moves a knob: the gesture stays open from the press to the release.
    const auto decayBefore = decay->getValue();
    ASSERT_TRUE (run ("xdotool " + at (firstKnobX, firstKnobY) + "mousedown 1"));
    for (int step = 1; step <= 4; ++step)
        ASSERT_TRUE (run ("xdotool " + at (firstKnobX, firstKnobY + 6 * step)));
    ASSERT_TRUE (run ("xdotool mouseup 1"));
    pumpUntil ([&] { return automation.linesFor ("Decay").contains ("end"); });
    EXPECT_LT (decay->getValue(), decayBefore);
    const auto decayLines = automation.linesFor ("Decay");
    ASSERT_GE (decayLines.size(), 3);
    EXPECT_EQ (decayLines[0], "begin");
    EXPECT_EQ (decayLines[decayLines.size() - 1], "end");
    EXPECT_EQ (decayLines.indexOf ("end"), decayLines.size() - 1);
    const auto savedDecay = decay->getValue();

    // The save dialog writes a file.
    const auto folder = juce::File::getSpecialLocation (juce::File::userMusicDirectory).getChildFile ("QK.159/Presets");
    folder.deleteRecursively();
    ASSERT_TRUE (run ("xdotool " + at (saveX, saveY) + "click 1"));
    ASSERT_TRUE (pumpUntil ([] { return ! visibleWindow ("SAVE SOUND").isEmpty(); })) << "no save dialog";
    pump (300); // its text field takes the keyboard focus as it opens
    ASSERT_TRUE (run ("xdotool type --delay 40 'host saved'"));
    ASSERT_TRUE (run ("xdotool key Return"));
    const auto file = folder.getChildFile ("QK.5 HOST SAVED.qk159");
    pumpUntil ([&] { return file.existsAsFile(); });
    ASSERT_TRUE (file.existsAsFile()) << folder.getFullPathName();
    EXPECT_TRUE (juce::XmlDocument::parse (file) != nullptr);

    // The file then appears in the preset menu, last, and loads from there.
    decay->setValueNotifyingHost (0.9f);
    mono->setValueNotifyingHost (monoBefore);
    pump (200);
    chooseLastPresetInTheMenu();
    pumpUntil ([&] { return std::abs (decay->getValue() - savedDecay) <= 1.0e-4f; });
    EXPECT_NEAR (decay->getValue(), savedDecay, 1.0e-4);
    EXPECT_NE (mono->getValue(), monoBefore); // the saved switch came back with it

    HostedPlugin::closeEditor (editor); // its embedding window goes with it
}

// Through the bundle's own dialog: a save that cannot be written keeps the dialog open instead of
// closing as if it had saved, and the current preset stays what it was.
TEST (HostedEditor, AFailedSaveKeepsTheDialogOpen)
{
    if (! haveDisplay() || std::system ("command -v xdotool >/dev/null") != 0)
        GTEST_SKIP() << "needs a display and xdotool (run under scripts/xvfb-run.sh)";

    auto plugin = HostedPlugin::create();
    ASSERT_NE (plugin, nullptr);
    auto editor = openAtTheOrigin (*plugin);
    ASSERT_NE (editor, nullptr);
    const auto presetName = [&]
    {
        const auto state = HostedPlugin::stateXml (*plugin);
        return state != nullptr ? state->getStringAttribute ("presetName") : juce::String ("no state");
    };

    // A presets "folder" that is a plain file cannot take the preset.
    const auto folder = juce::File::getSpecialLocation (juce::File::userMusicDirectory).getChildFile ("QK.159/Presets");
    folder.deleteRecursively();
    ASSERT_TRUE (folder.getParentDirectory().createDirectory());
    ASSERT_TRUE (folder.replaceWithText ("not a folder"));
    ASSERT_TRUE (run ("xdotool " + at (saveX, saveY) + "click 1"));
    ASSERT_TRUE (pumpUntil ([] { return ! visibleWindow ("SAVE SOUND").isEmpty(); })) << "no save dialog";
    pump (300);
    ASSERT_TRUE (run ("xdotool type --delay 40 'blocked'"));
    ASSERT_TRUE (run ("xdotool key Return"));
    pump (1000); // a dialog that answered as saved is closed by then
    EXPECT_FALSE (visibleWindow ("SAVE SOUND").isEmpty()) << "the dialog closed as if it had saved";
    EXPECT_EQ (folder.loadFileAsString(), "not a folder");
    ASSERT_TRUE (run ("xdotool key Escape"));
    EXPECT_TRUE (pumpUntil ([] { return visibleWindow ("SAVE SOUND").isEmpty(); }));
    EXPECT_EQ (presetName(), "QK.5");

    HostedPlugin::closeEditor (editor);
    folder.deleteRecursively();
}
