#include "PluginProcessor.h"
#include "UserPresetName.h"
#include "UntrustedXml.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Presets are shared between people; no real one comes near this size.
constexpr int64_t maxPresetFileBytes = 1 << 20;

bool isRegularFile (const juce::File& file)
{
    struct stat info = {};
    return ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
}

// The whole content of a regular file of at most maxPresetFileBytes. Opened without blocking, so
// a FIFO or device put in place of a listed file cannot stall the message thread; its type and
// size are checked on the opened file before anything is read.
std::optional<juce::MemoryBlock> readPresetBytes (const juce::File& file)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;

    std::optional<juce::MemoryBlock> result;
    struct stat info = {};
    if (::fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && info.st_size <= maxPresetFileBytes)
    {
        juce::MemoryBlock block;
        char buffer[16384];
        bool ok = true;
        for (;;)
        {
            const auto n = ::read (fd, buffer, sizeof (buffer));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || (int64_t) block.getSize() + n > maxPresetFileBytes)
            {
                ok = false;
                break;
            }
            if (n == 0)
                break;
            block.append (buffer, (size_t) n);
        }
        if (ok)
            result = std::move (block);
    }
    ::close (fd);
    return result;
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
} // namespace

juce::File VeltoProcessor::userPresetDir()
{
    return juce::File::getSpecialLocation (juce::File::userMusicDirectory).getChildFile ("QK.159").getChildFile ("Presets");
}

juce::Array<juce::File> VeltoProcessor::userPresetFiles() const
{
    juce::Array<juce::File> files;
    const auto folder = userPresetDir();
    if (! folder.isDirectory())
        return files;

    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
    {
        const auto& file = entry.getFile();
        if (file.getFileName().matchesWildcard ("*.qk159", true) && isRegularFile (file))
            files.add (file);
    }

    std::sort (files.begin(), files.end(), comesBefore);
    return files;
}

bool VeltoProcessor::applyUserPresetFile (const juce::File& file)
{
    const auto bytes = readPresetBytes (file);
    if (! bytes.has_value())
        return false;

    auto* data = static_cast<const char*> (bytes->getData());
    auto size = bytes->getSize();
    if (size >= 3 && (unsigned char) data[0] == 0xef && (unsigned char) data[1] == 0xbb && (unsigned char) data[2] == 0xbf)
    {
        data += 3;
        size -= 3;
    }

    const auto xml = untrusted::parseXml (data, size);
    if (xml == nullptr)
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
    if (xml == nullptr || ! xml->writeTo (file))
        return false;

    presetIndex = juce::jmax (0, getAllPresetNames().indexOf (name));
    presetName = name;
    loadedMask = mask;
    return true;
}
