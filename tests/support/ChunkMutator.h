#pragma once

#include <juce_core/juce_core.h>

#include <cstring>
#include <iterator>

// Random corruptions of valid state chunks and preset files, shared by the unit tests and the
// checks through the built bundle. Every input comes from a seeded random source, so every run
// feeds the same inputs.
namespace mutation
{
// Wraps XML text the way the host stores it: magic, little-endian length, text, zero byte.
inline juce::MemoryBlock chunkFromText (const juce::String& text)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    out.writeInt (0x21324356);
    out.writeInt ((int) text.getNumBytesAsUTF8());
    out.write (text.toRawUTF8(), text.getNumBytesAsUTF8());
    out.writeByte (0);
    out.flush();
    return block;
}

inline bool isChunk (const juce::MemoryBlock& data)
{
    return data.getSize() > 9 && std::memcmp (data.getData(), "VC2!", 4) == 0;
}

inline juce::String textOf (const juce::MemoryBlock& data)
{
    const auto* bytes = static_cast<const char*> (data.getData());
    return isChunk (data) ? juce::String::fromUTF8 (bytes + 8, (int) data.getSize() - 9)
                          : juce::String::fromUTF8 (bytes, (int) data.getSize());
}

inline juce::MemoryBlock withText (const juce::MemoryBlock& original, const juce::String& text)
{
    return isChunk (original) ? chunkFromText (text) : juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

struct Mutated
{
    juce::MemoryBlock data;
    bool mustBeRefused = false; // carries content no reader may accept
};

inline const char* const hostileNumbers[] = { "nan",    "-nan",   "inf",        "-inf",        "1e39",
                                              "-1e308", "1e-320", "4294967296", "-2147483648", "99999999999999999999",
                                              "0x10",   "",       " ",          "1,5",         "-0",
                                              "5",      "-3",     "0.45",       "431.55",      "2.6" };

// The framework's attribute reader decodes "base64:" attributes into blocks of the size their
// text declares; these are sizes and texts it must never be given.
inline const char* const binaryAttributeValues[] = {
    "-8.AAAA", "2000000000.AAAA",  "abc.AAAA", ".AAAA",       "AAAA",   "", "99999999999999999999.AAAA",
    "0.",      "-2147483648.AAAA", "4.AAAA",   "4294967295.", "16.%%%%"
};
inline const char* const binaryAttributeNames[] = { "base64:presetName", "base64:tone", "base64:value", "base64:id",
                                                    "base64:knobs",      "base64:",     "base64:x" };

// Inserts one or two "base64:" attributes right after the tag name of a random element.
inline juce::String withBinaryAttribute (const juce::String& text, juce::Random& random)
{
    juce::Array<int> tagEnds;
    for (int i = text.indexOfChar ('<'); i >= 0; i = text.indexOfChar (i + 1, '<'))
    {
        auto end = i + 1;
        while (end < text.length() && (juce::CharacterFunctions::isLetterOrDigit (text[end]) || text[end] == '_'))
            ++end;
        if (end > i + 1 && juce::CharacterFunctions::isLetter (text[i + 1]))
            tagEnds.add (end);
    }
    if (tagEnds.isEmpty())
        return {};

    juce::String attributes;
    for (int n = 1 + random.nextInt (2); --n >= 0;)
        attributes << " " << binaryAttributeNames[random.nextInt ((int) std::size (binaryAttributeNames))] << "=\""
                   << binaryAttributeValues[random.nextInt ((int) std::size (binaryAttributeValues))] << "\"";
    const auto at = tagEnds[random.nextInt (tagEnds.size())];
    return text.substring (0, at) + attributes + text.substring (at);
}

inline Mutated mutate (const juce::MemoryBlock& original, const juce::Array<juce::MemoryBlock>& donors, juce::Random& random)
{
    auto data = original;
    auto* bytes = static_cast<uint8_t*> (data.getData());
    const auto size = (int) data.getSize();

    switch (random.nextInt (8))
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
            auto text = textOf (original);
            const auto quote = text.indexOfChar (random.nextInt (juce::jmax (1, text.length())), '"');
            const auto end = quote < 0 ? -1 : text.indexOfChar (quote + 1, '"');
            if (end > quote)
            {
                text = text.replaceSection (quote + 1, end - quote - 1,
                                            hostileNumbers[random.nextInt ((int) std::size (hostileNumbers))]);
                data = withText (original, text);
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

        case 5: // random length field
        {
            const auto value = (uint32_t) random.nextInt();
            if (size >= 8)
                std::memcpy (bytes + 4, &value, 4);
            break;
        }

        case 6: // content the framework's readers treat as typed: binary attributes
        {
            const auto text = withBinaryAttribute (textOf (original), random);
            if (text.isNotEmpty())
                return { withText (original, text), true };
            break;
        }

        default: // a random byte anywhere, including zero
            bytes[random.nextInt (size)] = (uint8_t) random.nextInt (256);
            break;
    }
    return { data, false };
}
} // namespace mutation
