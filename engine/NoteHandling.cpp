/*
 * Turns key and pedal events into starts, glides and releases of the layer, bansuri and tine
 * voices. noteOn decides whether a note belongs to a chord (notes within 80 ms of the chord's
 * first note-on) or glides from the previous note, then starts each enabled sound with the same
 * glide. noteOff and releaseSustained give released voices per-sample decay multipliers, or mark
 * them sustained while the pedal is down. The shared state is `prevNote`, `keyDown` and the
 * note-on and note-off times measured on `clock`.
 */
#include "Engine.h"
#include "KnobLaws.h"

#include <algorithm>
#include <cmath>

namespace velto
{

// Scales how far below 1 the result may drop: curve 0.6 gives a factor of 0.74, so v = 0.5 maps to
// 0.63 and v = 0 to 0.26.
float Engine::shapedVelocity (float v, float curve) noexcept
{
    return 1.0f - (0.65f * curve + 0.35f) * (1.0f - v);
}

// Attenuation in dB grows with (1 - v)^1.5; with c = 1 and curve 0.6, v = 0 gives 26.4 dB down
// (gain about 0.048) and v = 1 gives gain 1.
float Engine::velocityGain (float v, float curve, float c) noexcept
{
    const double range = (double) c * (34.0 * curve + 6.0) * std::pow (1.0 - (double) v, 1.5);
    return (float) std::pow (10.0, -range / 20.0);
}

double Engine::glideTime (float meend, bool bansuri) noexcept
{
    const double a = meend >= laws::glideOffBelow ? laws::glideSeconds (meend) : 0.0;
    // The bansuri never glides faster than 0.14 s and the other sounds never faster than 4 ms.
    const double b = bansuri ? 0.14 : 0.004;
    return std::max (a, b);
}

double Engine::releaseTime (float release) noexcept
{
    // The negated comparison also sends NaN to 0, the natural release.
    if (! (release >= laws::releaseNaturalBelow))
        return 0.0;
    return laws::releaseSeconds (release);
}

namespace
{
// MIDI gives 0..127; anything far outside would only overflow the pitch arithmetic.
inline int saneNote (int note) noexcept
{
    return std::clamp (note, -256, 383);
}

// Per-sample release multipliers of a note let go (by its key or by the pedal), from the
// release time r of releaseTime (0 when "release" is natural).
inline float bansuriReleaseMult (double r, double sampleRate) noexcept
{
    // Time constant of 0.4 r seconds, never under 0.28 s: with r = 0 at 48 kHz the multiplier is
    // exp(-1/13440).
    return (float) std::exp (-1.0 / (std::max (0.4 * r, 0.28) * sampleRate));
}

inline float tineDamperMult (double r, float dampTime, double sampleRate) noexcept
{
    // A set release time gives 0.33 r seconds; the natural release uses the voice's own
    // `dampTime`.
    return (float) std::exp (-1.0 / ((r > 0.0 ? 0.33 * r : (double) dampTime) * sampleRate));
}
} // namespace

void Engine::noteOn (int note, float velocity) noexcept
{
    sanitise (targets);
    note = saneNote (note);
    const float v = velocity > 0.0f ? std::min (velocity, 1.0f) : 0.0f;
    const double dt = clock - lastNoteOnTime;

    bool otherKeyDown = false;
    for (int k = 0; k < 128; ++k)
        otherKeyDown = otherKeyDown || (keyDown[k] && k != (note & 127));
    // Legato also counts a note that starts within 30 ms of the last key let go.
    const bool legato = otherKeyDown || clock - lastNoteOffTime < 0.03;

    float g = 0.0f, gf = 0.0f;
    // The chord window is measured from the chord's first note, since `lastNoteOnTime` and
    // `prevNote` are left unchanged inside it.
    if (prevNote >= 0 && dt < 0.08)
    {
        // A chord: its notes start together, and the first one's glide is cancelled.
        if (! chordOpen)
        {
            for (auto& t : tineVoices)
                if (t.active && t.age < 0.09f)
                    t.glide = t.glideFast = 0.0f;
            for (auto& b : bansuriVoices)
                if (b.active && b.age < 0.09f)
                    b.glide = b.glideFast = 0.0f;
            for (auto& l : layers.layerVoices)
                if (l.active && l.age < 0.09f)
                    l.glide = l.glideFast = 0.0f;
            chordOpen = true;
        }
    }
    else
    {
        chordOpen = false;
        const int d = prevNote - note;
        if (prevNote >= 0 && ((targets.meend > 0.005f && legato) || (targets.bansuri && dt < 1.2 && std::abs (d) <= 7)))
        {
            // The new note starts at the previous pitch, 100 per semitone: from 60 to 64 gives
            // -400, kept within one octave either way.
            g = (float) std::clamp (100 * d, -1200, 1200);
        }
        else if (targets.bansuri)
        {
            // Without a glide from a previous note, a bansuri note scoops up from below, deeper
            // and with a larger `gf` as `meend` rises.
            g = -(60.0f * targets.meend + 40.0f);
            gf = 100.0f * targets.meend + 120.0f;
        }
        prevNote = note;
        lastNoteOnTime = clock;
    }

    if (targets.bansuri)
        lastBansuriOn = clock;
    keyDown[note & 127] = true;

    // The layer voices read the parameters copied here, so this must come before layers.noteOn.
    refreshLayerParams (false);
    if (hasLayers)
        layers.noteOn (note, v, g, gf);
    if (targets.bansuri)
        startBansuriVoice (note, v, g, gf);
    if (targets.rhodesOn && hasKeys)
        startTineVoice (note, v, g, gf);
}

void Engine::noteOff (int note) noexcept
{
    sanitise (targets);
    note = saneNote (note);
    // Only a key still held updates the note-off time, so repeated note-offs do not extend the
    // legato window.
    if (keyDown[note & 127])
    {
        keyDown[note & 127] = false;
        lastNoteOffTime = clock;
    }

    layers.noteOff (note);

    const double r = releaseTime (targets.release);
    const float bansuriMult = bansuriReleaseMult (r, sampleRate);
    for (auto& b : bansuriVoices)
    {
        if (! b.active || ! b.gate || b.note != note)
            continue;
        b.gate = false;
        // Under the pedal the voice keeps sounding until releaseSustained gives it its release.
        if (sustain)
            b.sustained = true;
        else
            b.releaseMult = bansuriMult;
    }

    for (auto& t : tineVoices)
    {
        if (! t.active || ! t.gate || t.note != note)
            continue;
        t.gate = false;
        if (sustain)
            t.sustained = true;
        else
            t.damperMult = tineDamperMult (r, t.dampTime, sampleRate);
    }
}

void Engine::allNotesOff() noexcept
{
    sustain = false;
    layers.layerSustain = false;
    std::fill (std::begin (keyDown), std::end (keyDown), false);

    layers.allNotesOff();

    // Every voice fades with a 20 ms time constant, whatever the pedal or release setting.
    const float fast = (float) std::exp (-1.0 / (sampleRate * 0.02));
    for (auto& b : bansuriVoices)
    {
        if (! b.active)
            continue;
        b.gate = false;
        b.sustained = false;
        b.releaseMult = fast;
    }
    for (auto& t : tineVoices)
    {
        if (! t.active)
            continue;
        t.killed = true;
        t.gate = false;
        t.killMult = fast;
    }
}

void Engine::releaseSustained() noexcept
{
    sanitise (targets);
    sustain = false;
    layers.layerSustain = false;

    layers.releaseSustained();

    const double r = releaseTime (targets.release);
    const float bansuriMult = bansuriReleaseMult (r, sampleRate);
    for (auto& b : bansuriVoices)
    {
        if (! b.active || ! b.sustained)
            continue;
        b.sustained = false;
        b.releaseMult = bansuriMult;
    }
    for (auto& t : tineVoices)
    {
        if (! t.active || ! t.sustained)
            continue;
        t.sustained = false;
        t.damperMult = tineDamperMult (r, t.dampTime, sampleRate);
    }
}

} // namespace velto
