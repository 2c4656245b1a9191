#include "CatmullRom.h"
#include "Engine.h"
#include "KnobLaws.h"

#include <immintrin.h>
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

namespace
{
// Four values side by side, one vector lane each (the build's SSE2 registers), and
// eight (AVX registers, on processors that have them).
typedef float Lanes __attribute__ ((vector_size (16)));
typedef float WideLanes __attribute__ ((vector_size (32)));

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
// (every i at least 1) as 16-bit words, voice l's in the low 64 bits of words[l].
inline void wordsOfFourVoices (const int16_t* const frames[4], const int32_t at[4], __m128i words[4]) noexcept
{
    for (int l = 0; l < 4; ++l)
        words[l] = _mm_loadl_epi64 (reinterpret_cast<const __m128i*> (frames[l] + (at[l] - 1)));
}

// Four voices' words turned into columns: x0 holds the four voices' s[i - 1], x1 their
// s[i], and so on. The 16-bit words are regrouped before they become floats, which
// costs a quarter of turning four rows of floats around; the floats are the same.
inline void framesOfFourVoices (const int16_t* const frames[4], const int32_t at[4], Lanes& x0, Lanes& x1, Lanes& x2,
                                Lanes& x3) noexcept
{
    __m128i w[4];
    wordsOfFourVoices (frames, at, w);
    const __m128i ab = _mm_unpacklo_epi16 (w[0], w[1]), cd = _mm_unpacklo_epi16 (w[2], w[3]);
    const __m128i first = _mm_unpacklo_epi32 (ab, cd), second = _mm_unpackhi_epi32 (ab, cd);
    x0 = (Lanes) _mm_cvtepi32_ps (_mm_srai_epi32 (_mm_unpacklo_epi16 (first, first), 16));
    x1 = (Lanes) _mm_cvtepi32_ps (_mm_srai_epi32 (_mm_unpackhi_epi16 (first, first), 16));
    x2 = (Lanes) _mm_cvtepi32_ps (_mm_srai_epi32 (_mm_unpacklo_epi16 (second, second), 16));
    x3 = (Lanes) _mm_cvtepi32_ps (_mm_srai_epi32 (_mm_unpackhi_epi16 (second, second), 16));
}

// The same from frames that may start at the first frame (i at least 0), which then
// stands in for s[-1].
inline void framesFromFirstFrame (const int16_t* const frames[4], const int32_t at[4], Lanes& x0, Lanes& x1, Lanes& x2,
                                  Lanes& x3) noexcept
{
    x0 = fourFrames (frames[0], std::max (at[0], 0));
    x1 = fourFrames (frames[1], std::max (at[1], 0));
    x2 = fourFrames (frames[2], std::max (at[2], 0));
    x3 = fourFrames (frames[3], std::max (at[3], 0));
    transpose (x0, x1, x2, x3);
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

// What stage 1 reads for width voices, one lane each: where each reads and how it
// shapes what it reads.
template <int width>
struct TineReads
{
    alignas (32) double position[(std::size_t) width];
    alignas (32) double step[(std::size_t) width];
    alignas (32) double lastStart[(std::size_t) width]; // a voice whose position reaches this has read its recording
    alignas (32) double safeStart[(std::size_t) width]; // where such a voice goes on reading, inside its recording
    alignas (32) float scale[(std::size_t) width];
    alignas (32) float drive[(std::size_t) width];
    alignas (32) float bias[(std::size_t) width];
    alignas (32) float restLevel[(std::size_t) width];
    alignas (32) float shapeOut[(std::size_t) width];
    alignas (32) uint32_t shapedLanes[(std::size_t) width]; // all bits set in the lanes that run the pickup shaper
    const int16_t* frames[(std::size_t) width];             // each voice's recording
    bool anyShaped = false;
    bool allShaped = true; // every voice's lane, that is (an empty lane computes 0 either way)
    // Some voice may reach the end of its recording during the span, or read its
    // first frame (or before it): every sample checks where each voice stands.
    bool careful = false;

    void load (int l, const TineVoice* t, const KeySample* sample) noexcept;
};

// An empty lane reads silence from here and never reaches its end.
alignas (16) const int16_t silentFrames[8] {};

template <int width>
void TineReads<width>::load (int l, const TineVoice* t, const KeySample* sample) noexcept
{
    if (t == nullptr)
    {
        frames[l] = silentFrames;
        position[l] = 1.0;
        step[l] = 0.0;
        lastStart[l] = safeStart[l] = 1.0e300;
        scale[l] = drive[l] = bias[l] = restLevel[l] = shapeOut[l] = 0.0f;
        shapedLanes[l] = 0;
        return;
    }
    frames[l] = sample->data;
    position[l] = t->position;
    // Until its first chunk start a voice is silent and stays at the start of its
    // recording, so it begins there instead of skipping into its attack.
    step[l] = t->primed ? t->step : 0.0;
    // i + 2 >= N, tested before the truncation so that no position overflows it.
    lastStart[l] = (double) sample->numFrames - 2.0;
    safeStart[l] = (double) sample->numFrames - 3.0;
    scale[l] = t->gain * t->level / 32768.0f;
    const bool shaped = t->shaperDrive > 0.001f;
    drive[l] = t->shaperDrive;
    bias[l] = t->bias;
    restLevel[l] = t->restLevel;
    shapeOut[l] = t->makeup / (t->shaperDrive * t->slope);
    shapedLanes[l] = shaped ? ~0u : 0u;
    anyShaped |= shaped;
    allShaped &= shaped;
    // Each position is a sum of at most 32 steps, short of the product by far less than a frame.
    careful |= ! (t->position >= 1.0 && step[l] >= 0.0 && t->position + step[l] * kChunkSize + 1.0 < lastStart[l]);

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

// Stage 2 state of a group of voices, one lane each: low-pass and envelopes.
template <typename V>
struct TineLanes
{
    V a1 {}, a2 {}, a3 {}, ic1 {}, ic2 {}, damperEnv {}, damperMult {}, decayEnv {}, decayMult {}, killEnv {}, killMult {},
        attackCoef {}, sum {};
    V attackEnv = V {} + 1.0f; // an empty lane: all zero, and no attack to run
    int steps = 0;             // the TineSteps its voices need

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
        steps |= (t.attackEnv < 1.0f ? kAttack : 0) | (moves (t.decayEnv, t.decayMult) ? kDecay : 0) |
                 (moves (t.damperEnv, damperMult[l]) ? kDamper : 0) | (moves (t.killEnv, killMult[l]) ? kKill : 0);
    }

    // One sample: y in, the enveloped low-pass output out. An empty lane computes 0
    // with or without its envelopes. Always inlined: the wide form runs only inside
    // functions compiled for AVX.
    template <int taken>
    [[gnu::always_inline]] inline V tick (V y) noexcept
    {
        const V d = y - ic2;
        const V band = a1 * ic1 + a2 * d;
        const V low = ic2 + a2 * ic1 + a3 * d;
        ic1 = 2.0f * band - ic1;
        ic2 = 2.0f * low - ic2;

        V out = low;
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
            const V one = V {} + 1.0f;
            const V almostOne = V {} + 0.9999f;
            V rise = attackEnv + (one - attackEnv) * attackCoef;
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
void renderTineLanes (TineLanes<Lanes>& lanes, TineReads<4>& r, int n, Lanes* out, int32_t* unread) noexcept
{
    // On copies, which the outputs cannot alias: the states stay in registers.
    TineLanes<Lanes> state = lanes;
    __m128d p0 = _mm_load_pd (r.position), p1 = _mm_load_pd (r.position + 2);
    const __m128d step0 = _mm_load_pd (r.step), step1 = _mm_load_pd (r.step + 2);
    const __m128d last0 = _mm_load_pd (r.lastStart), last1 = _mm_load_pd (r.lastStart + 2);
    const __m128d safe0 = _mm_load_pd (r.safeStart), safe1 = _mm_load_pd (r.safeStart + 2);
    Lanes scale, drive, bias, restLevel, shapeOut, shapedLanes;
    std::memcpy (&scale, r.scale, sizeof (scale));
    std::memcpy (&drive, r.drive, sizeof (drive));
    std::memcpy (&bias, r.bias, sizeof (bias));
    std::memcpy (&restLevel, r.restLevel, sizeof (restLevel));
    std::memcpy (&shapeOut, r.shapeOut, sizeof (shapeOut));
    std::memcpy (&shapedLanes, r.shapedLanes, sizeof (shapedLanes));
    // Copies the compiler can keep in registers instead of reading them every sample.
    const bool anyShaped = r.anyShaped, allShaped = r.allShaped;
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
        alignas (16) int32_t at[4];
        _mm_store_si128 (reinterpret_cast<__m128i*> (at), _mm_unpacklo_epi64 (i0, i1));

        Lanes x0, x1, x2, x3;
        if constexpr (careful)
            framesFromFirstFrame (r.frames, at, x0, x1, x2, x3);
        else
            framesOfFourVoices (r.frames, at, x0, x1, x2, x3);

        Lanes y = catmullRom (x0, x1, x2, x3, fr) * scale;
        if (anyShaped)
        {
            const Lanes u = y * drive - bias;
            const Lanes root = (Lanes) _mm_sqrt_ps ((__m128) (u * u + 1.0f));
            const Lanes shaped = (1.0f / root - restLevel) * shapeOut;
            y = allShaped ? shaped
                          : (Lanes) _mm_or_ps (_mm_and_ps ((__m128) shapedLanes, (__m128) shaped),
                                               _mm_andnot_ps ((__m128) shapedLanes, (__m128) y));
        }
        out[j] = state.template tick<taken> (y);
        p0 = _mm_add_pd (p0, step0);
        p1 = _mm_add_pd (p1, step1);
    }
    _mm_store_pd (r.position, p0);
    _mm_store_pd (r.position + 2, p1);
    _mm_storeu_si128 (reinterpret_cast<__m128i*> (unread), unreadCount);
    lanes = state;
}

// Eight voices through both stages: renderTineLanes with AVX registers, lane for
// lane the same arithmetic (no fused multiply-adds), so the same bits. out holds one
// WideLanes per sample.
template <int taken, bool careful>
__attribute__ ((target ("avx2"))) void renderWideTineLanes (TineLanes<WideLanes>& lanes, TineReads<8>& r, int n, WideLanes* out,
                                                            int32_t* unread) noexcept
{
    TineLanes<WideLanes> state = lanes;
    __m256d p0 = _mm256_load_pd (r.position), p1 = _mm256_load_pd (r.position + 4);
    const __m256d step0 = _mm256_load_pd (r.step), step1 = _mm256_load_pd (r.step + 4);
    const __m256d last0 = _mm256_load_pd (r.lastStart), last1 = _mm256_load_pd (r.lastStart + 4);
    const __m256d safe0 = _mm256_load_pd (r.safeStart), safe1 = _mm256_load_pd (r.safeStart + 4);
    WideLanes scale, drive, bias, restLevel, shapeOut, shapedLanes;
    std::memcpy (&scale, r.scale, sizeof (scale));
    std::memcpy (&drive, r.drive, sizeof (drive));
    std::memcpy (&bias, r.bias, sizeof (bias));
    std::memcpy (&restLevel, r.restLevel, sizeof (restLevel));
    std::memcpy (&shapeOut, r.shapeOut, sizeof (shapeOut));
    std::memcpy (&shapedLanes, r.shapedLanes, sizeof (shapedLanes));
    const bool anyShaped = r.anyShaped, allShaped = r.allShaped;
    __m256i ended = _mm256_setzero_si256(), unreadCount = _mm256_setzero_si256();
    for (int j = 0; j < n; ++j)
    {
        __m256d at0 = p0, at1 = p1;
        if constexpr (careful)
        {
            const __m256d end0 = _mm256_cmp_pd (p0, last0, _CMP_GE_OS), end1 = _mm256_cmp_pd (p1, last1, _CMP_GE_OS);
            // The four 64-bit masks of each half narrowed to 32 bits, in lane order.
            const __m256i order = _mm256_setr_epi32 (0, 2, 4, 6, 0, 2, 4, 6);
            const __m128i low = _mm256_castsi256_si128 (_mm256_permutevar8x32_epi32 (_mm256_castpd_si256 (end0), order));
            const __m128i high = _mm256_castsi256_si128 (_mm256_permutevar8x32_epi32 (_mm256_castpd_si256 (end1), order));
            ended = _mm256_or_si256 (ended, _mm256_inserti128_si256 (_mm256_castsi128_si256 (low), high, 1));
            unreadCount = _mm256_sub_epi32 (unreadCount, ended);
            at0 = _mm256_blendv_pd (p0, safe0, end0);
            at1 = _mm256_blendv_pd (p1, safe1, end1);
        }

        const __m128i i0 = _mm256_cvttpd_epi32 (at0), i1 = _mm256_cvttpd_epi32 (at1);
        const __m128 fr0 = _mm256_cvtpd_ps (_mm256_sub_pd (at0, _mm256_cvtepi32_pd (i0)));
        const __m128 fr1 = _mm256_cvtpd_ps (_mm256_sub_pd (at1, _mm256_cvtepi32_pd (i1)));
        const WideLanes fr = (WideLanes) _mm256_insertf128_ps (_mm256_castps128_ps256 (fr0), fr1, 1);
        alignas (32) int32_t at[8];
        _mm_store_si128 (reinterpret_cast<__m128i*> (at), i0);
        _mm_store_si128 (reinterpret_cast<__m128i*> (at + 4), i1);

        __m256 x[4];
        if constexpr (careful)
        {
            Lanes lo[4], hi[4];
            framesFromFirstFrame (r.frames, at, lo[0], lo[1], lo[2], lo[3]);
            framesFromFirstFrame (r.frames + 4, at + 4, hi[0], hi[1], hi[2], hi[3]);
            for (int k = 0; k < 4; ++k)
                x[k] = _mm256_insertf128_ps (_mm256_castps128_ps256 ((__m128) lo[k]), (__m128) hi[k], 1);
        }
        else
        {
            // Voices 0 to 3 in the low halves, 4 to 7 in the high halves: each half
            // regroups its words as the four-voice form does.
            __m128i lo[4], hi[4];
            wordsOfFourVoices (r.frames, at, lo);
            wordsOfFourVoices (r.frames + 4, at + 4, hi);
            __m256i w[4];
            for (int k = 0; k < 4; ++k)
                w[k] = _mm256_inserti128_si256 (_mm256_castsi128_si256 (lo[k]), hi[k], 1);
            const __m256i ab = _mm256_unpacklo_epi16 (w[0], w[1]), cd = _mm256_unpacklo_epi16 (w[2], w[3]);
            const __m256i first = _mm256_unpacklo_epi32 (ab, cd), second = _mm256_unpackhi_epi32 (ab, cd);
            x[0] = _mm256_cvtepi32_ps (_mm256_srai_epi32 (_mm256_unpacklo_epi16 (first, first), 16));
            x[1] = _mm256_cvtepi32_ps (_mm256_srai_epi32 (_mm256_unpackhi_epi16 (first, first), 16));
            x[2] = _mm256_cvtepi32_ps (_mm256_srai_epi32 (_mm256_unpacklo_epi16 (second, second), 16));
            x[3] = _mm256_cvtepi32_ps (_mm256_srai_epi32 (_mm256_unpackhi_epi16 (second, second), 16));
        }

        WideLanes y = catmullRom ((WideLanes) x[0], (WideLanes) x[1], (WideLanes) x[2], (WideLanes) x[3], fr) * scale;
        if (anyShaped)
        {
            const WideLanes u = y * drive - bias;
            const WideLanes root = (WideLanes) _mm256_sqrt_ps ((__m256) (u * u + 1.0f));
            const WideLanes shaped = (1.0f / root - restLevel) * shapeOut;
            y = allShaped ? shaped : (WideLanes) _mm256_blendv_ps ((__m256) y, (__m256) shaped, (__m256) shapedLanes);
        }
        out[j] = state.template tick<taken> (y);
        p0 = _mm256_add_pd (p0, step0);
        p1 = _mm256_add_pd (p1, step1);
    }
    _mm256_store_pd (r.position, p0);
    _mm256_store_pd (r.position + 4, p1);
    _mm256_storeu_si256 (reinterpret_cast<__m256i*> (unread), unreadCount);
    lanes = state;
}

// renderTineLanes or renderWideTineLanes with the steps and the reading chosen at run time.
template <int... taken>
void renderTineLanes (int steps, bool careful, std::integer_sequence<int, taken...>, TineLanes<Lanes>& lanes, TineReads<4>& r,
                      int n, Lanes* out, int32_t* unread) noexcept
{
    using Render = void (*) (TineLanes<Lanes>&, TineReads<4>&, int, Lanes*, int32_t*) noexcept;
    static constexpr Render checking[] { &renderTineLanes<taken, true>... };
    static constexpr Render straight[] { &renderTineLanes<taken, false>... };
    (careful ? checking : straight)[steps & (kAllTineSteps - 1)](lanes, r, n, out, unread);
}

template <int... taken>
void renderTineLanes (int steps, bool careful, std::integer_sequence<int, taken...>, TineLanes<WideLanes>& lanes, TineReads<8>& r,
                      int n, WideLanes* out, int32_t* unread) noexcept
{
    using Render = void (*) (TineLanes<WideLanes>&, TineReads<8>&, int, WideLanes*, int32_t*) noexcept;
    static constexpr Render checking[] { &renderWideTineLanes<taken, true>... };
    static constexpr Render straight[] { &renderWideTineLanes<taken, false>... };
    (careful ? checking : straight)[steps & (kAllTineSteps - 1)](lanes, r, n, out, unread);
}

// Adds four voices' outputs into the bus, in voice order as one voice after the
// other would; lane l counts only for its first last[l] samples. Sample j's four
// outputs are out[j x stride].
void addLanes (const Lanes* out, int stride, const int last[4], int n, float* mono) noexcept
{
    if (last[0] == n && last[1] == n && last[2] == n && last[3] == n)
    {
        int j = 0;
        for (; j + 4 <= n; j += 4)
        {
            Lanes o0 = out[j * stride], o1 = out[(j + 1) * stride], o2 = out[(j + 2) * stride], o3 = out[(j + 3) * stride];
            transpose (o0, o1, o2, o3);
            Lanes sum;
            std::memcpy (&sum, mono + j, sizeof (sum));
            sum = (((sum + o0) + o1) + o2) + o3;
            std::memcpy (mono + j, &sum, sizeof (sum));
        }
        for (; j < n; ++j)
        {
            const Lanes o = out[j * stride];
            mono[j] = (((mono[j] + o[0]) + o[1]) + o[2]) + o[3];
        }
        return;
    }
    for (int j = 0; j < n; ++j)
        for (int l = 0; l < 4; ++l)
            if (j < last[l])
                mono[j] += out[j * stride][l];
}

// Writes a group's lanes back into their voices and applies the end rules.
template <typename V>
void storeTineLanes (const TineLanes<V>& lanes, TineVoice* const voices[], const int last[], int n) noexcept
{
    for (int l = 0; l < (int) (sizeof (V) / sizeof (float)); ++l)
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

// Stage 2 of four voices alone, with their inputs read beforehand. Inputs and
// outputs are one Lanes per sample (the voices side by side).
template <int taken>
void filterTineLanes (TineLanes<Lanes>& lanes, const Lanes* in, Lanes* out, int n) noexcept
{
    // On a copy, which the outputs cannot alias: the states stay in registers.
    TineLanes<Lanes> state = lanes;
    for (int j = 0; j < n; ++j)
        out[j] = state.template tick<taken> (in[j]);
    lanes = state;
}

// filterTineLanes with the steps chosen at run time.
template <int... taken>
void filterTineLanes (int steps, std::integer_sequence<int, taken...>, TineLanes<Lanes>& lanes, const Lanes* in, Lanes* out,
                      int n) noexcept
{
    using Filter = void (*) (TineLanes<Lanes>&, const Lanes*, Lanes*, int) noexcept;
    static constexpr Filter filters[] { &filterTineLanes<taken>... };
    filters[steps & (kAllTineSteps - 1)](lanes, in, out, n);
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

// One or two voices: each read, interpolated and shaped for the whole span, four
// samples at a time, then low-pass and envelopes side by side. With so few voices
// this costs less than lanes left empty through the reading.
void renderFewTineVoices (TineVoice* const* group, int count, const KeySample* keySamples, int n, float* mono) noexcept
{
    constexpr int kRow = kChunkSize + 4; // n + 3 readable, 16-byte multiples
    static const float zeros[kRow] {};
    alignas (16) double positions[2][kChunkSize + 2];
    alignas (16) float input[2][kRow];
    walkTineVoices (*group[0], *group[count - 1], n, positions[0], positions[count - 1]);

    TineLanes<Lanes> lanes;
    TineVoice* voices[4] {};
    const float* rows[4];
    int last[4];
    for (int l = 0; l < 4; ++l)
    {
        rows[l] = zeros;
        last[l] = n;
        if (l < count)
        {
            voices[l] = group[l];
            last[l] = readTineVoice (*voices[l], keySamples[voices[l]->key], n, positions[l], input[l]);
            rows[l] = input[l];
            lanes.load (l, *voices[l]);
        }
    }
    alignas (16) Lanes in[kRow], out[kChunkSize];
    interleave (rows, n, in);
    filterTineLanes (lanes.steps, std::make_integer_sequence<int, kAllTineSteps> {}, lanes, in, out, n);
    addLanes (out, 1, last, n, mono);
    storeTineLanes (lanes, voices, last, n);
}

// One group of voices (width of them, fewer in the last group) through both stages
// and into the bus.
template <typename V>
void renderTineGroup (TineVoice* const* group, int count, const KeySample* keySamples, int n, float* mono) noexcept
{
    constexpr int width = (int) (sizeof (V) / sizeof (float));
    TineLanes<V> lanes;
    TineReads<width> reads;
    TineVoice* voices[(std::size_t) width] {};
    for (int l = 0; l < width; ++l)
    {
        if (l < count)
        {
            voices[l] = group[l];
            lanes.load (l, *voices[l]);
            reads.load (l, voices[l], &keySamples[voices[l]->key]);
        }
        else
            reads.load (l, nullptr, nullptr);
    }

    alignas (32) V out[kChunkSize];
    alignas (32) int32_t unread[(std::size_t) width];
    renderTineLanes (lanes.steps, reads.careful, std::make_integer_sequence<int, kAllTineSteps> {}, lanes, reads, n, out, unread);

    int last[(std::size_t) width];
    for (int l = 0; l < width; ++l)
    {
        last[l] = n - unread[l];
        if (voices[l] != nullptr)
            voices[l]->position = reads.position[l];
    }
    // Four lanes at a time, in voice order.
    constexpr int stride = width / 4;
    for (int h = 0; h < stride && 4 * h < count; ++h)
        addLanes (reinterpret_cast<const Lanes*> (out) + h, stride, last + 4 * h, n, mono);
    storeTineLanes (lanes, voices, last, n);
}
} // namespace

bool Engine::wideTineLanesAvailable() noexcept
{
    return __builtin_cpu_supports ("avx2");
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

    // A group of voices at a time, one lane each, added into the bus in voice order:
    // eight where the processor has AVX and more than four are left, else four, and
    // the last one or two voices on their own.
    for (int first = 0; first < count;)
    {
        const int left = count - first;
        if (wideTineLanes && left > 4)
        {
            renderTineGroup<WideLanes> (voice + first, left, keySamples, n, mono);
            first += 8;
        }
        else if (left > 2)
        {
            renderTineGroup<Lanes> (voice + first, left, keySamples, n, mono);
            first += 4;
        }
        else
        {
            renderFewTineVoices (voice + first, left, keySamples, n, mono);
            first += left;
        }
    }
}

} // namespace velto
