#include "RawVst3Host.h"
#include "../support/ChunkMutator.h"

// Hostile and corrupt state chunks given to the built bundle through the component's own state
// call, as a host restoring a damaged or crafted project does.
namespace
{
using rawhost::RawPlugin;

// The plug-in's chunk at the start of the component's state, without the framework's own block.
juce::MemoryBlock pluginChunk (const juce::MemoryBlock& componentState)
{
    if (componentState.getSize() < 9)
        return {};
    uint32_t length;
    std::memcpy (&length, static_cast<const char*> (componentState.getData()) + 4, 4);
    auto chunk = componentState;
    chunk.setSize (juce::jmin ((size_t) juce::ByteOrder::swapIfBigEndian (length) + 9, chunk.getSize()));
    return chunk;
}

// The parameter ids a state of this plug-in holds.
juce::StringArray parameterIds (const juce::MemoryBlock& chunk)
{
    juce::StringArray ids;
    if (const auto xml = juce::AudioProcessor::getXmlFromBinary (chunk.getData(), (int) chunk.getSize()))
        for (auto* param : xml->getChildWithTagNameIterator ("PARAM"))
            ids.add (param->getStringAttribute ("id"));
    return ids;
}

// The state still saves, with an entry for every parameter (the framework ties a parameter to
// any child carrying its id, but never to the layout, which every save replaces), and the host
// reads every value inside its range.
void expectSoundState (RawPlugin& plugin, const juce::StringArray& ids, const std::string& context)
{
    const auto state = plugin.componentState();
    const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
    ASSERT_NE (xml, nullptr) << context << ": the state no longer saves";
    for (const auto& id : ids)
    {
        const auto* entry = xml->getChildByAttribute ("id", id);
        ASSERT_TRUE (entry != nullptr && ! entry->hasTagName ("LAYOUT")) << context << ": no entry for " << id;
    }
    for (const auto id : plugin.plainParameters())
    {
        const auto v = plugin.controllerValue (id);
        ASSERT_TRUE (v >= 0.0 && v <= 1.0) << context << " " << plugin.titleOf (id) << " = " << v;
    }
}
} // namespace

TEST (HostileState, TheReportedChunksAreRefusedWithNothingChanged)
{
    auto plugin = RawPlugin::load();
    ASSERT_NE (plugin, nullptr);
    plugin->hostWrite (plugin->programParameter(), plugin->programValue (5));
    plugin->hostWrite (plugin->idOf ("Decay"), 0.123);
    plugin->process (256, 2);
    const auto before = plugin->componentState();

    const juce::String chunks[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <QK159 base64:presetName=\"-8.AAAA\"/>",
        "<QK159><LAYOUT><LABELS base64:tone=\"2000000000.AAAA\"/></LAYOUT></QK159>",
        "<QK159><LAYOUT><LABELS base64:tone=\"4.AAAA\" base64:tone=\".AAAA\"/></LAYOUT></QK159>",
    };
    for (const auto& text : chunks)
    {
        SCOPED_TRACE (text);
        plugin->setComponentState (mutation::chunkFromText (text));
        plugin->resyncController (mutation::chunkFromText (text));
        plugin->process();
        EXPECT_EQ (plugin->componentState(), before);
    }
}

TEST (HostileState, CorruptChunksThroughTheBundleNeverLeaveAnUnsoundState)
{
    juce::Array<juce::MemoryBlock> originals;
    {
        auto source = RawPlugin::load();
        ASSERT_NE (source, nullptr);
        originals.add (pluginChunk (source->componentState()));
        source->hostWrite (source->programParameter(), source->programValue (6));
        source->hostWrite (source->idOf ("Concert A"), 0.3);
        source->hostWrite (source->idOf ("Bass Type"), 1.0);
        source->process (256, 2);
        originals.add (pluginChunk (source->componentState()));
    }

    const auto ids = parameterIds (originals[0]);
    ASSERT_EQ (ids.size(), 37);
    auto plugin = RawPlugin::load();
    ASSERT_NE (plugin, nullptr);
    juce::Random random (0xb0d1e);
    for (int i = 0; i < 400; ++i)
    {
        const auto mutated = mutation::mutate (originals[i % originals.size()], originals, random);
        const auto context = "mutation " + std::to_string (i);
        const auto before = plugin->componentState();
        plugin->setComponentState (mutated.data);
        plugin->resyncController (mutated.data);
        plugin->process();
        if (mutated.mustBeRefused)
        {
            ASSERT_EQ (plugin->componentState(), before) << context << ": " << mutation::textOf (mutated.data);
        }
        expectSoundState (*plugin, ids, context);
        if (testing::Test::HasFatalFailure())
            return;
    }
}
