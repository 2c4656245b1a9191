#include "UserPresetName.h"

#include "PluginProcessor.h"
#include "UserFiles.h"

namespace
{
constexpr int maxFileNameBytes = 255;
const char* const extension = ".qk159";
constexpr size_t extensionBytes = 6;
// The file is written under a temporary name beside the target first and then renamed over it:
// that longer name must fit as well.
constexpr size_t temporarySuffixBytes = userfiles::temporaryNameExtraBytes;

// Characters that would make a file name lie about itself: C0 and C1 controls, DEL, and the
// bidirectional marks, embeddings, overrides and isolates that can reorder what a user sees.
bool isUnsafe (juce::juce_wchar c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

juce::String withoutUnsafe (const juce::String& s)
{
    juce::String out;
    out.preallocateBytes (s.getNumBytesAsUTF8());
    for (auto p = s.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (! isUnsafe (c))
            out += juce::String::charToString (c);
    }
    return out;
}

// Longest prefix, in whole characters, whose UTF-8 form takes at most maxBytes.
juce::String cutToBytes (const juce::String& s, size_t maxBytes)
{
    size_t bytes = 0;
    int chars = 0;
    for (auto p = s.getCharPointer(); ! p.isEmpty(); ++chars)
    {
        const auto c = p.getAndAdvance();
        const auto n = juce::CharPointer_UTF8::getBytesRequiredFor (c);
        if (bytes + n > maxBytes)
            return s.substring (0, chars);
        bytes += n;
    }
    return s;
}

} // namespace

juce::String userPresetName (const juce::String& typed, int soundMask)
{
    auto name = juce::File::createLegalFileName (withoutUnsafe (typed).trim().toUpperCase());
    if (name.isEmpty())
        return {};

    if (! name.startsWith ("QK."))
        name = VeltoProcessor::soundTag (soundMask) + " " + name;

    return cutToBytes (name, (size_t) maxFileNameBytes - extensionBytes - temporarySuffixBytes);
}

juce::File userPresetFileIn (const juce::File& folder, const juce::String& presetName)
{
    if (presetName.isEmpty() || presetName.containsAnyOf ("/\\") || presetName == "." || presetName == ".." ||
        juce::File::isAbsolutePath (presetName))
        return {};

    const auto file = folder.getChildFile (presetName + extension);
    if (file.getParentDirectory() != folder || file.getFileName().getNumBytesAsUTF8() > (size_t) maxFileNameBytes)
        return {};
    return file;
}
