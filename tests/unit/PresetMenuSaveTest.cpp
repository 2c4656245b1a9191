#include "ViewInputSupport.h"

#include "processor/UserFiles.h"
#include "processor/UserPresetName.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace viewinput;

namespace
{
struct MenuItem
{
    int id;
    juce::String text;
    bool ticked;
};

struct MenuShape
{
    std::vector<MenuItem> items;
    std::vector<int> separatorsBefore; // positions among the items
};

MenuShape shapeOf (const juce::PopupMenu& menu)
{
    MenuShape shape;
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
    {
        const auto& item = it.getItem();
        if (item.isSeparator)
            shape.separatorsBefore.push_back ((int) shape.items.size());
        else
            shape.items.push_back ({ item.itemID, item.text, item.isTicked });
    }
    return shape;
}

// Each test gets an empty presets folder under the private home.
struct PresetFiles : ViewFixture
{
    juce::File folder = VeltoProcessor::userPresetDir();

    void SetUp() override { folder.getParentDirectory().deleteRecursively(); }

    void TearDown() override
    {
        ViewFixture::TearDown();
        chmod (folder.getFullPathName().toRawUTF8(), 0755);
        folder.getParentDirectory().deleteRecursively();
    }

    void addUserFile (const juce::String& name, const juce::String& content = "<QK159/>")
    {
        folder.createDirectory();
        ASSERT_TRUE (folder.getChildFile (name + ".qk159").replaceWithText (content));
    }

    static juce::String presetWithDecay (float decay)
    {
        return "<QK159><PARAM id=\"decay\" value=\"" + juce::String (decay) + "\"/></QK159>";
    }

    // The menu's choice handler for the item of that name, as the menu was when it opened.
    std::function<void()> chooseFromMenu (const juce::String& name)
    {
        auto choices = velto::ui::presetMenuFor (proc);
        const auto shape = shapeOf (choices.menu);
        for (const auto& item : shape.items)
            if (item.text == name)
                return [handler = velto::ui::presetChoiceHandler (view.get(), choices.files), id = item.id] { handler (id); };
        ADD_FAILURE() << "no item " << name;
        return [] {};
    }

    void setSounds (int mask)
    {
        setValue ("src_bass", (mask & 1) ? 1.0f : 0.0f);
        setValue ("src_strings", (mask & 2) ? 1.0f : 0.0f);
        setValue ("src_rhodes", (mask & 4) ? 1.0f : 0.0f);
    }

    juce::StringArray filesInFolder()
    {
        juce::StringArray names;
        for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
            names.add (f.getFileName());
        names.sort (false);
        return names;
    }
};

const juce::StringArray factoryTags { "QK.1", "QK.5", "QK.9", "QK.15", "QK.19", "QK.59", "QK.159" };
} // namespace

TEST_F (PresetFiles, MenuWithoutUserPresetsHasTheSevenTagsOnly)
{
    proc.loadPreset (1);
    const auto shape = shapeOf (velto::ui::presetMenuFor (proc).menu);
    ASSERT_EQ (shape.items.size(), 7u);
    EXPECT_TRUE (shape.separatorsBefore.empty());
    for (int k = 0; k < 7; ++k)
    {
        EXPECT_EQ (shape.items[(size_t) k].id, k + 1);
        EXPECT_EQ (shape.items[(size_t) k].text, factoryTags[k]);
        EXPECT_EQ (shape.items[(size_t) k].ticked, k == 1) << k;
    }

    velto::ui::presetChoiceHandler (view.get(), {}) (6); // "QK.59"
    EXPECT_EQ (proc.presetIndex, 5);
}

TEST_F (PresetFiles, AnswerAfterTheViewClosedOrDismissedLoadsNothing)
{
    const auto handler = velto::ui::presetChoiceHandler (view.get(), {});
    const auto serial = proc.presetSerial.load();
    handler (0);
    handler (-1);
    EXPECT_EQ (proc.presetSerial.load(), serial);
    view.reset();
    handler (3);
    EXPECT_EQ (proc.presetSerial.load(), serial);
}

TEST (UserPresetName, TypedNamesBecomeSafeFileNames)
{
    const auto utf8 = [] (const char* s) { return juce::String (juce::CharPointer_UTF8 (s)); };
    struct Case
    {
        juce::String typed;
        int mask;
        juce::String expected;
    };
    // clang-format off
    const std::vector<Case> cases = {
        { " warm pad ", 6, "QK.59 WARM PAD" },
        { "qk.1 bassline", 7, "QK.1 BASSLINE" },   // a typed prefix stays, whatever sounds are on
        { "qk.15", 1, "QK.15" },
        { "a/b:c", 2, "QK.5 ABC" },                // the framework's illegal characters go
        { "../../etc/passwd", 4, "QK.9 ....ETCPASSWD" },
        { "~root", 4, "QK.9 ~ROOT" },
        { "", 2, {} },
        { "   ", 2, {} },
        { "/:*?", 2, {} },
        { "tab\there", 2, "QK.5 TABHERE" },         // control characters go
        { "line\nbreak\r", 2, "QK.5 LINEBREAK" },
        { utf8 ("evil\xe2\x80\xaegpj.exe"), 2, "QK.5 EVILGPJ.EXE" }, // right-to-left override
        { utf8 ("\xe2\x81\xa6iso\xe2\x81\xa9late\xe2\x80\x8f"), 2, "QK.5 ISOLATE" },
        { utf8 ("\xc2\x85next"), 2, "QK.5 NEXT" },  // a C1 control
        { "unit\x1fsep", 2, "QK.5 UNITSEP" },       // the last C0 control goes...
        { "two words", 2, "QK.5 TWO WORDS" },       // ...the blank after it stays
        { "del\x7f", 2, "QK.5 DEL" },               // DEL goes
        { "de\x7fl\x7f\x7f", 2, "QK.5 DEL" },
        { utf8 ("\xc2\x9f" "apc"), 2, "QK.5 APC" },   // the last C1 control goes...
        { utf8 ("no\xc2\xa0" "break"), 2, utf8 ("QK.5 NO\xc2\xa0" "BREAK") }, // ...the no-break space after it stays
        { utf8 ("\xe2\x80\xae"), 2, {} },
        { "qk.", 0, "QK." },
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_EQ (userPresetName (c.typed, c.mask), c.expected) << c.typed;
}

TEST (UserPresetName, LongNamesFitTheFileSystemAtACharacterBoundary)
{
    // 128 characters survive the legal-name rule; in a three-byte script that is 384 bytes.
    juce::String wide;
    for (int i = 0; i < 200; ++i)
        wide += juce::String::charToString ((juce::juce_wchar) 0x6f22);
    const auto name = userPresetName (wide, 6);
    // The file name and the temporary name it is first written under fit in 255 bytes.
    EXPECT_LE (name.getNumBytesAsUTF8() + 6 + userfiles::temporaryNameExtraBytes, 255u);
    EXPECT_GT (name.getNumBytesAsUTF8() + 6 + userfiles::temporaryNameExtraBytes, 252u); // cut no shorter than needed
    EXPECT_TRUE (name.startsWith ("QK.59 "));
    EXPECT_TRUE (name.endsWithChar ((juce::juce_wchar) 0x6f22)); // whole characters only
    EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (name.toRawUTF8(), (int) name.getNumBytesAsUTF8()));

    const juce::String ascii = juce::String::repeatedString ("x", 300);
    EXPECT_EQ (userPresetName (ascii, 2), "QK.5 " + juce::String::repeatedString ("X", 128));

    const auto folder = juce::File ("/tmp/presets");
    EXPECT_EQ (userPresetFileIn (folder, name).getParentDirectory(), folder);
    EXPECT_EQ (userPresetFileIn (folder, "a/b"), juce::File());
    EXPECT_EQ (userPresetFileIn (folder, ".."), juce::File());
    EXPECT_EQ (userPresetFileIn (folder, "~x"), juce::File());
    EXPECT_EQ (userPresetFileIn (folder, {}), juce::File());
    EXPECT_EQ (userPresetFileIn (folder, "QK.5 A").getFileName(), "QK.5 A.qk159");
}

TEST_F (PresetFiles, ASaveThatCannotWriteChangesNothing)
{
    // A presets "folder" that is a plain file cannot hold presets, for any user.
    folder.getParentDirectory().createDirectory();
    ASSERT_TRUE (folder.replaceWithText ("not a folder"));
    proc.loadPreset (1);
    const auto name = proc.presetName;
    const auto index = proc.presetIndex;
    const auto mask = proc.loadedMask;
    setSounds (7);
    EXPECT_FALSE (proc.saveUserPreset ("blocked"));
    EXPECT_EQ (proc.presetName, name);
    EXPECT_EQ (proc.presetIndex, index);
    EXPECT_EQ (proc.loadedMask, mask);
    EXPECT_TRUE (folder.existsAsFile());
}

TEST_F (PresetFiles, AReadOnlyFolderChangesNothing)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "the superuser writes into read-only folders";
    folder.createDirectory();
    chmod (folder.getFullPathName().toRawUTF8(), 0555);
    proc.loadPreset (1);
    EXPECT_FALSE (proc.saveUserPreset ("blocked"));
    EXPECT_EQ (proc.presetName, "QK.5");
    EXPECT_EQ (proc.presetIndex, 1);
}

// The dialog is a window of its own: these run where a display exists (the Xvfb script).
struct SaveDialog : PresetFiles
{
    void SetUp() override
    {
        if (! haveDisplay())
            GTEST_SKIP() << "needs a display";
        PresetFiles::SetUp();
    }

    void answer (const juce::String& text, int result)
    {
        ASSERT_NE (view->saveDialog, nullptr);
        if (auto* field = view->saveDialog->getTextEditor ("name"))
            field->setText (text);
        view->saveDialog->exitModalState (result);
        pump (60);
    }
};

TEST_F (SaveDialog, CancelOrAnEmptyNameWritesNothing)
{
    proc.loadPreset (1);
    for (const auto& [text, result] : std::vector<std::pair<juce::String, int>> { { "something", 0 }, { "", 1 }, { " / ", 1 } })
    {
        view->openSave();
        answer (text, result);
        EXPECT_EQ (view->saveDialog, nullptr);
        EXPECT_FALSE (folder.exists());
        EXPECT_EQ (proc.presetName, "QK.5");
        EXPECT_EQ (proc.presetIndex, 1);
        EXPECT_EQ (proc.loadedMask, 2);
    }
}

TEST_F (SaveDialog, AReplacedDialogsAnswerDoesNotTouchItsSuccessor)
{
    view->openSave();
    view->openSave(); // the first is deleted; its late answer must not close or save through the second
    auto* second = view->saveDialog.get();
    pump (60);
    EXPECT_EQ (view->saveDialog.get(), second);
    EXPECT_FALSE (folder.exists());
    answer ("kept", 0);
    EXPECT_EQ (view->saveDialog, nullptr);
}

TEST_F (SaveDialog, ClosingTheViewWithTheDialogOrTheMenuOpenLeavesNothingBehind)
{
    FrameworkAssertions assertions;
    view->openSave();
    view.reset();
    pump (60);
    EXPECT_FALSE (folder.exists());

    view = std::make_unique<VeltoView> (proc);
    auto window = std::make_unique<juce::DocumentWindow> ("host", juce::Colours::black, 0);
    window->setContentNonOwned (view.get(), true);
    window->setVisible (true);
    const auto serial = proc.presetSerial.load();
    click (view->presetPart (1).getCentre()); // opens the preset menu
    pump (60);
    window->clearContentComponent();
    view.reset(); // the menu still draws with the view's look: it must let go first
    pump (300);
    EXPECT_EQ (proc.presetSerial.load(), serial);
    window.reset();
    pump (30);
    EXPECT_FALSE (assertions.any()) << assertions.text();
}

TEST_F (PresetFiles, MenuWithTwoUserPresetsHasASeparatorAndNineItems)
{
    addUserFile ("QK.9 WARM");
    addUserFile ("QK.15");
    const auto shape = shapeOf (velto::ui::presetMenuFor (proc).menu);
    ASSERT_EQ (shape.items.size(), 9u);
    EXPECT_EQ (shape.separatorsBefore, std::vector<int> { 7 });
    EXPECT_EQ (shape.items[7].id, 8);
    EXPECT_EQ (shape.items[7].text, "QK.15");
    EXPECT_EQ (shape.items[8].text, "QK.9 WARM");

    // With strings and bass on, the tag and the user preset named like it are ticked together.
    setSounds (3);
    const auto ticked = shapeOf (velto::ui::presetMenuFor (proc).menu);
    EXPECT_TRUE (ticked.items[3].ticked);
    EXPECT_TRUE (ticked.items[7].ticked);
    EXPECT_FALSE (ticked.items[8].ticked);

    velto::ui::presetChoiceHandler (view.get(), velto::ui::presetMenuFor (proc).files) (8); // the first user preset
    EXPECT_EQ (proc.presetIndex, 7);
    EXPECT_EQ (proc.presetName, "QK.15");
}

TEST_F (PresetFiles, MenuTicksFollowTheLiveSounds)
{
    proc.loadPreset (1);
    setSounds (3);
    auto shape = shapeOf (velto::ui::presetMenuFor (proc).menu);
    EXPECT_TRUE (shape.items[3].ticked); // "QK.15"
    EXPECT_FALSE (shape.items[1].ticked);

    setSounds (0); // host automation can switch all three off: nothing is ticked
    shape = shapeOf (velto::ui::presetMenuFor (proc).menu);
    for (const auto& item : shape.items)
        EXPECT_FALSE (item.ticked) << item.text;
}

TEST_F (PresetFiles, UnsafeNamesAreSavedInsideTheFolderUnderTheirSafeName)
{
    setSounds (6);
    const auto utf8 = [] (const char* t) { return juce::String (juce::CharPointer_UTF8 (t)); };
    juce::String wide;
    for (int i = 0; i < 150; ++i)
        wide += juce::String::charToString ((juce::juce_wchar) 0x6f22);

    for (const auto& typed : { utf8 ("evil\xe2\x80\xaegpj.exe"), juce::String ("../../up"), juce::String ("tab\there"), wide })
    {
        ASSERT_TRUE (proc.saveUserPreset (typed)) << typed;
        const auto expected = userPresetName (typed, 6);
        EXPECT_EQ (proc.presetName, expected);
        EXPECT_TRUE (folder.getChildFile (expected + ".qk159").existsAsFile()) << expected;
    }
    EXPECT_EQ (filesInFolder().size(), 4);
    for (const auto& name : filesInFolder())
        EXPECT_LE (name.getNumBytesAsUTF8(), 255u);
    EXPECT_FALSE (folder.getParentDirectory().getParentDirectory().getChildFile ("UP.qk159").exists());

    const auto before = filesInFolder();
    const auto name = proc.presetName;
    EXPECT_FALSE (proc.saveUserPreset (utf8 ("\xe2\x80\xae/\t")));
    EXPECT_EQ (filesInFolder(), before);
    EXPECT_EQ (proc.presetName, name);
}

TEST_F (SaveDialog, PressingSaveOpensTheDialogAndSaveWrites)
{
    setSounds (6);
    click (view->presetPart (3).getCentre());
    ASSERT_NE (view->saveDialog, nullptr);
    EXPECT_EQ (view->saveDialog->getName(), "SAVE SOUND");
    EXPECT_TRUE (view->saveDialog->isCurrentlyModal());
    EXPECT_EQ (view->saveDialog->getTextEditorContents ("name"), "");
    EXPECT_EQ (view->saveDialog->getNumButtons(), 2);

    answer (" warm pad ", 1);
    EXPECT_EQ (view->saveDialog, nullptr);
    EXPECT_EQ (filesInFolder(), juce::StringArray ("QK.59 WARM PAD.qk159"));
    EXPECT_EQ (proc.presetName, "QK.59 WARM PAD");

    // Reopened over the user preset, it offers the name without its tag; saving replaces the file.
    view->openSave();
    EXPECT_EQ (view->saveDialog->getTextEditorContents ("name"), "WARM PAD");
    answer ("WARM PAD", 1);
    EXPECT_EQ (filesInFolder(), juce::StringArray ("QK.59 WARM PAD.qk159"));
}

// The framework resolves a font without a face of its own through the process's global look,
// which would give the system's sans-serif: the dialog's texts must come in the panel's face.
TEST_F (SaveDialog, DrawsItsTextsInThePanelsFace)
{
    view->openSave();
    ASSERT_NE (view->saveDialog, nullptr);
    auto& dialog = *view->saveDialog;
    auto* field = dialog.getTextEditor ("name");
    ASSERT_NE (field, nullptr);
    EXPECT_EQ (field->getFont().getTypefacePtr(), view->regularFace);

    auto& look = dialog.getLookAndFeel();
    EXPECT_EQ (look.getAlertWindowTitleFont().getTypefacePtr(), view->regularFace);
    EXPECT_EQ (look.getAlertWindowMessageFont().getTypefacePtr(), view->regularFace);
    for (int i = 0; i < dialog.getNumButtons(); ++i)
        if (auto* button = dynamic_cast<juce::TextButton*> (dialog.getButton (i)))
            EXPECT_EQ (button->getLookAndFeel().getTextButtonFont (*button, button->getHeight()).getTypefacePtr(),
                       view->regularFace)
                << button->getButtonText();
    answer ("", 0);
}

// The menu lists files when it opens and loads one when it closes: in between, files may come and
// go. What loads is the file that was chosen, or nothing.
TEST_F (PresetFiles, AChoiceLoadsTheFileThatWasChosenOrNothing)
{
    addUserFile ("A00 GOOD", presetWithDecay (0.25f));
    auto choose = chooseFromMenu ("A00 GOOD");
    addUserFile ("A", presetWithDecay (0.75f)); // lists before the chosen file
    choose();
    EXPECT_EQ (proc.presetName, "A00 GOOD");
    EXPECT_EQ (proc.presetIndex, 8) << "its place in the list as it is now";
    EXPECT_FLOAT_EQ (valueOf ("decay"), 0.25f);

    // Replaced in the meantime: the file of that name is read as it is now.
    choose = chooseFromMenu ("A00 GOOD");
    addUserFile ("A00 GOOD", presetWithDecay (0.5f));
    choose();
    EXPECT_FLOAT_EQ (valueOf ("decay"), 0.5f);

    // Gone in the meantime: nothing loads, not even the file that took its place in the list.
    proc.loadPreset (1);
    choose = chooseFromMenu ("A00 GOOD");
    folder.getChildFile ("A00 GOOD.qk159").deleteFile();
    addUserFile ("B", presetWithDecay (0.125f));
    const auto serial = proc.presetSerial.load();
    view->tick (1000.0);
    choose();
    EXPECT_EQ (proc.presetName, "QK.5");
    EXPECT_EQ (proc.presetSerial.load(), serial);
    EXPECT_FLOAT_EQ (valueOf ("decay"), 0.389f);
    EXPECT_EQ (view->presetSlotText(), "NOT LOADED");
}

TEST_F (PresetFiles, ARefusedFileIsNotTheCurrentPresetAndThePanelSaysSo)
{
    const auto deep = "<QK159>" + juce::String::repeatedString ("<a>", 40000) + juce::String::repeatedString ("</a>", 40000) +
                      "<PARAM id=\"decay\" value=\"0.25\"/></QK159>";
    addUserFile ("EMPTY", {});
    addUserFile ("DEEP", deep);
    addUserFile ("OTHER ROOT", "<PRESET><PARAM id=\"decay\" value=\"0.25\"/></PRESET>");
    addUserFile ("HUGE", presetWithDecay (0.25f));
    ASSERT_EQ (::truncate (folder.getChildFile ("HUGE.qk159").getFullPathName().toRawUTF8(), 50 << 20), 0); // 50 MB

    for (const auto* name : { "EMPTY", "DEEP", "OTHER ROOT", "HUGE" })
    {
        SCOPED_TRACE (name);
        proc.loadPreset (1);
        const auto serial = proc.presetSerial.load();
        auto choose = chooseFromMenu (name);
        view->tick (1000.0);
        choose();
        EXPECT_EQ (proc.presetName, "QK.5");
        EXPECT_EQ (proc.presetIndex, 1);
        EXPECT_EQ (proc.presetSerial.load(), serial);
        EXPECT_FLOAT_EQ (valueOf ("decay"), 0.389f);
        EXPECT_EQ (view->presetSlotText(), "NOT LOADED");
        view->tick (1000.0 + VeltoView::presetNoticeSeconds - 0.1);
        EXPECT_EQ (view->presetSlotText(), "NOT LOADED");
        view->tick (1000.0 + VeltoView::presetNoticeSeconds + 0.1);
        EXPECT_EQ (view->presetSlotText(), "QK.5") << "for a while only";
    }
}

TEST_F (PresetFiles, FilesLeftOutForTheirNamesAreSaidInTheMenu)
{
    folder.createDirectory();
    for (const std::string name : { "X\xc0\xafQK.1.qk159", "\xff.qk159" })
    {
        const auto path = std::string (folder.getFullPathName().toRawUTF8()) + "/" + name;
        const auto fd = ::open (path.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE (fd, 0);
        ::close (fd);
    }
    auto shape = shapeOf (velto::ui::presetMenuFor (proc).menu);
    ASSERT_EQ (shape.items.size(), 8u);
    EXPECT_EQ (shape.separatorsBefore, std::vector<int> { 7 });
    EXPECT_EQ (shape.items[7].text, "2 FILES NOT SHOWN: NAME NOT UTF-8");
    EXPECT_LT (shape.items[7].id, 0) << "a line that cannot be chosen";
    for (const auto& item : shape.items)
        EXPECT_FALSE (item.text == "QK.1" && item.id != 1) << "no second QK.1";

    addUserFile ("QK.9 WARM");
    shape = shapeOf (velto::ui::presetMenuFor (proc).menu);
    ASSERT_EQ (shape.items.size(), 9u);
    EXPECT_EQ (shape.items[7].text, "QK.9 WARM");
    EXPECT_EQ (shape.items[8].text, "2 FILES NOT SHOWN: NAME NOT UTF-8");
}

// Saving that fails keeps the dialog open with a short word, so that the user neither takes the
// sound for saved nor loses the name typed; the file that was there stays as it was.
TEST_F (SaveDialog, ASaveThatFailsKeepsTheDialogOpenAndSaysSo)
{
    proc.loadPreset (1);
    folder.getParentDirectory().createDirectory();
    ASSERT_TRUE (folder.replaceWithText ("not a folder")); // nothing can be written under it
    view->openSave();
    answer ("blocked", 1);
    ASSERT_NE (view->saveDialog, nullptr) << "the dialog closed as if saved";
    EXPECT_TRUE (view->saveDialog->isCurrentlyModal());
    EXPECT_TRUE (view->saveDialog->isVisible());
    EXPECT_EQ (view->saveDialog->getTextEditorContents ("name"), "blocked");
    EXPECT_TRUE (view->saveDialog->getDescription().contains ("NOT SAVED")) << view->saveDialog->getDescription();
    EXPECT_EQ (proc.presetName, "QK.5");
    EXPECT_EQ (folder.loadFileAsString(), "not a folder");

    // Once the folder can be written, the same dialog saves; or the user cancels.
    folder.deleteFile();
    answer ("blocked", 1);
    EXPECT_EQ (view->saveDialog, nullptr);
    EXPECT_EQ (proc.presetName, "QK.5 BLOCKED");
    EXPECT_EQ (filesInFolder(), juce::StringArray ("QK.5 BLOCKED.qk159"));

    folder.deleteRecursively();
    ASSERT_TRUE (folder.replaceWithText ("x"));
    view->openSave();
    answer ("again", 1);
    ASSERT_NE (view->saveDialog, nullptr);
    answer ("again", 0);
    EXPECT_EQ (view->saveDialog, nullptr);
}
