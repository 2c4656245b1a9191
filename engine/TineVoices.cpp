#include "CatmullRom.h"
#include "Engine.h"
#include "KnobLaws.h"
#include "TineRender.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace velto
{
namespace
{
constexpr double kPi = 3.14159265358979323846;

inline float noteFrequency (int note) noexcept
{
    return (float) (440.0 * std::exp2 ((note - 69) / 12.0));
}

inline float keyPosition (int note) noexcept
{
    return std::clamp ((note - 28) / 72.0f, 0.0f, 1.0f);
}

// The same number to the bit: what was computed from it last time still holds.
template <typename T>
inline bool sameBits (T now, T before) noexcept
{
    return ! std::isnan (now) && std::memcmp (&now, &before, sizeof (T)) == 0;
}
} // namespace

namespace
{
// A new note's re-strike and stealing, then the voice it takes: the index of an idle
// voice, or of the killed one that has faded furthest.
int chooseTineVoice (TineVoice (&voices)[kNumTineVoices], int note, double sampleRate) noexcept
{
    // Re-strike: the old voice of this key fades in 30 ms under the new one.
    const float restrikeMult = (float) std::exp (-1.0 / (sampleRate * 0.03));
    for (auto& t : voices)
    {
        if (t.active && ! t.killed && t.note == note)
        {
            t.killed = true;
            t.gate = false;
            t.killMult = restrikeMult;
        }
    }

    // Stealing keeps eight voices free for fading ones.
    int sounding = 0;
    int quietest = -1, oldest = -1;
    for (int i = 0; i < kNumTineVoices; ++i)
    {
        const auto& t = voices[i];
        if (! t.active || t.killed)
            continue;
        ++sounding;
        if (! t.gate && (quietest < 0 || t.rms * t.damperEnv < voices[quietest].rms * voices[quietest].damperEnv))
            quietest = i;
        if (oldest < 0 || t.serial < voices[oldest].serial)
            oldest = i;
    }
    if (sounding >= 40)
    {
        auto& victim = voices[quietest >= 0 ? quietest : oldest];
        victim.killed = true;
        victim.killMult = (float) std::exp (-1.0 / (sampleRate * 0.006));
    }

    // Choice: an idle voice, else the killed voice that has faded furthest.
    // Only killed voices are candidates, so a sounding voice is never cut off.
    int chosen = -1;
    for (int i = 0; i < kNumTineVoices && chosen < 0; ++i)
        if (! voices[i].active)
            chosen = i;
    if (chosen < 0)
    {
        for (int i = 0; i < kNumTineVoices; ++i)
        {
            const auto& t = voices[i];
            if (t.killed && (chosen < 0 || t.killEnv < voices[chosen].killEnv))
                chosen = i;
        }
    }
    if (chosen < 0)
        chosen = oldest; // unreachable: with all 48 sounding the steal above killed one

    return chosen;
}
} // namespace

void Engine::startTineVoice (int note, float v, float g, float gf) noexcept
{
    const int chosen = chooseTineVoice (tineVoices, note, sampleRate);
    const int key = note < kFirstKeyNote ? 0 : std::min (note - kFirstKeyNote, kNumKeys - 1);
    const KeySample& sample = keySamples[key];
    if (sample.data == nullptr || sample.numFrames <= 3)
        return;

    TineVoice& t = tineVoices[chosen];
    t = TineVoice {};
    tineMaybeActive |= uint64_t (1) << chosen;
    t.active = true;
    t.gate = true;
    t.note = note;
    t.key = key;
    t.serial = ++tineSerial;
    t.position = 0.0;
    t.cents = (float) ((note - kFirstKeyNote - key) * 100) - sample.tuneCents;
    t.gain = sample.gain * 0.25f;
    t.damperEnv = 1.0f;
    t.damperMult = 0.0f;
    t.decayEnv = 1.0f;
    t.decayMult = 1.0f;
    t.killEnv = 1.0f;
    t.killMult = 0.0f;
    t.age = 0.0f;
    t.glide = g;
    t.glideFast = gf;
    t.ic1 = t.ic2 = 0.0f;
    t.step = 1.0;
    t.a1 = t.a2 = t.a3 = 0.0f;
    t.shaperDrive = 0.0f;

    const float a = targets.attack;
    const float attackTime = std::max (laws::attackSeconds (a), targets.bansuri ? 0.16f * targets.bansuriShape + 0.02f : 0.0f);
    if (attackTime > 0.001f)
    {
        t.attackEnv = 0.0f;
        t.attackCoef = (float) (1.0 - std::exp (-1.0 / (0.33 * attackTime * sampleRate)));
    }
    else
    {
        t.attackEnv = 1.0f;
        t.attackCoef = 0.0f;
    }

    t.dampTime = note < 94 ? 0.13f - 0.06f * keyPosition (note) : 0.55f;

    t.velocity = shapedVelocity (v, smoothed.velocityCurve);
    t.level = velocityGain (v, smoothed.velocityCurve, 1.0f);

    const float vs = t.velocity;
    t.noteHz = noteFrequency (note);
    t.cutoff = std::min ((float) (t.noteHz * std::exp2 (7.4 * vs * vs + 0.9)), 20000.0f);
    t.keyDrive = 1.25f - 0.5f * keyPosition (note);
    t.velocityDrive = 0.4f * t.velocity + 0.6f;
}

void Engine::updateTineChunkValues() noexcept
{
    TineChunkValues& c = tineChunkValues;
    const float inputs[TineChunkValues::kInputs] { smoothed.decay, smoothed.meend, smoothed.bansuri ? 1.0f : 0.0f,
                                                   smoothed.pickupDrive };
    if (c.valid && std::memcmp (inputs, c.inputs, sizeof (inputs)) == 0)
        return;
    c.decayMult = smoothed.decay >= laws::decayNaturalFrom
                      ? 1.0f
                      : (float) std::exp (-1.0 / (laws::decaySeconds (smoothed.decay) * sampleRate));
    const float dt = (float) kChunkSize / (float) sampleRate;
    const double tau = glideTime (smoothed.meend, smoothed.bansuri);
    c.glideMult = (float) std::exp (-dt / tau);
    c.glideFastMult = (float) std::exp (-dt / 0.022);
    c.driveBase = (float) std::pow ((double) smoothed.pickupDrive, 1.3) * 6.0f;
    std::memcpy (c.inputs, inputs, sizeof (inputs));
    c.valid = true;
}

void Engine::updateTineVoices() noexcept
{
    // With no voice started since the last walk found them all idle there is nothing
    // to do; the shared values below are a cache of their inputs, so computing them
    // for voices that turn out idle changes nothing.
    if (tineMaybeActive == 0)
        return;

    updateTineChunkValues();
    const float decayValue = tineChunkValues.decayMult;
    const float dt = (float) kChunkSize / (float) sampleRate;
    const float glideMult = tineChunkValues.glideMult;
    const float glideFastMult = tineChunkValues.glideFastMult;
    const double rateRatio = keyRate / sampleRate;
    const float vibratoDepth = smoothed.vibrato * 28.0f * bansuriMix * vibratoLfo;
    const float bansuriCap = (1.0f - smoothed.bansuriShape) * 5.0f + 1.6f;
    const float driveBase = tineChunkValues.driveBase;
    const float bansuriDrive = 1.0f - 0.85f * bansuriMix * smoothed.bansuriShape;
    const float maxCutoff = (float) (0.45 * sampleRate);

    forActiveTines (
        [&] (TineVoice& t)
        {
            const float x = std::clamp ((t.age - 0.3f) / 0.9f, 0.0f, 1.0f);
            const float vib = (3.0f - 2.0f * x) * x * x * vibratoDepth;
            const double total = (double) (vib + t.glideFast + t.glide) + (double) t.cents + 100.0 * (double) smoothedPitch;
            if (! sameBits (total, t.pitchCents))
            {
                t.pitchCents = total;
                t.pitchFactor = std::exp2 (total / 1200.0);
            }
            t.step = rateRatio * t.pitchFactor;
            if (! (t.step < 1.0e6))
                t.step = 1.0e6; // a pitch no recording can reach: the voice ends at once

            t.age += dt;
            t.glide *= glideMult;
            t.glideFast *= glideFastMult;
            t.decayMult = decayValue;

            float fc = (0.8f * std::sqrt (t.damperEnv) + 0.2f) * t.cutoff;
            if (bansuriMix > 0.001f)
                fc = (1.0f - bansuriMix) * fc + bansuriMix * std::min (bansuriCap * t.noteHz, fc);
            fc = std::min (fc, maxCutoff);
            if (! sameBits (fc, t.filterCorner))
            {
                t.filterCorner = fc;
                t.g = (float) std::tan (kPi * fc / sampleRate);
                t.k = 1.25f;
                t.a1 = 1.0f / (1.0f + t.g * (t.g + t.k));
                t.a2 = t.g * t.a1;
                t.a3 = t.g * t.a2;
            }

            t.primed = true;
            t.shaperDrive = driveBase * t.keyDrive * t.velocityDrive * bansuriDrive;
            if (! sameBits (t.shaperDrive, t.makeupDrive))
            {
                t.makeupDrive = t.shaperDrive;
                t.makeup = (float) std::pow (10.0, 0.065 * std::min (t.shaperDrive, 5.0f));
            }
        });
}

void Engine::renderVoices (float* mono, int n) noexcept
{
    // Spans never cross the 32-sample grid; the scratch buffers hold one chunk.
    n = std::clamp (n, 0, kChunkSize);
    if (n == 0)
        return;
    std::fill (mono, mono + n, 0.0f);

    TineVoice* voice[kNumTineVoices];
    int count = 0;
    forActiveTines (
        [&] (TineVoice& t)
        {
            const KeySample& sample = keySamples[t.key];
            if (sample.data == nullptr || sample.numFrames <= 3)
            {
                t.active = false;
                return;
            }
            voice[count++] = &t;
        });
    renderTineGroups (voice, count, keySamples, n, mono);
}

} // namespace velto
