#include "Engine.h"
#include "Lanes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velto
{
namespace
{
constexpr double kPi = 3.14159265358979323846;

// 440 x 2^((note - 69) / 12) for every MIDI note, worked out once.
struct NoteFrequencies
{
    double hz[128];
    NoteFrequencies() noexcept
    {
        for (int note = 0; note < 128; ++note)
            hz[note] = 440.0 * std::exp2 ((note - 69) / 12.0);
    }
};
const NoteFrequencies noteFrequencies;

inline double noteFrequency (int note) noexcept
{
    return note >= 0 && note < 128 ? noteFrequencies.hz[note] : 440.0 * std::exp2 ((note - 69) / 12.0);
}

// The noise source: one step of a 32-bit xorshift, for one generator or several
// side by side; its state read as a signed integer x kNoiseScale is the noise sample.
constexpr float kNoiseScale = 4.656613e-10f; // 2^-31

template <typename State>
inline State nextNoise (State state) noexcept
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}
} // namespace

void Engine::startBansuriVoice (int note, float v, float g, float gf) noexcept
{
    int chosen = -1;
    for (int i = 0; i < kNumBansuriVoices && chosen < 0; ++i)
        if (! bansuriVoices[i].active)
            chosen = i;
    if (chosen < 0)
    {
        chosen = 0;
        for (int i = 1; i < kNumBansuriVoices; ++i)
            if (bansuriVoices[i].env < bansuriVoices[chosen].env)
                chosen = i;
    }

    BansuriVoice& b = bansuriVoices[chosen];
    b.sustained = false;
    b.env = 0.0f;
    b.age = 0.0f;
    b.low1 = b.band1 = b.low2 = b.band2 = b.noiseLow = 0.0f;
    b.active = true;
    b.gate = true;
    b.note = note;
    b.amp = 0.6f * v + 0.4f;
    b.breath = 1.0f;
    b.releaseMult = 1.0f;
    b.glide = g;
    b.glideFast = gf;

    // The generator runs on from the voice's previous state, mixed with the note,
    // so two strikes of one note never share their noise.
    const uint32_t x = b.noiseState * 2654435761u + (uint32_t) note * 40503u;
    b.noiseState = x + 1u == 0u ? 1u : x + 1u;
}

void addBansuriVoice (BansuriVoice& b, const BansuriSpanVoice& v, const BansuriSpanShared& shared, int n, float* left,
                      float* right) noexcept
{
    const float c1 = v.c1, c2 = v.c2, w1 = v.w1, w2 = v.w2, outGain = v.outGain;
    const float attackCoef = shared.attackCoef, breathMult = shared.breathMult, noiseCoef = shared.noiseCoef;
    const float releaseMult = b.releaseMult;
    uint32_t state = b.noiseState;
    float low1 = b.low1, band1 = b.band1, low2 = b.low2, band2 = b.band2;
    float noiseLow = b.noiseLow, env = b.env, breath = b.breath;
    for (int t = 0; t < n; ++t)
    {
        state = nextNoise (state);
        const float nz = (float) (int32_t) state * kNoiseScale;

        low1 += c1 * band1;
        const float high1 = nz - low1 - 0.06f * band1;
        band1 += c1 * high1;

        low2 += c2 * band2;
        const float high2 = nz - low2 - 0.06f * band2;
        band2 += c2 * high2;

        noiseLow += noiseCoef * (nz - noiseLow);
        const float hiss = 0.06f * (nz - noiseLow);

        env = v.held ? env + (1.0f - env) * attackCoef : env * releaseMult;
        breath *= breathMult;

        const float y = (w1 * band1 + w2 * band2 + hiss * (1.0f + 3.0f * breath)) * (0.55f * env + 0.5f * breath) * outGain;
        left[t] += 0.92f * y;
        right[t] += y;
    }
    b.noiseState = state;
    b.low1 = low1;
    b.band1 = band1;
    b.low2 = low2;
    b.band2 = band2;
    b.noiseLow = noiseLow;
    b.env = env;
    b.breath = breath;
}

namespace
{
// Four values side by side, one vector lane each.
using Lanes = lanes::Float4;
using SignedWords = lanes::Int4;
using Words = lanes::UInt4;

enum class Envelopes
{
    rising,  // every voice held
    falling, // every voice released
    both
};

// Four voices, one lane each; an empty lane is all zero and stays silent.
struct BansuriLanes
{
    Words state {};
    Lanes low1 {}, band1 {}, low2 {}, band2 {}, noiseLow {}, env {}, breath {};
    Lanes c1 {}, c2 {}, w1 {}, w2 {}, outGain {}, releaseMult {};
    SignedWords held {}; // all bits set in a lane whose envelope rises

    void load (int l, const BansuriVoice& b, const BansuriSpanVoice& v) noexcept
    {
        state[l] = b.noiseState;
        low1[l] = b.low1;
        band1[l] = b.band1;
        low2[l] = b.low2;
        band2[l] = b.band2;
        noiseLow[l] = b.noiseLow;
        env[l] = b.env;
        breath[l] = b.breath;
        c1[l] = v.c1;
        c2[l] = v.c2;
        w1[l] = v.w1;
        w2[l] = v.w2;
        outGain[l] = v.outGain;
        releaseMult[l] = b.releaseMult;
        held[l] = v.held ? -1 : 0;
    }

    void store (int l, BansuriVoice& b) const noexcept
    {
        b.noiseState = state[l];
        b.low1 = low1[l];
        b.band1 = band1[l];
        b.low2 = low2[l];
        b.band2 = band2[l];
        b.noiseLow = noiseLow[l];
        b.env = env[l];
        b.breath = breath[l];
    }

    // One sample of the four voices, each lane computed as addBansuriVoice does.
    // `envelopes` says which envelope steps the lanes take; without `breathing` every
    // lane's breath transient is exactly 0, and the terms it adds are left out
    // (x 1 and + 0 change nothing).
    template <Envelopes envelopes, bool breathing>
    Lanes tick (const BansuriSpanShared& shared) noexcept
    {
        state = nextNoise (state);
        const Lanes nz = __builtin_convertvector((SignedWords) state, Lanes) * kNoiseScale;

        low1 += c1 * band1;
        const Lanes high1 = nz - low1 - 0.06f * band1;
        band1 += c1 * high1;

        low2 += c2 * band2;
        const Lanes high2 = nz - low2 - 0.06f * band2;
        band2 += c2 * high2;

        noiseLow += shared.noiseCoef * (nz - noiseLow);
        const Lanes hiss = 0.06f * (nz - noiseLow);

        if constexpr (envelopes == Envelopes::rising)
            env = env + (1.0f - env) * shared.attackCoef;
        else if constexpr (envelopes == Envelopes::falling)
            env = env * releaseMult;
        else
            env = held ? env + (1.0f - env) * shared.attackCoef : env * releaseMult;

        if constexpr (breathing)
        {
            breath *= shared.breathMult;
            return (w1 * band1 + w2 * band2 + hiss * (1.0f + 3.0f * breath)) * (0.55f * env + 0.5f * breath) * outGain;
        }
        else
            return (w1 * band1 + w2 * band2 + hiss) * (0.55f * env) * outGain;
    }

    // Whether any of the first `used` lanes is held, released, or has its breath.
    bool anyHeld (int used) const noexcept
    {
        bool any = false;
        for (int l = 0; l < used; ++l)
            any = any || held[l] != 0;
        return any;
    }

    bool anyReleased (int used) const noexcept
    {
        bool any = false;
        for (int l = 0; l < used; ++l)
            any = any || held[l] == 0;
        return any;
    }

    bool anyBreath (int used) const noexcept
    {
        bool any = false;
        for (int l = 0; l < used; ++l)
            any = any || std::fpclassify (breath[l]) != FP_ZERO;
        return any;
    }
};

// n samples of `groups` sets of four lanes, side by side.
template <int groups, Envelopes envelopes, bool breathing>
void tickLanes (BansuriLanes* lanes, const BansuriSpanShared& shared, int n, Lanes (*out)[kChunkSize]) noexcept
{
    for (int t = 0; t < n; ++t)
        for (int g = 0; g < groups; ++g)
            out[g][t] = lanes[g].template tick<envelopes, breathing> (shared);
}

template <int groups, Envelopes envelopes>
void tickLanes (BansuriLanes* lanes, bool breathing, const BansuriSpanShared& shared, int n, Lanes (*out)[kChunkSize]) noexcept
{
    if (breathing)
        tickLanes<groups, envelopes, true> (lanes, shared, n, out);
    else
        tickLanes<groups, envelopes, false> (lanes, shared, n, out);
}

using lanes::transpose;

// Adds the first `used` lanes of out[0 .. n) x scale into bus, lane after lane for
// each sample, as voice after voice would.
template <bool scaled>
void addLanes (const Lanes* out, int used, float scale, int n, float* bus) noexcept
{
    // A scale of 1 (the right channel) would give the same bits: it is left out.
    const auto weigh = [scale] (Lanes o) noexcept
    {
        if constexpr (scaled)
            return o * scale;
        else
            return o;
    };
    if (used == 4)
    {
        int j = 0;
        for (; j + 4 <= n; j += 4)
        {
            Lanes o0 = weigh (out[j]), o1 = weigh (out[j + 1]), o2 = weigh (out[j + 2]), o3 = weigh (out[j + 3]);
            transpose (o0, o1, o2, o3);
            Lanes sum;
            std::memcpy (&sum, bus + j, sizeof (sum));
            sum = (((sum + o0) + o1) + o2) + o3;
            std::memcpy (bus + j, &sum, sizeof (sum));
        }
        for (; j < n; ++j)
        {
            const Lanes o = weigh (out[j]);
            bus[j] = (((bus[j] + o[0]) + o[1]) + o[2]) + o[3];
        }
        return;
    }
    for (int j = 0; j < n; ++j)
    {
        const Lanes o = weigh (out[j]);
        for (int l = 0; l < used; ++l)
            bus[j] += o[l];
    }
}

// `groups` sets of four voices (1 or 2) run side by side, so that the resonators'
// feedback of one set waits while the other computes.
template <int groups>
void addLaneGroups (BansuriVoice* const voices[], const BansuriSpanVoice values[], int count, const BansuriSpanShared& shared,
                    int n, float* left, float* right) noexcept
{
    BansuriLanes lanes[(size_t) groups];
    for (int k = 0; k < count; ++k)
        lanes[k / 4].load (k % 4, *voices[k], values[k]);

    bool held = false, released = false, breathing = false;
    for (int g = 0; g < groups; ++g)
    {
        const int used = std::min (count - 4 * g, 4);
        held = held || lanes[g].anyHeld (used);
        released = released || lanes[g].anyReleased (used);
        breathing = breathing || lanes[g].anyBreath (used);
    }

    alignas (16) Lanes out[(size_t) groups][kChunkSize];
    if (! released)
        tickLanes<groups, Envelopes::rising> (lanes, breathing, shared, n, out);
    else if (! held)
        tickLanes<groups, Envelopes::falling> (lanes, breathing, shared, n, out);
    else
        tickLanes<groups, Envelopes::both> (lanes, breathing, shared, n, out);

    for (int g = 0; g < groups; ++g)
    {
        const int used = std::min (count - 4 * g, 4);
        addLanes<true> (out[g], used, 0.92f, n, left);
        addLanes<false> (out[g], used, 1.0f, n, right);
        for (int l = 0; l < used; ++l)
            lanes[g].store (l, *voices[4 * g + l]);
    }
}
} // namespace

void addBansuriVoices (BansuriVoice* const voices[], const BansuriSpanVoice values[], int count, const BansuriSpanShared& shared,
                       int n, float* left, float* right) noexcept
{
    n = std::clamp (n, 0, kChunkSize);
    if (n == 0)
        return;
    for (int first = 0; first < count; first += 8)
    {
        const int batch = std::min (count - first, 8);
        if (batch > 4)
            addLaneGroups<2> (voices + first, values + first, batch, shared, n, left, right);
        else
            addLaneGroups<1> (voices + first, values + first, batch, shared, n, left, right);
    }
}

BansuriSpanShared Engine::bansuriSpanShared (int n) noexcept
{
    // The exponentials change only with the sample rate, the span length and the
    // glide settings: mostly they are the last span's.
    BansuriSpanCache& c = bansuriSpanCache;
    const float meend = smoothed.meend;
    const bool bansuri = smoothed.bansuri;
    if (! c.valid || std::memcmp (&c.rate, &sampleRate, sizeof (double)) != 0 || c.n != n ||
        std::memcmp (&c.meend, &meend, sizeof (float)) != 0 || c.bansuri != bansuri)
    {
        BansuriSpanShared& s = c.values;
        s.attackCoef = (float) (1.0 - std::exp (-1.0 / (0.07 * sampleRate)));
        s.breathMult = (float) std::exp (-1.0 / (0.05 * sampleRate));
        s.noiseCoef = (float) (1.0 - std::exp (-2.0 * kPi * 3200.0 / sampleRate));
        s.dt = n / sampleRate;
        s.maxFrequency = 0.16 * sampleRate;
        s.glideMult = (float) std::exp (-s.dt / glideTime (meend, bansuri));
        s.glideFastMult = (float) std::exp (-s.dt / 0.022);
        c.rate = sampleRate;
        c.n = n;
        c.meend = meend;
        c.bansuri = bansuri;
        c.valid = true;
    }
    BansuriSpanShared shared = c.values;
    shared.vibratoDepth = smoothed.vibrato * 28.0f * bansuriMix * vibratoLfo;
    shared.gainCommon = bansuriMix * smoothed.bansuriLevel;
    return shared;
}

void Engine::startBansuriSpans (BansuriVoice* const voices[], int count, const BansuriSpanShared& shared,
                                BansuriSpanVoice values[]) const noexcept
{
    // In stages over all voices, so that the voices' long chains of dependent steps
    // overlap and the single-precision steps run four voices at a time.
    count = std::clamp (count, 0, kNumBansuriVoices);
    double frequency[kNumBansuriVoices];
    for (int k = 0; k < count; ++k)
    {
        BansuriVoice& b = *voices[k];
        const float x = std::clamp ((b.age - 0.3f) / 0.9f, 0.0f, 1.0f);
        const float vib = (3.0f - 2.0f * x) * x * x * shared.vibratoDepth;
        b.age += (float) shared.dt;
        const double cents = (double) (vib + b.glideFast) + 100.0 * (double) smoothedPitch + (double) b.glide;
        const double f = noteFrequency (b.note) * std::exp2 (cents / 1200.0);
        frequency[k] = f >= 0.0 ? f : 0.0;
        b.glide *= shared.glideMult;
        b.glideFast *= shared.glideFastMult;
    }

    const double fmax = shared.maxFrequency;
    alignas (16) float c1[kNumBansuriVoices], c2[kNumBansuriVoices];
    for (int k = 0; k < count; ++k)
    {
        const double f = frequency[k];
        const DoublePair angles { kPi * std::min (f, fmax) / sampleRate, kPi * std::min (2.0 * f, fmax) / sampleRate };
        const DoublePair sines = resonatorSines (angles);
        c1[k] = (float) (2.0 * sines[0]);
        c2[k] = (float) (2.0 * sines[1]);
    }

    for (int k = 0; k < count; ++k)
    {
        BansuriSpanVoice& v = values[k];
        const BansuriVoice& b = *voices[k];
        v.c1 = c1[k];
        v.c2 = c2[k];
        v.w1 = 0.9f * std::sqrt (0.12f / std::max (c1[k], 0.0001f));
        v.w2 = 0.35f * std::sqrt (0.12f / std::max (c2[k], 0.0001f));
        v.outGain = b.amp * shared.gainCommon * 0.16f;
        v.held = b.gate || b.sustained;
    }
}

void Engine::endBansuriSpan (BansuriVoice& b) noexcept
{
    // The breath transient has long gone; keep it from sinking into denormals.
    if (b.breath < 1.0e-20f)
        b.breath = 0.0f;
    if (! b.gate && ! b.sustained && b.env < 0.0001f)
        b.active = false;
}

void Engine::renderBansuriVoices (int n) noexcept
{
    // Spans never cross the 32-sample grid; the scratch buffers hold one chunk.
    n = std::clamp (n, 0, kChunkSize);
    BansuriVoice* voices[kNumBansuriVoices];
    int count = 0;
    for (auto& b : bansuriVoices)
        if (b.active)
            voices[count++] = &b;
    if (n == 0 || count == 0)
        return;

    const BansuriSpanShared shared = bansuriSpanShared (n);
    BansuriSpanVoice values[kNumBansuriVoices];
    startBansuriSpans (voices, count, shared, values);
    addBansuriVoices (voices, values, count, shared, n, voiceBusLeft, voiceBusRight);
    for (int k = 0; k < count; ++k)
        endBansuriSpan (*voices[k]);
}

} // namespace velto
