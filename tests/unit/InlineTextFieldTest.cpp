/*
 * Drives the view's inline text field through the view fixture: opened over the pitch setting or
 * under a knob, filled through its input filter, and closed by Return, Escape, another field, a
 * press on the view or the view's destruction. The pitch field commits concert A as one host
 * gesture, while label fields write upper-case knob labels and send no gesture. Return and
 * deletion arrive as posted messages, so steps pump the queue before checking.
 */
#include "ViewInputSupport.h"

using namespace viewinput;

namespace
{
struct InlineTextField : ViewFixture
{
    // Opens the field in tuning mode at fixed bounds with 440 as its text, at most six characters,
    // and only digits, point and comma allowed.
    void openPitchField() { view->startEdit ("tuning", { 1056.8f, 90.0f, 51.2f, 16.0f }, "440", 6, "0123456789.,"); }

    void openLabelField (const juce::String& knob, const juce::String& text = "OLD")
    {
        const auto cell = view->knobSlot (knobSlotOf (knob));
        // The label field sits inside the knob's cell, 2 px in from each side and 51 px down,
        // holds up to twelve characters and, with an empty allowed set, accepts any character.
        view->startEdit (knob, { cell.getX() + 2.0f, cell.getY() + 51.0f, cell.getWidth() - 4.0f, 14.0f }, text, 12, {});
    }

    // Typing goes through the field's input filter, as a user's keys would.
    void type (const juce::String& text)
    {
        view->inlineEditor->selectAll();
        view->inlineEditor->insertTextAtCaret (text);
    }

    void pressKey (int key)
    {
        view->inlineEditor->keyPressed (juce::KeyPress (key));
        pump();
    }
};
} // namespace

TEST_F (InlineTextField, PitchTextsCommitAsOneGesture)
{
    struct Case
    {
        const char* text;
        float expected;
        bool changes;
    };
    // The values show a comma read as a decimal point and results clamped to 400 to 480 Hz: 500
    // becomes 480, while 12 and 4.4.0 become 400; empty text, 0 or a lone separator leaves 452 and
    // sends no gesture.
    const Case cases[] = {
        { "441,5", 441.5f, true }, { "440.", 440.0f, true }, { "4.4.0", 400.0f, true }, { "500", 480.0f, true },
        { "12", 400.0f, true },    { "432", 432.0f, true },  { "", 452.0f, false },     { "0", 452.0f, false },
        { ".", 452.0f, false },    { ",", 452.0f, false },
    };
    for (const auto& c : cases)
    {
        // Starting every case from 452 Hz makes each commit a visible change and gives the
        // unchanged cases a value to keep.
        setHz (452.0f);
        openPitchField();
        type (c.text);
        // The log starts after typing, so it holds only what Return sets off.
        GestureLog log (proc);
        pressKey (juce::KeyPress::returnKey);
        EXPECT_EQ (view->inlineEditor, nullptr) << c.text;
        EXPECT_NEAR (hz(), c.expected, 1e-3f) << c.text;
        EXPECT_EQ (log.lines,
                   c.changes ? juce::StringArray ({ "begin tuning", "value tuning", "end tuning" }) : juce::StringArray())
            << c.text;
    }
}

TEST_F (InlineTextField, ThePitchFieldRefusesOtherCharactersAndLongText)
{
    openPitchField();
    type ("44a1-x.25");
    EXPECT_EQ (view->inlineEditor->getText(), "441.25");
    type ("1234567890");
    EXPECT_EQ (view->inlineEditor->getText(), "123456");
}

TEST_F (InlineTextField, LabelsAreStoredInUpperCaseOrRemoved)
{
    struct Case
    {
        const char* knob;
        const char* text;
        const char* stored;
    };
    // Labels are trimmed and upper-cased; text matching the knob's ID or its built-in name in any
    // case, or empty text, removes the label, and longer text is cut to twelve characters.
    const Case cases[] = {
        { "attack", "  warm pad ", "WARM PAD" },
        { "attack", "attack", nullptr },
        { "attack", "Attack", nullptr },
        { "attack", "", nullptr },
        { "meend", "glide", nullptr }, // its built-in name
        { "meend", "meend", "MEEND" },
        { "trem", "wobble", "WOBBLE" },
        { "decay", "abcdefghijklmnop", "ABCDEFGHIJKL" }, // twelve characters at most
    };
    for (const auto& c : cases)
    {
        // Seeding OLD gives the field a known starting text and makes a removal visible.
        proc.knobLabels.set (c.knob, "OLD");
        openLabelField (c.knob);
        EXPECT_EQ (view->inlineEditor->getText(), "OLD");
        type (c.text);
        GestureLog log (proc);
        pressKey (juce::KeyPress::returnKey);
        EXPECT_TRUE (log.lines.isEmpty()); // labels are not parameters
        if (c.stored == nullptr)
            EXPECT_FALSE (proc.knobLabels.contains (c.knob)) << c.knob << " " << c.text;
        else
            EXPECT_EQ (proc.knobLabels[c.knob].toString(), c.stored);
    }
}

TEST_F (InlineTextField, EscapeLeavesEverythingAsItWas)
{
    setHz (445.0f);
    openPitchField();
    type ("470");
    pressKey (juce::KeyPress::escapeKey);
    EXPECT_EQ (view->inlineEditor, nullptr);
    EXPECT_NEAR (hz(), 445.0f, 1e-3f);

    proc.knobLabels.set ("tone", "DARK");
    openLabelField ("tone");
    type ("bright");
    pressKey (juce::KeyPress::escapeKey);
    EXPECT_EQ (proc.knobLabels["tone"].toString(), "DARK");
}

TEST_F (InlineTextField, ALateCallbackOfAClosedFieldLeavesTheNextFieldOpen)
{
    openLabelField ("attack");
    auto* first = view->inlineEditor.get();
    type ("one");
    view->finishRename (true);

    openLabelField ("decay");
    auto* second = view->inlineEditor.get();
    type ("two");

    // What the first field would still deliver (its focus loss, its keys) must not reach the second.
    for (auto* callback : { &first->onFocusLost, &first->onReturnKey, &first->onEscapeKey })
        if (*callback)
            (*callback)();
    // A key sent to the closed field must stay ignored even after its posted messages run.
    first->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey));
    pump();

    EXPECT_EQ (view->inlineEditor.get(), second);
    EXPECT_EQ (view->editMode, "decay");
    EXPECT_EQ (proc.knobLabels["attack"].toString(), "ONE");

    pressKey (juce::KeyPress::returnKey);
    EXPECT_EQ (proc.knobLabels["decay"].toString(), "TWO");
}

TEST_F (InlineTextField, ReturnClosesOnceAndTheClosedFieldIsDeletedLater)
{
    openPitchField();
    // The SafePointer turns null once the field is deleted, which lets the test see that deletion
    // waits for the pump.
    juce::Component::SafePointer<juce::TextEditor> field (view->inlineEditor.get());
    type ("441");
    field->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    EXPECT_NE (view->inlineEditor, nullptr); // Return arrives as a posted message
    pump();
    EXPECT_EQ (view->inlineEditor, nullptr);
    EXPECT_EQ (field, nullptr);
    EXPECT_NEAR (hz(), 441.0f, 1e-3f);
}

TEST_F (InlineTextField, OpeningAnotherFieldOrPressingTheViewCommitsFirst)
{
    openLabelField ("air");
    type ("breath");
    click (inSetting (settingSlotOf ("tuning"), 30.0f, 20.0f)); // the press commits, the release opens the pitch field
    EXPECT_EQ (proc.knobLabels["air"].toString(), "BREATH");
    ASSERT_NE (view->inlineEditor, nullptr);
    EXPECT_EQ (view->editMode, "tuning");

    type ("450");
    // Opening a label field commits the pitch text still in the open field.
    openLabelField ("swell");
    EXPECT_NEAR (hz(), 450.0f, 1e-3f);
    EXPECT_EQ (view->editMode, "swell");

    type ("rise");
    press ({ 1150.0f, 400.0f });
    release ({ 1150.0f, 400.0f });
    EXPECT_EQ (view->inlineEditor, nullptr);
    EXPECT_EQ (proc.knobLabels["swell"].toString(), "RISE");
}

TEST_F (InlineTextField, ClosingTheViewWithAFieldOpenOrClosingCommitsNothing)
{
    openLabelField ("size");
    type ("room");
    // Destroying the view with the field still open stores nothing, and pumping runs whatever it
    // left posted.
    view.reset();
    pump();
    EXPECT_FALSE (proc.knobLabels.contains ("size"));

    // A field closed just before the view goes is still deleted by its posted function.
    view = std::make_unique<VeltoView> (proc);
    openLabelField ("size");
    juce::Component::SafePointer<juce::TextEditor> field (view->inlineEditor.get());
    // Cancels the field, then destroys the view before its posted deletion has run.
    view->finishRename (false);
    view.reset();
    pump();
    EXPECT_EQ (field, nullptr);
}

TEST_F (InlineTextField, FieldSetUp)
{
    openPitchField();
    auto& f = *view->inlineEditor;
    // The float bounds 1056.8 and 51.2 are rounded to the whole pixels 1057 and 51.
    EXPECT_EQ (f.getBounds(), juce::Rectangle<int> (1057, 90, 51, 16));
    EXPECT_EQ (f.findColour (juce::TextEditor::backgroundColourId), juce::Colour (0xff1a1a1au));
    EXPECT_EQ (f.findColour (juce::TextEditor::outlineColourId), juce::Colour (0x4cbbbbbbu));
    EXPECT_EQ (f.findColour (juce::TextEditor::focusedOutlineColourId), juce::Colour (0x80bbbbbbu));
    EXPECT_EQ (f.getParentComponent(), view.get());
    EXPECT_EQ (&f.getLookAndFeel(), &view->lookAndFeel);
    EXPECT_TRUE (f.isVisible());
    // The starting text is selected, so the first key typed replaces it.
    EXPECT_EQ (f.getHighlightedText(), "440");
}
