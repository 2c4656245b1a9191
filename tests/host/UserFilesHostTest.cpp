#include "RawVst3Host.h"
#include "../support/FifoWatch.h"

#include <cstdlib>

// The files a user keeps beside the plug-in, as the built bundle meets them when a host creates
// an instance: the settings file and the desktop's folder list may hold anything, even a FIFO.
namespace
{
using rawhost::RawPlugin;

// A home and configuration folder of its own for each case, set for the process (the plug-in
// reads the same environment) and put back afterwards.
struct FreshHome
{
    FreshHome() : oldHome (getenv ("HOME")), oldConfig (getenv ("XDG_CONFIG_HOME"))
    {
        home.createDirectory();
        setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        setenv ("XDG_CONFIG_HOME", config.getFullPathName().toRawUTF8(), 1);
        settings.getParentDirectory().createDirectory();
    }
    ~FreshHome()
    {
        setenv ("HOME", oldHome.toRawUTF8(), 1);
        setenv ("XDG_CONFIG_HOME", oldConfig.toRawUTF8(), 1);
        home.deleteRecursively();
    }

    const juce::String oldHome, oldConfig;
    const juce::File home = juce::File::createTempFile ("qk159-home");
    const juce::File config = home.getChildFile ("config");
    const juce::File settings = config.getChildFile ("QK.159/QK.159.settings");
    const juce::File folderList = home.getChildFile (".config/user-dirs.dirs");
};

juce::String settingsText (const juce::String& values)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>" + values + "</PROPERTIES>\n";
}

// The state a new instance of the bundle starts with, as the plug-in writes it.
std::unique_ptr<juce::XmlElement> freshState()
{
    auto plugin = RawPlugin::load();
    if (plugin == nullptr)
        return {};
    const auto state = plugin->componentState();
    return juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
}
} // namespace

TEST (UserFilesHost, TheSettingsFileIsScreenedAndARefusedOneStaysAsItWas)
{
    struct Case
    {
        const char* name;
        juce::String content;
        float uiScale, split;
    };
    const auto deep = "<PROPERTIES>" + juce::String::repeatedString ("<a>", 40000) +
                      juce::String::repeatedString ("</a>", 40000) + "<VALUE name=\"uiScale\" val=\"1.3\"/></PROPERTIES>";
    // clang-format off
    const Case cases[] = {
        { "read", settingsText ("<VALUE name=\"uiScale\" val=\"1.3\"/><VALUE name=\"split\" val=\"300\"/>"), 1.3f, 300.0f },
        { "out of range", settingsText ("<VALUE name=\"uiScale\" val=\"1.000000015047466e30\"/><VALUE name=\"split\" val=\"-1e30\"/>"), 1.0f, 470.0f },
        { "40,000 levels deep", deep, 1.0f, 470.0f },
    };
    // clang-format on
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const FreshHome home;
        ASSERT_TRUE (home.settings.replaceWithText (c.content));
        const auto before = home.settings.loadFileAsString();
        const auto state = freshState();
        ASSERT_NE (state, nullptr);
        EXPECT_FLOAT_EQ ((float) state->getDoubleAttribute ("uiScale"), c.uiScale);
        EXPECT_FLOAT_EQ ((float) state->getDoubleAttribute ("split"), c.split);
        EXPECT_EQ (home.settings.loadFileAsString(), before) << "the file was changed";
    }
}

TEST (UserFilesHost, AFifoInPlaceOfTheSettingsOrTheFolderListDoesNotHangANewInstance)
{
    for (const bool settings : { true, false })
    {
        SCOPED_TRACE (settings ? "settings file" : "folder list");
        const FreshHome home;
        FifoWatch fifo (settings ? home.settings : home.folderList);
        ASSERT_TRUE (fifo.made);
        const auto state = freshState();
        ASSERT_NE (state, nullptr);
        EXPECT_FLOAT_EQ ((float) state->getDoubleAttribute ("uiScale"), 1.0f);
        EXPECT_EQ (state->getStringAttribute ("presetName"), "QK.5");
        EXPECT_FALSE (fifo.readerWaited) << "creating the instance waited on the FIFO";
        EXPECT_TRUE (fifo.isFifo());
    }
}
