#include "Engine.h"

#include <algorithm>
#include <cmath>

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
} // namespace

void Engine::startTineVoice (int note, float v, float g, float gf) noexcept
{
    // Re-strike: the old voice of this key fades in 30 ms under the new one.
    const float restrikeMult = (float) std::exp (-1.0 / (sampleRate * 0.03));
    for (auto& t : tineVoices)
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
        const auto& t = tineVoices[i];
        if (! t.active || t.killed)
            continue;
        ++sounding;
        if (! t.gate
            && (quietest < 0
                || t.rms * t.damperEnv < tineVoices[quietest].rms * tineVoices[quietest].damperEnv))
            quietest = i;
        if (oldest < 0 || t.serial < tineVoices[oldest].serial)
            oldest = i;
    }
    if (sounding >= 40)
    {
        auto& victim = tineVoices[quietest >= 0 ? quietest : oldest];
        victim.killed = true;
        victim.killMult = (float) std::exp (-1.0 / (sampleRate * 0.006));
    }

    // Choice: an idle voice, else the killed voice that has faded furthest.
    // Only killed voices are candidates, so a sounding voice is never cut off.
    int chosen = -1;
    for (int i = 0; i < kNumTineVoices && chosen < 0; ++i)
        if (! tineVoices[i].active)
            chosen = i;
    if (chosen < 0)
    {
        for (int i = 0; i < kNumTineVoices; ++i)
        {
            const auto& t = tineVoices[i];
            if (t.killed && (chosen < 0 || t.killEnv < tineVoices[chosen].killEnv))
                chosen = i;
        }
    }
    if (chosen < 0)
        chosen = oldest; // unreachable: with all 48 sounding the steal above killed one

    const int key = note < kFirstKeyNote ? 0 : std::min (note - kFirstKeyNote, kNumKeys - 1);
    const KeySample& sample = keySamples[key];
    if (sample.data == nullptr || sample.numFrames <= 3)
        return;

    TineVoice& t = tineVoices[chosen];
    t = TineVoice {};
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
    const float attackTime = std::max (4.0f * a * a, targets.bansuri ? 0.16f * targets.bansuriShape + 0.02f : 0.0f);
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
    t.cutoff = std::min ((float) (noteFrequency (note) * std::exp2 (7.4 * vs * vs + 0.9)), 20000.0f);
}

void Engine::updateTineVoices() noexcept
{
    const float decayValue = smoothed.decay >= 0.995f
                               ? 1.0f
                               : (float) std::exp (-1.0 / (0.25 * std::exp2 (6.0 * smoothed.decay) * sampleRate));
    const float dt = (float) kChunkSize / (float) sampleRate;
    const double tau = glideTime (smoothed.meend, smoothed.bansuri);
    const float glideMult = (float) std::exp (-dt / tau);
    const float glideFastMult = (float) std::exp (-dt / 0.022);
    const double rateRatio = keyRate / sampleRate;
    const float vibratoDepth = smoothed.vibrato * 28.0f * bansuriMix * vibratoLfo;
    const float bansuriCap = (1.0f - smoothed.bansuriShape) * 5.0f + 1.6f;
    const float driveBase = (float) std::pow ((double) smoothed.pickupDrive, 1.3) * 6.0f;
    const float bansuriDrive = 1.0f - 0.85f * bansuriMix * smoothed.bansuriShape;
    const float maxCutoff = (float) (0.45 * sampleRate);

    for (auto& t : tineVoices)
    {
        if (! t.active)
            continue;

        const float x = std::clamp ((t.age - 0.3f) / 0.9f, 0.0f, 1.0f);
        const float vib = (3.0f - 2.0f * x) * x * x * vibratoDepth;
        const double total = (double) (vib + t.glideFast + t.glide) + (double) t.cents + 100.0 * (double) smoothedPitch;
        t.step = rateRatio * std::exp2 (total / 1200.0);
        if (! (t.step < 1.0e6))
            t.step = 1.0e6; // a pitch no recording can reach: the voice ends at once

        t.age += dt;
        t.glide *= glideMult;
        t.glideFast *= glideFastMult;
        t.decayMult = decayValue;

        const float f0 = noteFrequency (t.note);
        float fc = (0.8f * std::sqrt (t.damperEnv) + 0.2f) * t.cutoff;
        if (bansuriMix > 0.001f)
            fc = (1.0f - bansuriMix) * fc + bansuriMix * std::min (bansuriCap * f0, fc);
        fc = std::min (fc, maxCutoff);
        t.g = (float) std::tan (kPi * fc / sampleRate);
        t.k = 1.25f;
        t.a1 = 1.0f / (1.0f + t.g * (t.g + t.k));
        t.a2 = t.g * t.a1;
        t.a3 = t.g * t.a2;

        t.shaperDrive = driveBase * (1.25f - 0.5f * keyPosition (t.note)) * (0.4f * t.velocity + 0.6f) * bansuriDrive;
        t.makeup = (float) std::pow (10.0, 0.065 * std::min (t.shaperDrive, 5.0f));
    }
}

void Engine::renderVoices (float* mono, int n) noexcept
{
    std::fill (mono, mono + n, 0.0f);

    for (auto& t : tineVoices)
    {
        if (! t.active)
            continue;

        const KeySample& sample = keySamples[t.key];
        const int16_t* s = sample.data;
        const int numFrames = sample.numFrames;
        if (s == nullptr || numFrames <= 3)
        {
            t.active = false;
            continue;
        }

        const float scale = t.gain * t.level / 32768.0f;
        const bool shaped = t.shaperDrive > 0.001f;
        const float drive = t.shaperDrive;
        const float shapeOut = shaped ? t.makeup / (t.shaperDrive * t.slope) : 0.0f;
        const float bias = t.bias, restLevel = t.restLevel;
        const float a1 = t.a1, a2 = t.a2, a3 = t.a3;
        const double lastStart = (double) numFrames - 2.0;
        const double step = t.step;
        const bool damping = t.damperMult > 0.0f;
        const float damperMult = damping ? t.damperMult : 1.0f;
        const float decayMult = t.decayMult;
        const float killMult = t.killed ? t.killMult : 1.0f;
        const float attackCoef = t.attackCoef;

        // The voice's state lives in registers for the span.
        double position = t.position;
        float ic1 = t.ic1, ic2 = t.ic2;
        float damperEnv = t.damperEnv, decayEnv = t.decayEnv, killEnv = t.killEnv, attackEnv = t.attackEnv;
        float sum = 0.0f;
        bool ended = false;

        for (int j = 0; j < n; ++j)
        {
            // i + 2 >= N, tested before the truncation so that no position overflows it
            if (position >= lastStart)
            {
                ended = true;
                break;
            }
            const int i = (int) position;
            const float fr = (float) (position - i);
            const float x0 = s[i > 0 ? i - 1 : 0];
            const float x1 = s[i];
            const float x2 = s[i + 1];
            const float x3 = s[i + 2];
            float y = ((((x3 - x0) * 0.5f + 1.5f * (x1 - x2)) * fr + (x0 - 2.5f * x1 + 2.0f * x2 - x3 * 0.5f)) * fr
                       + (x2 - x0) * 0.5f)
                          * fr
                      + x1;
            y *= scale;
            position += step;

            if (shaped)
            {
                const float u = y * drive - bias;
                y = (1.0f / std::sqrt (u * u + 1.0f) - restLevel) * shapeOut;
            }

            const float d = y - ic2;
            const float band = a1 * ic1 + a2 * d;
            const float low = ic2 + a2 * ic1 + a3 * d;
            ic1 = 2.0f * band - ic1;
            ic2 = 2.0f * low - ic2;

            damperEnv *= damperMult;
            decayEnv *= decayMult;
            killEnv *= killMult;
            if (attackEnv < 1.0f)
            {
                attackEnv += (1.0f - attackEnv) * attackCoef;
                if (attackEnv > 0.9999f)
                    attackEnv = 1.0f;
            }

            const float out = low * decayEnv * damperEnv * killEnv * attackEnv;
            mono[j] += out;
            sum += out * out;
        }

        t.position = position;
        t.ic1 = ic1;
        t.ic2 = ic2;
        t.damperEnv = damperEnv;
        t.decayEnv = decayEnv;
        t.killEnv = killEnv;
        t.attackEnv = attackEnv;
        if (ended)
        {
            t.active = false;
            continue;
        }

        t.rms = 0.7f * t.rms + 0.3f * std::sqrt (sum / (float) n);
        if (std::abs (t.ic1) < 1.0e-20f)
            t.ic1 = 0.0f;
        if (std::abs (t.ic2) < 1.0e-20f)
            t.ic2 = 0.0f;
        if (t.damperEnv < 0.0001f || t.decayEnv < 0.0001f || (t.killed && t.killEnv < 0.001f))
            t.active = false;
    }
}

} // namespace velto
