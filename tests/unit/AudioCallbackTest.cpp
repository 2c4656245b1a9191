/*
 * Drives the processor's audio callback and checks what it hands on to the engine and to the host.
 * Most cases build a Rig, which prepares a processor, installs synthetic key and string recordings
 * and marks them adopted, then write raw parameter values or effect-order slots, call processBlock
 * and read the engine's fields afterwards. MIDI ordering is checked against the framework's own
 * merge of keyboard and host events. AllocationScope brackets only the calls under test, so the
 * heap calls made on the calling thread while building buffers and expected results are not
 * counted. EditorPlayer plays notes into keyboardState from a second thread while blocks run.
 */
#include "AllocationCounter.h"
#include "EngineTestSupport.h"
#include "processor/PluginProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace
{
// Written as a raw parameter value to check that it never reaches the engine's targets or the
// output.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A processor whose engine plays synthetic key and string recordings, as if
// the bank had handed them over.
struct Rig
{
    std::unique_ptr<VeltoProcessor> p = std::make_unique<VeltoProcessor>();
    // Each key gets 48000 frames of its sine recorded at 48 kHz, one second, whatever rate the Rig
    // is prepared at.
    qktest::SyntheticKeys keys { 48000.0, 48000 };
    // The engine's layer records point into these vectors, so the Rig must live as long as the
    // processor plays them.
    std::vector<qktest::SyntheticLayer> layers;

    explicit Rig (double rate = 48000.0, int announcedBlock = 512)
    {
        p->prepareToPlay (rate, announcedBlock);
        keys.install (p->engine);
        p->keysAdopted = true;
        // Three roots, 40, 60 and 80, each add the layers loopedStringSet returns; installLayers
        // then numbers them from 0 and sets layerCount to their total.
        for (int root : { 40, 60, 80 })
            for (auto& l : qktest::loopedStringSet (root))
                layers.push_back (std::move (l));
        qktest::installLayers (p->engine, layers);
        p->layersAdopted = true;
    }

    // Stores straight into the parameter's atomic without passing through its range, so NaN and
    // out-of-range values reach processBlock unchanged; raw reads the same atomic back.
    void set (const char* id, float raw) { p->parameterState.getRawParameterValue (id)->store (raw); }
    float raw (const char* id) { return p->parameterState.getRawParameterValue (id)->load(); }
};

// Channel 1 only; the velocity is cast to a byte, so callers pass 0 to 127.
juce::MidiMessage noteOn (int note, int velocity)
{
    return juce::MidiMessage::noteOn (1, note, (juce::uint8) velocity);
}

// A system-exclusive message of the given number of data bytes.
juce::MidiMessage sysEx (std::mt19937& random, int size)
{
    // Each data byte is masked to 7 bits to stay a valid system-exclusive data byte; the framework
    // adds the start and end bytes, so a size of 12 gives a 14-byte message.
    std::vector<juce::uint8> body ((size_t) size);
    for (auto& b : body)
        b = (juce::uint8) (random() & 0x7f);
    return juce::MidiMessage::createSysExMessage (body.data(), size);
}

// Presses and releases tines from a thread of its own, as the editor does on the message
// thread, for as long as it lives.
class EditorPlayer
{
public:
    explicit EditorPlayer (juce::MidiKeyboardState& keyboardToPlay)
        : keyboard (keyboardToPlay),
          thread (
              [this]
              {
                  // Steps by 7 through the 73 notes from 28 to 100; as 7 and 73 share no factor,
                  // every note comes up before any repeats, for example 28, 35, …, 98, then 28 +
                  // (70 + 7) % 73 = 32.
                  for (int note = 28; ! stop.load(); note = 28 + (note - 28 + 7) % 73)
                  {
                      keyboard.noteOn (1, note, 0.6f);
                      // The note is held for 200 µs, so presses and releases land both between and
                      // during processBlock calls.
                      std::this_thread::sleep_for (std::chrono::microseconds (200));
                      keyboard.noteOff (1, note, 0.0f);
                  }
              })
    { }

    // Stops the loop and joins before the keyboard reference can go out of use.
    ~EditorPlayer()
    {
        stop.store (true);
        thread.join();
    }

private:
    juce::MidiKeyboardState& keyboard;
    std::atomic<bool> stop { false };
    // Declared after stop, so stop is already initialised when the thread starts reading it.
    std::thread thread;
};

// True for NaN, either infinity, or a subnormal value.
bool broken (float x)
{
    return ! std::isfinite (x) || std::fpclassify (x) == FP_SUBNORMAL;
}
} // namespace

// The input holds a 1.0 at sample 3 and a note-on arrives, yet all 64 samples must read zero:
// without prepareToPlay the output is cleared rather than passed through or played.
TEST (AudioCallback, BeforePrepareItStaysSilent)
{
    VeltoProcessor p;
    juce::AudioBuffer<float> buffer (2, 64);
    buffer.setSample (0, 3, 1.0f);
    juce::MidiBuffer midi;
    midi.addEvent (noteOn (60, 100), 0);
    p.processBlock (buffer, midi);
    EXPECT_EQ (buffer.getMagnitude (0, 64), 0.0f);
}

// The six fxOrder slots are written one at a time; processBlock copies them into the engine's
// effectOrder only when they form a permutation of 0 to 5, and otherwise keeps the last one that
// did.
TEST (AudioCallback, TornEffectOrderKeepsTheLastComplete)
{
    Rig rig;
    auto& p = *rig.p;
    juce::AudioBuffer<float> buffer (2, 32);
    juce::MidiBuffer midi;

    const int good[6] = { 5, 4, 3, 2, 1, 0 };
    for (int m = 0; m < 6; ++m)
        p.fxOrder[m].store (good[m]);
    p.processBlock (buffer, midi);
    for (int m = 0; m < 6; ++m)
        EXPECT_EQ (p.engine.targets.effectOrder[(size_t) m], good[m]);

    // Half-written: module 5 twice, module 0 missing.
    const int torn[][6] = { { 5, 4, 3, 2, 1, 5 }, { 0, 1, 2, 3, 4, 6 }, { -1, 1, 2, 3, 4, 5 } };
    for (const auto& order : torn)
    {
        for (int m = 0; m < 6; ++m)
            p.fxOrder[m].store (order[m]);
        p.processBlock (buffer, midi);
        for (int m = 0; m < 6; ++m)
            EXPECT_EQ (p.engine.targets.effectOrder[(size_t) m], good[m]);
    }

    // A new valid order must replace the kept one at once.
    const int next[6] = { 0, 2, 1, 3, 5, 4 };
    for (int m = 0; m < 6; ++m)
        p.fxOrder[m].store (next[m]);
    p.processBlock (buffer, midi);
    for (int m = 0; m < 6; ++m)
        EXPECT_EQ (p.engine.targets.effectOrder[(size_t) m], next[m]);
}

// Tuning in Hz becomes a semitone offset, 12·log2(f/440), so 466.16376 Hz gives 1.0. The
// expectations show it clamped to 400–480 Hz: 1000 and +inf give the 480 Hz offset, while -5 and
// -inf give the 400 Hz one. NaN gives 0. The bass type is truncated and clamped to 0–3: 2.99 gives
// 2, 7 gives 3, -1 gives 0, and NaN gives 0.
TEST (AudioCallback, TuningAndBassTypeNeverReachTheEngineBroken)
{
    struct Case
    {
        float tuning;
        float semitones;
        float basstype;
        int index;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        { 440.0f, 0.0f, 0.0f, 0 },
        { 466.16376f, 1.0f, 1.0f, 1 },
        { 480.0f, 12.0f * std::log2 (480.0f / 440.0f), 2.99f, 2 },
        { 400.0f, 12.0f * std::log2 (400.0f / 440.0f), 3.0f, 3 },
        { kNaN, 0.0f, kNaN, 0 },
        { 1000.0f, 12.0f * std::log2 (480.0f / 440.0f), 7.0f, 3 },
        { -5.0f, 12.0f * std::log2 (400.0f / 440.0f), -1.0f, 0 },
        { inf, 12.0f * std::log2 (480.0f / 440.0f), inf, 3 },
        { -inf, 12.0f * std::log2 (400.0f / 440.0f), -inf, 0 },
    };
    Rig rig;
    // A zero-sample block still pulls parameters into the engine.
    juce::AudioBuffer<float> buffer (2, 0);
    juce::MidiBuffer midi;
    for (const auto& c : cases)
    {
        rig.set ("tuning", c.tuning);
        rig.set ("basstype", c.basstype);
        rig.p->processBlock (buffer, midi);
        EXPECT_NEAR (rig.p->engine.tuningOffset, c.semitones, 1e-5f) << c.tuning;
        EXPECT_EQ (rig.p->engine.targets.basstype, c.index) << c.basstype;
    }
}

// fx_drive lands in effectOn[0] and fx_hall in effectOn[4]; the last four expectations check
// values this test never sets, as the fresh instance's state leaves them.
TEST (AudioCallback, ParametersReachTheTargets)
{
    Rig rig;
    rig.set ("drive", 0.7f);
    rig.set ("pan_bass", 0.1f);
    rig.set ("src_rhodes", 0.0f);
    rig.set ("src_bass", 1.0f);
    rig.set ("fx_hall", 0.0f);
    rig.set ("fx_drive", 1.0f); // a fresh instance holds "QK.5", whose effects are all off
    rig.set ("bansuri", 1.0f);
    juce::AudioBuffer<float> buffer (2, 16);
    juce::MidiBuffer midi;
    rig.p->processBlock (buffer, midi);
    const auto& t = rig.p->engine.targets;
    EXPECT_EQ (t.drive, 0.7f);
    EXPECT_EQ (t.bassPan, 0.1f);
    EXPECT_FALSE (t.rhodesOn);
    EXPECT_TRUE (t.bassOn);
    EXPECT_FALSE (t.effectOn[4]);
    EXPECT_TRUE (t.effectOn[0]);
    EXPECT_TRUE (t.bansuri);
    EXPECT_EQ (t.pickupDrive, 0.4f);
    EXPECT_EQ (t.velocityCurve, 0.6f);
    EXPECT_EQ (t.bansuriLevel, 0.18f);
    EXPECT_EQ (t.bansuriShape, 0.7f);
}

// Even with no samples to render, the block publishes the engine's key meter to keyLevel and
// applies every event. That includes the sustain controller at position 50, which lies past the
// block's end, and the mod wheel at 127, which becomes 1.0.
TEST (AudioCallback, EmptyBlockHandlesItsEventsAndPublishesLevels)
{
    Rig rig;
    auto& p = *rig.p;
    p.engine.keyMeter[5] = 0.7f;
    p.keyboardState.noteOn (1, 64, 0.5f); // played on screen
    juce::AudioBuffer<float> buffer (2, 0);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 1, 127), 0);
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 64, 100), 50);
    p.processBlock (buffer, midi);
    EXPECT_EQ (p.keyLevel[5].load(), 0.7f);
    EXPECT_EQ (p.engine.modWheel, 1.0f);
    EXPECT_TRUE (p.engine.sustain);
    EXPECT_TRUE (p.engine.keyDown[64]) << "the on-screen note joins even an empty block";
}

// A note played on screen joins the block after the host's events at its position and before
// those after it; system-exclusive messages pass without effect, and the host's notes reach the
// keyboard state.
TEST (AudioCallback, EditorNotesJoinTheHostsEventsInOrder)
{
    Rig rig;
    auto& p = *rig.p;
    std::mt19937 random (7);
    juce::AudioBuffer<float> buffer (2, 64);

    // At position 0 the host's system-exclusive message, note-off 60 and note-on 62 come first,
    // then the on-screen note-on 60, so key 60 ends down.
    p.keyboardState.noteOn (1, 60, 0.5f); // one pending note lands at position 0
    juce::MidiBuffer first;
    first.addEvent (sysEx (random, 12), 0);
    first.addEvent (juce::MidiMessage::noteOff (1, 60), 0);
    first.addEvent (noteOn (62, 100), 0);
    p.processBlock (buffer, first);
    EXPECT_TRUE (p.engine.keyDown[60]) << "the on-screen note-on comes after the host's note-off at 0";
    EXPECT_TRUE (p.engine.keyDown[62]);
    EXPECT_TRUE (p.keyboardState.isNoteOn (1, 62));

    // In the second block the on-screen note-on 64 lands at 0, before the host's note-off at 10,
    // so key 64 ends up.
    p.keyboardState.noteOn (1, 64, 0.5f);
    juce::MidiBuffer second;
    second.addEvent (juce::MidiMessage::noteOff (1, 64), 10);
    second.addEvent (sysEx (random, 3000), 20);
    second.addEvent (juce::MidiMessage::noteOff (1, 62), 30);
    p.processBlock (buffer, second);
    EXPECT_FALSE (p.engine.keyDown[64]) << "the host's note-off at 10 comes after the on-screen note-on";
    EXPECT_FALSE (p.engine.keyDown[62]);
    EXPECT_FALSE (p.keyboardState.isNoteOn (1, 62));
    EXPECT_FALSE (p.keyboardState.isNoteOn (1, 64));
}

// The block's events and the editor's notes come out as the framework's own merge leaves them in
// the host's buffer, and the keyboard state ends the same, for random blocks of notes,
// all-notes-off controllers and system-exclusive messages (some outside the block), with or
// without an editor note; taking and walking them makes no heap call.
TEST (AudioCallback, EditorNotesMergeAsTheFrameworksMergeDoes)
{
    using Events = std::vector<std::pair<int, std::vector<juce::uint8>>>;
    std::mt19937 random (5);
    // Draws a whole number from 0 to count − 1.
    auto pick = [&] (int count) { return std::uniform_int_distribution<int> (0, count - 1) (random); };
    juce::MidiKeyboardState ours, framework;
    // Prepared once and reused for all 500 blocks, so only collect and forEach fall inside the
    // allocation scope.
    BlockEvents events;
    events.prepare();
    const auto shortSysEx = sysEx (random, 12), longSysEx = sysEx (random, 3000);
    std::size_t heapCalls = 0;
    for (int block = 0; block < 500; ++block)
    {
        // A third of the blocks have no samples; the rest have 1 to 512.
        const int n = pick (3) == 0 ? 0 : 1 + pick (512);
        if (pick (2)) // one note at most, so that both place it alike
        {
            const int note = 28 + pick (73);
            const bool on = pick (2);
            for (auto* k : { &ours, &framework })
                on ? k->noteOn (1, note, 0.5f) : k->noteOff (1, note, 0.0f);
        }
        juce::MidiBuffer host;
        for (int e = 0, count = pick (8); e < count; ++e)
        {
            // Positions run from -10 to n + 9, so some events fall before the block and some after
            // it.
            const int pos = pick (n + 20) - 10;
            const int kind = pick (5);
            host.addEvent (kind == 0   ? shortSysEx
                           : kind == 1 ? longSysEx
                           : kind == 2 ? juce::MidiMessage::controllerEvent (1, 123, 0)
                                       : noteOn (28 + pick (73), pick (128)),
                           pos);
        }
        // The framework merges into a copy, leaving the host's buffer untouched for collect. It is
        // told the block has at least one sample.
        juce::MidiBuffer merged (host);
        framework.processNextMidiBuffer (merged, 0, std::max (n, 1), true);

        int taken = 0;
        {
            // Only collecting and a walk that merely counts are measured; the walk that builds
            // vectors of bytes runs outside the scope.
            qktest::AllocationScope scope;
            events.collect (ours, host, n);
            events.forEach (host, [&taken] (const juce::MidiMessageMetadata) { ++taken; });
            heapCalls += scope.count();
        }
        Events walked, expected;
        events.forEach (host, [&] (const juce::MidiMessageMetadata m)
                        { walked.emplace_back (m.samplePosition, std::vector<juce::uint8> (m.data, m.data + m.numBytes)); });
        for (const auto m : merged)
            expected.emplace_back (m.samplePosition, std::vector<juce::uint8> (m.data, m.data + m.numBytes));
        ASSERT_EQ (walked, expected) << "block " << block;
        ASSERT_EQ (taken, (int) expected.size());
        // Both keyboard states must agree on all 128 notes, so collect updates the keyboard from
        // the host's notes just as the framework's merge does.
        for (int note = 0; note < 128; ++note)
            ASSERT_EQ (ours.isNoteOn (1, note), framework.isNoteOn (1, note)) << "block " << block << ", note " << note;
    }
    // Summed over all 500 blocks, so a single heap call anywhere fails the test.
    EXPECT_EQ (heapCalls, 0u);
}

TEST (AudioCallback, EventsOutsideTheBlockComeBeforeOrAfterAllAudio)
{
    Rig rig;
    auto& p = *rig.p;
    rig.set ("src_strings", 1.0f);
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    midi.addEvent (noteOn (60, 100), 300); // after the end: handled once the block is rendered
    p.processBlock (buffer, midi);
    EXPECT_EQ (buffer.getMagnitude (0, 256), 0.0f);
    EXPECT_TRUE (p.engine.keyDown[60]);

    // A fresh Rig, so the first rig's held note 60 plays no part in this one.
    Rig early;
    early.set ("src_strings", 1.0f);
    juce::MidiBuffer before;
    before.addEvent (noteOn (60, 100), -40); // before the start: sounds from the first sample
    early.p->processBlock (buffer, before);
    EXPECT_GT (buffer.getMagnitude (0, 256), 0.0f);
}

TEST (AudioCallback, MonoOutputIsTheAverageOfBothSides)
{
    for (const int block : { 64, 3000 }) // 3000 exceeds the announced size and the scratch
    {
        // Both rigs announce 64 samples, so the 3000-sample blocks exceed what prepareToPlay was
        // told.
        Rig stereo (48000.0, 64), mono (48000.0, 64);
        for (auto* r : { &stereo, &mono })
        {
            r->set ("src_rhodes", 1.0f);
            r->set ("src_strings", 0.0f);
            r->set ("pan_rhodes", 0.15f);
            r->set ("fx_chorus", 1.0f);
            r->set ("chorus", 0.6f);
        }
        juce::AudioBuffer<float> two (2, block), one (1, block);
        // Six blocks are rendered; the two notes are sent only in the first.
        for (int b = 0; b < 6; ++b)
        {
            juce::MidiBuffer m1, m2;
            if (b == 0)
            {
                for (auto* m : { &m1, &m2 })
                {
                    m->addEvent (noteOn (57, 110), 5);
                    m->addEvent (noteOn (64, 90), 17);
                }
            }
            stereo.p->processBlock (two, m1);
            mono.p->processBlock (one, m2);
            double energy = 0.0;
            for (int i = 0; i < block; ++i)
            {
                const float expected = (two.getSample (0, i) + two.getSample (1, i)) * 0.5f;
                // Mono output must match the mean of the stereo rig's two sides within 1e-6 at
                // every sample.
                ASSERT_NEAR (one.getSample (0, i), expected, 1e-6f) << block << " " << b << " " << i;
                energy += (double) expected * expected;
            }
            if (b > 1)
            {
                EXPECT_GT (energy, 0.0);
            }
        }
    }
}

// The mono parameter is read only when an event arrives. After a block with none, monoMode stays
// false and key 60 stays down. The note-on 67 at position 3 then switches mode, releasing 60 and
// 64 and leaving 67 as the only note counted.
TEST (AudioCallback, MonoSwitchActsAtTheNextEvent)
{
    Rig rig;
    auto& p = *rig.p;
    juce::AudioBuffer<float> buffer (2, 32);
    juce::MidiBuffer midi;
    midi.addEvent (noteOn (60, 100), 0);
    midi.addEvent (noteOn (64, 100), 1);
    p.processBlock (buffer, midi);
    EXPECT_FALSE (p.monoMode);

    rig.set ("mono", 1.0f);
    juce::MidiBuffer none;
    p.processBlock (buffer, none);
    EXPECT_FALSE (p.monoMode) << "no event, no change";
    EXPECT_TRUE (p.engine.keyDown[60]);

    juce::MidiBuffer one;
    one.addEvent (noteOn (67, 100), 3);
    p.processBlock (buffer, one);
    EXPECT_TRUE (p.monoMode);
    EXPECT_FALSE (p.engine.keyDown[60]);
    EXPECT_FALSE (p.engine.keyDown[64]);
    EXPECT_EQ (p.monoNote, 67);
    EXPECT_EQ (p.monoCount, 1);
}

TEST (AudioCallback, PitchBendAddsTheEditorsBend)
{
    Rig rig;
    auto& p = *rig.p;
    juce::AudioBuffer<float> buffer (2, 32);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::pitchWheel (1, 0), 4);
    p.viewBend.store (1.5f);
    p.processBlock (buffer, midi);
    EXPECT_FLOAT_EQ (p.midiBend, -2.0f);
    EXPECT_FLOAT_EQ (p.engine.pitchBend, -0.5f);

    // The editor's bend alone takes effect at the next block.
    p.viewBend.store (-3.0f);
    juce::MidiBuffer none;
    p.processBlock (buffer, none);
    EXPECT_FLOAT_EQ (p.engine.pitchBend, -5.0f);
}

// Random MIDI (including events outside the block and system-exclusive messages
// short and long), random parameter values (including NaN and out-of-range raw
// values and torn effect orders), notes the editor plays between blocks and, from
// a thread of its own, while blocks are processed, host buffers with no room to
// spare, blocks of 0 to 4096 samples, stereo and mono, at several rates:
// processBlock makes no heap call and never lets a NaN, an infinity or a
// denormal out.
TEST (AudioCallback, RealTimeSafeUnderRandomInput)
{
    // The 24 knobs and 11 switches match the index ranges drawn below: 0–23 pick a knob, 24–34 a
    // switch.
    const char* const knobs[] = { "attack", "decay", "release",    "meend",      "vibrato", "air",         "swell", "volume",
                                  "drive",  "phase", "tone",       "chorus",     "speed",   "trem",        "rate",  "space",
                                  "size",   "shine", "lvl_rhodes", "pan_rhodes", "strings", "pan_strings", "bass",  "pan_bass" };
    const char* const switches[] = { "src_rhodes", "src_strings", "src_bass",  "fx_drive", "fx_phase", "fx_tone",
                                     "fx_trem",    "fx_hall",     "fx_chorus", "bansuri",  "mono" };
    // Includes an empty block, single samples, sizes around 32 and 512, and 4096, which passes
    // most announced sizes.
    const int blockSizes[] = { 0, 1, 2, 7, 31, 32, 33, 100, 256, 511, 512, 1024, 4096 };

    std::mt19937 random (1234);
    auto uniform = [&] (float lo, float hi) { return std::uniform_real_distribution<float> (lo, hi) (random); };
    auto pick = [&] (int count) { return std::uniform_int_distribution<int> (0, count - 1) (random); };

    struct Setting
    {
        double rate;
        int channels;
        int announced;
    };
    // Five settings cover rates from 22.05 to 192 kHz, mono and stereo, and announced sizes both
    // above and well below the blocks drawn, such as 64 at 96 kHz.
    for (const Setting s : { Setting { 22050.0, 2, 256 }, Setting { 44100.0, 1, 512 }, Setting { 48000.0, 2, 4096 },
                             Setting { 96000.0, 1, 64 }, Setting { 192000.0, 2, 1024 } })
    {
        Rig rig (s.rate, s.announced);
        auto& p = *rig.p;
        rig.set ("src_strings", 1.0f);
        rig.set ("src_bass", 1.0f);
        // Sized for the largest block once; setSize is later called with reallocation avoided, so
        // shrinking and growing reuse this storage.
        juce::AudioBuffer<float> buffer (s.channels, 4096);
        EditorPlayer player (p.keyboardState);

        std::size_t allocations = 0;
        int64_t rendered = 0;
        double energy = 0.0;
        // Three seconds of audio per setting, for example 144000 samples at 48 kHz, in randomly
        // sized blocks.
        const auto total = (int64_t) (s.rate * 3.0);
        while (rendered < total)
        {
            const int n = blockSizes[pick ((int) std::size (blockSizes))];
            buffer.setSize (s.channels, n, false, false, true);

            // Automation between blocks, on the host's side.
            for (int k = 0, changes = pick (4); k < changes; ++k)
            {
                // Of 40 draws: 0–23 set a knob, 24–34 a switch, 35 the tuning, 36 the bass type,
                // 37 an effect-order slot with an index of 0 to 6 (6 is out of range), 38 the
                // editor's bend, and 39 an on-screen note.
                const int which = pick (40);
                if (which < 24)
                    rig.set (knobs[which], pick (20) == 0 ? (pick (2) ? kNaN : uniform (-3.0f, 4.0f)) : uniform (0.0f, 1.0f));
                else if (which < 35)
                    rig.set (switches[which - 24], pick (2) ? 1.0f : 0.0f);
                else if (which == 35)
                    rig.set ("tuning", pick (5) == 0 ? kNaN : uniform (300.0f, 600.0f));
                else if (which == 36)
                    rig.set ("basstype", pick (5) == 0 ? kNaN : uniform (-2.0f, 6.0f));
                else if (which == 37)
                    p.fxOrder[pick (6)].store (pick (7));
                else if (which == 38)
                    p.viewBend.store (uniform (-12.0f, 12.0f));
                else
                    p.keyboardState.noteOn (1, 28 + pick (73), uniform (0.1f, 1.0f));
            }
            for (int k = 0, presses = pick (3) == 0 ? pick (6) : 0; k < presses; ++k)
            {
                const int note = 28 + pick (73);
                p.keyboardState.noteOn (1, note, uniform (0.1f, 1.0f));
                if (pick (2) == 0)
                    p.keyboardState.noteOff (1, note, 0.0f);
            }
            if (pick (50) == 0)
                p.keyboardState.allNotesOff (1);

            // A buffer of the host's own, often without a byte to spare.
            juce::MidiBuffer midi;
            for (int e = 0, events = pick (12); e < events; ++e)
            {
                // With an empty block, positions still run from -10 to 9, so every event lies
                // outside it.
                const int pos = n > 0 ? pick (n + 20) - 10 : pick (20) - 10;
                const int kind = pick (20);
                juce::MidiMessage m;
                if (kind < 8)
                    m = noteOn (pick (128), pick (128));
                else if (kind < 14)
                    m = juce::MidiMessage::noteOff (1 + pick (16), pick (128), (juce::uint8) pick (128));
                else if (kind == 14)
                    m = juce::MidiMessage::controllerEvent (1, 64, pick (128));
                else if (kind == 15)
                    m = juce::MidiMessage::controllerEvent (1, 1, pick (128));
                else if (kind == 16)
                    m = juce::MidiMessage::pitchWheel (1, pick (16384));
                else if (kind == 17)
                    m = juce::MidiMessage::controllerEvent (1, pick (2) ? 120 : 123, 0);
                else if (kind == 18)
                    m = pick (2) ? juce::MidiMessage::programChange (1, pick (128))
                                 : juce::MidiMessage::channelPressureChange (1, pick (128));
                else
                    m = sysEx (random, pick (2) ? 12 : 2048 + pick (2048)); // 14 bytes, or over 2 KB
                midi.addEvent (m, pos);
            }

            {
                // Only processBlock is counted here; the counts from all blocks are added up and
                // must total zero.
                qktest::AllocationScope scope;
                p.processBlock (buffer, midi);
                allocations += scope.count();
            }

            for (int c = 0; c < s.channels; ++c)
                for (int i = 0; i < n; ++i)
                {
                    const float x = buffer.getSample (c, i);
                    ASSERT_FALSE (broken (x)) << s.rate << " block " << n << " sample " << i << " = " << x;
                    // Besides being finite and normal, every sample must stay within ±1.
                    ASSERT_LE (std::abs (x), 1.0f) << s.rate;
                    energy += (double) x * x;
                }
            // The published key levels are checked too, since the editor reads them.
            for (auto& level : p.keyLevel)
                ASSERT_FALSE (broken (level.load()));
            rendered += n;
        }
        EXPECT_EQ (allocations, 0u) << s.rate;
        // Guards against a render that stayed silent throughout, which would pass every check
        // above.
        EXPECT_GT (energy, 1.0) << "the render should have sounded at " << s.rate;
    }
}
