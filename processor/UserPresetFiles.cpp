#include "PluginProcessor.h"
#include "UntrustedXml.h"
#include "UserFiles.h"
#include "UserPresetName.h"

#include <cctype>
#include <dirent.h>
#include <string_view>
#include <sys/stat.h>

namespace
{
bool isRegularFile (const juce::File& file)
{
    struct stat info = {};
    return ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
}

bool hasPresetExtension (std::string_view fileName)
{
    constexpr std::string_view extension (".qk159");
    if (fileName.size() < extension.size())
        return false;
    const auto end = fileName.substr (fileName.size() - extension.size());
    for (size_t i = 0; i < extension.size(); ++i)
        if (std::tolower ((unsigned char) end[i]) != extension[i])
            return false;
    return true;
}

// Letters compared as upper case, as on a case-insensitive file system; names that differ only
// in case (possible on Linux) keep a fixed order by their exact characters.
bool comesBefore (const juce::File& a, const juce::File& b)
{
    const auto& pa = a.getFullPathName();
    const auto& pb = b.getFullPathName();
    if (const auto c = pa.compareIgnoreCase (pb); c != 0)
        return c < 0;
    return pa.compare (pb) < 0;
}

// The framework's rule for the user's Music folder, reading the desktop's folder list
// ("~/.config/user-dirs.dirs") the way every file the user keeps is read: the framework's own
// reading would wait forever on a FIFO put in its place.
juce::File userMusicFolder()
{
#if JUCE_LINUX || JUCE_BSD
    const auto contents = userfiles::readRegularFile (juce::File ("~/.config/user-dirs.dirs"));
    const std::string_view text (static_cast<const char*> (contents.bytes.getData()), contents.bytes.getSize());
    if (contents.outcome == userfiles::Contents::Outcome::read && untrusted::isValidUtf8 (text))
    {
        juce::StringArray lines;
        lines.addLines (juce::String::fromUTF8 (text.data(), (int) text.size()));
        for (const auto& line : lines)
        {
            const auto entry = line.trimStart();
            if (! entry.startsWith ("XDG_MUSIC_DIR"))
                continue;
            const auto path = entry.replace ("$HOME", juce::File ("~").getFullPathName())
                                  .fromFirstOccurrenceOf ("=", false, false)
                                  .trim()
                                  .unquoted();
            if (juce::File::isAbsolutePath (path) && juce::File (path).isDirectory())
                return juce::File (path);
        }
    }
    return juce::File ("~/Music");
#else
    return juce::File::getSpecialLocation (juce::File::userMusicDirectory);
#endif
}
} // namespace

juce::File VeltoProcessor::userPresetDir()
{
    return userMusicFolder().getChildFile ("QK.159").getChildFile ("Presets");
}

juce::Array<juce::File> VeltoProcessor::userPresetFiles (int* unreadableNames) const
{
    juce::Array<juce::File> files;
    if (unreadableNames != nullptr)
        *unreadableNames = 0;
    const auto folder = userPresetDir();
    if (! folder.isDirectory())
        return files;

    // Read by hand: the framework's listing decodes names leniently, so a name that is not
    // UTF-8 would show as some other name (an overlong "/" even cuts it at that point).
    auto* dir = ::opendir (folder.getFullPathName().toRawUTF8());
    if (dir == nullptr)
        return files;
    while (const auto* entry = ::readdir (dir))
    {
        const std::string_view name (entry->d_name);
        if (! hasPresetExtension (name))
            continue;
        if (! untrusted::isValidUtf8 (name))
        {
            if (unreadableNames != nullptr)
                ++*unreadableNames;
            continue;
        }
        const auto file = folder.getChildFile (juce::String::fromUTF8 (name.data(), (int) name.size()));
        if (isRegularFile (file))
            files.add (file);
    }
    ::closedir (dir);

    std::sort (files.begin(), files.end(), comesBefore);
    return files;
}

juce::String VeltoProcessor::presetNameOf (const juce::File& file)
{
    return file.getFileNameWithoutExtension().toUpperCase();
}

bool VeltoProcessor::applyUserPresetFile (const juce::File& file)
{
    const auto contents = userfiles::readRegularFile (file);
    if (contents.outcome != userfiles::Contents::Outcome::read)
        return false;

    auto* data = static_cast<const char*> (contents.bytes.getData());
    auto size = contents.bytes.getSize();
    if (size >= 3 && (unsigned char) data[0] == 0xef && (unsigned char) data[1] == 0xbb && (unsigned char) data[2] == 0xbf)
    {
        data += 3;
        size -= 3;
    }

    // Only a preset's own root: some other document that happens to hold "PARAM" children
    // (a state of another plug-in, say) is not a preset of this one.
    const auto xml = untrusted::parseXml (data, size);
    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase (parameterState.state.getType().toString()))
        return false;

    const auto preset = untrusted::toValueTree (*xml);
    readLayout (preset.getChildWithName ("LAYOUT"));

    for (auto* p : getParameters())
    {
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (p);
        if (parameter == nullptr || presetsLeave (parameter->getParameterID()))
            continue;

        const auto entry = preset.getChildWithProperty ("id", parameter->getParameterID());
        if (! entry.isValid())
            continue;

        // Missing or non-numeric reads as 0; NaN and infinities are not applied at all.
        if (const auto value = untrusted::finiteFloat (entry.getProperty ("value", 0)))
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (*value));
    }
    return true;
}

std::unique_ptr<juce::XmlElement> VeltoProcessor::userPresetXml()
{
    const juce::ScopedLock lock (stateLock);
    auto state = parameterState.copyState();
    for (int i = state.getNumChildren(); --i >= 0;)
        if (state.getChild (i).hasType ("LAYOUT"))
            state.removeChild (i, nullptr);
    state.appendChild (layoutTree(), nullptr);
    return state.createXml();
}

bool VeltoProcessor::saveUserPreset (const juce::String& typedName)
{
    const juce::ScopedLock lock (stateLock);
    const auto mask = soundMask();
    const auto name = userPresetName (typedName, mask);
    const auto folder = userPresetDir();
    const auto file = userPresetFileIn (folder, name); // never outside the folder
    if (file == juce::File())
        return false;

    folder.createDirectory(); // a failure shows as a failed write below

    const auto xml = userPresetXml();
    if (xml == nullptr)
        return false;
    juce::MemoryOutputStream text;
    xml->writeTo (text);
    if (! userfiles::replaceWholeFile (file, text.getData(), text.getDataSize()))
        return false;

    presetIndex = juce::jmax (0, getAllPresetNames().indexOf (name));
    presetName = name;
    loadedMask = mask;
    return true;
}
