#include "CatmullRom.h"
#include "Engine.h"
#include "KnobLaws.h"

#include <emmintrin.h>
#include <xmmintrin.h>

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
        if (! t.gate && (quietest < 0 || t.rms * t.damperEnv < tineVoices[quietest].rms * tineVoices[quietest].damperEnv))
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
    bool anyActive = false;
    forActiveTines ([&] (const TineVoice&) { anyActive = true; });
    if (! anyActive)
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

namespace
{
// Four values side by side, one vector lane each (the build's SSE2 registers).
typedef float Lanes __attribute__ ((vector_size (16)));

// The four frames s[i - 1 ... i + 2] of a 16-bit recording as floats.
inline Lanes fourFrames (const int16_t* s, int i) noexcept
{
    if (i == 0)
        return Lanes { (float) s[0], (float) s[0], (float) s[1], (float) s[2] };
    __m128i words = _mm_loadl_epi64 (reinterpret_cast<const __m128i*> (s + i - 1));
    words = _mm_srai_epi32 (_mm_unpacklo_epi16 (words, words), 16);
    return (Lanes) _mm_cvtepi32_ps (words);
}

// Lane l of a[k] becomes lane k of the l-th result: four rows turned into four columns.
inline void transpose (Lanes& a, Lanes& b, Lanes& c, Lanes& d) noexcept
{
    __m128 r0 = (__m128) a, r1 = (__m128) b, r2 = (__m128) c, r3 = (__m128) d;
    _MM_TRANSPOSE4_PS (r0, r1, r2, r3);
    a = (Lanes) r0, b = (Lanes) r1, c = (Lanes) r2, d = (Lanes) r3;
}

// The frames s[i - 1 ... i + 2] of four voices' recordings at their read positions
// (every i at least 1), turned into columns: x0 holds the four voices' s[i - 1], x1
// their s[i], and so on. The 16-bit words are regrouped before they become floats,
// which costs a quarter of turning four rows of floats around; the floats are the same.
inline void framesOfFourVoices (const int16_t* const frames[4], __m128i i, Lanes& x0, Lanes& x1, Lanes& x2, Lanes& x3) noexcept
{
    alignas (16) int32_t at[4];
    _mm_store_si128 (reinterpret_cast<__m128i*> (at), i);
    const __m128i a = _mm_loadl_epi64 (reinterpret_cast<const __m128i*> (frames[0] + (at[0] - 1)));
    const __m128i b = _mm_loadl_epi64 (reinterpret_cast<const __m128i*> (frames[1] + (at[1] - 1)));
    const __m128i c = _mm_loadl_epi64 (reinterpret_cast<const __m128i*> (frames[2] + (at[2] - 1)));
    const __m128i d = _mm_loadl_epi64 (reinterpret_cast<const __m128i*> (frames[3] + (at[3] - 1)));
    const __m128i ab = _mm_unpacklo_epi16 (a, b), cd = _mm_unpacklo_epi16 (c, d);
    const __m128i first = _mm_unpacklo_epi32 (ab, cd), second = _mm_unpackhi_epi32 (ab, cd);
    x0 = (Lanes) _mm_cvtepi32_ps (_mm_srai_epi32 (_mm_unpacklo_epi16 (first, first), 16));
    x1 = (Lanes) _mm_cvtepi32_ps (_mm_srai_epi32 (_mm_unpackhi_epi16 (first, first), 16));
    x2 = (Lanes) _mm_cvtepi32_ps (_mm_srai_epi32 (_mm_unpacklo_epi16 (second, second), 16));
    x3 = (Lanes) _mm_cvtepi32_ps (_mm_srai_epi32 (_mm_unpackhi_epi16 (second, second), 16));
}

// What stage 1 reads for four voices, one lane each: where each reads and how it
// shapes what it reads. Positions are doubles, two voices to a register.
struct TineReads
{
    const int16_t* frames[4]; // each voice's recording
    __m128d position[2], step[2];
    __m128d lastStart[2]; // a voice whose position reaches this has read its recording
    __m128d safeStart[2]; // where such a voice goes on reading, inside its recording
    Lanes scale, drive, bias, restLevel, shapeOut;
    Lanes shapedLanes; // all bits set in the lanes that run the pickup shaper
    bool anyShaped = false;
    bool allShaped = true; // every voice's lane, that is (an empty lane computes 0 either way)
    // Some voice may reach the end of its recording during the span, or read its
    // first frame (or before it): every sample checks where each voice stands.
    bool careful = false;
};

// An empty lane reads silence from here and never reaches its end.
alignas (16) const int16_t silentFrames[8] {};

void loadTineReads (TineReads& r, int l, const TineVoice* t, const KeySample* sample) noexcept
{
    double* position = reinterpret_cast<double*> (r.position);
    double* step = reinterpret_cast<double*> (r.step);
    double* lastStart = reinterpret_cast<double*> (r.lastStart);
    double* safeStart = reinterpret_cast<double*> (r.safeStart);
    if (t == nullptr)
    {
        r.frames[l] = silentFrames;
        position[l] = 1.0;
        step[l] = 0.0;
        lastStart[l] = safeStart[l] = 1.0e300;
        r.scale[l] = r.drive[l] = r.bias[l] = r.restLevel[l] = r.shapeOut[l] = 0.0f;
        r.shapedLanes[l] = 0.0f;
        return;
    }
    r.frames[l] = sample->data;
    position[l] = t->position;
    // Until its first chunk start a voice is silent and stays at the start of its
    // recording, so it begins there instead of skipping into its attack.
    step[l] = t->primed ? t->step : 0.0;
    // i + 2 >= N, tested before the truncation so that no position overflows it.
    lastStart[l] = (double) sample->numFrames - 2.0;
    safeStart[l] = (double) sample->numFrames - 3.0;
    r.scale[l] = t->gain * t->level / 32768.0f;
    const bool shaped = t->shaperDrive > 0.001f;
    r.drive[l] = t->shaperDrive;
    r.bias[l] = t->bias;
    r.restLevel[l] = t->restLevel;
    r.shapeOut[l] = t->makeup / (t->shaperDrive * t->slope);
    const uint32_t mask = shaped ? ~0u : 0u;
    std::memcpy (&r.shapedLanes[l], &mask, sizeof (mask));
    r.anyShaped |= shaped;
    r.allShaped &= shaped;
    // Each position is a sum of at most 32 steps, short of the product by far less than a frame.
    r.careful |= ! (t->position >= 1.0 && step[l] >= 0.0 && t->position + step[l] * kChunkSize + 1.0 < lastStart[l]);

    // The frames of the next span, on their way to the cache while the other voices
    // are read: with dozens of voices the hardware's own prefetching loses track.
    if (t->position < lastStart[l])
    {
        const int ahead = (int) std::min (t->position + step[l] * kChunkSize, lastStart[l]);
        _mm_prefetch (reinterpret_cast<const char*> (sample->data + (int) t->position), _MM_HINT_T0);
        _mm_prefetch (reinterpret_cast<const char*> (sample->data + ahead), _MM_HINT_T0);
    }
}

// Which stage 2 steps a group of lanes takes: the attack, and each envelope that
// moves in some lane. An envelope at exactly 1 with a multiplier of exactly 1 stays
// at 1 in every sample, and x 1 changes nothing, so a group where it does so in every
// lane leaves it out.
enum TineSteps
{
    kAttack = 1,
    kDecay = 2,
    kDamper = 4,
    kKill = 8,
    kAllTineSteps = 16
};

// Stage 2 state of four voices, one lane each: low-pass and envelopes.
struct TineLanes
{
    Lanes a1 {}, a2 {}, a3 {}, ic1 {}, ic2 {}, damperEnv {}, damperMult {}, decayEnv {}, decayMult {}, killEnv {}, killMult {},
        attackCoef {}, sum {};
    Lanes attackEnv { 1.0f, 1.0f, 1.0f, 1.0f }; // an empty lane: all zero, and no attack to run
    int steps = 0;                              // the TineSteps its voices need

    void load (int l, const TineVoice& t) noexcept
    {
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
        const auto moves = [] (float env, float mult) { return ! (sameBits (env, 1.0f) && sameBits (mult, 1.0f)); };
        steps |= (attackEnv[l] < 1.0f ? kAttack : 0) | (moves (decayEnv[l], decayMult[l]) ? kDecay : 0) |
                 (moves (damperEnv[l], damperMult[l]) ? kDamper : 0) | (moves (killEnv[l], killMult[l]) ? kKill : 0);
    }

    // One sample: y in, the enveloped low-pass output out. An empty lane computes 0
    // with or without its envelopes.
    template <int taken>
    Lanes tick (Lanes y) noexcept
    {
        const Lanes d = y - ic2;
        const Lanes band = a1 * ic1 + a2 * d;
        const Lanes low = ic2 + a2 * ic1 + a3 * d;
        ic1 = 2.0f * band - ic1;
        ic2 = 2.0f * low - ic2;

        Lanes out = low;
        if constexpr ((taken & kDecay) != 0)
        {
            decayEnv *= decayMult;
            out = out * decayEnv;
        }
        if constexpr ((taken & kDamper) != 0)
        {
            damperEnv *= damperMult;
            out = out * damperEnv;
        }
        if constexpr ((taken & kKill) != 0)
        {
            killEnv *= killMult;
            out = out * killEnv;
        }
        if constexpr ((taken & kAttack) != 0)
        {
            // An attack that has reached 1 stays there, and x 1 changes nothing.
            const Lanes one { 1.0f, 1.0f, 1.0f, 1.0f };
            const Lanes almostOne { 0.9999f, 0.9999f, 0.9999f, 0.9999f };
            Lanes rise = attackEnv + (one - attackEnv) * attackCoef;
            rise = rise > almostOne ? one : rise;
            attackEnv = attackEnv < one ? rise : attackEnv;
            out = out * attackEnv;
        }
        sum += out * out;
        return out;
    }
};

// Four voices through both stages, sample by sample: their recordings read,
// interpolated and shaped, then low-pass and envelopes. out holds one Lanes per
// sample (the voices side by side); unread[l] counts the samples at the end of the
// span that lane l did not render because its voice had reached the end of its
// recording. The positions move on in r.
template <int taken, bool careful>
void renderTineLanes (TineLanes& lanes, TineReads& r, int n, Lanes* out, int32_t* unread) noexcept
{
    // On copies, which the outputs cannot alias: the states stay in registers.
    TineLanes state = lanes;
    __m128d p0 = r.position[0], p1 = r.position[1];
    const __m128d step0 = r.step[0], step1 = r.step[1];
    const __m128d last0 = r.lastStart[0], last1 = r.lastStart[1];
    const __m128d safe0 = r.safeStart[0], safe1 = r.safeStart[1];
    __m128i ended = _mm_setzero_si128(), unreadCount = _mm_setzero_si128();
    for (int j = 0; j < n; ++j)
    {
        __m128d at0 = p0, at1 = p1;
        if constexpr (careful)
        {
            // A voice that has reached its end renders nothing more; until the span
            // ends it reads from a safe place, and what it computes is never used.
            const __m128d end0 = _mm_cmpge_pd (p0, last0), end1 = _mm_cmpge_pd (p1, last1);
            ended = _mm_or_si128 (
                ended, _mm_castps_si128 (_mm_shuffle_ps (_mm_castpd_ps (end0), _mm_castpd_ps (end1), _MM_SHUFFLE (2, 0, 2, 0))));
            unreadCount = _mm_sub_epi32 (unreadCount, ended);
            at0 = _mm_or_pd (_mm_and_pd (end0, safe0), _mm_andnot_pd (end0, p0));
            at1 = _mm_or_pd (_mm_and_pd (end1, safe1), _mm_andnot_pd (end1, p1));
        }

        // Integer and fractional parts.
        const __m128i i0 = _mm_cvttpd_epi32 (at0), i1 = _mm_cvttpd_epi32 (at1);
        const __m128 fr0 = _mm_cvtpd_ps (_mm_sub_pd (at0, _mm_cvtepi32_pd (i0)));
        const __m128 fr1 = _mm_cvtpd_ps (_mm_sub_pd (at1, _mm_cvtepi32_pd (i1)));
        const Lanes fr = (Lanes) _mm_movelh_ps (fr0, fr1);
        const __m128i i = _mm_unpacklo_epi64 (i0, i1);

        Lanes x0, x1, x2, x3;
        if constexpr (careful)
        {
            // The first frame stands in for s[-1]; a read never starts before it.
            alignas (16) int32_t at[4];
            _mm_store_si128 (reinterpret_cast<__m128i*> (at), i);
            x0 = fourFrames (r.frames[0], std::max (at[0], 0));
            x1 = fourFrames (r.frames[1], std::max (at[1], 0));
            x2 = fourFrames (r.frames[2], std::max (at[2], 0));
            x3 = fourFrames (r.frames[3], std::max (at[3], 0));
            transpose (x0, x1, x2, x3);
        }
        else
            framesOfFourVoices (r.frames, i, x0, x1, x2, x3);

        Lanes y = catmullRom (x0, x1, x2, x3, fr) * r.scale;
        if (r.anyShaped)
        {
            const Lanes u = y * r.drive - r.bias;
            const Lanes root = (Lanes) _mm_sqrt_ps ((__m128) (u * u + 1.0f));
            const Lanes shapedY = (1.0f / root - r.restLevel) * r.shapeOut;
            if (r.allShaped)
                y = shapedY;
            else
                y = (Lanes) _mm_or_ps (_mm_and_ps ((__m128) r.shapedLanes, (__m128) shapedY),
                                       _mm_andnot_ps ((__m128) r.shapedLanes, (__m128) y));
        }
        out[j] = state.tick<taken> (y);
        p0 = _mm_add_pd (p0, step0);
        p1 = _mm_add_pd (p1, step1);
    }
    r.position[0] = p0;
    r.position[1] = p1;
    _mm_storeu_si128 (reinterpret_cast<__m128i*> (unread), unreadCount);
    lanes = state;
}

// renderTineLanes with the steps and the reading chosen at run time.
template <int... taken>
void renderTineLanes (int steps, bool careful, std::integer_sequence<int, taken...>, TineLanes& lanes, TineReads& r, int n,
                      Lanes* out, int32_t* unread) noexcept
{
    using Render = void (*) (TineLanes&, TineReads&, int, Lanes*, int32_t*) noexcept;
    static constexpr Render checking[] { &renderTineLanes<taken, true>... };
    static constexpr Render straight[] { &renderTineLanes<taken, false>... };
    (careful ? checking : straight)[steps & (kAllTineSteps - 1)](lanes, r, n, out, unread);
}

// Adds four voices' outputs into the bus, in voice order as one voice after the
// other would; lane l counts only for its first last[l] samples.
void addLanes (const Lanes* out, const int last[4], int n, float* mono) noexcept
{
    if (last[0] == n && last[1] == n && last[2] == n && last[3] == n)
    {
        int j = 0;
        for (; j + 4 <= n; j += 4)
        {
            Lanes o0 = out[j], o1 = out[j + 1], o2 = out[j + 2], o3 = out[j + 3];
            transpose (o0, o1, o2, o3);
            Lanes sum;
            std::memcpy (&sum, mono + j, sizeof (sum));
            sum = (((sum + o0) + o1) + o2) + o3;
            std::memcpy (mono + j, &sum, sizeof (sum));
        }
        for (; j < n; ++j)
            mono[j] = (((mono[j] + out[j][0]) + out[j][1]) + out[j][2]) + out[j][3];
        return;
    }
    for (int j = 0; j < n; ++j)
        for (int l = 0; l < 4; ++l)
            if (j < last[l])
                mono[j] += out[j][l];
}

// Writes four lanes back into their voices and applies the end rules.
void storeTineLanes (const TineLanes& lanes, TineVoice* const voices[4], const int last[4], int n) noexcept
{
    for (int l = 0; l < 4; ++l)
    {
        if (voices[l] == nullptr)
            continue;
        TineVoice& t = *voices[l];
        if (last[l] < n)
        {
            t.active = false; // reached the end of its recording
            continue;
        }
        t.ic1 = std::abs (lanes.ic1[l]) < 1.0e-20f ? 0.0f : lanes.ic1[l];
        t.ic2 = std::abs (lanes.ic2[l]) < 1.0e-20f ? 0.0f : lanes.ic2[l];
        t.damperEnv = lanes.damperEnv[l];
        t.decayEnv = lanes.decayEnv[l];
        t.killEnv = lanes.killEnv[l];
        t.attackEnv = lanes.attackEnv[l];
        t.rms = 0.7f * t.rms + 0.3f * std::sqrt (lanes.sum[l] / (float) n);
        if (t.damperEnv < 0.0001f || t.decayEnv < 0.0001f || (t.killed && t.killEnv < 0.001f))
            t.active = false;
    }
}
} // namespace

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

    // Four voices at a time, one lane each, added into the bus in voice order.
    for (int first = 0; first < count; first += 4)
    {
        TineLanes lanes;
        TineReads reads;
        TineVoice* voices[4] {};
        for (int l = 0; l < 4; ++l)
        {
            if (first + l < count)
            {
                voices[l] = voice[first + l];
                lanes.load (l, *voices[l]);
                loadTineReads (reads, l, voices[l], &keySamples[voices[l]->key]);
            }
            else
                loadTineReads (reads, l, nullptr, nullptr);
        }

        alignas (16) Lanes out[kChunkSize];
        alignas (16) int32_t unread[4];
        renderTineLanes (lanes.steps, reads.careful, std::make_integer_sequence<int, kAllTineSteps> {}, lanes, reads, n, out,
                         unread);

        int last[4];
        const double* positions = reinterpret_cast<const double*> (reads.position);
        for (int l = 0; l < 4; ++l)
        {
            last[l] = n - unread[l];
            if (voices[l] != nullptr)
                voices[l]->position = positions[l];
        }
        addLanes (out, last, n, mono);
        storeTineLanes (lanes, voices, last, n);
    }
}

} // namespace velto
