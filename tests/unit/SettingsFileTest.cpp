/*
 * Tests how the settings file is located, screened, read and written. openSettings opens a
 * properties file at a path, and storedSetting reads one value within a range, with a fallback.
 * VeltoProcessor::globalSettings is the shared instance that a new processor reads uiScale and
 * split from. Screening cases each get their own temporary folder from SettingsFolder and lay down
 * content there. A byte comparison before and after a save tells a read file from a refused one.
 */
#include "processor/PluginProcessor.h"
#include "processor/SettingsFile.h"
#include "tests/support/FifoWatch.h"

#include <gtest/gtest.h>

namespace
{
juce::File settingsPath()
{
    // Built from the XDG_CONFIG_HOME environment variable, so the expected path follows whatever
    // the test environment sets there.
    return juce::File (juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {})).getChildFile ("QK.159/QK.159.settings");
}

juce::String properties (const juce::String& values)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>" + values + "</PROPERTIES>\n";
}

juce::String nested (int depth)
{
    // Nests depth empty elements before a uiScale value, to probe the nesting limit: 30 levels are
    // read and 40,000 are refused.
    return "<PROPERTIES>" + juce::String::repeatedString ("<a>", depth) + juce::String::repeatedString ("</a>", depth) +
           "<VALUE name=\"uiScale\" val=\"1.3\"/></PROPERTIES>";
}

std::string bytesOf (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    // Gives an empty string for a missing, empty or unreadable file, so these all compare equal.
    return block.isEmpty() ? std::string() : std::string (static_cast<const char*> (block.getData()), block.getSize());
}

juce::PropertiesFile::Options options()
{
    // Matches the application name and suffix of the real settings file. The tests call
    // saveIfNeeded themselves rather than waiting out the save delay.
    juce::PropertiesFile::Options o;
    o.applicationName = "QK.159";
    o.filenameSuffix = "settings";
    o.millisecondsBeforeSaving = 3000;
    return o;
}

// A folder of its own for each settings file a test puts down.
struct SettingsFolder
{
    SettingsFolder() { dir.createDirectory(); }
    ~SettingsFolder() { dir.deleteRecursively(); }
    // createTempFile gives an unused unique path, which the constructor body turns into a
    // directory. dir is declared before file because file is initialised from it. The destructor
    // removes the folder with its contents.
    juce::File dir = juce::File::createTempFile ("qk159-settings");
    juce::File file = dir.getChildFile ("QK.159.settings");
};
} // namespace

TEST (SettingsFile, LivesInTheUserConfigFolder)
{
    // Every call returns the same object, and its file is the config-folder path.
    EXPECT_EQ (VeltoProcessor::globalSettings().getFile(), settingsPath());
    EXPECT_EQ (&VeltoProcessor::globalSettings(), &VeltoProcessor::globalSettings());
}

// What the file holds reaches the framework only when it is plain, small XML of the properties
// format; everything else is refused and never written over, so it stays as the user had it.
TEST (SettingsFile, OnlyAScreenedFileIsReadAndARefusedOneIsNeverWritten)
{
    // readable says whether the save must reach the file. uiScale is what storedSetting must
    // return, with 1.0 as the fallback for refused or missing content.
    struct Case
    {
        const char* name;
        std::function<void (const juce::File&)> put;
        bool readable;
        float uiScale;
    };
    // text (content) yields a writer that replaces the file's contents with content.
    const auto text = [] (juce::String content) { return [content] (const juce::File& f) { f.replaceWithText (content); }; };
    // clang-format off
    const Case cases[] = {
        { "missing", [] (const juce::File&) { }, true, 1.0f },
        { "empty", text ({}), true, 1.0f },
        { "good", text (properties ("<VALUE name=\"uiScale\" val=\"1.3\"/>")), true, 1.3f },
        { "30 levels deep", text (nested (30)), true, 1.3f },
        { "40,000 levels deep", text (nested (40000)), false, 1.0f },
        { "over a mebibyte", text (properties ("<VALUE name=\"uiScale\" val=\"1.3\"/><!--" + juce::String::repeatedString ("x", 1 << 20) + "-->")), false, 1.0f },
        { "not xml", text ("uiScale = 1.3"), false, 1.0f },
        { "another root", text ("<SETTINGS><VALUE name=\"uiScale\" val=\"1.3\"/></SETTINGS>"), false, 1.0f },
        { "a document type", text ("<!DOCTYPE PROPERTIES [<!ENTITY x \"1.3\">]><PROPERTIES><VALUE name=\"uiScale\" val=\"&x;\"/></PROPERTIES>"), false, 1.0f },
        { "the binary format", [] (const juce::File& f) { juce::FileOutputStream out (f); out.writeInt ((int) juce::ByteOrder::makeInt ('P', 'R', 'O', 'P')); out.writeInt (0x7fffffff); }, false, 1.0f },
        { "a folder", [] (const juce::File& f) { f.createDirectory(); }, false, 1.0f },
    };
    // clang-format on
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const SettingsFolder folder;
        c.put (folder.file);
        // Snapshot taken before opening, so a refused file can be compared byte for byte after the
        // save.
        const auto before = bytesOf (folder.file);

        auto settings = openSettings (folder.file, options());
        ASSERT_NE (settings, nullptr);
        // The range is 0.55 to 1.6, with a fallback of 1.0.
        EXPECT_FLOAT_EQ (storedSetting (*settings, "uiScale", 0.55f, 1.6f, 1.0f), c.uiScale);

        settings->setValue ("uiScale", 0.8);
        settings->saveIfNeeded();
        // Destroys the settings object before the file is read back.
        settings.reset();
        const auto after = bytesOf (folder.file);
        if (c.readable)
            EXPECT_TRUE (folder.file.loadFileAsString().contains ("0.8")) << "a readable file takes the new value";
        else
            EXPECT_EQ (after, before) << "a refused file stays as it was";
    }
}

TEST (SettingsFile, AFifoInItsPlaceIsRefusedWithoutWaiting)
{
    const SettingsFolder folder;
    // Puts a FIFO at the settings path. Opening must not block on it, and saving must leave it a
    // FIFO.
    FifoWatch fifo (folder.file);
    ASSERT_TRUE (fifo.made);
    {
        auto settings = openSettings (folder.file, options());
        EXPECT_FLOAT_EQ (storedSetting (*settings, "uiScale", 0.55f, 1.6f, 1.0f), 1.0f);
        settings->setValue ("uiScale", 0.8);
        settings->saveIfNeeded();
    }
    EXPECT_FALSE (fifo.readerWaited) << "opening the settings waited on the FIFO";
    EXPECT_TRUE (fifo.isFifo()) << "the FIFO was replaced";
}

// Each case writes raw text straight into the global settings' property set, and a new
// VeltoProcessor reads it in its constructor. uiScale is kept only within 0.55 to 1.6 (otherwise
// 1.0). split is kept only within 0 to 1170 (otherwise 470). Text that reads as 0 fails the scale
// range but is a valid split.
TEST (SettingsFile, StoredValuesAreTakenOnlyInsideTheirRange)
{
    struct Case
    {
        const char* uiScale;
        const char* split;
        float expectedScale, expectedSplit;
    };
    // clang-format off
    const Case cases[] = {
        { nullptr, nullptr, 1.0f, 470.0f },                  // missing keys
        { "1.3", nullptr, 1.3f, 470.0f },
        { "0.8", "300", 0.8f, 300.0f },
        { "0.55", "0", 0.55f, 0.0f },                        // the ends of the ranges
        { "1.6", "1170", 1.6f, 1170.0f },
        { "1.000000015047466e30", "-1e30", 1.0f, 470.0f },   // far outside
        { "0.5", "1171", 1.0f, 470.0f },                     // just outside
        { "nan", "inf", 1.0f, 470.0f },
        { "wide", "1e-77777777777777", 1.0f, 0.0f },         // text reads as 0: no scale, but a split
        { "1e999999999999", "-0", 1.0f, 0.0f },
    };
    // clang-format on
    auto& settings = VeltoProcessor::globalSettings();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.uiScale) + " " + juce::String (c.split));
        auto& values = settings.getAllProperties();
        // Cleared before each case so no value carries over from the previous one.
        values.clear();
        if (c.uiScale != nullptr)
            values.set ("uiScale", c.uiScale);
        if (c.split != nullptr)
            values.set ("split", c.split);
        VeltoProcessor p;
        EXPECT_FLOAT_EQ (p.uiScale, c.expectedScale);
        EXPECT_FLOAT_EQ (p.split, c.expectedSplit);
    }
    settings.getAllProperties().clear();

    settings.getAllProperties().set ("UISCALE", "1.3"); // keys are exact
    VeltoProcessor p;
    EXPECT_FLOAT_EQ (p.uiScale, 1.0f);
    settings.getAllProperties().clear();
    // getAllProperties edits the set directly without marking the file, so this checks that
    // constructing the processors did not store anything.
    EXPECT_FALSE (settings.needsToBeSaved()) << "reading alone never writes the file";
}
