/*
 * Opens the one settings file shared by all instances, screening its contents before the
 * framework's properties file is allowed to read it, and reads stored numbers back only within
 * given ranges. globalSettings creates the holder lazily under a static lock. The holder is
 * deleted at shutdown and clears the shared pointer, so a later call builds a fresh one. On Linux
 * and BSD the path lies under the XDG config folder; elsewhere it is the framework's default
 * location.
 */
#include "SettingsFile.h"

#include "PluginProcessor.h"
#include "UntrustedXml.h"
#include "UserFiles.h"

namespace
{
// The per-user configuration folder: $XDG_CONFIG_HOME, else ~/.config. (The framework's
// own Linux rule would put a visible folder straight into the home folder.)
juce::File userConfigFolder()
{
    const auto xdg = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {});
    // An empty or relative XDG_CONFIG_HOME is ignored, as the XDG rule requires.
    if (juce::File::isAbsolutePath (xdg))
        return juce::File (xdg);
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".config");
}

juce::PropertiesFile::Options settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "QK.159";
    options.filenameSuffix = "settings";
    options.folderName = "QK.159";
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    // Changes are written three seconds after they are made rather than on every set.
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    return options;
}

juce::File settingsFile (const juce::PropertiesFile::Options& options)
{
#if JUCE_LINUX || JUCE_BSD
    return userConfigFolder()
        .getChildFile (options.folderName)
        .getChildFile (options.applicationName + "." + options.filenameSuffix);
#else
    return options.getDefaultFile();
#endif
}

bool mayBeRead (const juce::File& file)
{
    const auto contents = userfiles::readRegularFile (file);
    // A missing file is accepted: the properties file starts empty.
    if (contents.outcome == userfiles::Contents::Outcome::missing)
        return true;
    // Any other outcome than a successful read of a regular file refuses the file.
    if (contents.outcome != userfiles::Contents::Outcome::read)
        return false;
    if (contents.bytes.isEmpty())
        return true;
    const auto xml = untrusted::parseXml (static_cast<const char*> (contents.bytes.getData()), contents.bytes.getSize());
    // The root must be the properties format's own XML tag.
    return xml != nullptr && xml->getTagName() == "PROPERTIES";
}

// The settings object carries a save timer, so it must be gone (and its pending values
// written) before the framework's message system shuts down, not at static destruction.
struct SettingsHolder final : juce::DeletedAtShutdown
{
    SettingsHolder() : file (openSettings (settingsFile (settingsOptions()), settingsOptions())) { }
    ~SettingsHolder() override
    {
        // The same lock as globalSettings, so the pointer is never cleared while a lookup reads
        // it.
        const juce::ScopedLock sl (lock());
        if (instance == this)
            instance = nullptr;
    }

    static juce::CriticalSection& lock()
    {
        static juce::CriticalSection cs;
        return cs;
    }

    std::unique_ptr<juce::PropertiesFile> file;
    static inline SettingsHolder* instance = nullptr;
};
} // namespace

juce::PropertiesFile& VeltoProcessor::globalSettings()
{
    const juce::ScopedLock sl (SettingsHolder::lock());
    if (SettingsHolder::instance == nullptr)
        SettingsHolder::instance = new SettingsHolder();
    return *SettingsHolder::instance->file;
}

std::unique_ptr<juce::PropertiesFile> openSettings (const juce::File& file, const juce::PropertiesFile::Options& options)
{
    if (mayBeRead (file))
        return std::make_unique<juce::PropertiesFile> (file, options);

    auto untouched = options;
    // A refused file gives an in-memory properties file with no path and saving turned off, so its
    // values are defaults and nothing overwrites the file.
    untouched.doNotSave = true;
    return std::make_unique<juce::PropertiesFile> (juce::File(), untouched);
}

float storedSetting (const juce::PropertySet& settings, const juce::StringRef key, float lowest, float highest, float fallback)
{
    if (! settings.containsKey (key))
        return fallback;
    const auto value = untrusted::finiteFloat (settings.getValue (key));
    // With range 0.55 to 1.6 and fallback 1.0, a stored "1.2" gives 1.2, while "2.0" or a
    // non-number gives 1.0.
    return value.has_value() && *value >= lowest && *value <= highest ? *value : fallback;
}
