#include "Engine.h"
#include "KnobLaws.h"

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
    t.cutoff = std::min ((float) (noteFrequency (note) * std::exp2 (7.4 * vs * vs + 0.9)), 20000.0f);
}

void Engine::updateTineVoices() noexcept
{
    const float decayValue = smoothed.decay >= laws::decayNaturalFrom
                               ? 1.0f
                               : (float) std::exp (-1.0 / (laws::decaySeconds (smoothed.decay) * sampleRate));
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

        t.primed = true;
        t.shaperDrive = driveBase * (1.25f - 0.5f * keyPosition (t.note)) * (0.4f * t.velocity + 0.6f) * bansuriDrive;
        t.makeup = (float) std::pow (10.0, 0.065 * std::min (t.shaperDrive, 5.0f));
    }
}

namespace
{
// Four tine voices side by side: their filters and envelopes are independent, so one
// vector lane per voice runs the same arithmetic four times at once.
typedef float Lanes __attribute__ ((vector_size (16)));
typedef int32_t LaneMask __attribute__ ((vector_size (16)));
} // namespace

void Engine::renderVoices (float* mono, int n) noexcept
{
    // Spans never cross the 32-sample grid; the scratch buffers hold one chunk.
    n = std::clamp (n, 0, kChunkSize);
    if (n == 0)
        return;
    std::fill (mono, mono + n, 0.0f);

    // Stage 1, per voice: read, interpolate and shape the recording (no feedback, so
    // the compiler may vectorise across samples).
    int order[kNumTineVoices];
    int rendered[kNumTineVoices];
    float input[kNumTineVoices][kChunkSize];
    int count = 0;

    for (int v = 0; v < kNumTineVoices; ++v)
    {
        TineVoice& t = tineVoices[v];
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

        const double lastStart = (double) numFrames - 2.0;
        // Until its first chunk start a voice is silent and stays at the start of
        // its recording, so it begins there instead of skipping into its attack.
        const double step = t.primed ? t.step : 0.0;
        double position = t.position;
        float x0s[kChunkSize], x1s[kChunkSize], x2s[kChunkSize], x3s[kChunkSize], frs[kChunkSize];
        int m = 0;
        for (; m < n; ++m)
        {
            // i + 2 >= N, tested before the truncation so that no position overflows it
            if (position >= lastStart)
                break;
            const int i = (int) position;
            frs[m] = (float) (position - i);
            x0s[m] = s[i > 0 ? i - 1 : 0];
            x1s[m] = s[i];
            x2s[m] = s[i + 1];
            x3s[m] = s[i + 2];
            position += step;
        }
        t.position = position;

        const float scale = t.gain * t.level / 32768.0f;
        float* y = input[count];
        for (int j = 0; j < m; ++j)
        {
            const float x0 = x0s[j], x1 = x1s[j], x2 = x2s[j], x3 = x3s[j], fr = frs[j];
            y[j] = (((((x3 - x0) * 0.5f + 1.5f * (x1 - x2)) * fr + (x0 - 2.5f * x1 + 2.0f * x2 - x3 * 0.5f)) * fr
                     + (x2 - x0) * 0.5f)
                        * fr
                    + x1)
                   * scale;
        }
        if (t.shaperDrive > 0.001f)
        {
            const float drive = t.shaperDrive, bias = t.bias, restLevel = t.restLevel;
            const float shapeOut = t.makeup / (t.shaperDrive * t.slope);
            for (int j = 0; j < m; ++j)
            {
                const float u = y[j] * drive - bias;
                y[j] = (1.0f / std::sqrt (u * u + 1.0f) - restLevel) * shapeOut;
            }
        }
        order[count] = v;
        rendered[count] = m;
        ++count;
    }

    // Stage 2, four voices at a time: low-pass and envelopes.
    for (int first = 0; first < count; first += 4)
    {
        const int lanes = std::min (4, count - first);
        Lanes a1 {}, a2 {}, a3 {}, ic1 {}, ic2 {}, damperEnv {}, damperMult {}, decayEnv {}, decayMult {}, killEnv {},
            killMult {}, attackEnv {}, attackCoef {}, sum {};
        int lastSample[4] { 0, 0, 0, 0 };
        for (int l = 0; l < 4; ++l)
        {
            if (l >= lanes)
            {
                attackEnv[l] = 1.0f; // an empty lane: all zero, and no attack to run
                continue;
            }
            const TineVoice& t = tineVoices[order[first + l]];
            a1[l] = t.a1;
            a2[l] = t.a2;
            a3[l] = t.a3;
            ic1[l] = t.ic1;
            ic2[l] = t.ic2;
            damperEnv[l] = t.damperEnv;
            damperMult[l] = t.damperMult > 0.0f ? t.damperMult : 1.0f;
            decayEnv[l] = t.decayEnv;
            decayMult[l] = t.decayMult;
            killEnv[l] = t.killEnv;
            killMult[l] = t.killed ? t.killMult : 1.0f;
            attackEnv[l] = t.attackEnv;
            attackCoef[l] = t.attackCoef;
            lastSample[l] = rendered[first + l];
        }

        const Lanes one { 1.0f, 1.0f, 1.0f, 1.0f };
        const Lanes two { 2.0f, 2.0f, 2.0f, 2.0f };
        const Lanes almostOne { 0.9999f, 0.9999f, 0.9999f, 0.9999f };
        const Lanes zero {};
        const float* in0 = input[first];
        const float* in1 = lanes > 1 ? input[first + 1] : nullptr;
        const float* in2 = lanes > 2 ? input[first + 2] : nullptr;
        const float* in3 = lanes > 3 ? input[first + 3] : nullptr;

        // Every lane sounding the whole span (the usual case): no masks needed.
        // An empty lane reads zeros and, with its states at zero, adds exactly 0.
        bool allLive = true;
        for (int l = 0; l < lanes; ++l)
            allLive = allLive && lastSample[l] == n;
        if (allLive)
        {
            static const float zeros[kChunkSize] {};
            const float* const z0 = in0;
            const float* const z1 = in1 != nullptr ? in1 : zeros;
            const float* const z2 = in2 != nullptr ? in2 : zeros;
            const float* const z3 = in3 != nullptr ? in3 : zeros;
            for (int j = 0; j < n; ++j)
            {
                const Lanes y { z0[j], z1[j], z2[j], z3[j] };
                const Lanes d = y - ic2;
                const Lanes band = a1 * ic1 + a2 * d;
                const Lanes low = ic2 + a2 * ic1 + a3 * d;
                ic1 = two * band - ic1;
                ic2 = two * low - ic2;

                damperEnv *= damperMult;
                decayEnv *= decayMult;
                killEnv *= killMult;
                Lanes rise = attackEnv + (one - attackEnv) * attackCoef;
                rise = rise > almostOne ? one : rise;
                attackEnv = attackEnv < one ? rise : attackEnv;

                const Lanes out = low * decayEnv * damperEnv * killEnv * attackEnv;
                mono[j] = (((mono[j] + out[0]) + out[1]) + out[2]) + out[3];
                sum += out * out;
            }
        }
        for (int j = 0; j < n && ! allLive; ++j)
        {
            const LaneMask live { j < lastSample[0] ? -1 : 0, j < lastSample[1] ? -1 : 0, j < lastSample[2] ? -1 : 0,
                                  j < lastSample[3] ? -1 : 0 };
            const Lanes y { live[0] != 0 ? in0[j] : 0.0f, live[1] != 0 ? in1[j] : 0.0f, live[2] != 0 ? in2[j] : 0.0f,
                            live[3] != 0 ? in3[j] : 0.0f };

            const Lanes d = y - ic2;
            const Lanes band = a1 * ic1 + a2 * d;
            const Lanes low = ic2 + a2 * ic1 + a3 * d;
            ic1 = two * band - ic1;
            ic2 = two * low - ic2;

            damperEnv *= damperMult;
            decayEnv *= decayMult;
            killEnv *= killMult;
            Lanes rise = attackEnv + (one - attackEnv) * attackCoef;
            rise = rise > almostOne ? one : rise;
            attackEnv = attackEnv < one ? rise : attackEnv;

            Lanes out = low * decayEnv * damperEnv * killEnv * attackEnv;
            out = live != 0 ? out : zero;
            // Summed in voice order, as one voice after the other would.
            mono[j] = (((mono[j] + out[0]) + out[1]) + out[2]) + out[3];
            sum += out * out;
        }

        for (int l = 0; l < lanes; ++l)
        {
            TineVoice& t = tineVoices[order[first + l]];
            if (rendered[first + l] < n)
            {
                t.active = false; // reached the end of its recording
                continue;
            }
            t.ic1 = std::abs (ic1[l]) < 1.0e-20f ? 0.0f : ic1[l];
            t.ic2 = std::abs (ic2[l]) < 1.0e-20f ? 0.0f : ic2[l];
            t.damperEnv = damperEnv[l];
            t.decayEnv = decayEnv[l];
            t.killEnv = killEnv[l];
            t.attackEnv = attackEnv[l];
            t.rms = 0.7f * t.rms + 0.3f * std::sqrt (sum[l] / (float) n);
            if (t.damperEnv < 0.0001f || t.decayEnv < 0.0001f || (t.killed && t.killEnv < 0.001f))
                t.active = false;
        }
    }
}

} // namespace velto
