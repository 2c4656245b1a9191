#include "RawVst3Host.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

// Hosts save and restore a plug-in from threads of their own (autosave, project load) while the
// user picks programs, and none of those threads is the plug-in's message thread, on which the
// framework's timer meanwhile writes the parameter tree. Every state the instance can be in here
// is one of the seven programs, loaded or restored; so every save, whatever ran beside it, must
// be exactly the save of one program, and a last restore must be taken whole.
namespace
{
using rawhost::RawPlugin;

// What a save says: the root's attributes, every parameter's value and the panel layout.
struct SavedState
{
    std::map<juce::String, juce::String> attributes;
    std::map<juce::String, juce::String> values;
    std::map<juce::String, juce::String> layout;
    int parameterEntries = 0;

    bool operator== (const SavedState&) const = default;
};

std::optional<SavedState> readSave (const juce::MemoryBlock& componentState)
{
    const auto xml = juce::AudioProcessor::getXmlFromBinary (componentState.getData(), (int) componentState.getSize());
    if (xml == nullptr || ! xml->hasTagName ("QK159"))
        return std::nullopt;

    SavedState saved;
    for (int i = 0; i < xml->getNumAttributes(); ++i)
        saved.attributes[xml->getAttributeName (i)] = xml->getAttributeValue (i);
    for (const auto* child : xml->getChildIterator())
    {
        if (child->hasTagName ("PARAM"))
        {
            ++saved.parameterEntries;
            saved.values[child->getStringAttribute ("id")] = child->getStringAttribute ("value");
        }
        else if (child->hasTagName ("LAYOUT"))
        {
            for (int i = 0; i < child->getNumAttributes(); ++i)
                saved.layout[child->getAttributeName (i)] = child->getAttributeValue (i);
            if (const auto* labels = child->getChildByName ("LABELS"))
                saved.layout["LABELS"] = labels->toString (juce::XmlElement::TextFormat().singleLine());
        }
    }
    return saved;
}

constexpr int numPrograms = 7;

// Bounds of the run: each thread stops after its own number of calls or when the time is up,
// whichever comes first (a sanitizer build runs many times slower).
constexpr int programChanges = 300;
constexpr int saves = 300;
constexpr int restores = 300;
constexpr auto timeBound = std::chrono::seconds (60);

struct ThreadedSession
{
    explicit ThreadedSession (RawPlugin& pluginToDrive) : plugin (pluginToDrive) { }

    RawPlugin& plugin;
    std::vector<juce::MemoryBlock> programChunks; // a save of each program, by program
    std::vector<SavedState> programStates;        // what each of those says
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + timeBound;

    std::mutex latestLock;
    juce::MemoryBlock latestSave; // a save made during the run, restored in turn

    std::atomic<int> changesMade { 0 }, savesMade { 0 }, restoresMade { 0 };
    std::atomic<int> unreadable { 0 }, torn { 0 }, refused { 0 };

    bool inTime() const { return std::chrono::steady_clock::now() < deadline; }

    void pickPrograms()
    {
        const auto program = plugin.programParameter();
        for (int i = 0; i < programChanges && inTime(); ++i, ++changesMade)
            plugin.controllerWrite (program, plugin.programValue ((i * 3 + 1) % numPrograms));
    }

    void save()
    {
        for (int i = 0; i < saves && inTime(); ++i, ++savesMade)
        {
            const auto chunk = plugin.componentState();
            const auto saved = readSave (chunk);
            if (! saved.has_value())
            {
                ++unreadable;
                continue;
            }
            const auto index =
                saved->attributes.count ("presetIndex") != 0 ? saved->attributes.at ("presetIndex").getIntValue() : -1;
            if (! juce::isPositiveAndBelow (index, numPrograms) || *saved != programStates[(size_t) index])
                ++torn;
            const std::scoped_lock lock (latestLock);
            latestSave = chunk;
        }
    }

    void restore()
    {
        for (int i = 0; i < restores && inTime(); ++i, ++restoresMade)
        {
            auto chunk = programChunks[(size_t) (i % numPrograms)];
            if (i % 4 == 3)
            {
                const std::scoped_lock lock (latestLock);
                if (! latestSave.isEmpty())
                    chunk = latestSave;
            }
            if (! plugin.setComponentState (chunk))
                ++refused;
        }
    }
};

TEST (ConcurrentState, SavesRestoresAndProgramChangesOnSeparateThreadsStayWhole)
{
    auto plugin = RawPlugin::load();
    ASSERT_NE (plugin, nullptr);

    ThreadedSession run (*plugin);
    for (int p = 0; p < numPrograms; ++p)
    {
        plugin->controllerWrite (plugin->programParameter(), plugin->programValue (p));
        run.programChunks.push_back (plugin->componentState());
        const auto saved = readSave (run.programChunks.back());
        ASSERT_TRUE (saved.has_value());
        ASSERT_EQ (saved->parameterEntries, 37);
        ASSERT_EQ (saved->attributes.at ("presetIndex"), juce::String (p));
        run.programStates.push_back (*saved);
    }
    run.deadline = std::chrono::steady_clock::now() + timeBound;

    {
        std::thread programs ([&run] { run.pickPrograms(); });
        std::thread savesThread ([&run] { run.save(); });
        std::thread restoresThread ([&run] { run.restore(); });
        programs.join();
        savesThread.join();
        restoresThread.join();
    }
    std::cout << "program changes " << run.changesMade << ", saves " << run.savesMade << ", restores " << run.restoresMade
              << std::endl;

    EXPECT_GT (run.changesMade.load(), 0);
    EXPECT_GT (run.savesMade.load(), 0);
    EXPECT_GT (run.restoresMade.load(), 0);
    EXPECT_EQ (run.unreadable.load(), 0) << "saves that were no state chunk";
    EXPECT_EQ (run.torn.load(), 0) << "saves that mixed two programs";
    EXPECT_EQ (run.refused.load(), 0) << "restores the component refused";

    // Afterwards the instance takes a restore whole, as if nothing had happened before.
    for (const int p : { 4, 0 })
    {
        ASSERT_TRUE (plugin->setComponentState (run.programChunks[(size_t) p]));
        const auto saved = readSave (plugin->componentState());
        ASSERT_TRUE (saved.has_value());
        EXPECT_TRUE (*saved == run.programStates[(size_t) p]) << "program " << p;
    }
}
} // namespace
