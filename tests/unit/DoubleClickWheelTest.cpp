/*
 * Tests how the view answers double-clicks and wheel events, through the ViewFixture helpers. A
 * double-click on a level, a pan or a knob puts its parameter back to a fixed value. Beside the
 * pitch text it resets the pitch while leaving open the field the second click opened, and on a
 * knob caption it opens that knob's label field. A wheel event moves a knob, level or pan by one
 * fixed step whatever its size, and moves the pitch in hertz inside one begin/value/end gesture.
 * Elsewhere a double-click or wheel event changes nothing, and each case sets its own start value
 * so the cases in a loop stay independent.
 */
#include "ViewInputSupport.h"

using namespace viewinput;

namespace
{
struct DoubleClickWheel : ViewFixture
{ };
} // namespace

TEST_F (DoubleClickWheel, DoubleClickResetsToDefaults)
{
    // Each case names a parameter, the point to double-click and the value the parameter must hold
    // afterwards.
    struct Case
    {
        const char* id;
        // A function rather than a point, so the position is worked out from the view's current
        // layout when the case runs.
        std::function<juce::Point<float>()> where;
        float expected;
    };
    const std::vector<Case> cases = {
        { "lvl_rhodes", [&] { return inSound (soundSlotOf ("rhodes"), 70.0f, 36.0f); }, 0.8f },
        { "strings", [&] { return inSound (soundSlotOf ("strings"), 70.0f, 36.0f); }, 0.6f },
        { "pan_bass", [&] { return inSound (soundSlotOf ("bass"), 70.0f, 80.0f); }, 0.5f },
        { "decay", [&] { return inKnob (knobSlotOf ("decay"), 21.0f, 35.0f); }, 1.0f },
    };
    for (const auto& c : cases)
    {
        // Starting from 0.13, which none of the expected values equals, makes a double-click that
        // reset nothing fail.
        setValue (c.id, 0.13f);
        doubleClick (c.where());
        EXPECT_FLOAT_EQ (valueOf (c.id), c.expected) << c.id;
    }

    // 452.3 Hz is away from 440, so the reset shows in hz() and the field's text can still be told
    // apart from it.
    setHz (452.3f);
    const auto tuningText = view->settingSlot (settingSlotOf ("tuning"));
    // On the pitch text itself the field that the second click opened takes the double-click;
    // beside it (left of the field) the view resets the pitch.
    doubleClick ({ tuningText.getX() + 16.0f, tuningText.getY() + 24.0f });
    EXPECT_NEAR (hz(), 440.0f, 1e-3f);
    ASSERT_NE (view->inlineEditor, nullptr);
    EXPECT_EQ (view->inlineEditor->getText(), "452.3"); // the field still shows the value before the reset
    // Closing the field with false must not write its stale "452.3" back: the pitch stays at 440
    // after it.
    view->finishRename (false);
    EXPECT_NEAR (hz(), 440.0f, 1e-3f);
}

TEST_F (DoubleClickWheel, DoubleClickElsewhereAddsNothingToItsClicks)
{
    // Spots with no double-click meaning: none of them may start a gesture or open an inline
    // field.
    const std::vector<juce::Point<float>> places = {
        inSound (0, 5.0f, 5.0f),                      // grip
        view->presetPart (1).getCentre(),             // preset name
        inSound (soundSlotOf ("bass"), 30.0f, 14.0f), // sound name
        inSetting (settingSlotOf ("mono"), 40.0f, 14.0f),
        // clang-format off
        { 300.0f, 200.0f },                             // tines
        { 900.0f, 20.0f },                              // empty canvas
    };
    // clang-format on
    for (const auto& at : places)
    {
        GestureLog log (proc);
        // Calls the view's handler directly with a click count of 2, so only the double-click
        // reaches the view.
        view->mouseDoubleClick (event (at, juce::ModifierKeys(), false, 2));
        EXPECT_TRUE (log.lines.isEmpty()) << at.toString();
        EXPECT_EQ (view->inlineEditor, nullptr);
    }
}

TEST_F (DoubleClickWheel, WheelStepsOneFixedStepPerEvent)
{
    // The knob body and its caption in the same slot must both step "tone".
    const auto knob = [&] { return inKnob (knobSlotOf ("tone"), 21.0f, 35.0f); };
    const auto caption = [&] { return inKnob (knobSlotOf ("tone"), 21.0f, 60.0f); };
    struct Case
    {
        std::function<juce::Point<float>()> where;
        // dx and dy are the wheel deltas, mods the modifier flags passed to the event.
        float start, dx, dy;
        int mods;
        float expected;
    };
    // clang-format off
    const std::vector<Case> cases = {
        { knob, 0.5f, 0.0f, -0.01f, 0, 0.475f },
        { knob, 0.5f, 0.0f, -0.01f, juce::ModifierKeys::shiftModifier, 0.495f },
        { knob, 0.5f, 0.3f, -0.2f, 0, 0.525f },  // only the sign of the sum counts
        { knob, 0.5f, 0.0f, 0.0f, 0, 0.525f },   // a zero sum counts as up
        { knob, 0.5f, 0.0f, 5.0f, 0, 0.525f },   // a big event is still one step
        { knob, 1.0f, 0.0f, 1.0f, 0, 1.0f },     // clamped, not refused
        { caption, 0.5f, 0.0f, 1.0f, 0, 0.525f },
    };
    // clang-format on
    for (const auto& c : cases)
    {
        setValue ("tone", c.start);
        // A plain step is 0.025 and a shift step 0.005; the direction comes only from the sign of
        // dx + dy. For example, 0.3 + -0.2 = 0.1 is up, so 0.5 becomes 0.525, while -0.01 is down,
        // giving 0.475, or 0.495 with shift.
        wheel (c.where(), c.dx, c.dy, c.mods);
        EXPECT_NEAR (valueOf ("tone"), c.expected, 1e-5f) << c.dx << " " << c.dy;
    }
    // No wheel case may leave an inline editor open.
    EXPECT_EQ (view->inlineEditor, nullptr);

    // Sound levels and pans step by the same 0.025, with the pan reached lower in the slot at y
    // 80.
    setValue ("lvl_rhodes", 0.5f);
    wheel (inSound (soundSlotOf ("rhodes"), 70.0f, 36.0f), 0.0f, 1.0f);
    EXPECT_NEAR (valueOf ("lvl_rhodes"), 0.525f, 1e-5f);
    setValue ("pan_strings", 0.5f);
    wheel (inSound (soundSlotOf ("strings"), 70.0f, 80.0f), 0.0f, -1.0f);
    EXPECT_NEAR (valueOf ("pan_strings"), 0.475f, 1e-5f);
}

TEST_F (DoubleClickWheel, WheelOnThePitchStepsInHertz)
{
    // A point on the tuning setting, away from the spot the double-click test uses.
    const auto at = inSetting (settingSlotOf ("tuning"), 40.0f, 14.0f);
    struct Case
    {
        float start, dy;
        int mods;
        float expected;
    };
    // A plain step moves to the next whole hertz (479.5 up gives 480, not 480.5), and a shift step
    // moves by 0.1 Hz (440 down gives 439.9). 400 down stays at 400, so the pitch goes no lower.
    for (const auto c : { Case { 479.5f, 1.0f, 0, 480.0f }, Case { 400.1f, -1.0f, juce::ModifierKeys::shiftModifier, 400.0f },
                          Case { 440.0f, 1.0f, 0, 441.0f }, Case { 440.0f, -1.0f, juce::ModifierKeys::shiftModifier, 439.9f },
                          Case { 400.0f, -1.0f, 0, 400.0f } })
    {
        setHz (c.start);
        GestureLog log (proc);
        wheel (at, 0.0f, c.dy, c.mods);
        EXPECT_NEAR (hz(), c.expected, 1e-3f) << c.start;
        // Even the clamped case at 400 Hz sends exactly one begin, value and end for "tuning".
        EXPECT_EQ (log.lines, juce::StringArray ({ "begin tuning", "value tuning", "end tuning" }));
    }
}

TEST_F (DoubleClickWheel, WheelElsewhereChangesNothing)
{
    // The grip, the effect switch at the knob's right edge, the mono setting, the preset name, the
    // bass type box, the sound name, the tines and the empty canvas take no wheel: none of them
    // may start a gesture.
    const std::vector<juce::Point<float>> places = {
        inKnob (knobSlotOf ("drive"), 5.0f, 5.0f),                                 // grip
        inKnob (knobSlotOf ("drive"), view->knobSlot (0).getWidth() - 5.0f, 5.0f), // effect switch
        inSetting (settingSlotOf ("mono"), 40.0f, 14.0f),
        view->presetPart (1).getCentre(),
        view->bassTypeBox (soundSlotOf ("bass")).getCentre(),
        inSound (soundSlotOf ("bass"), 30.0f, 14.0f), // sound name
        { 300.0f, 200.0f },                           // tines
        { 1150.0f, 400.0f },                          // empty canvas
    };
    for (const auto& at : places)
    {
        GestureLog log (proc);
        wheel (at, 0.0f, 1.0f);
        EXPECT_TRUE (log.lines.isEmpty()) << at.toString();
    }
}

TEST_F (DoubleClickWheel, DoubleClickOnACaptionOpensItsLabelField)
{
    // Moves "meend" into slot 10 so its caption sits at a known cell whatever the id order.
    proc.knobOrder.move (proc.knobOrder.indexOf ("meend"), 10);
    view->mouseDoubleClick (event (inKnob (10, 21.0f, 60.0f), juce::ModifierKeys(), false, 2));
    ASSERT_NE (view->inlineEditor, nullptr);
    EXPECT_EQ (view->editMode, "meend");
    // With no custom label set, the field shows the knob's default text.
    EXPECT_EQ (view->inlineEditor->getText(), "GLIDE");
    const auto cell = view->knobSlot (10);
    // The field spans the cell less 2 px on each side, sits 127 px below the knob row's top and is
    // 14 px high.
    EXPECT_EQ (view->inlineEditor->getBounds(),
               juce::Rectangle<int> (juce::roundToInt (cell.getX() + 2.0f), juce::roundToInt (view->knobRowY + 76.0f + 51.0f),
                                     juce::roundToInt (cell.getWidth() - 4.0f), 14));
    view->finishRename (false);

    // A label stored in knobLabels replaces the default in the field the next time it opens.
    proc.knobLabels.set ("meend", "SLIDE");
    view->mouseDoubleClick (event (inKnob (10, 21.0f, 60.0f), juce::ModifierKeys(), false, 2));
    ASSERT_NE (view->inlineEditor, nullptr);
    EXPECT_EQ (view->inlineEditor->getText(), "SLIDE");
}
