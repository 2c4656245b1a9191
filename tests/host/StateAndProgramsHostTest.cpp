/*
 * Drives the plug-in through HostedPlugin's VST3 host to check its seven programs, copying full
 * state from one instance to another, and restoring project chunks that carry preset fields a
 * factory program would overwrite. State is read as XML through stateXml; an edited XML is written
 * back by restoreChunk, which wraps it in a host state so every restore passes through
 * setStateInformation.
 */
#include "HostedPlugin.h"

// Programs and state through the real VST3 path: the host's own state calls reach the plug-in's
// component and its edit controller, including the controller's program synchronisation.
namespace
{
// Eighteen knob names written into a layout so a restore can be seen to carry that order over.
const char* const reversedKnobs =
    "shine,size,space,rate,trem,phase,tone,chorus,drive,volume,swell,air,vibrato,attack,meend,release,speed,decay";

juce::MemoryBlock componentChunk (juce::AudioPluginInstance& plugin)
{
    return HostedPlugin::componentChunk (plugin);
}

std::unique_ptr<juce::XmlElement> stateXml (juce::AudioPluginInstance& plugin)
{
    return HostedPlugin::stateXml (plugin);
}

// A host state whose component part is the given chunk, as a host restores it from a project.
void restoreChunk (juce::AudioPluginInstance& plugin, const juce::XmlElement& chunkXml)
{
    // The XML becomes a binary chunk, stored base64 as the IComponent child of a VST3PluginState
    // element, which is made binary again and handed to the host's restore.
    juce::MemoryBlock chunk;
    juce::AudioProcessor::copyXmlToBinary (chunkXml, chunk);
    juce::XmlElement head ("VST3PluginState");
    head.createNewChildElement ("IComponent")->addTextElement (chunk.toBase64Encoding());
    juce::MemoryBlock hostState;
    juce::AudioProcessor::copyXmlToBinary (head, hostState);
    plugin.setStateInformation (hostState.getData(), (int) hostState.getSize());
}

double paramValue (const juce::XmlElement& state, const char* id)
{
    const auto* param = state.getChildByAttribute ("id", id);
    // -1 marks a missing parameter or value attribute, so neither can pass for 0 or 1.
    return param != nullptr ? param->getDoubleAttribute ("value", -1.0) : -1.0;
}

void setParamValue (juce::XmlElement& state, const char* id, double value)
{
    // Does nothing when the parameter is absent.
    if (auto* param = state.getChildByAttribute ("id", id))
        param->setAttribute ("value", value);
}
} // namespace

TEST (HostedState, TheSevenProgramsAreListedAndChoosingOneLoadsIt)
{
    auto plugin = HostedPlugin::create();
    ASSERT_NE (plugin, nullptr);
    ASSERT_EQ (plugin->getNumPrograms(), 7);

    const char* const tags[] = { "QK.1", "QK.5", "QK.9", "QK.15", "QK.19", "QK.59", "QK.159" };
    // Bit 1 is bass, 2 strings and 4 rhodes, as the checks below read them: QK.15 at index 3 has
    // mask 3, so bass and strings are on and rhodes off.
    const int masks[] = { 1, 2, 4, 3, 5, 6, 7 };
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ (plugin->getProgramName (i), tags[i]);

    auto fresh = stateXml (*plugin);
    ASSERT_NE (fresh, nullptr);
    EXPECT_EQ (fresh->getStringAttribute ("presetName"), "QK.5") << "a fresh instance starts on QK.5";
    EXPECT_EQ (plugin->getCurrentProgram(), 1);

    // Visits every program once, each different from the one before, ending on index 1, the fresh
    // default.
    for (const int program : { 6, 0, 3, 5, 2, 4, 1 })
    {
        SCOPED_TRACE (tags[program]);
        plugin->setCurrentProgram (program);
        const auto state = stateXml (*plugin); // the host flushes its pending parameter changes first
        ASSERT_NE (state, nullptr);
        EXPECT_EQ (state->getIntAttribute ("presetIndex"), program);
        EXPECT_EQ (state->getStringAttribute ("presetName"), tags[program]);
        EXPECT_EQ (state->getIntAttribute ("loadedMask"), masks[program]);
        EXPECT_EQ (paramValue (*state, "src_bass"), (masks[program] & 1) != 0 ? 1.0 : 0.0);
        EXPECT_EQ (paramValue (*state, "src_strings"), (masks[program] & 2) != 0 ? 1.0 : 0.0);
        EXPECT_EQ (paramValue (*state, "src_rhodes"), (masks[program] & 4) != 0 ? 1.0 : 0.0);
        EXPECT_EQ (plugin->getCurrentProgram(), program);
    }
}

TEST (HostedState, AnInstanceRestoredFromAnotherHoldsTheSameState)
{
    auto first = HostedPlugin::create();
    auto second = HostedPlugin::create();
    ASSERT_TRUE (first != nullptr && second != nullptr);

    // Program 4 is QK.19; its state is then edited and renamed with index 3.
    first->setCurrentProgram (4);
    auto edited = stateXml (*first);
    ASSERT_NE (edited, nullptr);
    // Give it a panel of its own and some values no preset has.
    auto* layout = edited->getChildByName ("LAYOUT");
    ASSERT_NE (layout, nullptr);
    layout->setAttribute ("sounds", "strings,rhodes,bass");
    layout->setAttribute ("knobs", reversedKnobs);
    layout->getChildByName ("LABELS")->setAttribute ("tone", "GLASS");
    setParamValue (*edited, "tuning", 436.5);
    setParamValue (*edited, "basstype", 2.0);
    edited->setAttribute ("presetName", "QK.19 EDITED");
    edited->setAttribute ("presetIndex", 3);
    // Puts the edited chunk into first, so second is restored from a state first really holds.
    restoreChunk (*first, *edited);

    juce::MemoryBlock hostState;
    // The complete host state, component and controller parts alike.
    first->getStateInformation (hostState);
    second->setStateInformation (hostState.getData(), (int) hostState.getSize());

    const auto a = stateXml (*first), b = stateXml (*second);
    ASSERT_TRUE (a != nullptr && b != nullptr);
    // Compared byte for byte; the second instance's XML is printed on mismatch.
    EXPECT_EQ (componentChunk (*second), componentChunk (*first)) << b->toString();
    for (const char* attribute : { "uiScale", "split", "presetName", "presetIndex", "loadedMask" })
        EXPECT_EQ (b->getStringAttribute (attribute), a->getStringAttribute (attribute)) << attribute;
    EXPECT_EQ (b->getStringAttribute ("presetName"), "QK.19 EDITED");
    EXPECT_TRUE (b->getChildByName ("LAYOUT")->isEquivalentTo (a->getChildByName ("LAYOUT"), false));
    EXPECT_EQ (b->getChildByName ("LAYOUT")->getStringAttribute ("knobs"), reversedKnobs);
    EXPECT_EQ (paramValue (*b, "tuning"), 436.5);

    // All 37 parameters, matched by index.
    for (int i = 0; i < 37; ++i)
        EXPECT_EQ (second->getParameters()[i]->getValue(), first->getParameters()[i]->getValue())
            << first->getParameters()[i]->getName (64);
}

// The controller's program synchronisation after a restore must never load a factory program
// over the restored state, whichever preset the project had.
TEST (HostedState, RestoringNeverLoadsAProgramOverTheRestoredState)
{
    auto source = HostedPlugin::create();
    auto target = HostedPlugin::create();
    ASSERT_TRUE (source != nullptr && target != nullptr);
    const auto base = stateXml (*source);
    ASSERT_NE (base, nullptr);

    struct Case
    {
        int presetIndex, loadedMask;
        const char* name;
    };
    // clang-format off
    const Case cases[] = {
        { 7, 6, "QK.59 WARM PAD" }, { 8, 7, "QK.159 ALL" }, { 12, 1, "QK.1 LOW" }, { 9, 0, "QK. NONE" },
        { 1000, 3, "QK.15 FAR" }, { 6, 7, "QK.159" }, { 0, 1, "QK.1" }, { 3, 3, "QK.15" },
    };
    // clang-format on
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // For 6 this starts on 2, for 0 on 3 and for 1000 on 2; adding 3 modulo 7 never gives back
        // an in-range index, so the start always differs.
        target->setCurrentProgram ((c.presetIndex + 3) % 7); // start from some other program

        // A fresh copy of the base state for each case.
        juce::XmlElement project (*base);
        project.setAttribute ("presetIndex", c.presetIndex);
        project.setAttribute ("presetName", c.name);
        project.setAttribute ("loadedMask", c.loadedMask);
        setParamValue (project, "decay", 0.123); // values no factory preset has
        setParamValue (project, "volume", 0.456);
        setParamValue (project, "src_rhodes", 1.0);
        project.getChildByName ("LAYOUT")->setAttribute ("knobs", reversedKnobs);
        restoreChunk (*target, project);

        const auto restored = stateXml (*target);
        ASSERT_NE (restored, nullptr);
        EXPECT_EQ (restored->getIntAttribute ("presetIndex"), c.presetIndex);
        EXPECT_EQ (restored->getStringAttribute ("presetName"), c.name);
        EXPECT_EQ (restored->getIntAttribute ("loadedMask"), c.loadedMask);
        EXPECT_NEAR (paramValue (*restored, "decay"), 0.123, 1.0e-6);
        EXPECT_NEAR (paramValue (*restored, "volume"), 0.456, 1.0e-6);
        EXPECT_EQ (paramValue (*restored, "src_rhodes"), 1.0);
        EXPECT_EQ (restored->getChildByName ("LAYOUT")->getStringAttribute ("knobs"), reversedKnobs);

        const auto* decay = HostedPlugin::find (*target, "Decay");
        ASSERT_NE (decay, nullptr);
        // The host's parameter shows the restored normalised value, not a program's.
        EXPECT_NEAR (decay->getValue(), 0.123f, 1.0e-6f) << "the host sees the restored value";
    }
}
