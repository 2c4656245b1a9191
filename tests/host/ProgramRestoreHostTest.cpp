#include "RawVst3Host.h"

// Reopening a session through the VST3 calls themselves, in the orders DAWs make them: whatever
// the order, the restored state is what the instance holds and what the host reads afterwards.
namespace
{
using rawhost::RawPlugin;

// The plug-in's chunk inside the component's state, read as XML.
std::unique_ptr<juce::XmlElement> chunkXml (const juce::MemoryBlock& componentState)
{
    return juce::AudioProcessor::getXmlFromBinary (componentState.getData(), (int) componentState.getSize());
}

std::map<juce::String, juce::String> paramValues (const juce::MemoryBlock& componentState)
{
    std::map<juce::String, juce::String> values;
    if (const auto xml = chunkXml (componentState))
        for (auto* param : xml->getChildWithTagNameIterator ("PARAM"))
            values[param->getStringAttribute ("id")] = param->getStringAttribute ("value");
    return values;
}

// A session in which the user chose program 3 ("QK.15", hall off) through the host and then
// moved ten controls to values no program has.
struct Session
{
    static constexpr int program = 3;
    juce::MemoryBlock state;
    std::map<rawhost::ParamID, double> hostValues;
};

// clang-format off
const std::pair<const char*, double> userMoves[] = {
    { "Decay", 0.123 }, { "Release", 0.234 }, { "Vibrato", 0.345 }, { "Air", 0.456 }, { "Volume", 0.567 },
    { "Space", 0.678 }, { "Size", 0.789 }, { "Shine", 0.891 }, { "Rhodes Level", 0.912 }, { "Hall On", 1.0 },
};
// clang-format on

Session recordSession()
{
    Session session;
    auto plugin = RawPlugin::load();
    if (plugin == nullptr)
        return session;
    plugin->hostWrite (plugin->programParameter(), plugin->programValue (Session::program));
    plugin->process (256, 2);
    for (const auto& [title, value] : userMoves)
        plugin->hostWrite (plugin->idOf (title), value);
    plugin->process (256, 2);
    session.state = plugin->componentState();
    for (const auto id : plugin->plainParameters())
        session.hostValues[id] = plugin->controllerValue (id);
    return session;
}

void expectTheSessionCameBack (RawPlugin& plugin, const Session& session)
{
    plugin.process (256, 4);
    const auto expected = paramValues (session.state);
    const auto restored = paramValues (plugin.componentState());
    ASSERT_EQ (expected.size(), 37u);
    int lost = 0;
    for (const auto& [id, value] : expected)
        if (restored.count (id) == 0 || restored.at (id) != value)
        {
            ++lost;
            ADD_FAILURE() << id << ": " << (restored.count (id) != 0 ? restored.at (id) : "missing") << " instead of " << value;
        }
    EXPECT_EQ (lost, 0);

    for (const auto& [id, value] : session.hostValues)
        EXPECT_EQ ((float) plugin.controllerValue (id), (float) value) << "the host reads " << plugin.titleOf (id);

    const auto xml = chunkXml (plugin.componentState());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getIntAttribute ("presetIndex"), Session::program);
}
} // namespace

TEST (ProgramRestore, EveryDawOrderBringsTheSessionBack)
{
    const auto session = recordSession();
    ASSERT_FALSE (session.state.isEmpty());

    struct Order
    {
        const char* name;
        std::function<void (RawPlugin&)> reopen;
    };
    const Order orders[] = {
        { "program change, then state, then controller resync",
          [&] (RawPlugin& p)
          {
              p.hostWrite (p.programParameter(), p.programValue (Session::program));
              p.setComponentState (session.state);
              p.resyncController (session.state);
          } },
        { "program change and a block, then state and resync",
          [&] (RawPlugin& p)
          {
              p.hostWrite (p.programParameter(), p.programValue (Session::program));
              p.process();
              p.setComponentState (session.state);
              p.resyncController (session.state);
          } },
        { "state, then program change, then resync",
          [&] (RawPlugin& p)
          {
              p.setComponentState (session.state);
              p.hostWrite (p.programParameter(), p.programValue (Session::program));
              p.resyncController (session.state);
          } },
        { "program change, state, then controller state after the component state",
          [&] (RawPlugin& p)
          {
              const auto controllerState = p.controllerState();
              p.hostWrite (p.programParameter(), p.programValue (Session::program));
              p.setComponentState (session.state);
              p.resyncController (session.state);
              p.setControllerState (controllerState);
          } },
        { "program change through the program parameter of the processor, then state and resync",
          [&] (RawPlugin& p)
          {
              p.processorWrite (p.programParameter(), p.programValue (Session::program));
              p.setComponentState (session.state);
              p.resyncController (session.state);
          } },
        { "state only",
          [&] (RawPlugin& p)
          {
              p.setComponentState (session.state);
              p.resyncController (session.state);
          } },
    };

    for (const auto& order : orders)
    {
        SCOPED_TRACE (order.name);
        auto plugin = RawPlugin::load();
        ASSERT_NE (plugin, nullptr);
        order.reopen (*plugin);
        expectTheSessionCameBack (*plugin, session);
    }
}

// A host writes values off the grid to every switch, then restores a state: afterwards the host
// reads exactly the restored values through the controller, and the processor holds them too.
TEST (ProgramRestore, SwitchesReadBackExactlyAfterARestore)
{
    const char* const switches[] = { "Rhodes On",  "Strings On", "Bass On",   "Drive On", "Phaser On", "Tone On",
                                     "Tremolo On", "Hall On",    "Chorus On", "Mono",     "Bansuri" };
    auto source = RawPlugin::load();
    ASSERT_NE (source, nullptr);
    source->hostWrite (source->programParameter(), source->programValue (4));
    source->process (256, 2);
    const auto saved = source->componentState();

    for (const double offGrid : { 0.45, 0.55, 0.2 })
    {
        SCOPED_TRACE (offGrid);
        auto plugin = RawPlugin::load();
        ASSERT_NE (plugin, nullptr);
        for (const auto* title : switches)
            plugin->hostWrite (plugin->idOf (title), offGrid);
        plugin->process (256, 2);

        plugin->setComponentState (saved);
        plugin->resyncController (saved);
        for (const auto* title : switches)
            EXPECT_EQ (plugin->controllerValue (plugin->idOf (title)), source->controllerValue (source->idOf (title))) << title;

        plugin->process (256, 2);
        for (const auto* title : switches)
            EXPECT_EQ (plugin->controllerValue (plugin->idOf (title)), source->controllerValue (source->idOf (title)))
                << title << " after the next blocks";
        EXPECT_EQ (paramValues (plugin->componentState()), paramValues (saved));
    }
}
