#include "PluginProcessor.h"

namespace
{
// The per-user configuration folder: $XDG_CONFIG_HOME, else ~/.config. (The framework's
// own Linux rule would put a visible folder straight into the home folder.)
juce::File userConfigFolder()
{
    const auto xdg = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {});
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

// The settings object carries a save timer, so it must be gone (and its pending values
// written) before the framework's message system shuts down, not at static destruction.
struct SettingsHolder final : juce::DeletedAtShutdown
{
    SettingsHolder() : file (settingsFile (settingsOptions()), settingsOptions()) { }
    ~SettingsHolder() override
    {
        const juce::ScopedLock sl (lock());
        if (instance == this)
            instance = nullptr;
    }

    static juce::CriticalSection& lock()
    {
        static juce::CriticalSection cs;
        return cs;
    }

    juce::PropertiesFile file;
    static inline SettingsHolder* instance = nullptr;
};
} // namespace

juce::PropertiesFile& VeltoProcessor::globalSettings()
{
    const juce::ScopedLock sl (SettingsHolder::lock());
    if (SettingsHolder::instance == nullptr)
        SettingsHolder::instance = new SettingsHolder();
    return SettingsHolder::instance->file;
}
