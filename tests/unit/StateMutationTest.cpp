#include "StateTestSupport.h"

#include <fstream>

using namespace statetest;

// Random corruptions of valid chunks and preset files, from fixed seeds so that every run (and
// CI) feeds the same inputs. Whatever is fed, the processor must stay sound: no crash, no hang,
// every parameter inside its range, every layout list a permutation of its ids.
namespace
{
constexpr int chunkMutations = 3000;
constexpr int presetMutations = 1500;

const char* const hostileNumbers[] = { "nan", "-nan", "inf", "-inf", "1e39", "-1e308", "1e-320", "4294967296",
                                       "-2147483648", "99999999999999999999", "0x10", "", " ", "1,5", "-0" };

juce::MemoryBlock mutate (const juce::MemoryBlock& original, const juce::Array<juce::MemoryBlock>& donors, juce::Random& random)
{
    auto data = original;
    auto* bytes = static_cast<uint8_t*> (data.getData());
    const auto size = (int) data.getSize();

    switch (random.nextInt (7))
    {
        case 0: // bit flips
            for (int n = 1 + random.nextInt (8); --n >= 0;)
                bytes[random.nextInt (size)] ^= (uint8_t) (1u << random.nextInt (8));
            break;

        case 1: // truncation
            data.setSize ((size_t) random.nextInt (size));
            break;

        case 2: // splice a piece of another input in, over a random range
        {
            const auto& donor = donors[random.nextInt (donors.size())];
            const auto from = random.nextInt ((int) donor.getSize());
            const auto length = random.nextInt ((int) donor.getSize() - from + 1);
            const auto at = random.nextInt (size);
            const auto rest = at + random.nextInt (size - at + 1);
            juce::MemoryBlock spliced (bytes, (size_t) at);
            spliced.append (static_cast<const char*> (donor.getData()) + from, (size_t) length);
            spliced.append (bytes + rest, (size_t) (size - rest));
            data = spliced;
            break;
        }

        case 3: // replace a quoted value by a hostile number, keeping the chunk's framing intact
        {
            const bool isChunk = size > 9 && std::memcmp (bytes, "VC2!", 4) == 0;
            const auto textStart = isChunk ? 8 : 0;
            const auto textEnd = isChunk ? size - 1 : size;
            auto text = juce::String::fromUTF8 ((const char*) bytes + textStart, textEnd - textStart);
            const auto quote = text.indexOfChar (random.nextInt (juce::jmax (1, text.length())), '"');
            const auto end = quote < 0 ? -1 : text.indexOfChar (quote + 1, '"');
            if (end > quote)
            {
                text = text.replaceSection (quote + 1, end - quote - 1, hostileNumbers[random.nextInt ((int) std::size (hostileNumbers))]);
                data = isChunk ? chunkFromText (text) : juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8());
            }
            break;
        }

        case 4: // duplicate a range
        {
            const auto from = random.nextInt (size);
            const auto length = random.nextInt (size - from + 1);
            juce::MemoryBlock copy (bytes + from, (size_t) length);
            data.insert (copy.getData(), copy.getSize(), (size_t) random.nextInt (size + 1));
            break;
        }

        case 5: // random length field or random bytes at the start
        {
            const auto value = (uint32_t) random.nextInt();
            if (size >= 8)
                std::memcpy (bytes + 4, &value, 4);
            break;
        }

        default: // a random byte anywhere, including zero
            bytes[random.nextInt (size)] = (uint8_t) random.nextInt (256);
            break;
    }
    return data;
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
        const auto mutated = mutate (original, chunks, random);
        restore (p, mutated);
        expectSoundState (p, "chunk mutation " + std::to_string (i));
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
        const auto mutated = mutate (files[i % files.size()], files, random);
        {
            // A plain stream: the framework's file streams sync to disk on every close.
            std::ofstream out (temporary.getFile().getFullPathName().toStdString(), std::ios::binary | std::ios::trunc);
            out.write (static_cast<const char*> (mutated.getData()), (std::streamsize) mutated.getSize());
            ASSERT_TRUE (out.good());
        }
        p.applyUserPresetFile (temporary.getFile());
        expectSoundState (p, "preset mutation " + std::to_string (i));
        if (testing::Test::HasFatalFailure())
            return;
    }
}
