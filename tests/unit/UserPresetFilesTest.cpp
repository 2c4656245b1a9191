/*
 * Tests how the processor lists, reads and writes user preset files in a folder under the user's
 * music directory. `getAllPresetNames` puts the listed user files after the seven factory names,
 * so user presets take index 7 and up. Reading tests load a file through `loadPreset` and check
 * that a refused file changes neither the parameters nor the current preset's name, index or
 * serial. Writing tests cover the file name built from the sound mask and the typed text, the
 * file's layout, a round trip into a fresh processor, and a failed write that must leave the old
 * file whole. Other tests cover names that are not UTF-8 and how the music folder is found.
 */
#include "StateTestSupport.h"
#include "tests/support/FifoWatch.h"

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace statetest;

namespace
{
// Keeps only the file names, in the listing's order, so a whole listing can be compared in one
// check.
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
    // Starts from preset 1, which later checks show is named QK.5. It then moves the tuning to 432
    // and reorders the sounds, so a test can see whether a preset load touched either of them.
    auto p = std::make_unique<VeltoProcessor>();
    p->loadPreset (1);
    setValue (*p, "tuning", 432.0f);
    p->soundOrder = { "rhodes", "strings", "bass" };
    return p;
}
} // namespace

TEST (UserPresetFiles, FolderIsInTheUsersMusicFolder)
{
    // The message shows the tests rely on a home directory of their own, so deleting and creating
    // the preset folder here is expected.
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    EXPECT_TRUE (VeltoProcessor::userPresetDir().isAChildOf (home)) << "the tests run with a private home";
    EXPECT_EQ (VeltoProcessor::userPresetDir(),
               juce::File::getSpecialLocation (juce::File::userMusicDirectory).getChildFile ("QK.159/Presets"));
}

TEST (UserPresetFiles, ListingHoldsOnlyRegularPresetFilesInCaseInsensitiveOrder)
{
    {
        VeltoProcessor p;
        // With the folder removed, listing returns nothing and must not recreate the folder; only
        // the seven factory names remain.
        VeltoProcessor::userPresetDir().deleteRecursively();
        EXPECT_TRUE (p.userPresetFiles().isEmpty()) << "a missing folder lists nothing";
        EXPECT_FALSE (VeltoProcessor::userPresetDir().exists()) << "listing never creates the folder";
        EXPECT_EQ (p.getAllPresetNames().size(), 7);
    }

    PresetFolder folder;
    // The names cover case order, an upper-case extension, a dot inside the name, a hidden file,
    // another extension, and a bare name with no dot.
    for (const char* name : { "b.qk159", "A.qk159", "c.QK159", "warm.x.qk159", "a.qk159", ".hidden.qk159", "notes.txt", "qk159" })
        folder.write (name, presetXml (paramXml ("decay", "0.5")));
    // Adds a directory, a nested file, a FIFO, a symlink to a device and a symlink to a regular
    // file, all with the extension. Of these, the expected listing holds only the link to b.qk159.
    folder.dir.getChildFile ("d.qk159").createDirectory();
    folder.dir.getChildFile ("sub").createDirectory();
    folder.write ("sub/e.qk159", presetXml (paramXml ("decay", "0.5")));
    ASSERT_EQ (::mkfifo (folder.dir.getChildFile ("pipe.qk159").getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_EQ (::symlink ("/dev/null", folder.dir.getChildFile ("device.qk159").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (::symlink ("b.qk159", folder.dir.getChildFile ("link.qk159").getFullPathName().toRawUTF8()), 0);

    VeltoProcessor p;
    // The expected order ignores case, and A.qk159 comes before a.qk159. Hidden files are
    // included, c.QK159 shows the extension matches in any case, and warm.x keeps its inner dot.
    EXPECT_EQ (namesOf (p.userPresetFiles()),
               juce::StringArray ({ ".hidden.qk159", "A.qk159", "a.qk159", "b.qk159", "c.QK159", "link.qk159", "warm.x.qk159" }));
    const auto names = p.getAllPresetNames();
    // Factory names come first. User names follow upper-cased with the extension dropped, so
    // A.qk159 and a.qk159 both show as A.
    EXPECT_EQ (names.joinIntoString ("|"), "QK.1|QK.5|QK.9|QK.15|QK.19|QK.59|QK.159|.HIDDEN|A|A|B|C|LINK|WARM.X");
}

TEST (UserPresetFiles, ReadingRules)
{
    // Each case writes one file and loads it as preset 7 on a `knownProcessor`, then runs `check`.
    // `loads` says whether the file should have been applied.
    struct Case
    {
        const char* name;
        juce::String content;
        std::function<void (VeltoProcessor&)> check;
        bool loads = true;
    };
    // Each entity definition repeats the one before it 16 times, and a final entity refers to
    // itself. The case expects the whole file to be refused.
    const juce::String bomb = "<?xml version=\"1.0\"?><!DOCTYPE QK159 [<!ENTITY a \"aaaaaaaaaaaaaaaa\">"
                              "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                              "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
                              "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
                              "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
                              "<!ENTITY x \"&x;\">]>"
                              "<QK159><PARAM id=\"decay\" value=\"0.1\" note=\"&e;&x;\"/></QK159>";
    // A real file on disk is named by the DOCTYPE's SYSTEM identifier. Because the case expects a
    // refusal, the PARAM text in that file never reaches the processor.
    const auto leaked = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("qk159-entity.txt");
    leaked.replaceWithText ("<PARAM id=\"decay\" value=\"0.1\"/>");
    const juce::String external = "<?xml version=\"1.0\"?><!DOCTYPE QK159 SYSTEM \"" + leaked.getFullPathName() +
                                  "\">"
                                  "<QK159>&leak;</QK159>";
    // Pads a valid preset with a comment of 1 << 20 (1,048,576) characters, which puts the file
    // over one mebibyte.
    const auto oversized = presetXml (paramXml ("decay", "0.1") + "<!--" + juce::String::repeatedString ("x", 1 << 20) + "-->");

    // `decayIs` builds a check for one decay value. `unchanged` matches the state `knownProcessor`
    // leaves, with decay at 0.389 from preset 1.
    const auto decayIs = [] (float expected)
    { return [expected] (VeltoProcessor& p) { EXPECT_FLOAT_EQ (valueOf (p, "decay"), expected); }; };
    const auto unchanged = [] (VeltoProcessor& p)
    {
        EXPECT_FLOAT_EQ (valueOf (p, "decay"), 0.389f);
        EXPECT_EQ (p.soundOrder, juce::StringArray ({ "rhodes", "strings", "bass" }));
    };

    // clang-format off
    const Case cases[] = {
        { "another root tag", presetXml (paramXml ("decay", "0.25"), "SOMETHING"), unchanged, false },
        { "the root in other letter case", presetXml (paramXml ("decay", "0.25"), "qk159"), decayIs (0.25f) },
        { "tuning is never loaded", presetXml (paramXml ("tuning", "470")), [] (VeltoProcessor& p) { EXPECT_FLOAT_EQ (valueOf (p, "tuning"), 432.0f); } },
        // clang-format on
        { "only the named parameters change", presetXml (paramXml ("decay", "0.25") + paramXml ("volume", "0.5")),
          [] (VeltoProcessor& p)
          {
              // Parameters the file leaves out keep their values: speed stays at 0.687 and the
              // sound order stays as `knownProcessor` set it.
              EXPECT_FLOAT_EQ (valueOf (p, "decay"), 0.25f);
              EXPECT_FLOAT_EQ (valueOf (p, "volume"), 0.5f);
              EXPECT_FLOAT_EQ (valueOf (p, "speed"), 0.687f);
              EXPECT_EQ (p.soundOrder, juce::StringArray ({ "rhodes", "strings", "bass" }));
          } },
        { "the first of two entries", presetXml (paramXml ("decay", "0.25") + paramXml ("decay", "0.75")), decayIs (0.25f) },
        { "clamped and snapped", presetXml (paramXml ("volume", "2") + paramXml ("basstype", "2.6")),
          [] (VeltoProcessor& p)
          {
              // A volume of 2 is clamped to its maximum of 1, and a basstype of 2.6 snaps to the
              // nearest step, 3.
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
              // Strings is missing from the file's list, so it keeps its middle slot. Bass and
              // rhodes take the other two slots in the file's order.
              EXPECT_EQ (p.soundOrder, juce::StringArray ({ "bass", "strings", "rhodes" }));
              EXPECT_EQ (p.labelFor ("tone", "TONE"), "T");
          } },
        { "empty file", "", unchanged, false },
        { "not xml", "decay = 0.1", unchanged, false },
        { "entity expansion bomb", bomb, unchanged, false },
        { "external entity", external, unchanged, false },
        { "over one mebibyte", oversized, unchanged, false },
        { "40,000 levels deep",
          presetXml (juce::String::repeatedString ("<a>", 40000) + juce::String::repeatedString ("</a>", 40000) +
                     paramXml ("decay", "0.25")),
          unchanged, false },
    };

    const NoFrameworkAssertions watch;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case gets a fresh folder with one file, named QK.5 TEST, which the listing puts at
        // index 7.
        PresetFolder folder;
        folder.write ("QK.5 TEST.qk159", c.content);
        auto p = knownProcessor();
        // The serial is read before the load: an applied file raises it by exactly one, and a
        // refused file leaves it unchanged.
        const auto serial = p->presetSerial.load();
        p->loadPreset (7);
        c.check (*p);
        // Only a file that was applied becomes the current preset: the panel never names a
        // sound that was not loaded.
        EXPECT_EQ (p->presetIndex, c.loads ? 7 : 1);
        EXPECT_EQ (p->presetName, c.loads ? "QK.5 TEST" : "QK.5");
        // `loadedMask` must equal the mask of the sounds now switched on, whether or not the file
        // loaded.
        EXPECT_EQ (p->loadedMask, p->soundMask());
        EXPECT_EQ (p->presetSerial.load(), serial + (c.loads ? 1 : 0));
    }
    leaked.deleteFile();
}

TEST (UserPresetFiles, SavedPresetListsAndLoadsBack)
{
    PresetFolder folder;
    // The folder is deleted first, so `saveUserPreset` has to create it.
    folder.dir.deleteRecursively(); // saving creates the folder

    auto p = knownProcessor();
    setValue (*p, "src_rhodes", 1.0f);
    setValue (*p, "volume", 0.3f);
    setValue (*p, "basstype", 2.0f);
    // Moves a knob, rebuilds the effect order from it and relabels a knob, so the round trip
    // covers the layout as well as the parameters.
    p->knobOrder.move (0, 17);
    p->rebuildFxOrder();
    p->knobLabels.set ("tone", "GLASS");
    const auto serial = p->presetSerial.load();

    // The typed name is trimmed and upper-cased. The prefix comes from the sound mask: strings
    // plus rhodes is 6, which gives QK.59, just as mask 2 gives QK.5 in the later name tests.
    ASSERT_TRUE (p->saveUserPreset (" warm pad "));
    const auto file = folder.dir.getChildFile ("QK.59 WARM PAD.qk159");
    ASSERT_TRUE (file.existsAsFile());
    EXPECT_EQ (p->presetName, "QK.59 WARM PAD");
    EXPECT_EQ (p->presetIndex, 7);
    EXPECT_EQ (p->loadedMask, 6);
    EXPECT_EQ (p->presetSerial.load(), serial) << "saving is no preset load";
    EXPECT_EQ (p->displayPresetName(), "QK.59 WARM PAD");

    const auto text = file.loadFileAsString();
    // Checks the exact XML header, CRLF line endings and two-space indentation, with air as the
    // first parameter written.
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<QK159>\r\n  <PARAM id=\"air\"")) << text;
    EXPECT_TRUE (text.endsWith ("</QK159>\r\n"));
    // There is exactly one LAYOUT element and no presetName attribute.
    EXPECT_EQ (text.indexOf ("<LAYOUT"), text.lastIndexOf ("<LAYOUT"));
    EXPECT_FALSE (text.contains ("presetName"));

    // A second processor finds the file by its display name. The tuning is not restored by the
    // load, so it is set to 432 by hand before every normalised value is compared with the
    // processor that saved.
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
        // Bits 1, 2 and 4 of the mask switch on bass, strings and rhodes, so each expected prefix
        // follows from those three switches.
        VeltoProcessor p;
        setValue (p, "src_bass", (c.mask & 1) != 0 ? 1.0f : 0.0f);
        setValue (p, "src_strings", (c.mask & 2) != 0 ? 1.0f : 0.0f);
        setValue (p, "src_rhodes", (c.mask & 4) != 0 ? 1.0f : 0.0f);
        ASSERT_TRUE (p.saveUserPreset (c.typed)) << c.typed;
        EXPECT_TRUE (folder.dir.getChildFile (juce::String (c.saved) + ".qk159").existsAsFile()) << c.typed;
        EXPECT_EQ (p.presetName, c.saved);
        // The index follows the listing. QK.1 BASSLINE sorts at 7 and QK.5 ABC after it at 8,
        // while QK.15 matches the factory entry at 3.
        EXPECT_EQ (p.presetIndex, c.presetIndex) << c.typed;
    }

    VeltoProcessor p;
    // A name that is empty, blank or made only of removed characters is refused, and the current
    // preset stays QK.5 at index 1.
    for (const char* typed : { "", "   ", "/:?" })
    {
        EXPECT_FALSE (p.saveUserPreset (typed)) << typed;
        EXPECT_EQ (p.presetIndex, 1);
        EXPECT_EQ (p.presetName, "QK.5");
    }
    // Only the three saves in the loop above made files.
    EXPECT_EQ (p.userPresetFiles().size(), 3);
}

TEST (UserPresetFiles, FilesWithBinaryAttributesChangeNothing)
{
    const PresetFolder folder;
    // Each file holds attributes with a base64 prefix. Applying any of them must fail and leave
    // the state that `chunkOf` captures unchanged.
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

        // Loading the refused file as preset 7 must leave the values, the layout and the preset
        // name as they were.
        const auto layout = p.layoutTree();
        const auto values = normalisedValues (p);
        p.loadPreset (7);
        EXPECT_EQ (p.presetName, "QK.5") << "a refused file does not become the current preset";
        EXPECT_EQ (normalisedValues (p), values);
        EXPECT_TRUE (p.layoutTree().isEquivalentTo (layout));
    }
}

namespace
{
// A file whose name is these raw bytes (not necessarily UTF-8), holding a valid preset.
void writeRawName (const juce::File& folder, const std::string& name)
{
    // Builds the path from raw bytes and writes it with POSIX calls, so the name reaches the file
    // system exactly as given.
    const auto path = std::string (folder.getFullPathName().toRawUTF8()) + "/" + name;
    const auto text = presetXml (paramXml ("decay", "0.25"));
    const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE (fd, 0) << path;
    // A short or failed write stops this helper at once.
    ASSERT_EQ (::write (fd, text.toRawUTF8(), text.getNumBytesAsUTF8()), (ssize_t) text.getNumBytesAsUTF8());
    ::close (fd);
}
} // namespace

// The framework's listing decodes names leniently: an overlong "/" (C0 AF) cut a name so that
// "X", C0 AF, "QK.1" listed as "QK.1", beside the factory preset of that name.
TEST (UserPresetFiles, NamesThatAreNotUtf8AreLeftOutAndCounted)
{
    PresetFolder folder;
    // Four of these names carry the extension and hold bytes that are not valid UTF-8. The fifth
    // has a different extension.
    for (const std::string name :
         { "X\xc0\xafQK.1.qk159", "\xff\xfe.qk159", "bad\xed\xa0\x80.qk159", "cut\xe2\x82.qk159", "other\xff.txt" })
        writeRawName (folder.dir, name);
    // A name with valid multi-byte UTF-8 characters must still be listed.
    folder.write (juce::String::fromUTF8 ("QK.5 \xc3\xa9T\xc3\xa9.qk159"), presetXml (paramXml ("decay", "0.25")));

    VeltoProcessor p;
    int unreadable = -1;
    EXPECT_EQ (namesOf (p.userPresetFiles (&unreadable)),
               juce::StringArray (juce::String::fromUTF8 ("QK.5 \xc3\xa9T\xc3\xa9.qk159")));
    // The out-parameter counts four unreadable files; the one with the other extension is not
    // among them.
    EXPECT_EQ (unreadable, 4);
    // Seven factory names plus the single readable file.
    EXPECT_EQ (p.getAllPresetNames().size(), 8);
    EXPECT_FALSE (p.getAllPresetNames().joinIntoString ("|").contains ("QK.1|QK.1"));
}

TEST (UserPresetFiles, TheMusicFolderComesFromTheDesktopsFolderListWithoutWaitingOnIt)
{
    // The desktop's folder list names the music folder relative to this home directory.
    const auto home = juce::File ("~");
    const auto list = home.getChildFile (".config/user-dirs.dirs");
    const auto tunes = home.getChildFile ("Tunes");
    tunes.createDirectory();
    list.getParentDirectory().createDirectory();

    // A list that points at an existing Tunes folder is followed, and the result matches what the
    // framework itself returns.
    list.replaceWithText ("# written by hand\nXDG_MUSIC_DIR=\"$HOME/Tunes\"\n");
    EXPECT_EQ (VeltoProcessor::userPresetDir(), tunes.getChildFile ("QK.159/Presets"));
    EXPECT_EQ (VeltoProcessor::userPresetDir(),
               juce::File::getSpecialLocation (juce::File::userMusicDirectory).getChildFile ("QK.159/Presets"))
        << "the framework's own rule";

    // A music folder that does not exist, or a path without `$HOME`, falls back to Music under the
    // home directory.
    for (const char* text : { "XDG_MUSIC_DIR=\"$HOME/Gone\"\n", "XDG_MUSIC_DIR=\"relative\"\n" })
    {
        list.replaceWithText (text, false, false, nullptr);
        EXPECT_EQ (VeltoProcessor::userPresetDir(), home.getChildFile ("Music/QK.159/Presets")) << text;
    }
    {
        const NoFrameworkAssertions watch;
        // Overwrites the list in place with a byte that is not UTF-8. The folder then falls back
        // to Music.
        juce::FileOutputStream out (list);
        out.setPosition (0);
        out.truncate();
        const std::string notUtf8 ("XDG_MUSIC_DIR=\"$HOME/Tunes\xff\"\n");
        out.write (notUtf8.data(), notUtf8.size());
        out.flush();
        EXPECT_EQ (VeltoProcessor::userPresetDir(), home.getChildFile ("Music/QK.159/Presets")) << "a list that is not UTF-8";
    }
    {
        // `FifoWatch` puts a FIFO at the list's path. Finding the folder must fall back to Music,
        // and neither that call nor building a processor may wait on the FIFO.
        FifoWatch fifo (list);
        ASSERT_TRUE (fifo.made);
        EXPECT_EQ (VeltoProcessor::userPresetDir(), home.getChildFile ("Music/QK.159/Presets"));
        VeltoProcessor p; // a new instance lists the folder for its first preset load
        EXPECT_FALSE (fifo.readerWaited) << "the folder list was waited on";
    }
    list.deleteFile();
    tunes.deleteRecursively();
}

// On a full disk the write stops part way; the preset that was there before must survive whole.
TEST (UserPresetFiles, ASaveThatCannotWriteTheWholeFileLeavesTheOldOneIntact)
{
    PresetFolder folder;
    VeltoProcessor p;
    setValue (p, "decay", 0.25f);
    // An earlier save leaves a file of over 1500 bytes, so a 1000-byte limit is sure to cut the
    // next write short.
    ASSERT_TRUE (p.saveUserPreset ("qk.5 keep"));
    const auto file = folder.dir.getChildFile ("QK.5 KEEP.qk159");
    const auto before = file.loadFileAsString();
    ASSERT_GT (before.length(), 1500);
    const auto name = p.presetName;

    setValue (p, "decay", 0.75f);
    setValue (p, "src_bass", 1.0f);
    {
        // The file-size limit stands in for a disk that fills up after 1000 bytes.
        const auto oldHandler = std::signal (SIGXFSZ, SIG_IGN);
        rlimit old {};
        ASSERT_EQ (::getrlimit (RLIMIT_FSIZE, &old), 0);
        rlimit limited = old;
        limited.rlim_cur = 1000;
        ASSERT_EQ (::setrlimit (RLIMIT_FSIZE, &limited), 0);
        const auto saved = p.saveUserPreset ("qk.5 keep");
        ::setrlimit (RLIMIT_FSIZE, &old);
        std::signal (SIGXFSZ, oldHandler);
        EXPECT_FALSE (saved) << "a short write is a failed save";
    }
    // The old content, name and mask stay as they were, and no extra file, hidden or not, appears
    // beside the old one.
    EXPECT_EQ (file.loadFileAsString(), before);
    EXPECT_EQ (p.presetName, name);
    EXPECT_EQ (p.loadedMask, 2) << "the preset fields stay as they were";
    EXPECT_EQ (folder.dir.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 1);
    EXPECT_EQ (folder.dir.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1) << "no temporary file is left";

    // Without the limit the same save succeeds, and the mask now includes bass: 2 + 1 = 3.
    ASSERT_TRUE (p.saveUserPreset ("qk.5 keep"));
    EXPECT_NE (file.loadFileAsString(), before);
    EXPECT_EQ (p.loadedMask, 3);
}
