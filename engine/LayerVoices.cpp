#include "Engine.h"
#include "ExactSteps.h"
#include "Lanes.h"
#include "LayerPlayerRun.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace velto
{
namespace
{
constexpr double kPi = 3.14159265358979323846;

// Player gains that do not depend on velocity: -3 dB swell, -2 dB air, +6 dB bass.
constexpr float kSwellGain = 0.70794576f;
constexpr float kAirGain = 0.7943282f;
constexpr float kBassGain = 1.9952624f;

// A recording shorter than this cannot be interpolated within its frames.
constexpr int kMinPlayableFrames = 4;

// Whether x is +0 or -0, from its bits alone.
inline bool isZero (float x) noexcept
{
    return (std::bit_cast<uint32_t> (x) << 1) == 0;
}
} // namespace

Layers::Layers() noexcept
{
    for (auto& s : layerSamples)
    {
        s = LayerSample {};
        s.sourceRate = 48000.0;
        s.rootNote = 60;
    }
}

int Layers::foldNote (int note, int lo, int hi) noexcept
{
    if (note < lo)
        note += 12 * ((lo - note + 11) / 12);
    if (note > hi)
        note -= 12 * ((note - hi + 11) / 12);
    return note;
}

int Layers::nearestSample (int group, int note) const noexcept
{
    int best = -1;
    int bestDistance = 0;
    const int count = std::clamp (layerCount, 0, kMaxLayerSamples);
    for (int i = 0; i < count; ++i)
    {
        if (layerSamples[i].group != group)
            continue;
        const int distance = std::abs (layerSamples[i].rootNote - note);
        if (best < 0 || distance < bestDistance)
        {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

void Layers::reset (double sampleRate) noexcept
{
    layerRate = sampleRate;
    callExponentials.valid = false;
    for (auto& v : layerVoices)
        v.active = false;
    for (auto& v : fadingVoices)
        v.active = false;
}

// A voice taken over while it still sounds goes on in a fading slot and dies away
// in a few milliseconds, so the take-over does not cut it off with a click. With
// every slot busy, the slot that has faded furthest is given up.
void Layers::fadeOut (const LayerVoice& voice) noexcept
{
    int slot = -1;
    for (int i = 0; i < kNumFadingLayerVoices && slot < 0; ++i)
        if (! fadingVoices[i].active)
            slot = i;
    if (slot < 0)
    {
        slot = 0;
        for (int i = 1; i < kNumFadingLayerVoices; ++i)
            if (fadingVoices[i].env < fadingVoices[slot].env)
                slot = i;
    }
    LayerVoice& fading = fadingVoices[slot];
    fading = voice;
    fading.gate = false;
    fading.sustained = false;
    fading.releasing = true;
    fading.releaseMult = (float) std::exp (-1.0 / (layerRate * kTakeOverFade));
}

void Layers::noteOn (int note, float v, float g, float gf) noexcept
{
    releaseRestruck (note);
    LayerVoice& voice = layerVoices[chooseVoice()];
    voice = LayerVoice {};
    voice.active = true;
    voice.gate = true;
    voice.note = note;
    voice.serial = ++layerSerial;
    voice.settledAt = renderedSamples;

    const float vs = Engine::shapedVelocity (v, layerParams.velocityCurve);
    voice.velocity = vs;
    if (layerCount >= 1)
        startPlayers (voice, note, v);

    voice.baseCutoff = std::min ((float) (900.0 * std::exp2 (4.2 * vs)), 18000.0f);
    voice.lpCoef = (float) (1.0 - std::exp (-2.0 * kPi * voice.baseCutoff / layerRate));
    voice.glide = g;
    voice.glideFast = gf;
    voice.env = 0.0f;
    voice.age = 0.0f;
}

// A note struck again while it still sounds releases its voice in 82.5 ms.
void Layers::releaseRestruck (int note) noexcept
{
    const float restrikeMult = (float) std::exp (-1.0 / (layerRate * 0.0825));
    for (auto& voice : layerVoices)
    {
        if (voice.active && voice.gate && voice.note == note)
        {
            voice.gate = false;
            voice.releasing = true;
            voice.releaseMult = restrikeMult;
        }
    }
}

// The first idle voice; with none, the oldest, which fades out in a slot of its own.
int Layers::chooseVoice() noexcept
{
    for (int i = 0; i < kNumLayerVoices; ++i)
        if (! layerVoices[i].active)
            return i;
    int oldest = 0;
    for (int i = 1; i < kNumLayerVoices; ++i)
        if (layerVoices[i].serial < layerVoices[oldest].serial)
            oldest = i;
    fadeOut (layerVoices[oldest]);
    return oldest;
}

// Each player's recording (the nearest of its group to the note it plays), step and gain.
void Layers::startPlayers (LayerVoice& voice, int note, float v) noexcept
{
    static constexpr float layerDb[4] { -10.0f, -8.0f, -4.0f, 0.0f };

    const float s = layerParams.velocityCurve;
    const float vs = voice.velocity;
    const int k = std::min (2, (int) (vs * 3.0f));
    const float theta = (3.0f * vs - (float) k) * (float) (kPi / 2.0);
    const float stringGain = Engine::velocityGain (v, s, 0.35f);
    const float dbScale = 0.6f * s + 0.4f;
    const int stringNote = foldNote (note, 46, 86);

    const int groups[kNumLayerPlayers] { k, k + 1, 4, 5, 8 + std::clamp (layerParams.basstype, 0, 3) };
    const int notes[kNumLayerPlayers] { stringNote, stringNote, stringNote, foldNote (note, 57, 84), note };
    const float fixedGains[kNumLayerPlayers] {
        (float) std::pow (10.0, layerDb[k] * dbScale / 20.0) * std::cos (theta),
        (float) std::pow (10.0, layerDb[k + 1] * dbScale / 20.0) * std::sin (theta),
        kSwellGain,
        kAirGain,
        kBassGain,
    };
    const float velocityGains[kNumLayerPlayers] { stringGain, stringGain, stringGain, stringGain,
                                                  Engine::velocityGain (v, s, 0.6f) };

    for (int p = 0; p < kNumLayerPlayers; ++p)
    {
        const int index = nearestSample (groups[p], notes[p]);
        if (index < 0)
            continue;
        const LayerSample& sample = layerSamples[index];
        // A file that opened but decoded (almost) nothing, or has no rate, is not played.
        if (sample.left == nullptr || sample.numFrames < kMinPlayableFrames || ! (sample.sourceRate > 0.0))
            continue;

        LayerPlayer& player = voice.players[p];
        player.active = true;
        player.sample = index;
        player.position = 0.0;
        player.step = std::exp2 (((double) (notes[p] - sample.rootNote) * 100.0 - sample.tuneCents) / 1200.0) *
                      sample.sourceRate / layerRate;
        player.gain = fixedGains[p] * velocityGains[p] * sample.gain * 0.25f;
        player.geometry = recordingGeometry (sample);
    }
}

void Layers::release (LayerVoice& voice) noexcept
{
    const double t = layerParams.releaseTime > 0.0f ? (double) layerParams.releaseTime : (double) layerParams.swell * 2.4 + 0.6;
    voice.releasing = true;
    voice.releaseMult = (float) std::exp (-1.0 / (t * 0.33 * layerRate));
}

void Layers::noteOff (int note) noexcept
{
    for (auto& voice : layerVoices)
    {
        if (! voice.active || ! voice.gate || voice.note != note)
            continue;
        voice.gate = false;
        if (layerSustain)
            voice.sustained = true;
        else
            release (voice);
    }
}

void Layers::allNotesOff() noexcept
{
    const float mult = (float) std::exp (-1.0 / (layerRate * 0.0165));
    for (auto& voice : layerVoices)
    {
        if (! voice.active)
            continue;
        voice.gate = false;
        voice.releasing = true;
        voice.releaseMult = mult;
    }
}

void Layers::releaseSustained() noexcept
{
    for (auto& voice : layerVoices)
    {
        if (! voice.active || ! voice.sustained)
            continue;
        voice.sustained = false;
        voice.gate = false;
        release (voice);
    }
}

// What every voice of one render call shares.
struct Layers::CallValues
{
    float attackCoef;
    float busWeight[kNumLayerPlayers];
    double dt;
    float e1, e2;
    double pitch;
    bool silentWeights; // every bus weight is 0: no player can be heard
    bool vibrato;       // the vibrato moves the voices' pitch
};

// Voices that are heard in this call: their players' sums wait here, and their
// envelopes and low-passes then run eight voices at a time, one vector lane per
// voice, with the arithmetic of the per-sample form. The lanes are added into the
// buses in voice order, as one voice after the other would be.
struct HeardVoices
{
    static constexpr int kVoices = kNumLayerVoices + kNumFadingLayerVoices;
    static constexpr int kLanes = lanes::laneCount<lanes::Float8>;

    int voices = 0;
    LayerVoice* voice[kVoices];
    bool anyPlayer[kVoices];
    float sumL[kVoices][kChunkSize], sumR[kVoices][kChunkSize];

    // One set of eight voices' envelopes and low-passes, lane l for voice first + l.
    struct LaneSet
    {
        lanes::Float8 env {}, mult {}, lpCoef {}, lpLeft {}, lpRight {};
        lanes::Int8 releasing {};
        const float* inL[kLanes];
        const float* inR[kLanes];
        int used = 0;

        // One sample of every lane from its voice's sums xl, xr into outL, outR.
        [[gnu::always_inline]] void step (lanes::Float8 xl, lanes::Float8 xr, float attackCoef, lanes::Float8& outL,
                                          lanes::Float8& outR) noexcept
        {
            const lanes::Float8 fading = env * mult;
            const lanes::Float8 rising = env + (1.0f - env) * attackCoef;
            env = lanes::select (releasing, fading, rising);
            lpLeft += lpCoef * (xl - lpLeft);
            lpRight += lpCoef * (xr - lpRight);
            outL = lpLeft * env, outR = lpRight * env;
        }
    };

    QK_LANE_KERNEL void run (int n, float attackCoef, float* busLeft, float* busRight) noexcept
    {
        for (int first = 0; first < voices; first += kLanes)
        {
            LaneSet set = gather (first);
            int t = 0;
            for (; t + 4 <= n; t += 4)
                runFourSamples (set, t, attackCoef, busLeft, busRight);
            for (; t < n; ++t)
                runOneSample (set, t, attackCoef, busLeft, busRight);
            scatter (set, first);
        }
    }

    // The states of voices first ... first + 7 (as many as there are) into lanes.
    [[gnu::always_inline]] LaneSet gather (int first) const noexcept
    {
        LaneSet set;
        set.used = std::min (kLanes, voices - first);
        for (int l = 0; l < kLanes; ++l)
        {
            const int v = first + (l < set.used ? l : 0);
            set.inL[l] = sumL[v];
            set.inR[l] = sumR[v];
            if (l >= set.used)
                continue;
            const LayerVoice& lv = *voice[v];
            set.env[l] = lv.env;
            set.mult[l] = lv.releaseMult;
            set.lpCoef[l] = lv.lpCoef;
            set.lpLeft[l] = lv.lpLeft;
            set.lpRight[l] = lv.lpRight;
            set.releasing[l] = lv.releasing ? -1 : 0;
        }
        return set;
    }

    // Four samples: the voices' sums turned from rows of samples into one vector per
    // sample (lane = voice), and the outputs back into one row per voice, which are
    // added to the buses in voice order.
    [[gnu::always_inline]] static void runFourSamples (LaneSet& set, int t, float attackCoef, float* busLeft,
                                                       float* busRight) noexcept
    {
        lanes::Float8 xl[4], xr[4];
        columns (set.inL, t, xl);
        columns (set.inR, t, xr);
        lanes::Float8 outL[4], outR[4];
        for (int k = 0; k < 4; ++k)
            set.step (xl[k], xr[k], attackCoef, outL[k], outR[k]);
        addRows (outL, set.used, busLeft + t);
        addRows (outR, set.used, busRight + t);
    }

    [[gnu::always_inline]] static void runOneSample (LaneSet& set, int t, float attackCoef, float* busLeft,
                                                     float* busRight) noexcept
    {
        lanes::Float8 xl, xr;
        for (int l = 0; l < kLanes; ++l)
            xl[l] = set.inL[l][t], xr[l] = set.inR[l][t];
        lanes::Float8 outL, outR;
        set.step (xl, xr, attackCoef, outL, outR);
        float bl = busLeft[t], br = busRight[t];
        for (int l = 0; l < set.used; ++l)
        {
            bl += outL[l];
            br += outR[l];
        }
        busLeft[t] = bl;
        busRight[t] = br;
    }

    // Samples t ... t + 3 of eight rows as four vectors of eight lanes, one per sample.
    [[gnu::always_inline]] static void columns (const float* const (&rows)[kLanes], int t, lanes::Float8 (&out)[4]) noexcept
    {
        lanes::Float4 low[4], high[4];
        for (int l = 0; l < 4; ++l)
        {
            low[l] = lanes::load<lanes::Float4> (rows[l] + t);
            high[l] = lanes::load<lanes::Float4> (rows[l + 4] + t);
        }
        lanes::transpose (low[0], low[1], low[2], low[3]);
        lanes::transpose (high[0], high[1], high[2], high[3]);
        for (int k = 0; k < 4; ++k)
            out[k] = lanes::join (low[k], high[k]);
    }

    // Four samples of the first `used` lanes, turned back into one row per lane, added
    // to bus[0 ... 3] in lane order.
    [[gnu::always_inline]] static void addRows (const lanes::Float8 (&samples)[4], int used, float* bus) noexcept
    {
        lanes::Float4 low[4], high[4];
        for (int k = 0; k < 4; ++k)
        {
            low[k] = lanes::lowHalf (samples[k]);
            high[k] = lanes::highHalf (samples[k]);
        }
        lanes::transpose (low[0], low[1], low[2], low[3]);
        lanes::transpose (high[0], high[1], high[2], high[3]);
        lanes::Float4 sum = lanes::load<lanes::Float4> (bus);
        for (int l = 0; l < used; ++l)
            sum += l < 4 ? low[l] : high[l - 4];
        lanes::store (bus, sum);
    }

    // The lanes' states back into their voices; a voice without players, or released
    // to silence, ends.
    void scatter (const LaneSet& set, int first) const noexcept
    {
        for (int l = 0; l < set.used; ++l)
        {
            LayerVoice& lv = *voice[first + l];
            lv.env = set.env[l];
            lv.lpLeft = std::abs (set.lpLeft[l]) < 1.0e-20f ? 0.0f : set.lpLeft[l];
            lv.lpRight = std::abs (set.lpRight[l]) < 1.0e-20f ? 0.0f : set.lpRight[l];
            if (! anyPlayer[first + l] || (lv.releasing && lv.env < 0.0001f))
                lv.active = false;
        }
    }
};

// Voices that add nothing to the buses in this call: no player loud enough to be
// read and a low-pass at rest. Their players are left where they are (see
// LayerVoice::settledAt); only their envelopes move on, side by side in vector
// lanes with the per-sample arithmetic, so they come out the same.
struct Layers::QuietVoices
{
    static constexpr int kVoices = kNumLayerVoices + kNumFadingLayerVoices;

    int voices = 0;
    LayerVoice* voice[kVoices];
    float env[kVoices], releaseMult[kVoices];
    bool releasing[kVoices];

    // The voices that are heard in the same call, whose envelopes and low-passes
    // run together after the players.
    HeardVoices heard;

    void add (LayerVoice& v) noexcept
    {
        const int k = voices++;
        voice[k] = &v;
        env[k] = v.env;
        releaseMult[k] = v.releaseMult;
        releasing[k] = v.releasing;
    }

    void run (int n, float attackCoef) noexcept
    {
        runEnvelopes (n, attackCoef);

        for (int v = 0; v < voices; ++v)
        {
            LayerVoice& lv = *voice[v];
            lv.env = env[v];
            bool anyPlayer = lv.keepsPlaying;
            for (int p = 0; p < kNumLayerPlayers && ! anyPlayer; ++p)
                anyPlayer = lv.players[p].active;
            if (! anyPlayer || (lv.releasing && lv.env < 0.0001f))
                lv.active = false;
        }
    }

    // The envelopes, eight voices to a set of vector lanes, with the per-sample
    // arithmetic. An envelope whose next step would give its present value again
    // (an attack that has reached its end, a release at 0) keeps it for good and
    // is left out.
    void runEnvelopes (int n, float attackCoef) noexcept
    {
        constexpr int kLanes = lanes::laneCount<lanes::Float8>;
        constexpr int kSets = (kVoices + kLanes - 1) / kLanes;
        int moving[kVoices];
        int count = 0;
        for (int v = 0; v < voices; ++v)
        {
            const float e = env[v];
            const float next = releasing[v] ? e * releaseMult[v] : e + (1.0f - e) * attackCoef;
            if (std::memcmp (&next, &e, sizeof (float)) != 0)
                moving[count++] = v;
        }
        if (count == 0)
            return;

        lanes::Float8 e[kSets], mult[kSets];
        lanes::Int8 falling[kSets];
        const int sets = (count + kLanes - 1) / kLanes;
        for (int g = 0; g < sets; ++g)
        {
            for (int l = 0; l < kLanes; ++l)
            {
                const int k = kLanes * g + l;
                const int v = moving[k < count ? k : 0];
                e[g][l] = env[v];
                mult[g][l] = releaseMult[v];
                falling[g][l] = releasing[v] ? -1 : 0;
            }
        }
        for (int t = 0; t < n; ++t)
            for (int g = 0; g < sets; ++g)
                e[g] = lanes::select (falling[g], e[g] * mult[g], e[g] + (1.0f - e[g]) * attackCoef);
        for (int k = 0; k < count; ++k)
            env[moving[k]] = e[k / kLanes][k % kLanes];
    }
};

// What every voice of a call of n samples shares: attack coefficient, bus weights
// of the five players, the glides' decay and the pitch factor. The exponentials
// are computed again only when one of their inputs has changed.
Layers::CallValues Layers::callValues (int n) noexcept
{
    const LayerParams& p = layerParams;
    const double dt = n / layerRate;
    const float inputs[CallExponentials::kInputs] { p.attackTime, p.bansuriMix, p.attackFloor, p.swell,
                                                    p.glideTau,   layerPitch,   (float) n };
    CallExponentials& x = callExponentials;
    if (! x.valid || std::memcmp (inputs, x.inputs, sizeof (inputs)) != 0)
    {
        const float attackTime =
            std::max ({ p.attackTime, p.bansuriMix * p.attackFloor, (float) (0.02 * std::exp2 (7.5 * p.swell)) });
        x.attackCoef = (float) (1.0 - std::exp (-1.0 / (attackTime * 0.33 * layerRate)));
        x.e1 = (float) std::exp (-dt / std::max ((double) p.glideTau, 0.01));
        x.e2 = (float) std::exp (-dt / 0.022);
        x.pitch = std::exp2 ((double) layerPitch / 12.0);
        std::memcpy (x.inputs, inputs, sizeof (inputs));
        x.valid = true;
    }

    const float l2 = 2.0f * p.stringsLevel * p.stringsLevel;
    CallValues call {
        x.attackCoef,
        {
            groupSwitch[0] * (1.0f - 0.5f * p.swell) * l2,
            groupSwitch[0] * (1.0f - 0.5f * p.swell) * l2,
            groupSwitch[0] * p.swell * l2 * 0.9f,
            groupSwitch[0] * p.air * l2 * 1.1f,
            groupSwitch[1] * 2.0f * p.bassLevel * p.bassLevel,
        },
        dt,
        x.e1,
        x.e2,
        x.pitch,
        true,
        ! isZero (p.vibratoCents) && ! isZero (p.vibratoLfo),
    };
    for (float w : call.busWeight)
        call.silentWeights = call.silentWeights && isZero (w);
    return call;
}

void Layers::render (float* busLeft, float* busRight, int n) noexcept
{
    // Spans never cross the 32-sample grid; the scratch buffers hold one chunk.
    n = std::clamp (n, 0, kChunkSize);
    if (n == 0)
        return;

    // The group switches move once per call.
    for (int j = 0; j < 2; ++j)
    {
        const float on = layerParams.groupOn[j];
        groupSwitch[j] += (on - groupSwitch[j]) * 0.15f;
        if (std::abs (on - groupSwitch[j]) < 1.0e-12f)
            groupSwitch[j] = on;
    }

    bool anyActive = false;
    for (const auto& voice : layerVoices)
        anyActive = anyActive || voice.active;
    for (const auto& voice : fadingVoices)
        anyActive = anyActive || voice.active;
    if (anyActive)
    {
        // The players of every voice first; then the heard voices' envelopes and
        // low-passes into the buses, and the quiet voices' envelopes.
        const CallValues call = callValues (n);
        QuietVoices quiet;
        for (auto& voice : layerVoices)
            if (voice.active)
                renderVoice (voice, call, quiet, n);
        for (auto& voice : fadingVoices)
            if (voice.active)
                renderVoice (voice, call, quiet, n);
        quiet.heard.run (n, call.attackCoef, busLeft, busRight);
        quiet.run (n, call.attackCoef);
    }
    renderedSamples += (uint64_t) n;
}

void Layers::settlePlayers() noexcept
{
    for (auto& voice : layerVoices)
        if (voice.active)
            settle (voice, renderedSamples);
    for (auto& voice : fadingVoices)
        if (voice.active)
            settle (voice, renderedSamples);
}

// The voice's pitch, age, glides and low-pass for this call; returns the pitch
// ratio of its vibrato and glides (the glides it uses are those before this call's
// decay).
double Layers::startCall (LayerVoice& voice, const CallValues& call) noexcept
{
    const LayerParams& p = layerParams;
    // Without vibrato the first term is a zero, whose sign decides nothing below.
    float c = voice.glideFast + voice.glide;
    if (call.vibrato)
    {
        const float x = std::clamp ((voice.age - 0.3f) / 0.9f, 0.0f, 1.0f);
        c = (3.0f - 2.0f * x) * x * x * p.vibratoCents * p.vibratoLfo + voice.glideFast + voice.glide;
    }
    const double r = isZero (c) ? 1.0 : std::exp2 ((double) c / 1200.0);
    voice.age += (float) call.dt;
    voice.glide *= call.e1;
    voice.glideFast *= call.e2;

    // The coefficient is computed again only when the mix or the cap has moved.
    if (p.bansuriMix > 0.001f && (p.bansuriMix != voice.cutoffMix || p.filterCap != voice.cutoffCap))
    {
        voice.cutoffMix = p.bansuriMix;
        voice.cutoffCap = p.filterCap;
        const float f0 = (float) (440.0 * std::exp2 ((voice.note - 69) / 12.0));
        const float fc = (1.0f - p.bansuriMix) * voice.baseCutoff + p.bansuriMix * std::min (f0 * p.filterCap, voice.baseCutoff);
        voice.lpCoef = (float) (1.0 - std::exp (-2.0 * kPi * fc / layerRate));
    }
    return r;
}

// What a player reads of its recording, and where its position wraps or stops.
LayerRecordingGeometry Layers::recordingGeometry (const LayerSample& sample) noexcept
{
    LayerRecordingGeometry g;
    g.left = sample.left;
    g.right = sample.right;
    g.numFrames = sample.numFrames;
    g.stereo = sample.right != nullptr && sample.right != sample.left;
    // A loop that does not fit the decoded frames plays as a one-shot.
    const int loopEnd = std::min (sample.loopEnd, sample.numFrames);
    g.looped = sample.loopEnd >= 1 && sample.loopStart >= 0 && sample.loopStart < loopEnd;
    g.loopEnd = (double) loopEnd;
    g.loopStart = (double) sample.loopStart;
    g.wrapAt = g.looped ? (double) loopEnd : HUGE_VAL;
    g.back = g.looped ? (double) (loopEnd - sample.loopStart) : 0.0;
    g.stopAt = g.looped ? HUGE_VAL : (double) sample.numFrames - 3.0;
    return g;
}

// Where a player's position wraps or stops, for single steps of its increment.
SteppedPosition Layers::steppedPosition (const LayerPlayer& player) noexcept
{
    const LayerRecordingGeometry& g = player.geometry;
    return { player.position, player.increment, g.wrapAt, g.back, g.stopAt, player.active };
}

// The players' increments for the pitch factor and ratio of this call; a player
// without a sane increment stops.
void Layers::takeIncrements (LayerVoice& voice, double pitch, double r) noexcept
{
    voice.incrementPitch = pitch;
    voice.incrementRatio = r;
    voice.steppable = true;
    voice.keepsPlaying = false;
    for (auto& player : voice.players)
    {
        if (! player.active)
            continue;
        const double increment = player.step * pitch * r;
        if (! (increment > 0.0 && increment < 65536.0))
        {
            player.active = false; // no sane pitch: never read from it
            continue;
        }
        player.increment = increment;
        const SteppedPosition stepped = steppedPosition (player);
        const bool looped = stepped.wrapAt < HUGE_VAL;
        voice.keepsPlaying = voice.keepsPlaying || looped;
        voice.steppable = voice.steppable && ! (looped && increment >= 0.5 * stepped.back);
    }
}

// Moves the voice's players on by the samples from `settledAt` to `at`, with the
// result of single steps.
void Layers::settle (LayerVoice& voice, uint64_t at) noexcept
{
    const uint64_t pending = at > voice.settledAt ? at - voice.settledAt : 0;
    voice.settledAt = at;
    if (pending == 0 || std::isnan (voice.incrementPitch))
        return; // nothing to move, or no increments yet
    for (auto& player : voice.players)
    {
        if (! player.active)
            continue;
        SteppedPosition stepped = steppedPosition (player);
        for (uint64_t left = pending; left > 0 && stepped.playing;)
        {
            const int steps = (int) std::min<uint64_t> (left, 1u << 30);
            stepped.steps (steps);
            left -= (uint64_t) steps;
        }
        player.position = stepped.position;
        player.active = stepped.playing;
    }
}

// Whether the voice adds nothing in this call: its low-pass at rest, and no player
// loud enough to be read.
bool Layers::unheard (const LayerVoice& voice, const CallValues& call) noexcept
{
    if (! isZero (voice.lpLeft) || ! isZero (voice.lpRight) || ! voice.steppable)
        return false;
    if (call.silentWeights)
        return true;
    for (int pl = 0; pl < kNumLayerPlayers; ++pl)
        if (voice.players[pl].active && voice.players[pl].gain * call.busWeight[pl] > 0.00001f)
            return false;
    return true;
}

// The voice's active players for this call, with their increments and gains.
// Returns how many there are.
int Layers::playerRuns (LayerVoice& voice, const CallValues& call, LayerPlayerRun* runs) const noexcept
{
    int count = 0;
    for (int pl = 0; pl < kNumLayerPlayers; ++pl)
    {
        LayerPlayer& player = voice.players[pl];
        if (! player.active)
            continue;
        const LayerRecordingGeometry& g = player.geometry;
        const float w = player.gain * call.busWeight[pl];

        LayerPlayerRun& run = runs[count++];
        run.player = &player;
        run.left = g.left;
        run.right = g.right;
        run.position = player.position;
        run.increment = player.increment;
        run.looped = g.looped;
        run.loopEnd = g.loopEnd;
        run.loopStart = g.loopStart;
        run.loopLength = g.back;
        run.oneShotEnd = (double) g.numFrames - 3.0;
        run.gainLeft = run.gainRight = 0.0f;
        run.audible = w > 0.00001f;
        if (run.audible)
        {
            run.gainLeft = layerParams.panLeft[kGroup[pl]] * w;
            run.gainRight = layerParams.panRight[kGroup[pl]] * w;
        }
        run.numFrames = g.numFrames;
        run.stereo = g.stereo;
        run.playing = true;
    }
    return count;
}

// Reads the voice's players for this call; its envelope and low-pass run with the
// other heard voices (or with the quiet ones) afterwards, so the buses are not
// touched here.
void Layers::renderVoice (LayerVoice& voice, const CallValues& call, QuietVoices& quiet, int n) noexcept
{
    const double r = startCall (voice, call);
    const uint64_t now = renderedSamples;
    if (std::bit_cast<uint64_t> (call.pitch) != std::bit_cast<uint64_t> (voice.incrementPitch) ||
        std::bit_cast<uint64_t> (r) != std::bit_cast<uint64_t> (voice.incrementRatio))
    {
        settle (voice, now); // the samples so far, with the increments they had
        takeIncrements (voice, call.pitch, r);
    }

    if (unheard (voice, call))
    {
        // A voice that could lose all its players ends with them: it keeps them up to date.
        if (! voice.keepsPlaying)
            settle (voice, now + (uint64_t) n);
        quiet.add (voice);
        return;
    }
    // A one-shot player that was heard may have ended while the voice was not (only
    // a voice with samples still to catch up on can have changed).
    const bool behind = voice.settledAt != now;
    settle (voice, now);
    if (behind && unheard (voice, call))
    {
        if (! voice.keepsPlaying)
            settle (voice, now + (uint64_t) n);
        quiet.add (voice);
        return;
    }

    LayerPlayerRun runs[kNumLayerPlayers];
    const int count = playerRuns (voice, call, runs);

    // Players too quiet to hear only move on.
    for (int k = 0; k < count; ++k)
        if (! runs[k].audible)
            runs[k].skip (n);

    HeardVoices& heard = quiet.heard;
    const int slot = heard.voices++;
    heard.voice[slot] = &voice;
    float* const sumL = heard.sumL[slot];
    float* const sumR = heard.sumR[slot];
    LayerPlayerRun::readAudible (runs, count, n, sumL, sumR); // no player heard: only the low-pass rings on

    bool anyPlayer = false;
    for (int k = 0; k < count; ++k)
    {
        runs[k].player->position = runs[k].position;
        runs[k].player->active = runs[k].playing;
        anyPlayer = anyPlayer || runs[k].playing;
    }
    heard.anyPlayer[slot] = anyPlayer;
    voice.settledAt = now + (uint64_t) n;
}

void Engine::renderLayerVoices (int n) noexcept
{
    layers.render (voiceBusLeft, voiceBusRight, n);
}

} // namespace velto
