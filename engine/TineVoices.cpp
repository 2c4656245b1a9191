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

// The frames s[i - 1 ... i + 2] of four read positions (every i at least 1), turned
// into four columns: x0 holds the four s[i - 1], x1 the s[i], and so on. The 16-bit
// words are regrouped before they become floats, which costs a quarter of turning
// four rows of floats around; the floats are the same.
inline void fourFramesOfFour (const int16_t* s, const int32_t* i, Lanes& x0, Lanes& x1, Lanes& x2, Lanes& x3) noexcept
{
    const __m128i a = _mm_loadl_epi64 (reinterpret_cast<const __m128i*> (s + i[0] - 1));
    const __m128i b = _mm_loadl_epi64 (reinterpret_cast<const __m128i*> (s + i[1] - 1));
    const __m128i c = _mm_loadl_epi64 (reinterpret_cast<const __m128i*> (s + i[2] - 1));
    const __m128i d = _mm_loadl_epi64 (reinterpret_cast<const __m128i*> (s + i[3] - 1));
    const __m128i ab = _mm_unpacklo_epi16 (a, b), cd = _mm_unpacklo_epi16 (c, d);
    const __m128i first = _mm_unpacklo_epi32 (ab, cd), second = _mm_unpackhi_epi32 (ab, cd);
    x0 = (Lanes) _mm_cvtepi32_ps (_mm_srai_epi32 (_mm_unpacklo_epi16 (first, first), 16));
    x1 = (Lanes) _mm_cvtepi32_ps (_mm_srai_epi32 (_mm_unpackhi_epi16 (first, first), 16));
    x2 = (Lanes) _mm_cvtepi32_ps (_mm_srai_epi32 (_mm_unpacklo_epi16 (second, second), 16));
    x3 = (Lanes) _mm_cvtepi32_ps (_mm_srai_epi32 (_mm_unpackhi_epi16 (second, second), 16));
}

// Lane l of a[k] becomes lane k of the l-th result: four rows turned into four columns.
inline void transpose (Lanes& a, Lanes& b, Lanes& c, Lanes& d) noexcept
{
    __m128 r0 = (__m128) a, r1 = (__m128) b, r2 = (__m128) c, r3 = (__m128) d;
    _MM_TRANSPOSE4_PS (r0, r1, r2, r3);
    a = (Lanes) r0, b = (Lanes) r1, c = (Lanes) r2, d = (Lanes) r3;
}

// Where two voices read during a span of n samples: positions[j] for sample j and
// positions[n] where a voice stands after the span. Each sum runs sample by sample,
// as the voice moves; two run side by side, so neither waits for its own additions.
// Until its first chunk start a voice is silent and stays at the start of its
// recording, so it begins there instead of skipping into its attack.
void walkTineVoices (const TineVoice& a, const TineVoice& b, int n, double* positionsA, double* positionsB) noexcept
{
    const double stepA = a.primed ? a.step : 0.0, stepB = b.primed ? b.step : 0.0;
    double positionA = a.position, positionB = b.position;
    for (int j = 0; j < n; ++j)
    {
        positionsA[j] = positionA;
        positionsB[j] = positionB;
        positionA += stepA;
        positionB += stepB;
    }
    positionsA[n] = positionA;
    positionsB[n] = positionB;
}

// Stage 1 of one voice: reads, interpolates and shapes its recording for up to n
// samples into y (zeros after its end, up to a multiple of four samples; y 16-byte
// aligned) and returns how many it read: fewer than n when it reached the end of its
// recording. No feedback here, so four samples are computed at a time. positions come
// from walkTineVoices, 16-byte aligned, n + 2 readable.
int readTineVoice (TineVoice& t, const KeySample& sample, int n, const double* positions, float* y) noexcept
{
    const int16_t* s = sample.data;
    const double lastStart = (double) sample.numFrames - 2.0;
    // i + 2 >= N, tested before the truncation so that no position overflows it.
    // Moving forward, a voice whose last position lies before the end read them all.
    const double step = t.primed ? t.step : 0.0;
    int m = n;
    if (! (step >= 0.0 && positions[n - 1] < lastStart))
    {
        m = 0;
        while (m < n && ! (positions[m] >= lastStart))
            ++m;
    }
    const double position = positions[m];
    t.position = position;

    // Integer and fractional parts, two samples at a time (the pair's second may lie
    // past the end; its parts are never used).
    alignas (16) int32_t whole[kChunkSize + 4];
    alignas (16) Lanes frames[kChunkSize + 3];
    alignas (16) float fractions[kChunkSize + 4];
    for (int j = 0; j < m; j += 2)
    {
        const __m128d at = _mm_load_pd (positions + j);
        const __m128i i = _mm_cvttpd_epi32 (at);
        _mm_storel_epi64 (reinterpret_cast<__m128i*> (whole + j), i);
        _mm_storel_pi (reinterpret_cast<__m64*> (fractions + j), _mm_cvtpd_ps (_mm_sub_pd (at, _mm_cvtepi32_pd (i))));
    }
    // Moving forward from frame 1 on, no read needs the first frame's stand-in for
    // s[-1]: the frames go straight into columns, four samples at a time.
    const bool pastFirstFrame = m > 0 && step >= 0.0 && positions[0] >= 1.0;
    if (pastFirstFrame)
    {
        // The samples past the end of a last group of four read from a safe place;
        // what they compute is never used.
        for (int j = m; j < m + 4; ++j)
            whole[j] = 1;
    }
    else
    {
        for (int j = 0; j < m; ++j)
            frames[j] = fourFrames (s, whole[j]);
        for (int j = m; j < n + 3; ++j)
            frames[j] = Lanes {};
    }
    for (int j = m; j < m + 4; ++j)
        fractions[j] = 0.0f;
    // The frames of the next span, on their way to the cache while the other voices
    // are read: with dozens of voices the hardware's own prefetching loses track.
    if (position < lastStart)
    {
        const int ahead = (int) std::min (position + step * kChunkSize, lastStart);
        _mm_prefetch (reinterpret_cast<const char*> (s + (int) position), _MM_HINT_T0);
        _mm_prefetch (reinterpret_cast<const char*> (s + ahead), _MM_HINT_T0);
    }

    const float scale = t.gain * t.level / 32768.0f;
    const bool shaped = t.shaperDrive > 0.001f;
    const float drive = t.shaperDrive, bias = t.bias, restLevel = t.restLevel;
    const float shapeOut = t.makeup / (t.shaperDrive * t.slope);
    const auto shapeAll = [&]<bool direct>()
    {
        for (int j = 0; j < m; j += 4)
        {
            Lanes x0, x1, x2, x3;
            if constexpr (direct)
                fourFramesOfFour (s, whole + j, x0, x1, x2, x3);
            else
            {
                x0 = frames[j], x1 = frames[j + 1], x2 = frames[j + 2], x3 = frames[j + 3];
                transpose (x0, x1, x2, x3);
            }
            Lanes fr;
            std::memcpy (&fr, fractions + j, sizeof (fr));
            Lanes out = catmullRom (x0, x1, x2, x3, fr) * scale;
            if (shaped)
            {
                const Lanes u = out * drive - bias;
                const Lanes root = (Lanes) _mm_sqrt_ps ((__m128) (u * u + 1.0f));
                out = (1.0f / root - restLevel) * shapeOut;
            }
            std::memcpy (y + j, &out, sizeof (out));
        }
    };
    if (pastFirstFrame)
        shapeAll.template operator()<true>();
    else
        shapeAll.template operator()<false>();
    // Zeros from the end of the recording on, through the last group of four samples
    // that the next stage reads.
    int j = m & ~3;
    if (j < m)
    {
        Lanes kept;
        std::memcpy (&kept, y + j, sizeof (kept));
        const Lanes index { 0.0f, 1.0f, 2.0f, 3.0f };
        kept = index + (float) j < (float) m ? kept : Lanes {};
        std::memcpy (y + j, &kept, sizeof (kept));
        j += 4;
    }
    for (; j < n; j += 4)
    {
        const Lanes zero {};
        std::memcpy (y + j, &zero, sizeof (zero));
    }
    return m;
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

// Stage 2 of eight voices: two sets of four lanes run interleaved, so that the
// filters' feedback of one set waits while the other computes. Inputs and outputs
// are one Lanes per sample (the voices side by side); b is null when only four are left.
template <int taken>
void filterTineLanes (TineLanes& a, TineLanes* b, const Lanes* inA, const Lanes* inB, Lanes* outA, Lanes* outB, int n) noexcept
{
    // On copies, which the outputs cannot alias: the states stay in registers.
    TineLanes first = a;
    if (b != nullptr)
    {
        TineLanes second = *b;
        for (int j = 0; j < n; ++j)
        {
            outA[j] = first.tick<taken> (inA[j]);
            outB[j] = second.tick<taken> (inB[j]);
        }
        *b = second;
    }
    else
    {
        for (int j = 0; j < n; ++j)
            outA[j] = first.tick<taken> (inA[j]);
    }
    a = first;
}

// filterTineLanes with the steps chosen at run time.
template <int... taken>
void filterTineLanes (int steps, std::integer_sequence<int, taken...>, TineLanes& a, TineLanes* b, const Lanes* inA,
                      const Lanes* inB, Lanes* outA, Lanes* outB, int n) noexcept
{
    using Filter = void (*) (TineLanes&, TineLanes*, const Lanes*, const Lanes*, Lanes*, Lanes*, int) noexcept;
    static constexpr Filter filters[] { &filterTineLanes<taken>... };
    filters[steps & (kAllTineSteps - 1)](a, b, inA, inB, outA, outB, n);
}

// Four voices' inputs (rows of n samples, readable up to a multiple of four) as one
// Lanes per sample.
void interleave (const float* const rows[4], int n, Lanes* out) noexcept
{
    for (int j = 0; j < n; j += 4)
    {
        Lanes r[4];
        for (int l = 0; l < 4; ++l)
            std::memcpy (&r[l], rows[l] + j, sizeof (Lanes));
        transpose (r[0], r[1], r[2], r[3]);
        for (int k = 0; k < 4; ++k)
            out[j + k] = r[k];
    }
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

    // Stage 1, voice by voice: the recordings read, interpolated and shaped.
    constexpr int kRow = kChunkSize + 4; // n + 3 readable, 16-byte multiples
    alignas (16) float input[kNumTineVoices][kRow];
    TineVoice* voice[kNumTineVoices];
    int rendered[kNumTineVoices];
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
    // Every voice's positions first, two voices at a time (an odd one out walks with
    // itself): each is a chain of additions that the processor runs side by side.
    alignas (16) double positions[kNumTineVoices][kChunkSize + 2];
    for (int v = 0; v < count; v += 2)
    {
        const int w = v + 1 < count ? v + 1 : v;
        walkTineVoices (*voice[v], *voice[w], n, positions[v], positions[w]);
    }
    for (int v = 0; v < count; ++v)
    {
        rendered[v] = readTineVoice (*voice[v], keySamples[voice[v]->key], n, positions[v], input[v]);
    }

    // Stage 2, eight voices at a time: low-pass and envelopes, then the bus.
    static const float zeros[kRow] {};
    for (int first = 0; first < count; first += 8)
    {
        TineLanes lanes[2];
        TineVoice* voices[2][4] {};
        const float* rows[2][4];
        int last[2][4];
        for (int h = 0; h < 2; ++h)
        {
            for (int l = 0; l < 4; ++l)
            {
                const int v = first + 4 * h + l;
                rows[h][l] = v < count ? input[v] : zeros;
                last[h][l] = v < count ? rendered[v] : n;
                if (v < count)
                {
                    voices[h][l] = voice[v];
                    lanes[h].load (l, *voice[v]);
                }
            }
        }

        alignas (16) Lanes in[2][kRow], out[2][kChunkSize];
        interleave (rows[0], n, in[0]);
        const bool both = first + 4 < count;
        if (both)
            interleave (rows[1], n, in[1]);
        filterTineLanes (lanes[0].steps | lanes[1].steps, std::make_integer_sequence<int, kAllTineSteps> {}, lanes[0],
                         both ? &lanes[1] : nullptr, in[0], in[1], out[0], out[1], n);

        for (int h = 0; h < 2; ++h)
        {
            if (first + 4 * h >= count)
                break;
            addLanes (out[h], last[h], n, mono);
            storeTineLanes (lanes[h], voices[h], last[h], n);
        }
    }
}

} // namespace velto
