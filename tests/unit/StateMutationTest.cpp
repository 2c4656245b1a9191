#include "StateTestSupport.h"
#include "tests/support/ChunkMutator.h"

#include <fstream>

using namespace statetest;

// Random corruptions of valid chunks and preset files, from fixed seeds so that every run (and
// CI) feeds the same inputs. Whatever is fed, the processor must stay sound: no crash, no hang,
// every parameter inside its range, every layout list a permutation of its ids.
namespace
{
constexpr int chunkMutations = 3000;
constexpr int presetMutations = 1500;

// A saved state holds one entry per parameter, and that entry is the value the host is shown.
void expectSavedStateIsWhatTheHostSees (VeltoProcessor& p, const std::string& context)
{
    const auto xml = juce::parseXML (textOf (chunkOf (p)));
    ASSERT_NE (xml, nullptr) << context;
    for (auto* parameter : p.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);
        ASSERT_NE (ranged, nullptr);
        // The framework ties a parameter to the last child carrying its id, whatever its tag.
        const juce::XmlElement* entry = nullptr;
        for (auto* child : xml->getChildIterator())
            if (child->getStringAttribute ("id") == ranged->getParameterID())
                entry = child;
        ASSERT_NE (entry, nullptr) << context << ": no entry for " << ranged->getParameterID();
        ASSERT_NE (entry->getTagName(), "LAYOUT") << context << " " << ranged->getParameterID();
        const auto stored = (float) entry->getDoubleAttribute ("value");
        ASSERT_NEAR (stored, ranged->convertFrom0to1 (ranged->getValue()), 1.0e-6f * juce::jmax (1.0f, std::abs (stored)))
            << context << " " << ranged->getParameterID();
        ASSERT_EQ (ranged->getValue(), ranged->convertTo0to1 (stored)) << context << " " << ranged->getParameterID();
    }
}

juce::Array<juce::MemoryBlock> validChunks()
{
    juce::Array<juce::MemoryBlock> chunks;
    VeltoProcessor p;
    chunks.add (chunkOf (p));
    p.loadPreset (6);
    p.knobOrder.move (2, 14);
    p.rebuildFxOrder();
    p.soundOrder.move (0, 2);
    p.knobLabels.set ("tone", "BRIGHT & <WARM>");
    p.knobLabels.set ("drive", juce::String (juce::CharPointer_UTF8 ("\xc3\x84mp")));
    setValue (p, "tuning", 431.5f);
    setValue (p, "basstype", 3.0f);
    p.presetName = "QK.159 MY \"ONE\"";
    p.presetIndex = 8;
    p.loadedMask = 7;
    chunks.add (chunkOf (p));
    return chunks;
}
} // namespace

TEST (StateMutation, CorruptChunksNeverLeaveAnUnsoundState)
{
    const auto chunks = validChunks();
    const NoFrameworkAssertions watch;
    VeltoProcessor p;
    juce::Random random (0x5eed);

    for (int i = 0; i < chunkMutations; ++i)
    {
        const auto& original = chunks[i % chunks.size()];
        const auto mutated = mutation::mutate (original, chunks, random);
        const auto before = chunkOf (p);
        const auto context = "chunk mutation " + std::to_string (i);
        restore (p, mutated.data);
        if (mutated.mustBeRefused)
        {
            ASSERT_EQ (chunkOf (p), before) << context << ": " << mutation::textOf (mutated.data);
        }
        expectSoundState (p, context);
        expectSavedStateIsWhatTheHostSees (p, context);
        if (testing::Test::HasFatalFailure())
            return;

        // Whatever was accepted must survive its own round trip unchanged.
        if (i % 16 == 0)
        {
            const auto written = chunkOf (p);
            VeltoProcessor q;
            restore (q, written);
            ASSERT_EQ (textOf (chunkOf (q)), textOf (written)) << "chunk mutation " << i;
        }
    }
}

TEST (StateMutation, CorruptPresetFilesNeverLeaveAnUnsoundState)
{
    juce::Array<juce::MemoryBlock> files;
    {
        VeltoProcessor p;
        for (const int preset : { 1, 6 })
        {
            p.loadPreset (preset);
            p.knobLabels.set ("size", "BIG");
            const auto text = p.userPresetXml()->toString();
            files.add (juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()));
        }
    }

    const juce::TemporaryFile temporary (".qk159");
    const NoFrameworkAssertions watch;
    VeltoProcessor p;
    juce::Random random (0xf11e);
    for (int i = 0; i < presetMutations; ++i)
    {
        const auto mutated = mutation::mutate (files[i % files.size()], files, random);
        {
            // A plain stream: the framework's file streams sync to disk on every close.
            std::ofstream out (temporary.getFile().getFullPathName().toStdString(), std::ios::binary | std::ios::trunc);
            out.write (static_cast<const char*> (mutated.data.getData()), (std::streamsize) mutated.data.getSize());
            ASSERT_TRUE (out.good());
        }
        const auto before = chunkOf (p);
        const auto applied = p.applyUserPresetFile (temporary.getFile());
        if (mutated.mustBeRefused)
        {
            ASSERT_FALSE (applied) << "preset mutation " << i;
            ASSERT_EQ (chunkOf (p), before) << "preset mutation " << i;
        }
        expectSoundState (p, "preset mutation " + std::to_string (i));
        if (testing::Test::HasFatalFailure())
            return;
    }
}
