/*
 * Exercises Engine note handling: whether and how a new note glides from the previous one, glide
 * time constants, velocity shaping and level gain, release fades after a note-off or pedal-up, the
 * sustain pedal, all-notes-off, and which voice kinds start. Each test builds a quiet 48 kHz
 * engine, installs synthetic key samples and sometimes looped string layers, sets targets, then
 * drives noteOn, noteOff and pedal calls while rendering samples to move time forward. Voice
 * fields are read straight off the engine after each step; tineOf and bansuriOf find the gated
 * voice playing a note.
 */
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>

using velto::Engine;

namespace
{
// Returns the first active, still-gated tine on the note, or null; a released voice (gate false)
// is skipped.
const velto::TineVoice* tineOf (const Engine& e, int note)
{
    for (const auto& t : e.tineVoices)
        if (t.active && t.gate && t.note == note)
            return &t;
    return nullptr;
}

const velto::BansuriVoice* bansuriOf (const Engine& e, int note)
{
    for (const auto& b : e.bansuriVoices)
        if (b.active && b.gate && b.note == note)
            return &b;
    return nullptr;
}

void advanceSeconds (Engine& e, double seconds)
{
    // Rounded to whole samples: 0.05 s at 48 kHz renders 2400.
    qktest::renderSamples (e, (int) std::lround (seconds * e.sampleRate));
}

//==============================================================================
struct GlideCase
{
    const char* name;
    // Meend amount written into targets before any note is played.
    float meend;
    bool bansuri;
    int first, second;
    bool holdFirst;      // the first key is still down at the second note-on
    double gap;          // seconds from the first note-on (or its note-off) to the second
    bool gapFromRelease; // the gap counts from the first note's note-off
    // Glide is the start offset in hundredths of a semitone, so 60 then 64 expects (60 - 64) × 100
    // = -400; glideFast is nonzero only in the bansuri scoop cases.
    float expectGlide, expectFast;
};

class GlideDecision : public testing::TestWithParam<GlideCase>
{ };

TEST_P (GlideDecision, GivesTheSecondNoteItsGlidePair)
{
    const auto c = GetParam();
    qktest::SyntheticKeys keys (48000.0, 4 * 48000);
    auto e = qktest::quietEngine (48000.0);
    keys.install (*e);
    e->targets.meend = c.meend;
    e->targets.bansuri = c.bansuri;

    advanceSeconds (*e, 0.5);
    e->noteOn (c.first, 0.7f);
    // The first key is held 0.3 s and then released, so the gap runs from the release: 10 ms still
    // glides, 50 ms does not.
    if (c.gapFromRelease)
    {
        advanceSeconds (*e, 0.3);
        e->noteOff (c.first);
    }
    else if (! c.holdFirst)
    {
        // Released after 50 ms, with 50 ms of silence before the gap starts, so the first key is
        // already up at the second note-on.
        advanceSeconds (*e, 0.05);
        e->noteOff (c.first);
        advanceSeconds (*e, 0.05);
    }
    advanceSeconds (*e, c.gap);
    e->noteOn (c.second, 0.7f);

    const auto* t = tineOf (*e, c.second);
    ASSERT_NE (t, nullptr);
    EXPECT_FLOAT_EQ (t->glide, c.expectGlide);
    EXPECT_FLOAT_EQ (t->glideFast, c.expectFast);
    // The bansuri voice must carry the same glide pair as the tine.
    if (c.bansuri)
    {
        const auto* b = bansuriOf (*e, c.second);
        ASSERT_NE (b, nullptr);
        EXPECT_FLOAT_EQ (b->glide, c.expectGlide);
        EXPECT_FLOAT_EQ (b->glideFast, c.expectFast);
    }
}

// 40 to 60 would give -2000 but is clamped to -1200, and meend 0.004 counts as none. With the
// bansuri on, even meend 0 glides within a fifth (-500 for 60 to 65), while a sixth becomes a
// scoop with a nonzero glideFast, as does a step of two after a 2 s pause. The lambda names each
// case.
INSTANTIATE_TEST_SUITE_P (
    Cases, GlideDecision,
    testing::Values (GlideCase { "LegatoGlideFromBelow", 0.5f, false, 60, 64, true, 0.2, false, -400.0f, 0.0f },
                     GlideCase { "LegatoGlideFromAbove", 0.5f, false, 67, 60, true, 0.2, false, 700.0f, 0.0f },
                     GlideCase { "NoMeendNoGlide", 0.0f, false, 60, 64, true, 0.2, false, 0.0f, 0.0f },
                     GlideCase { "MeendBelowThreshold", 0.004f, false, 60, 64, true, 0.2, false, 0.0f, 0.0f },
                     GlideCase { "MeendNotLegato", 0.5f, false, 60, 64, false, 0.2, false, 0.0f, 0.0f },
                     GlideCase { "LegatoByQuickRelease", 0.5f, false, 60, 62, false, 0.01, true, -200.0f, 0.0f },
                     GlideCase { "ReleaseTooLongAgo", 0.5f, false, 60, 62, false, 0.05, true, 0.0f, 0.0f },
                     GlideCase { "WideIntervalClamped", 1.0f, false, 40, 60, true, 0.2, false, -1200.0f, 0.0f },
                     GlideCase { "BansuriScoopAfterAPause", 0.3f, true, 60, 62, false, 2.0, false, -58.0f, 150.0f },
                     GlideCase { "BansuriGlideWithinAFifth", 0.0f, true, 60, 65, false, 0.9, false, -500.0f, 0.0f },
                     GlideCase { "BansuriScoopForASixth", 0.0f, true, 60, 68, false, 0.9, false, -40.0f, 120.0f }),
    [] (const auto& p) { return std::string (p.param.name); });

// Nothing came before, so there is no glide; prevNote still records 60 for the next note.
TEST (GlideDecision, FirstNoteEverDoesNotGlide)
{
    qktest::SyntheticKeys keys (48000.0, 48000);
    auto e = qktest::quietEngine (48000.0);
    keys.install (*e);
    e->targets.meend = 1.0f;
    e->noteOn (60, 1.0f);
    EXPECT_EQ (tineOf (*e, 60)->glide, 0.0f);
    EXPECT_EQ (e->prevNote, 60);
}

TEST (GlideDecision, RolledChordStartsTogetherAndCancelsTheFirstGlide)
{
    qktest::SyntheticKeys keys (48000.0, 4 * 48000);
    auto e = qktest::quietEngine (48000.0);
    keys.install (*e);
    e->targets.meend = 1.0f;

    e->noteOn (50, 1.0f);
    advanceSeconds (*e, 0.3);
    e->noteOn (60, 1.0f); // legato: glides from 50
    EXPECT_FLOAT_EQ (tineOf (*e, 60)->glide, -1000.0f);
    advanceSeconds (*e, 0.02);
    // Struck 20 ms after 60, this note joins a chord: it gets no glide of its own and 60's glide
    // is set back to 0.
    e->noteOn (64, 1.0f);
    EXPECT_EQ (tineOf (*e, 64)->glide, 0.0f);
    EXPECT_EQ (tineOf (*e, 60)->glide, 0.0f); // cancelled by the chord
    EXPECT_NE (tineOf (*e, 50)->age, 0.0f);
    advanceSeconds (*e, 0.02);
    e->noteOn (67, 1.0f);
    EXPECT_EQ (tineOf (*e, 67)->glide, 0.0f);
    // prevNote stays at the chord's first note, so the next glide is measured from 60.
    EXPECT_EQ (e->prevNote, 60);
    EXPECT_TRUE (e->chordOpen);

    // The window counts from the chord's first note: 80 ms after it a note glides again.
    advanceSeconds (*e, 0.05);
    // 90 ms after 60 the chord has closed; 72 glides from prevNote 60, giving (60 - 72) × 100 =
    // -1200.
    e->noteOn (72, 1.0f);
    EXPECT_FLOAT_EQ (tineOf (*e, 72)->glide, -1200.0f);
    EXPECT_FALSE (e->chordOpen);
}

struct TauCase
{
    float meend;
    bool bansuri;
    double tau;
};

TEST (GlideTime, TableOfTimes)
{
    // Meend 0 and 0.004 share the 4 ms floor and 0.005 jumps to about 12 ms, matching the glide
    // threshold; the bansuri never goes below 0.14 s and meets the tine at 0.462 s for meend 1.
    const TauCase cases[] { { 0.0f, false, 0.004 },  { 0.004f, false, 0.004 }, { 0.005f, false, 0.01201125 },
                            { 0.5f, false, 0.1245 }, { 1.0f, false, 0.462 },   { 0.0f, true, 0.14 },
                            { 0.5f, true, 0.14 },    { 1.0f, true, 0.462 } };
    for (const auto& c : cases)
        EXPECT_NEAR (Engine::glideTime (c.meend, c.bansuri), c.tau, 1e-6) << c.meend << " " << c.bansuri;
}

TEST (GlideTime, TineGlideDecaysWithTheGlideTime)
{
    qktest::SyntheticKeys keys (48000.0, 4 * 48000);
    auto e = qktest::quietEngine (48000.0);
    keys.install (*e);
    e->targets.meend = 0.5f;
    e->noteOn (60, 1.0f);
    advanceSeconds (*e, 0.2);
    e->noteOn (64, 1.0f);
    const int chunks = 150; // 0.1 s
    // Finishes the current 32-sample chunk and then renders 150 more, 4800 samples or 0.1 s of
    // glide updates, so the glide should be near -400 × e^(-0.1/0.1245) ≈ -179.
    qktest::renderSamples (*e, 32 * chunks + 32 - e->chunkPos);
    EXPECT_NEAR (tineOf (*e, 64)->glide, -400.0 * std::exp (-0.1 / 0.1245), 2.0);
}

//==============================================================================
struct VelocityCase
{
    float v;
    float shaped;
    float tineGain;
};

TEST (VelocityShaping, ShapedVelocityAndLevelGain)
{
    // With curve 0.6 the shaped velocity runs from 0.26 to 1; the gain at depth 1 is -26.4 dB at
    // velocity 0, and at 0.5 it is -26.4 × 0.5^1.5 ≈ -9.33 dB.
    const VelocityCase cases[] {
        { 0.0f, 0.26f, (float) std::pow (10.0, -26.4 / 20.0) },
        { 0.5f, 0.63f, (float) std::pow (10.0, -26.4 * std::pow (0.5, 1.5) / 20.0) },
        { 1.0f, 1.0f, 1.0f },
    };
    for (const auto& c : cases)
    {
        EXPECT_NEAR (Engine::shapedVelocity (c.v, 0.6f), c.shaped, 1e-6f);
        EXPECT_NEAR (Engine::velocityGain (c.v, 0.6f, 1.0f), c.tineGain, 1e-6f);
    }
    // The third argument scales the dB depth: 0.35 gives -0.35 × 26.4 = -9.24 dB at velocity 0.
    EXPECT_NEAR (Engine::velocityGain (0.0f, 0.6f, 0.35f), std::pow (10.0, -0.35 * 26.4 / 20.0), 1e-6);
    EXPECT_NEAR (Engine::velocityGain (0.0f, 0.6f, 0.6f), std::pow (10.0, -0.6 * 26.4 / 20.0), 1e-6);
}

TEST (VelocityShaping, VelocityOutsideTheRangeIsClamped)
{
    qktest::SyntheticKeys keys (48000.0, 48000);
    const struct
    {
        float given, asIf;
    } cases[] { { 1.7f, 1.0f }, { -0.3f, 0.0f }, { std::numeric_limits<float>::quiet_NaN(), 0.0f } };
    for (const auto& c : cases)
    {
        auto e = qktest::quietEngine (48000.0);
        keys.install (*e);
        e->targets.bansuri = true;
        e->noteOn (60, c.given);
        EXPECT_FLOAT_EQ (tineOf (*e, 60)->velocity, Engine::shapedVelocity (c.asIf, 0.6f));
        EXPECT_FLOAT_EQ (tineOf (*e, 60)->level, Engine::velocityGain (c.asIf, 0.6f, 1.0f));
        EXPECT_FLOAT_EQ (bansuriOf (*e, 60)->amp, 0.6f * c.asIf + 0.4f);
    }
}

//==============================================================================
struct ReleaseCase
{
    int note;
    float release;
    double tineSeconds;    // damper time constant
    double bansuriSeconds; // release time constant
};

class NoteOffRelease : public testing::TestWithParam<ReleaseCase>
{ };

// After one time constant from the note-off, the tine's damper and the bansuri's envelope
// stand at 1/e of where they were.
TEST_P (NoteOffRelease, ReleaseTimesFollowReleaseAndKey)
{
    const auto c = GetParam();
    // Static so the key samples are built once and shared by every parameter.
    static const qktest::SyntheticKeys keys (48000.0, 5 * 48000);
    auto e = qktest::quietEngine (48000.0);
    keys.install (*e);
    e->targets.bansuri = true;
    e->targets.release = c.release;
    e->noteOn (c.note, 1.0f);
    advanceSeconds (*e, 0.5);
    e->noteOff (c.note);
    const velto::TineVoice* t = nullptr;
    for (const auto& v : e->tineVoices)
        if (v.active && v.note == c.note)
            t = &v;
    ASSERT_NE (t, nullptr);
    EXPECT_FALSE (t->gate);
    // Only one note plays, so the bansuri voice is taken from slot 0.
    const auto& b = e->bansuriVoices[0];
    // The envelope at note-off is the base of the ratio, because the bansuri fade is measured
    // relative to it.
    const float held = b.env;

    const struct
    {
        double seconds;
        std::function<double()> share;
    } fades[] { { c.tineSeconds, [&] { return (double) t->damperEnv; } },
                { c.bansuriSeconds, [&] { return (double) (b.env / held); } } };
    int done = 0;
    // The shorter time constant is checked first, and done counts samples since note-off so only
    // the difference is rendered: with 0.13 s and 0.28 s that is 6240 samples, then 7200 more.
    for (int i : c.tineSeconds <= c.bansuriSeconds ? std::array { 0, 1 } : std::array { 1, 0 })
    {
        const int n = (int) std::lround (fades[i].seconds * 48000.0);
        qktest::renderSamples (*e, n - done);
        done = n;
        EXPECT_NEAR (fades[i].share(), std::exp (-1.0), 0.002) << (i == 0 ? "tine " : "bansuri ") << fades[i].seconds;
    }
}

// Damping is 0.13 s at key 28 (key 20 with release 0.004 matches it), shrinks by 0.06 × (key - 28)
// / 72 up to key 93, and jumps to 0.55 s at key 94. With R = 0.08 × 125^release, tines take 0.33 R
// and the bansuri 0.4 R, floored at 0.28 s: at 0.005, 0.4 × 0.0819 ≈ 0.033 s, so 0.28 applies.
INSTANTIATE_TEST_SUITE_P (
    Cases, NoteOffRelease,
    testing::Values (ReleaseCase { 28, 0.0f, 0.13, 0.28 }, ReleaseCase { 93, 0.0f, 0.13 - 0.06 * 65.0 / 72.0, 0.28 },
                     ReleaseCase { 94, 0.0f, 0.55, 0.28 }, ReleaseCase { 20, 0.004f, 0.13, 0.28 },
                     ReleaseCase { 60, 1.0f, 3.3, 4.0 },
                     ReleaseCase { 60, 0.5f, 0.33 * 0.08 * std::sqrt (125.0), 0.4 * 0.08 * std::sqrt (125.0) },
                     ReleaseCase { 60, 0.005f, 0.33 * 0.08 * std::pow (125.0, 0.005), 0.28 }));

TEST (SustainPedal, HoldsVoicesUntilThePedalRises)
{
    qktest::SyntheticKeys keys (48000.0, 4 * 48000);
    auto layers = qktest::loopedStringSet (60);
    auto e = qktest::quietEngine (48000.0);
    keys.install (*e);
    qktest::installLayers (*e, layers);
    e->targets.bansuri = true;
    e->targets.stringsOn = true;
    e->noteOn (60, 1.0f);
    // Both pedal flags are set before the note-off, so all three voice kinds are kept: the tine
    // damper stays at 1, the bansuri envelope near full, and the layer not releasing.
    e->sustain = true;
    e->layerSustain = true;
    e->noteOff (60);

    advanceSeconds (*e, 1.0);
    ASSERT_NE (e->tineVoices[0].active, false);
    EXPECT_TRUE (e->tineVoices[0].sustained);
    EXPECT_EQ (e->tineVoices[0].damperEnv, 1.0f);
    EXPECT_TRUE (e->bansuriVoices[0].sustained);
    EXPECT_GT (e->bansuriVoices[0].env, 0.99f);
    EXPECT_TRUE (e->layers.layerVoices[0].sustained);
    EXPECT_FALSE (e->layers.layerVoices[0].releasing);

    // A rising pedal clears both flags and lets go of every voice the pedal held.
    e->releaseSustained();
    EXPECT_FALSE (e->sustain);
    EXPECT_FALSE (e->layerSustain);
    EXPECT_FALSE (e->tineVoices[0].sustained);
    EXPECT_FALSE (e->bansuriVoices[0].sustained);
    EXPECT_TRUE (e->layers.layerVoices[0].releasing); // how fast each fades: PedalUpFadesWithTheReleaseKnob

    advanceSeconds (*e, 5.0); // the layer's 0.475 s fade reaches 0.0001 after 4.4 s
    EXPECT_FALSE (e->tineVoices[0].active);
    EXPECT_FALSE (e->bansuriVoices[0].active);
    EXPECT_FALSE (e->layers.layerVoices[0].active);
}

enum class VoiceKind
{
    tine,
    bansuri,
    strings
};

// One voice of one kind on note 69, held to the end, or held by the pedal after its
// note-off and let go by the pedal rising at `pedalUpAt` seconds.
std::vector<float> soloVoice (VoiceKind kind, float release, double pedalUpAt, double seconds)
{
    // Static so samples and layers are built once; every call still gets a fresh engine.
    static const qktest::SyntheticKeys keys (48000.0, 3 * 48000);
    static auto layers = qktest::loopedStringSet (69);
    auto e = qktest::quietEngine (48000.0);
    e->targets.release = release;
    // Exactly one voice kind is switched on per run.
    e->targets.rhodesOn = kind == VoiceKind::tine;
    e->targets.bansuri = kind == VoiceKind::bansuri;
    e->targets.stringsOn = kind == VoiceKind::strings;
    keys.install (*e);
    qktest::installLayers (*e, layers);
    advanceSeconds (*e, 0.1); // the switches settle
    e->noteOn (69, 1.0f);
    // Pedal down at the note-on, key up at 0.2 s, pedal up at pedalUpAt s; rendering for the
    // result then starts at the pedal-up.
    if (pedalUpAt > 0.0)
    {
        e->sustain = e->layerSustain = true;
        advanceSeconds (*e, 0.2);
        e->noteOff (69);
        advanceSeconds (*e, pedalUpAt - 0.2);
        e->releaseSustained();
        return qktest::renderSamples (*e, (int) (seconds * 48000.0)).right;
    }
    // Held runs also start rendering 0.5 s after the note-on, so with pedal-up at 0.5 the two
    // outputs line up sample for sample.
    advanceSeconds (*e, 0.5);
    return qktest::renderSamples (*e, (int) (seconds * 48000.0)).right;
}

struct PedalUpCase
{
    VoiceKind kind;
    float release;
    double seconds; // time constant of the fade
};

// The pedal lets its voices go as a note-off would. With "release" above 0 their fade
// follows the knob (R = 0.894 s at 0.5, 2.99 s at 0.75, 10 s at 1; tines and strings fade
// with 0.33 R, the bansuri with 0.4 R but never faster than 0.28 s); at 0 the tine takes
// its key's damping time, the bansuri 0.28 s and the strings a third of 0.6 s + 2.4 s x "swell".
TEST (SustainPedal, PedalUpFadesWithTheReleaseKnob)
{
    // clang-format off
    const PedalUpCase cases[] {
        { VoiceKind::tine, 0.0f, 0.0958 },   { VoiceKind::tine, 0.5f, 0.295 },     { VoiceKind::tine, 1.0f, 3.3 },
        { VoiceKind::bansuri, 0.0f, 0.28 },  { VoiceKind::bansuri, 0.5f, 0.358 },  { VoiceKind::bansuri, 0.75f, 1.196 },
        { VoiceKind::bansuri, 1.0f, 4.0 },   { VoiceKind::strings, 0.0f, 0.4752 }, { VoiceKind::strings, 0.5f, 0.295 },
        { VoiceKind::strings, 1.0f, 3.3 },
    };
    // clang-format on
    for (const auto& c : cases)
    {
        // A held copy is the reference against which fadeTimeConstant judges the released copy;
        // the window starts 20 ms after pedal-up and is capped at 0.7 s to fit the 0.8 s render.
        // The tine at release 0 takes key 69's damping, 0.13 - 0.06 × 41 / 72 ≈ 0.0958 s.
        const auto held = soloVoice (c.kind, c.release, 0.0, 0.8);
        const auto let = soloVoice (c.kind, c.release, 0.5, 0.8);
        const double measured = qktest::fadeTimeConstant (let, held, 0.02, 0.02 + std::min (c.seconds, 0.7), 48000.0);
        EXPECT_NEAR (measured, c.seconds, 0.03 * c.seconds) << (int) c.kind << " release " << c.release;
    }
}

TEST (NoteOff, UnknownKeyReleasesMatchingVoicesButNotTheKeyClock)
{
    qktest::SyntheticKeys keys (48000.0, 48000);
    auto e = qktest::quietEngine (48000.0);
    keys.install (*e);
    e->noteOn (60, 1.0f);
    // With the key not marked down, the note-off still releases the matching voice but does not
    // stamp lastNoteOffTime, which stays at -10.
    e->keyDown[60] = false; // as if the note-on had never been seen as a key
    advanceSeconds (*e, 0.1);
    e->noteOff (60);
    EXPECT_EQ (e->lastNoteOffTime, -10.0);
    EXPECT_FALSE (e->tineVoices[0].gate);
    EXPECT_GT (e->tineVoices[0].damperMult, 0.0f);
}

TEST (AllNotesOff, FadesEveryVoiceEvenUnderThePedal)
{
    qktest::SyntheticKeys keys (48000.0, 4 * 48000);
    auto layers = qktest::loopedStringSet (60);
    auto e = qktest::quietEngine (48000.0);
    keys.install (*e);
    qktest::installLayers (*e, layers);
    e->targets.bansuri = true;
    e->targets.stringsOn = true;
    // The pedal is down before every note-off, so all three notes are held only by the pedal when
    // allNotesOff comes.
    e->sustain = e->layerSustain = true;
    for (int n : { 60, 64, 67 })
    {
        e->noteOn (n, 1.0f);
        e->noteOff (n);
    }
    advanceSeconds (*e, 0.5);
    // allNotesOff overrides the pedal: flags and keyDown are cleared, tines are marked killed and
    // bansuri voices lose their sustained mark.
    e->allNotesOff();

    EXPECT_FALSE (e->sustain);
    EXPECT_FALSE (e->layerSustain);
    for (bool down : e->keyDown)
        EXPECT_FALSE (down);
    float bansuriHeld[3], layerHeld[3];
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_TRUE (e->tineVoices[i].killed);
        EXPECT_FALSE (e->bansuriVoices[i].sustained);
        bansuriHeld[i] = e->bansuriVoices[i].env;
        layerHeld[i] = e->layers.layerVoices[i].env;
    }
    // One time constant of each fade: 16.5 ms for the layers, 20 ms for tines and bansuri.
    qktest::renderSamples (*e, 792);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR (e->layers.layerVoices[i].env / layerHeld[i], std::exp (-1.0), 0.002) << i;
    // 168 more samples bring the total to 960, the 20 ms point.
    qktest::renderSamples (*e, 960 - 792);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_NEAR (e->tineVoices[i].killEnv, std::exp (-1.0), 0.002) << i;
        EXPECT_NEAR (e->bansuriVoices[i].env / bansuriHeld[i], std::exp (-1.0), 0.002) << i;
    }
    // After 0.25 s more every fade has ended and each voice is freed.
    advanceSeconds (*e, 0.25);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_FALSE (e->tineVoices[i].active);
        EXPECT_FALSE (e->bansuriVoices[i].active);
        EXPECT_FALSE (e->layers.layerVoices[i].active);
    }
}

TEST (NoteOn, VoiceKindsStartIndependently)
{
    qktest::SyntheticKeys keys (48000.0, 48000);
    std::vector<qktest::SyntheticLayer> layers { qktest::makeLayer (0, 60, 48000.0, 48000, 100, 47000) };
    const struct
    {
        bool rhodes, bansuri, keysIn, layersIn;
    } cases[] { { true, false, false, false },
                { true, true, true, false },
                { false, false, true, true },
                { false, true, false, true },
                { true, false, true, true } };
    for (const auto& c : cases)
    {
        auto e = qktest::quietEngine (48000.0);
        if (c.keysIn)
            keys.install (*e);
        if (c.layersIn)
            qktest::installLayers (*e, layers);
        e->targets.rhodesOn = c.rhodes;
        e->targets.bansuri = c.bansuri;
        e->noteOn (60, 1.0f);
        // A tine needs rhodesOn and installed keys, a bansuri only its switch, and a layer voice
        // starts whenever layers are installed without stringsOn being set; keyDown is set in
        // every case.
        EXPECT_EQ (e->tineVoices[0].active, c.rhodes && c.keysIn);
        EXPECT_EQ (e->bansuriVoices[0].active, c.bansuri);
        EXPECT_EQ (e->layers.layerVoices[0].active, c.layersIn);
        EXPECT_TRUE (e->keyDown[60]);
    }
}
} // namespace
