/*
 * Drives the view with the fixture's press, drag, release and click helpers and checks what
 * reaches the processor: key events on its keyboard state, the bend value, parameter values, host
 * gestures, and the knob, sound, setting and effect orders. Most tests build a table of cases and
 * replay the same gesture for each, draining or logging the processor's output between cases so
 * that each expectation sees only that case. The reorder tests compare the effect order the
 * processor keeps with the one the two helpers below derive from the knob order, so the live
 * effect order is checked against the knob row after every step of a drag.
 */
#include "ViewInputSupport.h"

#include <cmath>

using namespace viewinput;

namespace
{
// Adds nothing to ViewFixture; it only groups these tests under their own suite name.
struct PressDragRelease : ViewFixture
{ };

// The effect order the knob order implies: modules in order of first appearance, then the rest.
std::vector<int> fxOrderImpliedBy (const juce::StringArray& knobs)
{
    // Each module enters once, at the position of the first knob that belongs to it.
    std::vector<int> order;
    // Knobs for which moduleOf gives a negative number belong to no module and are skipped; e.g.
    // with modules 2 then 0 named and three modules in all, the result becomes 2, 0, 1.
    for (const auto& id : knobs)
        if (const auto m = VeltoProcessor::moduleOf (id); m >= 0 && std::find (order.begin(), order.end(), m) == order.end())
            order.push_back (m);
    // Modules that no knob named are appended in index order, so every index below numModules
    // appears, each once.
    for (int m = 0; m < VeltoProcessor::numModules; ++m)
        if (std::find (order.begin(), order.end(), m) == order.end())
            order.push_back (m);
    return order;
}

// Copies the processor's effect order out of its atomics, so it can be compared as a plain vector.
std::vector<int> fxOrderOf (const VeltoProcessor& p)
{
    std::vector<int> out;
    for (const auto& m : p.fxOrder)
        out.push_back (m.load());
    return out;
}
} // namespace

// Across the cases, note is 28 plus the tine under x, one tine per 640 / 73 units, so 28 to 100.
// Velocity grows from 0.12 at the top to 1 at y = 428, scaled to 127 and cut to a whole number.
// Points off the canvas are held to its edges.
TEST_F (PressDragRelease, TinePositionsGiveNoteAndVelocity)
{
    struct Case
    {
        float x, y;
        int note, velocity;
    };
    // clang-format off
    const Case cases[] = {
        { 0.0f, 0.0f, 28, 15 },       // top edge: velocity 0.12
        { 639.9f, 428.0f, 100, 127 }, // bottom edge: velocity 1
        { 320.0f, 214.0f, 64, 71 },   // 36.5 truncates to tine 36; 0.56 x 127
        { 8.7f, 428.0f, 28, 127 },    // still the first tine below 640 / 73
        { 8.8f, 428.0f, 29, 127 },
        { -50.0f, -100.0f, 28, 15 },  // left of and above the canvas: limited, never refused
        { 631.3f, 600.0f, 100, 127 },
    };
    // clang-format on
    for (const auto& c : cases)
    {
        // Drops events left over from the previous case, so the next check sees only this press.
        takeKeyEvents (proc.keyboardState);
        press ({ c.x, c.y });
        // The press gives exactly one note-on.
        EXPECT_EQ (takeKeyEvents (proc.keyboardState), (std::vector<KeyEvent> { { true, c.note, c.velocity, 1 } }))
            << c.x << ", " << c.y;
        release ({ c.x, c.y });
        // A release gives a note-off with velocity 0 for the same note.
        EXPECT_EQ (takeKeyEvents (proc.keyboardState), (std::vector<KeyEvent> { { false, c.note, 0, 1 } }));
        // -1 means no note is held once the pointer is up.
        EXPECT_EQ (view->heldNote, -1);
    }
}

TEST_F (PressDragRelease, GlideReleasesEachTineBeforeTheNextAndKeepsTheLastOutsideTheField)
{
    // Centre of a tine in view units; for note 40 that is 12.5 × 640 / 73, about 109.6.
    const auto tineX = [] (int note) { return ((float) (note - 28) + 0.5f) * 640.0f / 73.0f; };
    press ({ tineX (40), 100.0f });
    takeKeyEvents (proc.keyboardState);

    // A tine is about 8.77 units wide, so +7 from the centre already lies over tine 41. The
    // pointer has moved only 7 units, though, so the drag is not yet locked to an axis and nothing
    // sounds.
    drag ({ tineX (40) + 7.0f, 100.0f }); // over tine 41, but within the lock distance: no glide yet
    EXPECT_EQ (view->tineDragMode, 0);
    EXPECT_TRUE (takeKeyEvents (proc.keyboardState).empty());

    // The move is about 17.5 units right and 1 down, so the drag locks as a glide (mode 1). Tine
    // 41, which the pointer passed, is never struck; only 40 ends and 42 begins.
    drag ({ tineX (42), 101.0f }); // the locking event already plays the tine under the pointer
    EXPECT_EQ (view->tineDragMode, 1);
    auto events = takeKeyEvents (proc.keyboardState);
    ASSERT_EQ (events.size(), 2u);
    EXPECT_EQ (events[0], (KeyEvent { false, 40, 0, 1 }));
    EXPECT_TRUE (events[1].on);
    EXPECT_EQ (events[1].note, 42);

    // Once gliding, vertical movement neither bends nor restrikes the same tine.
    drag ({ tineX (42) + 1.0f, 300.0f }); // same tine: not struck again
    EXPECT_TRUE (takeKeyEvents (proc.keyboardState).empty());

    // x = 700 lies right of the 640-unit field; unlike a fresh press, which is held to the edge, a
    // glide leaving the field plays nothing new and keeps 42 held.
    drag ({ 700.0f, 100.0f }); // out of the field: the last tine sounds on
    EXPECT_TRUE (takeKeyEvents (proc.keyboardState).empty());
    EXPECT_EQ (view->heldNote, 42);

    // Coming back plays the tine now under the pointer, again ending the old note before starting
    // the new one.
    drag ({ tineX (30), 100.0f });
    events = takeKeyEvents (proc.keyboardState);
    ASSERT_EQ (events.size(), 2u);
    EXPECT_EQ (events[0], (KeyEvent { false, 42, 0, 1 }));
    EXPECT_EQ (events[1].note, 30);

    release ({ tineX (30), 100.0f }, true);
    EXPECT_EQ (takeKeyEvents (proc.keyboardState), (std::vector<KeyEvent> { { false, 30, 0, 1 } }));

    // A tine released and pressed again sounds again.
    press ({ tineX (30), 100.0f }); // the same tine again after its release plays again
    EXPECT_EQ (takeKeyEvents (proc.keyboardState).size(), 1u);
    release ({ tineX (30), 100.0f });
}

// Destroying the view must end whatever it started: the held note gets its note-off and the
// processor's bend returns to 0.
TEST_F (PressDragRelease, ClosingTheViewEndsTheHeldNoteAndTheBend)
{
    press ({ 100.0f, 100.0f });
    // An 80-unit upward move locks the drag to the bend axis, so a bend is in force when the view
    // goes.
    drag ({ 100.0f, 20.0f }); // bend up
    ASSERT_GT (proc.viewBend.load(), 0.0f);
    takeKeyEvents (proc.keyboardState);
    const auto note = view->heldNote;

    view.reset();
    EXPECT_EQ (takeKeyEvents (proc.keyboardState), (std::vector<KeyEvent> { { false, note, 0, 1 } }));
    EXPECT_EQ (proc.viewBend.load(), 0.0f);
}

// Mode 0 is undecided, 1 glide, 2 bend. A straight move of 8 stays undecided while 8.5 locks, and
// the 6,6 diagonal, about 8.49 long, locks to glide. The multi-step cases show the bend depends on
// the path taken, not only on the current offset: back at the press height it reads -0.25, not 0.
// The bend never passes ±12, and a glide stays a glide whatever the vertical travel.
TEST_F (PressDragRelease, TineDragLocksItsAxisAndBends)
{
    struct Step
    {
        float dx, dy;
        int mode;
        float bend;
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        { "diagonal 6,6 glides", { { 6, 6, 1, 0 } } },
        { "0,8 stays undecided", { { 0, 8, 0, 0 } } },
        { "up 8.5 bends by 1/64", { { 0, -8.5f, 2, 1.0f / 64.0f }, { 0, -40, 2, 1.0f } } },
        { "down 40 bends -1", { { 0, 40, 2, -1.0f } } },
        { "back to the press height is -1/4", { { 0, -20, 2, 12.0f / 32.0f }, { 0, 0, 2, -0.25f }, { 0, 4, 2, 0.125f } } },
        { "the bend stops at 12", { { 0, -392, 2, 12.0f }, { 0, -1000, 2, 12.0f }, { 0, 1000, 2, -12.0f } } },
        { "glide stays glide", { { 20, 0, 1, 0 }, { 20, -300, 1, 0 } } },
    };
    const juce::Point<float> start { 300.0f, 200.0f };
    for (const auto& c : cases)
    {
        press (start);
        EXPECT_EQ (view->tineDragMode, 0);
        for (const auto& s : c.steps)
        {
            drag (start + juce::Point<float> { s.dx, s.dy });
            EXPECT_EQ (view->tineDragMode, s.mode) << c.name;
            // The processor's bend and the view's bendTarget must agree at every step.
            EXPECT_FLOAT_EQ (proc.viewBend.load(), s.bend) << c.name << " at " << s.dx << ", " << s.dy;
            EXPECT_FLOAT_EQ (view->bendTarget, s.bend) << c.name;
        }
        // Release clears the bend, its target and the axis lock, so the next case starts undecided
        // at 0.
        release (start, true);
        EXPECT_EQ (proc.viewBend.load(), 0.0f) << c.name;
        EXPECT_EQ (view->bendTarget, 0.0f);
        EXPECT_EQ (view->tineDragMode, 0);
        // Drains the tine's note events so they don't pile up across cases.
        takeKeyEvents (proc.keyboardState);
    }
}

TEST_F (PressDragRelease, EveryEditReachesTheHostAsOneGesture)
{
    const auto knob = inKnob (knobSlotOf ("decay"), 21.0f, 35.0f);
    const auto caption = inKnob (knobSlotOf ("decay"), 21.0f, 60.0f);
    const auto level = inSound (soundSlotOf ("strings"), 70.0f, 36.0f);
    const auto pan = inSound (soundSlotOf ("bass"), 70.0f, 80.0f);
    const auto tuning = inSetting (settingSlotOf ("tuning"), 40.0f, 14.0f);
    const auto mono = inSetting (settingSlotOf ("mono"), 40.0f, 14.0f);
    const auto bassName = inSound (soundSlotOf ("bass"), 30.0f, 14.0f);
    const auto bassType = view->bassTypeBox (soundSlotOf ("bass")).getCentre();
    // A point 5 units inside the top right corner of the drive knob's cell.
    const auto fxBox = inKnob (knobSlotOf ("drive"), view->knobSlot (0).getWidth() - 5.0f, 5.0f);

    struct Case
    {
        const char* name;
        std::function<void()> act;
        juce::StringArray expected;
    };
    // clang-format off
    const std::vector<Case> cases = {
        { "knob drag", [&] { press (knob); drag (knob + juce::Point<float> { 5, 0 }); drag (knob + juce::Point<float> { 9, -3 }); release (knob, true); },
          { "begin decay", "value decay", "value decay", "end decay" } },
        { "caption drag moves the knob", [&] { press (caption); drag (caption + juce::Point<float> { -10, 0 }); release (caption, true); },
          { "begin decay", "value decay", "end decay" } },
        { "level press and drag", [&] { press (level); drag (level + juce::Point<float> { 10, 0 }); release (level, true); },
          { "begin strings", "value strings", "value strings", "end strings" } },
        { "pan drag", [&] { press (pan); drag (pan + juce::Point<float> { 0, -10 }); release (pan, true); },
          { "begin pan_bass", "value pan_bass", "end pan_bass" } },
        { "concert pitch drag", [&] { press (tuning); drag (tuning + juce::Point<float> { 12, 0 }); release (tuning + juce::Point<float> { 12, 0 }, true); },
          { "begin tuning", "value tuning", "end tuning" } },
        { "plain click on the concert pitch", [&] { click (tuning); },
          { "begin tuning", "end tuning" } },
        { "mono switch", [&] { click (mono); }, { "begin mono", "value mono", "end mono" } },
        { "sound switch", [&] { click (bassName); }, { "begin src_bass", "value src_bass", "end src_bass" } },
        { "bass type", [&] { click (bassType); }, { "begin basstype", "value basstype", "end basstype" } },
        { "effect switch", [&] { click (fxBox); }, { "begin fx_drive", "value fx_drive", "end fx_drive" } },
        { "solo", [&] { click (bassName, juce::ModifierKeys::altModifier); },
          // clang-format on
          { "begin src_rhodes", "value src_rhodes", "end src_rhodes", "begin src_strings", "value src_strings", "end src_strings",
            "begin src_bass", "value src_bass", "end src_bass" } },
    };
    // Each case must reach the host as begin, any values, then end for each parameter it touches.
    // The level press sets a value on the press itself, one more than its drags. A plain click on
    // the pitch sends begin and end with no value. The alt solo sends three separate gestures, in
    // the order rhodes, strings, bass.
    for (const auto& c : cases)
    {
        // A plain click on the pitch opens an inline field; closing any field still open gives
        // each case the same start.
        if (view->inlineEditor != nullptr)
            view->finishRename (false);
        // The log is made per case, so it holds only that case's lines.
        GestureLog log (proc);
        c.act();
        EXPECT_EQ (log.lines.joinIntoString (", "), c.expected.joinIntoString (", ")) << c.name;
    }
}

// With strings the only sound on, clicking its name must send no gesture at all and leave it on.
TEST_F (PressDragRelease, TheLastSoundCannotBeSwitchedOffAndAltSolos)
{
    const auto nameOf = [&] (const char* id) { return inSound (soundSlotOf (id), 60.0f, 14.0f); };
    setValue ("src_rhodes", 0.0f);
    setValue ("src_strings", 1.0f);
    setValue ("src_bass", 0.0f);

    {
        GestureLog log (proc);
        click (nameOf ("strings"));
        EXPECT_TRUE (log.lines.isEmpty());
        EXPECT_EQ (valueOf ("src_strings"), 1.0f);
    }
    click (nameOf ("bass"));
    EXPECT_EQ (valueOf ("src_bass"), 1.0f);
    // With two sounds on, the one clicked may be switched off.
    click (nameOf ("strings")); // two are on: this one may go
    EXPECT_EQ (valueOf ("src_strings"), 0.0f);
    click (nameOf ("bass"));
    EXPECT_EQ (valueOf ("src_bass"), 1.0f);

    // Alt-click switches on the clicked sound and switches off the other two.
    click (nameOf ("rhodes"), juce::ModifierKeys::altModifier);
    EXPECT_EQ (valueOf ("src_rhodes"), 1.0f);
    EXPECT_EQ (valueOf ("src_strings"), 0.0f);
    EXPECT_EQ (valueOf ("src_bass"), 0.0f);
}

TEST_F (PressDragRelease, BassTypeCyclesThroughItsFourChoices)
{
    const auto box = view->bassTypeBox (soundSlotOf ("bass")).getCentre();
    // The expected values imply a start at 0 and a wrap from 3 back to 0.
    const int expected[] = { 1, 2, 3, 0, 1 };
    for (const auto e : expected)
    {
        click (box);
        EXPECT_EQ ((int) proc.parameterState.getRawParameterValue ("basstype")->load(), e);
    }
}

// The level follows the pointer's place in the column, not the distance dragged: 14 units in from
// the left edge is 0, 14 in from the right is 1, and beyond either edge it holds at the limit.
TEST_F (PressDragRelease, LevelPanKnobAndPitchDragValues)
{
    const auto column = view->soundSlot (soundSlotOf ("strings"));
    struct LevelCase
    {
        float x;
        float expected;
    };
    for (const auto c : { LevelCase { 14.0f, 0.0f }, LevelCase { column.getWidth() - 14.0f, 1.0f }, LevelCase { -30.0f, 0.0f },
                          LevelCase { column.getWidth() + 50.0f, 1.0f }, LevelCase { column.getWidth() / 2.0f, 0.5f } })
    {
        const juce::Point<float> at { column.getX() + 20.0f, column.getY() + 30.0f };
        press (at);
        drag ({ column.getX() + c.x, column.getY() + 30.0f });
        release (at, true);
        EXPECT_NEAR (valueOf ("strings"), c.expected, 1e-5f) << c.x;
    }

    const auto pan = inSound (soundSlotOf ("rhodes"), 60.0f, 70.0f);
    struct DragCase
    {
        float dx, dy;
        int mods;
        float expected;
    };
    // From 0.5, a move 50 right and 50 up adds 0.4, so 100 units of right-and-up travel give 0.4.
    // With shift the same move adds 0.08, a fifth as much. A large leftward move stops at 0.
    for (const auto c : { DragCase { 50, -50, 0, 0.9f }, DragCase { 50, -50, juce::ModifierKeys::shiftModifier, 0.58f },
                          DragCase { -500, 0, 0, 0.0f } })
    {
        setValue ("pan_rhodes", 0.5f);
        press (pan);
        drag (pan + juce::Point<float> { c.dx, c.dy }, c.mods);
        release (pan, true);
        EXPECT_NEAR (valueOf ("pan_rhodes"), c.expected, 1e-5f);
    }

    const auto knob = inKnob (knobSlotOf ("attack"), 21.0f, 35.0f);
    setValue ("attack", 0.0f);
    press (knob);
    drag (knob + juce::Point<float> { 100, -100 });
    release (knob, true);
    // Even a 100 right, 100 up drag from 0 stops at the top of the range, 1.
    EXPECT_EQ (valueOf ("attack"), 1.0f);

    const auto tuning = inSetting (settingSlotOf ("tuning"), 40.0f, 14.0f);
    struct PitchCase
    {
        float dxMinusDy;
        int mods;
        float hz;
    };
    // From 440 Hz, 2 units of travel make 1 Hz and 1.9 units make none, so the pitch moves in
    // whole hertz. With shift, 40 units are needed for 1 Hz. The range runs from 400 to 480.
    for (const auto c : { PitchCase { 2.0f, 0, 441.0f }, PitchCase { 1.9f, 0, 440.0f }, PitchCase { -2.0f, 0, 439.0f },
                          PitchCase { 40.0f, juce::ModifierKeys::shiftModifier, 441.0f }, PitchCase { 1000.0f, 0, 480.0f },
                          PitchCase { -1000.0f, 0, 400.0f } })
    {
        setHz (440.0f);
        press (tuning);
        drag (tuning + juce::Point<float> { c.dxMinusDy, 0 }, c.mods);
        release (tuning + juce::Point<float> { c.dxMinusDy, 0 }, true, c.mods);
        EXPECT_NEAR (hz(), c.hz, 1e-3f) << c.dxMinusDy;
        // A drag that changes the pitch opens no text field.
        EXPECT_EQ (view->inlineEditor, nullptr);
    }
}

TEST_F (PressDragRelease, MovingAKnobAlongTheRowReordersKnobsAndEffects)
{
    const juce::StringArray start { "attack", "decay", "release", "meend", "vibrato", "air",  "swell", "volume", "drive",
                                    "phase",  "tone",  "chorus",  "speed", "trem",    "rate", "space", "size",   "shine" };
    proc.knobOrder = start;
    proc.rebuildFxOrder();

    // Pressing near the top left corner of a cell starts a reorder rather than turning the knob.
    press (inKnob (0, 5.0f, 5.0f));
    ASSERT_TRUE (view->reordering);
    for (int cell = 1; cell <= 5; ++cell)
    {
        drag (view->knobSlot (cell).getCentre());
        EXPECT_EQ (view->reorderIndex, cell);
        // The moved knob takes the cell under the pointer at once, not only on release.
        EXPECT_EQ (proc.knobOrder[cell], "attack");
        // The effect order is rebuilt at every step of the drag, not only when it ends.
        EXPECT_EQ (fxOrderOf (proc), fxOrderImpliedBy (proc.knobOrder));
    }
    release (view->knobSlot (5).getCentre(), true);
    EXPECT_FALSE (view->reordering);
    EXPECT_EQ (proc.knobOrder.joinIntoString (","),
               "decay,release,meend,vibrato,air,attack,swell,volume,drive,phase,tone,chorus,speed,trem,rate,space,size,shine");
}

TEST_F (PressDragRelease, MovingAnEffectKnobAcrossTheRowsChangesTheEffectOrderAtEachStep)
{
    proc.knobOrder = { "attack", "decay", "release", "meend", "vibrato", "air",  "swell", "volume", "drive",
                       "phase",  "tone",  "chorus",  "speed", "trem",    "rate", "space", "size",   "shine" };
    proc.rebuildFxOrder();
    // The expected effect orders show drive's module as 0. It moves one place later at each of
    // cells 10, 11 and 13, as the knobs of other modules come to stand before drive.
    ASSERT_EQ (fxOrderOf (proc), (std::vector<int> { 0, 1, 2, 5, 3, 4 }));

    // "drive" (cell 8, end of the first row) goes down into the second row, past phase, tone,
    // chorus, speed and trem.
    press (inKnob (8, 5.0f, 5.0f));
    const std::vector<std::vector<int>> expected = { { 1, 2, 0, 5, 3, 4 }, { 1, 2, 5, 0, 3, 4 }, { 1, 2, 5, 3, 0, 4 } };
    const int cells[] = { 10, 11, 13 };
    for (size_t k = 0; k < 3; ++k)
    {
        drag (view->knobSlot (cells[k]).getCentre());
        EXPECT_EQ (view->reorderIndex, cells[k]);
        EXPECT_EQ (proc.knobOrder[cells[k]], "drive");
        EXPECT_EQ (fxOrderOf (proc), fxOrderImpliedBy (proc.knobOrder));
        EXPECT_EQ (fxOrderOf (proc), expected[k]) << k;
    }
    release (view->knobSlot (13).getCentre(), true);
}

TEST_F (PressDragRelease, HalfwayBetweenTwoSlotsTheLowerWins)
{
    proc.soundOrder = { "bass", "strings", "rhodes" };
    press (inSound (0, 5.0f, 5.0f));
    const auto a = view->soundSlot (1).getCentre();
    const auto b = view->soundSlot (2).getCentre();
    // Exactly halfway between the centres of slots 1 and 2, the slot with the lower index is
    // chosen.
    drag ({ (a.x + b.x) / 2.0f, a.y });
    EXPECT_EQ (view->reorderIndex, 1);
    EXPECT_EQ (proc.soundOrder, juce::StringArray ({ "strings", "bass", "rhodes" }));
    release (a, true);
}

TEST_F (PressDragRelease, PresetArrowsStepTheFactoryPresets)
{
    const auto before = proc.presetSerial.load();
    // Each arrow click loads a preset, which the serial counts once.
    click (view->presetPart (2).getCentre());
    EXPECT_EQ (proc.presetSerial.load(), before + 1);
    click (view->presetPart (0).getCentre());
    EXPECT_EQ (proc.presetSerial.load(), before + 2);
}

TEST_F (PressDragRelease, TheTitleOpensOnlyTheBuiltInAddress)
{
    juce::StringArray opened;
    auto& opener = velto::ui::titleLinkOpener();
    // The opener is global, so it is kept and restored right after the click; later tests get the
    // real one back.
    const auto saved = opener;
    opener = [&] (const juce::URL& url) { opened.add (url.toString (false)); };

    // The preset name is filled with an address so that any path from state to the opener would
    // show up as a second opened entry.
    proc.presetName = "https://example.invalid/evil"; // nothing from state reaches the opener
    GestureLog log (proc);
    click ({ 700.0f, 50.0f });
    opener = saved;

    EXPECT_EQ (opened, juce::StringArray (QK_VENDOR_URL));
    // Opening the link sends no parameter gesture.
    EXPECT_TRUE (log.lines.isEmpty());
}

TEST_F (PressDragRelease, PlainClickOnThePitchOpensItsField)
{
    struct Case
    {
        float hz;
        const char* text;
    };
    // The field shows the pitch with no trailing zeros: 440, not 440.0.
    for (const auto c : { Case { 440.0f, "440" }, Case { 440.1f, "440.1" } })
    {
        setHz (c.hz);
        click (inSetting (settingSlotOf ("tuning"), 30.0f, 20.0f));
        ASSERT_NE (view->inlineEditor, nullptr);
        EXPECT_EQ (view->editMode, "tuning");
        EXPECT_EQ (view->inlineEditor->getText(), c.text);
        const auto slot = view->settingSlot (settingSlotOf ("tuning"));
        // The field sits 18 units into the slot, 6 below the settings row, 32 units narrower than
        // the slot and 16 units high.
        EXPECT_EQ (view->inlineEditor->getBounds(),
                   juce::Rectangle<int> (juce::roundToInt (slot.getX() + 18.0f), juce::roundToInt (view->settingRowY + 6.0f),
                                         juce::roundToInt (slot.getWidth() - 32.0f), 16));
        view->finishRename (false);
    }

    // A drag that the framework counted (moved, or held longer than 300 ms) opens no field.
    const auto at = inSetting (settingSlotOf ("tuning"), 30.0f, 20.0f);
    // Released with the extra flag set, which this test expects to count as a drag, so no field
    // opens.
    press (at);
    release (at, true);
    EXPECT_EQ (view->inlineEditor, nullptr);
    press (at);
    // A 3-unit move between press and release also counts as a drag.
    release (at + juce::Point<float> { 3.0f, 0.0f });
    EXPECT_EQ (view->inlineEditor, nullptr);
}

// The moved item is painted at the pointer less the grab offset, the size of the slot it left
// (a settings slot's width depends on its entry), raised over a shadow one unit wider at each
// side that reaches four units below it. Found as the pixels over the tine field that differ from a paint without
// the move.
TEST_F (PressDragRelease, TheMovedItemIsPaintedAtThePointerAtItsSlotsSize)
{
    struct Case
    {
        const char* name;
        HitKind grip;
        int slot;
    };
    const Case cases[] = {
        { "preset, double width", HitKind::settingGrip, 0 },
        { "mono", HitKind::settingGrip, 1 },
        { "sound column", HitKind::soundGrip, 1 },
        { "knob cell", HitKind::knobGrip, 10 },
    };
    const juce::Point<float> grab { 5.0f, 7.0f }, pointer { 250.5f, 150.25f };
    const auto paintNow = [this] { return view->createComponentSnapshot (view->getLocalBounds(), true, 1.0f); };

    for (const auto& c : cases)
    {
        // Fixed each case, so the setting slots have known widths; "preset" in slot 0 is the
        // double-width entry.
        proc.settingOrder = { "preset", "mono", "bansuri", "tuning" };
        const auto slot = c.grip == HitKind::soundGrip     ? view->soundSlot (c.slot)
                          : c.grip == HitKind::settingGrip ? view->settingSlot (c.slot)
                                                           : view->knobSlot (c.slot);
        // Pressing at an offset of 5,7 into the slot is the grab offset that the painted item
        // keeps under the pointer.
        press (slot.getTopLeft() + grab);
        ASSERT_EQ (view->pressed.kind, c.grip) << c.name;
        drag (pointer);
        const auto moving = paintNow();
        // Painting with reordering off gives the same frame without the floating item; it is
        // switched back on so the release ends the move normally.
        view->reordering = false;
        const auto still = paintNow();
        view->reordering = true;
        release (pointer, true);

        // Grows to the smallest rectangle that covers every pixel differing between the two
        // paints.
        juce::Rectangle<int> changed;
        for (int y = 0; y < moving.getHeight(); ++y)
            for (int x = 0; x < 640; ++x)
                if (moving.getPixelAt (x, y) != still.getPixelAt (x, y))
                    changed = changed.isEmpty() ? juce::Rectangle<int> (x, y, 1, 1) : changed.getUnion ({ x, y, 1, 1 });

        // Where the item should be drawn: the pointer less the grab offset, at the slot's size.
        const auto item = slot.withPosition (pointer - grab);
        const juce::Rectangle<float> expected { item.getX() - 1.0f, item.getY(), item.getWidth() + 2.0f,
                                                item.getHeight() + 4.0f };
        // Each edge may be off by up to a unit, allowing for the pointer's fractional position.
        EXPECT_NEAR ((float) changed.getX(), expected.getX(), 1.0f) << c.name;
        EXPECT_NEAR ((float) changed.getY(), expected.getY(), 1.0f) << c.name;
        EXPECT_NEAR ((float) changed.getRight(), expected.getRight(), 1.0f) << c.name;
        EXPECT_NEAR ((float) changed.getBottom(), expected.getBottom(), 1.0f) << c.name;
    }
}
