#include "StateTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace statetest;

namespace
{
juce::StringArray namesOf (const juce::Array<juce::File>& files)
{
    juce::StringArray names;
    for (const auto& f : files)
        names.add (f.getFileName());
    return names;
}

// A processor on a known factory sound, with the tuning and the panel away from their defaults.
std::unique_ptr<VeltoProcessor> knownProcessor()
{
    auto p = std::make_unique<VeltoProcessor>();
    p->loadPreset (1);
    setValue (*p, "tuning", 432.0f);
    p->soundOrder = { "rhodes", "strings", "bass" };
    return p;
}
} // namespace

TEST (UserPresetFiles, FolderIsInTheUsersMusicFolder)
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    EXPECT_TRUE (VeltoProcessor::userPresetDir().isAChildOf (home)) << "the tests run with a private home";
    EXPECT_EQ (VeltoProcessor::userPresetDir(),
               juce::File::getSpecialLocation (juce::File::userMusicDirectory).getChildFile ("QK.159/Presets"));
}

TEST (UserPresetFiles, ListingHoldsOnlyRegularPresetFilesInCaseInsensitiveOrder)
{
    {
        VeltoProcessor p;
        VeltoProcessor::userPresetDir().deleteRecursively();
        EXPECT_TRUE (p.userPresetFiles().isEmpty()) << "a missing folder lists nothing";
        EXPECT_FALSE (VeltoProcessor::userPresetDir().exists()) << "listing never creates the folder";
        EXPECT_EQ (p.getAllPresetNames().size(), 7);
    }

    PresetFolder folder;
    for (const char* name : { "b.qk159", "A.qk159", "c.QK159", "warm.x.qk159", "a.qk159", ".hidden.qk159", "notes.txt", "qk159" })
        folder.write (name, presetXml (paramXml ("decay", "0.5")));
    folder.dir.getChildFile ("d.qk159").createDirectory();
    folder.dir.getChildFile ("sub").createDirectory();
    folder.write ("sub/e.qk159", presetXml (paramXml ("decay", "0.5")));
    ASSERT_EQ (::mkfifo (folder.dir.getChildFile ("pipe.qk159").getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_EQ (::symlink ("/dev/null", folder.dir.getChildFile ("device.qk159").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (::symlink ("b.qk159", folder.dir.getChildFile ("link.qk159").getFullPathName().toRawUTF8()), 0);

    VeltoProcessor p;
    EXPECT_EQ (namesOf (p.userPresetFiles()),
               juce::StringArray ({ ".hidden.qk159", "A.qk159", "a.qk159", "b.qk159", "c.QK159", "link.qk159", "warm.x.qk159" }));
    const auto names = p.getAllPresetNames();
    EXPECT_EQ (names.joinIntoString ("|"), "QK.1|QK.5|QK.9|QK.15|QK.19|QK.59|QK.159|.HIDDEN|A|A|B|C|LINK|WARM.X");
}

TEST (UserPresetFiles, ReadingRules)
{
    struct Case
    {
        const char* name;
        juce::String content;
        std::function<void (VeltoProcessor&)> check;
    };
    const juce::String bomb = "<?xml version=\"1.0\"?><!DOCTYPE QK159 [<!ENTITY a \"aaaaaaaaaaaaaaaa\">"
                              "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                              "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
                              "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
                              "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
                              "<!ENTITY x \"&x;\">]>"
                              "<QK159><PARAM id=\"decay\" value=\"0.1\" note=\"&e;&x;\"/></QK159>";
    const auto leaked = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("qk159-entity.txt");
    leaked.replaceWithText ("<PARAM id=\"decay\" value=\"0.1\"/>");
    const juce::String external = "<?xml version=\"1.0\"?><!DOCTYPE QK159 SYSTEM \"" + leaked.getFullPathName() +
                                  "\">"
                                  "<QK159>&leak;</QK159>";
    const auto oversized = presetXml (paramXml ("decay", "0.1") + "<!--" + juce::String::repeatedString ("x", 1 << 20) + "-->");

    const auto decayIs = [] (float expected)
    { return [expected] (VeltoProcessor& p) { EXPECT_FLOAT_EQ (valueOf (p, "decay"), expected); }; };
    const auto unchanged = [] (VeltoProcessor& p)
    {
        EXPECT_FLOAT_EQ (valueOf (p, "decay"), 0.389f);
        EXPECT_EQ (p.soundOrder, juce::StringArray ({ "rhodes", "strings", "bass" }));
    };

    // clang-format off
    const Case cases[] = {
        { "another root tag", presetXml (paramXml ("decay", "0.25"), "SOMETHING"), decayIs (0.25f) },
        { "tuning is never loaded", presetXml (paramXml ("tuning", "470")), [] (VeltoProcessor& p) { EXPECT_FLOAT_EQ (valueOf (p, "tuning"), 432.0f); } },
        // clang-format on
        { "only the named parameters change", presetXml (paramXml ("decay", "0.25") + paramXml ("volume", "0.5")),
          [] (VeltoProcessor& p)
          {
              EXPECT_FLOAT_EQ (valueOf (p, "decay"), 0.25f);
              EXPECT_FLOAT_EQ (valueOf (p, "volume"), 0.5f);
              EXPECT_FLOAT_EQ (valueOf (p, "speed"), 0.687f);
              EXPECT_EQ (p.soundOrder, juce::StringArray ({ "rhodes", "strings", "bass" }));
          } },
        { "the first of two entries", presetXml (paramXml ("decay", "0.25") + paramXml ("decay", "0.75")), decayIs (0.25f) },
        { "clamped and snapped", presetXml (paramXml ("volume", "2") + paramXml ("basstype", "2.6")),
          [] (VeltoProcessor& p)
          {
              EXPECT_EQ (valueOf (p, "volume"), 1.0f);
              EXPECT_EQ (valueOf (p, "basstype"), 3.0f);
          } },
        { "not a number reads 0", presetXml (paramXml ("decay", "soft")), decayIs (0.0f) },
        { "missing value reads 0", presetXml ("<PARAM id=\"decay\"/>"), decayIs (0.0f) },
        { "NaN is not applied", presetXml (paramXml ("decay", "nan")), decayIs (0.389f) },
        { "infinity is not applied", presetXml (paramXml ("decay", "-inf")), decayIs (0.389f) },
        { "endless exponent", presetXml (paramXml ("decay", "1e-77777777777777")), decayIs (0.0f) },
        { "layout applied", presetXml ("<LAYOUT sounds=\"bass,rhodes\"><LABELS tone=\"T\"/></LAYOUT>"),
          [] (VeltoProcessor& p)
          {
              EXPECT_EQ (p.soundOrder, juce::StringArray ({ "bass", "strings", "rhodes" }));
              EXPECT_EQ (p.labelFor ("tone", "TONE"), "T");
          } },
        { "empty file", "", unchanged },
        { "not xml", "decay = 0.1", unchanged },
        { "entity expansion bomb", bomb, unchanged },
        { "external entity", external, unchanged },
        { "over one mebibyte", oversized, unchanged },
    };

    const NoFrameworkAssertions watch;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PresetFolder folder;
        folder.write ("QK.5 TEST.qk159", c.content);
        auto p = knownProcessor();
        const auto serial = p->presetSerial.load();
        p->loadPreset (7);
        c.check (*p);
        // Readable or not, the entry becomes the current preset.
        EXPECT_EQ (p->presetIndex, 7);
        EXPECT_EQ (p->presetName, "QK.5 TEST");
        EXPECT_EQ (p->loadedMask, p->soundMask());
        EXPECT_EQ (p->presetSerial.load(), serial + 1);
    }
    leaked.deleteFile();
}

TEST (UserPresetFiles, SavedPresetListsAndLoadsBack)
{
    PresetFolder folder;
    folder.dir.deleteRecursively(); // saving creates the folder

    auto p = knownProcessor();
    setValue (*p, "src_rhodes", 1.0f);
    setValue (*p, "volume", 0.3f);
    setValue (*p, "basstype", 2.0f);
    p->knobOrder.move (0, 17);
    p->rebuildFxOrder();
    p->knobLabels.set ("tone", "GLASS");
    const auto serial = p->presetSerial.load();

    ASSERT_TRUE (p->saveUserPreset (" warm pad "));
    const auto file = folder.dir.getChildFile ("QK.59 WARM PAD.qk159");
    ASSERT_TRUE (file.existsAsFile());
    EXPECT_EQ (p->presetName, "QK.59 WARM PAD");
    EXPECT_EQ (p->presetIndex, 7);
    EXPECT_EQ (p->loadedMask, 6);
    EXPECT_EQ (p->presetSerial.load(), serial) << "saving is no preset load";
    EXPECT_EQ (p->displayPresetName(), "QK.59 WARM PAD");

    const auto text = file.loadFileAsString();
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<QK159>\r\n  <PARAM id=\"air\"")) << text;
    EXPECT_TRUE (text.endsWith ("</QK159>\r\n"));
    EXPECT_EQ (text.indexOf ("<LAYOUT"), text.lastIndexOf ("<LAYOUT"));
    EXPECT_FALSE (text.contains ("presetName"));

    auto q = std::make_unique<VeltoProcessor>();
    const auto index = q->getAllPresetNames().indexOf ("QK.59 WARM PAD");
    ASSERT_EQ (index, 7);
    q->loadPreset (index);
    EXPECT_FLOAT_EQ (valueOf (*q, "tuning"), 440.0f) << "the tuning stays with the instance";
    setValue (*q, "tuning", 432.0f);
    EXPECT_EQ (normalisedValues (*q), normalisedValues (*p));
    EXPECT_EQ (q->knobOrder, p->knobOrder);
    EXPECT_EQ (q->soundOrder, p->soundOrder);
    EXPECT_EQ (q->knobLabels, p->knobLabels);
    EXPECT_EQ (fxOrderOf (*q), fxOrderOf (*p));
    EXPECT_EQ (q->displayPresetName(), "QK.59 WARM PAD");
}

TEST (UserPresetFiles, SavedNames)
{
    PresetFolder folder;
    struct Case
    {
        const char* typed;
        int mask;
        const char* saved;
        int presetIndex;
    };
    // clang-format off
    const Case cases[] = {
        { "qk.1 bassline", 7, "QK.1 BASSLINE", 7 },   // a typed prefix stays
        { "a/b:c?", 2, "QK.5 ABC", 8 },               // characters a file name cannot hold are removed
        { "qk.15", 3, "QK.15", 3 },                   // the factory entry of that name comes first
    };
    // clang-format on
    for (const auto& c : cases)
    {
        VeltoProcessor p;
        setValue (p, "src_bass", (c.mask & 1) != 0 ? 1.0f : 0.0f);
        setValue (p, "src_strings", (c.mask & 2) != 0 ? 1.0f : 0.0f);
        setValue (p, "src_rhodes", (c.mask & 4) != 0 ? 1.0f : 0.0f);
        ASSERT_TRUE (p.saveUserPreset (c.typed)) << c.typed;
        EXPECT_TRUE (folder.dir.getChildFile (juce::String (c.saved) + ".qk159").existsAsFile()) << c.typed;
        EXPECT_EQ (p.presetName, c.saved);
        EXPECT_EQ (p.presetIndex, c.presetIndex) << c.typed;
    }

    VeltoProcessor p;
    for (const char* typed : { "", "   ", "/:?" })
    {
        EXPECT_FALSE (p.saveUserPreset (typed)) << typed;
        EXPECT_EQ (p.presetIndex, 1);
        EXPECT_EQ (p.presetName, "QK.5");
    }
    EXPECT_EQ (p.userPresetFiles().size(), 3);
}

TEST (UserPresetFiles, FilesWithBinaryAttributesChangeNothing)
{
    const PresetFolder folder;
    const juce::String hostile[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <QK159 base64:presetName=\"-8.AAAA\"/>",
        presetXml ("<LAYOUT><LABELS base64:tone=\"2000000000.AAAA\"/></LAYOUT>"),
        presetXml (paramXml ("decay", "0.5") +
                   "<LAYOUT knobs=\"shine\"><LABELS base64:tone=\"4.AAAA\" base64:tone=\".AAAA\"/></LAYOUT>"),
        presetXml ("<PARAM id=\"decay\" base64:value=\"16.AAAA\"/>"),
    };

    const NoFrameworkAssertions watch;
    for (const auto& content : hostile)
    {
        SCOPED_TRACE (content);
        const auto file = folder.write ("QK.5 HOSTILE.qk159", content);
        VeltoProcessor p;
        setValue (p, "decay", 0.125f);
        p.knobLabels.set ("tone", "MINE");
        const auto before = chunkOf (p);
        EXPECT_FALSE (p.applyUserPresetFile (file));
        EXPECT_EQ (chunkOf (p), before);

        const auto layout = p.layoutTree();
        const auto values = normalisedValues (p);
        p.loadPreset (7);
        EXPECT_EQ (p.presetName, "QK.5 HOSTILE") << "the entry still becomes the current preset";
        EXPECT_EQ (normalisedValues (p), values);
        EXPECT_TRUE (p.layoutTree().isEquivalentTo (layout));
    }
}
