/*
 * Checks that MidiRules, templated on a recording engine, turns raw MIDI byte messages into engine
 * calls and direct writes to engine members. Rig binds the rules to a Recorder and to mono-stack
 * storage it owns (held notes, velocities, count, sounding note, mode flag), which the tests read
 * back after each message. Every send calls followMonoSwitch before handle, so a change of mono
 * mode takes effect at that same message. Helpers build note-on, note-off, control-change and
 * pitch-bend bytes, and vel formats a velocity exactly as Recorder does so expected strings
 * compare equal.
 */
#include "processor/MidiRules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{
// Stands in for the engine and writes down every call it receives.
struct Recorder
{
    // Written directly by the rules rather than through calls: the pedal sets both sustain flags,
    // CC 1 sets modWheel to value/127, and pitch bend sets pitchBend.
    bool sustain = false;
    bool layerSustain = false;
    float modWheel = 0.0f;
    float pitchBend = 0.0f;
    std::vector<std::string> calls;

    void noteOn (int note, float velocity)
    {
        char text[48];
        // Five decimals make floats comparable as text; a velocity byte of 100 gives 100/127,
        // printed as 0.78740.
        std::snprintf (text, sizeof (text), "on %d %.5f", note, (double) velocity);
        calls.emplace_back (text);
    }
    void noteOff (int note) { calls.push_back ("off " + std::to_string (note)); }
    void allNotesOff() { calls.emplace_back ("allNotesOff"); }
    void releaseSustained() { calls.emplace_back ("releaseSustained"); }
};

struct Rig
{
    Recorder engine;
    float midiBend = 0.0f;
    // Holds up to 16 keys; SeventeenKeysForgetTheFirst shows that a seventeenth key drops the
    // oldest.
    int monoNotes[16] {};
    float monoVelocities[16] {};
    int monoCount = 0;
    // -1 means nothing is sounding, which the tests expect once the stack is empty.
    int monoNote = -1;
    bool monoMode = false;
    MidiRules<Recorder> rules { engine, midiBend, monoNotes, monoVelocities, monoCount, monoNote, monoMode };

    // viewBend is added on top of the MIDI bend in engine.pitchBend, while midiBend keeps only the
    // MIDI part.
    void send (std::vector<uint8_t> bytes, bool mono = false, float viewBend = 0.0f)
    {
        rules.followMonoSwitch (mono);
        rules.handle (bytes.data(), (int) bytes.size(), viewBend);
    }
};

using Bytes = std::vector<uint8_t>;
Bytes on (int note, int velocity, int channel = 0)
{
    // The channel goes in the status byte's low nibble, so channel 15 gives 0x9f.
    return { (uint8_t) (0x90 | channel), (uint8_t) note, (uint8_t) velocity };
}
Bytes off (int note, int velocity = 64)
{
    // Always channel 0; the velocity byte is there to show that note-off velocity is ignored.
    return { 0x80, (uint8_t) note, (uint8_t) velocity };
}
Bytes cc (int number, int value, int channel = 0)
{
    return { (uint8_t) (0xb0 | channel), (uint8_t) number, (uint8_t) value };
}
Bytes bend (int value)
{
    // Splits a 14-bit bend into its low then high 7 bits: 8192 becomes 0x00, 0x40 and 16383
    // becomes 0x7f, 0x7f.
    return { 0xe0, (uint8_t) (value & 0x7f), (uint8_t) (value >> 7) };
}
std::string vel (double v)
{
    char text[32];
    std::snprintf (text, sizeof (text), "%.5f", v);
    return text;
}
} // namespace

TEST (MidiRules, MessagesBecomeEngineCalls)
{
    struct Case
    {
        const char* name;
        std::vector<Bytes> messages;
        std::vector<std::string> calls;
    };
    // The ignored case mixes program change, channel pressure, poly pressure, CC 7, a SysEx, a
    // clock byte, a note-on missing its velocity byte and an empty message; none may produce a
    // call.
    const Case cases[] = {
        { "note-on", { on (60, 127) }, { "on 60 1.00000" } },
        { "velocity scaled by 1/127", { on (61, 100) }, { "on 61 " + vel (100.0 / 127.0) } },
        { "note-on velocity 0 is a note-off", { on (60, 0) }, { "off 60" } },
        { "note-off velocity ignored", { off (62, 0), off (62, 127) }, { "off 62", "off 62" } },
        { "any channel", { on (40, 64, 15), cc (123, 0, 9) }, { "on 40 " + vel (64.0 / 127.0), "allNotesOff" } },
        { "pedal down makes no call", { cc (64, 64), cc (64, 127) }, {} },
        { "pedal up releases, pressed or not", { cc (64, 63), cc (64, 0) }, { "releaseSustained", "releaseSustained" } },
        { "all sound off and all notes off", { cc (120, 0), cc (123, 0) }, { "allNotesOff", "allNotesOff" } },
        { "ignored messages",
          { { 0xc0, 5 }, { 0xd0, 50 }, { 0xa0, 60, 10 }, cc (7, 100), { 0xf0, 0x7e, 0xf7 }, { 0xf8 }, { 0x90, 60 }, {} },
          {} },
    };
    for (const auto& c : cases)
    {
        // A fresh Rig per case keeps calls and pedal or mono state from leaking between cases.
        Rig rig;
        for (const auto& m : c.messages)
            rig.send (m);
        EXPECT_EQ (rig.engine.calls, c.calls) << c.name;
    }
}

TEST (MidiRules, PedalWheelAndBendSetTheEngineMembers)
{
    Rig rig;
    rig.send (cc (64, 64));
    EXPECT_TRUE (rig.engine.sustain);
    EXPECT_TRUE (rig.engine.layerSustain);
    rig.send (cc (64, 63));
    EXPECT_FALSE (rig.engine.sustain);
    EXPECT_FALSE (rig.engine.layerSustain);

    rig.send (cc (1, 127));
    EXPECT_EQ (rig.engine.modWheel, 1.0f);
    rig.send (cc (1, 64));
    EXPECT_FLOAT_EQ (rig.engine.modWheel, 64.0f / 127.0f);

    struct Case
    {
        int value;
        float view;
        float semitones;
    };
    // Bend spans plus or minus 2 semitones around 8192: 0 gives -2 and 16383 gives 8191/8192 × 2 =
    // 1.99976. The view offset shows up only in engine.pitchBend.
    for (const Case c : { Case { 8192, 0.0f, 0.0f }, Case { 0, 0.0f, -2.0f }, Case { 16383, 0.0f, 1.99976f },
                          Case { 8192, 3.5f, 0.0f }, Case { 0, -1.0f, -2.0f } })
    {
        rig.send (bend (c.value), false, c.view);
        EXPECT_NEAR (rig.midiBend, c.semitones, 1e-5f) << c.value;
        EXPECT_NEAR (rig.engine.pitchBend, c.semitones + c.view, 1e-5f) << c.value;
    }
    // Only the pedal release produced a call; wheel, bend and pedal-down only write members.
    EXPECT_EQ (rig.engine.calls, std::vector<std::string> { "releaseSustained" });
}

TEST (MidiRules, MonoStack)
{
    struct Case
    {
        const char* name;
        std::vector<Bytes> messages;
        std::vector<std::string> calls;
        int count, sounding;
    };
    const std::string a = vel (100.0 / 127.0), b = vel (80.0 / 127.0), c = vel (60.0 / 127.0);
    // In mono each new key releases the sounding one first. Releasing the sounding key re-strikes
    // the most recent still-held key at 0.85 of its stored velocity, e.g. 80/127 × 0.85 ≈ 0.53543.
    const Case cases[] = {
        { "A B C, release C re-strikes B at 0.85",
          { on (57, 100), on (59, 80), on (60, 60), off (60) },
          { "on 57 " + a, "off 57", "on 59 " + b, "off 59", "on 60 " + c, "off 60", "on 59 " + vel (80.0 / 127.0 * 0.85) },
          2,
          59 },
        { "releasing a held note that is not sounding only removes it",
          { on (57, 100), on (59, 80), off (57) },
          { "on 57 " + a, "off 57", "on 59 " + b },
          1,
          59 },
        { "releasing the last note leaves silence",
          { on (57, 100), on (59, 80), off (57), off (59) },
          { "on 57 " + a, "off 57", "on 59 " + b, "off 59" },
          0,
          -1 },
        { "striking the sounding note again restarts it",
          { on (57, 100), on (57, 60) },
          { "on 57 " + a, "off 57", "on 57 " + c },
          1,
          57 },
        { "note-on velocity 0 is a mono note-off",
          { on (57, 100), on (59, 80), on (59, 0) },
          { "on 57 " + a, "off 57", "on 59 " + b, "off 59", "on 57 " + vel (100.0 / 127.0 * 0.85) },
          1,
          57 },
        { "all notes off clears the stack",
          { on (57, 100), on (59, 80), cc (123, 0), off (59) },
          { "on 57 " + a, "off 57", "on 59 " + b, "allNotesOff" },
          0,
          -1 },
        { "the pedal leaves the stack alone",
          { on (57, 100), cc (64, 127), cc (64, 0) },
          { "on 57 " + a, "releaseSustained" },
          1,
          57 },
    };
    for (const auto& t : cases)
    {
        Rig rig;
        for (const auto& m : t.messages)
            rig.send (m, true);
        // The first message switched mono on, which released everything first.
        ASSERT_FALSE (rig.engine.calls.empty());
        // Switching mono on at the first message adds a leading allNotesOff, which is removed
        // before comparing.
        EXPECT_EQ (rig.engine.calls.front(), "allNotesOff") << t.name;
        rig.engine.calls.erase (rig.engine.calls.begin());
        EXPECT_EQ (rig.engine.calls, t.calls) << t.name;
        EXPECT_EQ (rig.monoCount, t.count) << t.name;
        EXPECT_EQ (rig.monoNote, t.sounding) << t.name;
    }
}

TEST (MidiRules, SeventeenKeysForgetTheFirst)
{
    Rig rig;
    // Keys 40 to 56: the seventeenth push drops 40, so the stack starts at 41.
    for (int k = 0; k < 17; ++k)
        rig.send (on (40 + k, 100), true);
    EXPECT_EQ (rig.monoCount, 16);
    EXPECT_EQ (rig.monoNotes[0], 41);
    rig.engine.calls.clear();
    // Releasing from the top down re-strikes each next-lower key; key 40 must never come back, and
    // releasing 41 empties the stack so nothing is re-struck.
    for (int k = 16; k >= 1; --k)
        rig.send (off (40 + k), true);
    EXPECT_EQ (rig.monoCount, 0);
    EXPECT_EQ (rig.monoNote, -1);
    for (const auto& call : rig.engine.calls)
        EXPECT_NE (call.rfind ("on 40 ", 0), 0u) << "the forgotten key came back: " << call;
    // The last release re-struck nothing: the stack was empty.
    EXPECT_EQ (rig.engine.calls.back(), "off 41");
}

TEST (MidiRules, SwitchingMonoReleasesEverythingAtTheNextEvent)
{
    Rig rig;
    rig.send (on (50, 100));
    rig.send (on (52, 100));
    rig.engine.calls.clear();
    // Turning mono on mid-stream releases the two poly notes before the new note starts.
    rig.send (on (55, 100), true);
    EXPECT_EQ (rig.engine.calls, (std::vector<std::string> { "allNotesOff", "on 55 " + vel (100.0 / 127.0) }));
    EXPECT_TRUE (rig.monoMode);
    rig.engine.calls.clear();
    // Turning mono off also releases everything and resets the stack count and the sounding note.
    rig.send (off (55), false);
    EXPECT_EQ (rig.engine.calls, (std::vector<std::string> { "allNotesOff", "off 55" }));
    EXPECT_EQ (rig.monoCount, 0);
    EXPECT_EQ (rig.monoNote, -1);
}
