#include "processor/PluginProcessor.h"

#include <gtest/gtest.h>

namespace
{
juce::File settingsPath()
{
    return juce::File (juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {})).getChildFile ("QK.159/QK.159.settings");
}

// Writes a settings file by hand and makes the process-wide object read it again.
void writeSettings (const juce::String& text)
{
    auto file = settingsPath();
    file.getParentDirectory().createDirectory();
    file.replaceWithText (text);
    auto& settings = VeltoProcessor::globalSettings();
    settings.getAllProperties().clear(); // a file that fails to parse keeps the old values otherwise
    settings.reload();
}

juce::String properties (const juce::String& values)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>" + values + "</PROPERTIES>\n";
}
} // namespace

TEST (SettingsFile, LivesInTheUserConfigFolder)
{
    EXPECT_EQ (VeltoProcessor::globalSettings().getFile(), settingsPath());
    EXPECT_EQ (&VeltoProcessor::globalSettings(), &VeltoProcessor::globalSettings());
}

TEST (SettingsFile, ValuesReadByANewProcessor)
{
    struct Case
    {
        juce::String content;
        float uiScale, split;
    };
    // clang-format off
    const Case cases[] = {
        { {}, 1.0f, 470.0f },                                                              // empty file
        { "not xml at all", 1.0f, 470.0f },
        { properties ("<VALUE name=\"uiScale\" val=\"1.3\"/>"), 1.3f, 470.0f },
        { properties ("<VALUE name=\"uiScale\" val=\"0.8\"/><VALUE name=\"split\" val=\"300\"/>"), 0.8f, 300.0f },
        { properties ("<VALUE name=\"UISCALE\" val=\"1.3\"/>"), 1.0f, 470.0f },             // keys are exact
        { properties ("<VALUE name=\"uiScale\" val=\"nan\"/><VALUE name=\"split\" val=\"inf\"/>"), 1.0f, 470.0f },
        { properties ("<VALUE name=\"uiScale\" val=\"wide\"/>"), 0.0f, 470.0f },          // text reads as 0
    };
    // clang-format on
    for (const auto& c : cases)
    {
        writeSettings (c.content);
        VeltoProcessor p;
        EXPECT_FLOAT_EQ (p.uiScale, c.uiScale) << c.content;
        EXPECT_FLOAT_EQ (p.split, c.split) << c.content;
    }
    settingsPath().deleteFile();
    VeltoProcessor::globalSettings().getAllProperties().clear();
    VeltoProcessor::globalSettings().reload();
    VeltoProcessor p;
    EXPECT_FLOAT_EQ (p.uiScale, 1.0f);
    EXPECT_FALSE (VeltoProcessor::globalSettings().needsToBeSaved()) << "reading alone never writes the file";
}
