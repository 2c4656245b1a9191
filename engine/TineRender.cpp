#include "TineRender.h"

#include "CatmullRom.h"
#include "Engine.h"
#include "Lanes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace velto
{
namespace
{
using lanes::Double4;
using lanes::Float4;
using lanes::Float8;
using lanes::Int4;
using lanes::Long2;
using lanes::Long4;
using lanes::Short8;

// The same number to the bit: what was computed from it last time still holds.
template <typename T>
inline bool sameBits (T now, T before) noexcept
{
    return ! std::isnan (now) && std::memcmp (&now, &before, sizeof (T)) == 0;
}

// The four frames s[i - 1 ... i + 2] of a 16-bit recording as one 64-bit word; at
// the first frame (i at most 0) s[0] stands in for s[-1].
QK_LANE_INLINE int64_t fourFrames (const int16_t* s, int i) noexcept
{
    int64_t words;
    if (i <= 0)
    {
        const int16_t first[4] { s[0], s[0], s[1], s[2] };
        std::memcpy (&words, first, sizeof (words));
    }
    else
        std::memcpy (&words, s + i - 1, sizeof (words));
    return words;
}

// The four frames s[i - 1 ... i + 2] at a read position i of at least 1, as one 64-bit word.
QK_LANE_INLINE int64_t framesFrom (const int16_t* s, int i) noexcept
{
    int64_t words;
    std::memcpy (&words, s + i - 1, sizeof (words));
    return words;
}

// One read's four frames in the lower half of eight 16-bit lanes.
QK_LANE_INLINE Short8 wordsOf (int64_t words) noexcept
{
    return lanes::bitsAs<Short8> (Long2 { words, 0 });
}

// Four 16-bit values, each in the upper half of a 32-bit lane, shifted down with
// their sign and made floats: the lower four lanes of w, or the upper four.
QK_LANE_INLINE Float4 lowerFrames (Short8 w) noexcept
{
    return lanes::convert<Float4> (lanes::bitsAs<Int4> (__builtin_shufflevector (w, w, 0, 0, 1, 1, 2, 2, 3, 3)) >> 16);
}

QK_LANE_INLINE Float4 upperFrames (Short8 w) noexcept
{
    return lanes::convert<Float4> (lanes::bitsAs<Int4> (__builtin_shufflevector (w, w, 4, 4, 5, 5, 6, 6, 7, 7)) >> 16);
}

// The frames s[i - 1 ... i + 2] of four reads (recording frames[l] at at[l]) turned
// into columns: x[0] holds the four s[i - 1], x[1] the s[i], and so on. The 16-bit
// words are regrouped (interleaved by words, then by pairs) before they become
// floats, which costs a quarter of turning four rows of floats around; the floats are
// the same. Unless fromFirst, every i is at least 1.
template <bool fromFirst>
QK_LANE_INLINE void columnsOfFour (const int16_t* const* frames, const int32_t* at, Float4 (&x)[4]) noexcept
{
    const auto read = [&] (int l) { return wordsOf (fromFirst ? fourFrames (frames[l], at[l]) : framesFrom (frames[l], at[l])); };
    const Short8 w0 = read (0), w1 = read (1), w2 = read (2), w3 = read (3);
    const auto ab = lanes::bitsAs<Int4> (__builtin_shufflevector (w0, w1, 0, 8, 1, 9, 2, 10, 3, 11));
    const auto cd = lanes::bitsAs<Int4> (__builtin_shufflevector (w2, w3, 0, 8, 1, 9, 2, 10, 3, 11));
    const auto first = lanes::bitsAs<Short8> (__builtin_shufflevector (ab, cd, 0, 4, 1, 5));
    const auto second = lanes::bitsAs<Short8> (__builtin_shufflevector (ab, cd, 2, 6, 3, 7));
    x[0] = lowerFrames (first);
    x[1] = upperFrames (first);
    x[2] = lowerFrames (second);
    x[3] = upperFrames (second);
}

// The frames s[i - 1 ... i + 2] of one read per lane as four columns of lanes, four
// reads at a time.
template <bool fromFirst, typename V>
[[gnu::always_inline]] inline void frameColumns (const int16_t* const* frames, const int32_t* at, V (&x)[4]) noexcept
{
    Float4 low[4];
    columnsOfFour<fromFirst> (frames, at, low);
    if constexpr (lanes::laneCount<V> == 4)
        for (int k = 0; k < 4; ++k)
            x[k] = low[k];
    else
    {
        Float4 high[4];
        columnsOfFour<fromFirst> (frames + 4, at + 4, high);
        for (int k = 0; k < 4; ++k)
            x[k] = lanes::join (low[k], high[k]);
    }
}

// The pickup shaper: (1 / sqrt (u^2 + 1) - restLevel) x makeup / (drive x slope), u =
// y x drive - bias, restLevel being 1 / sqrt (bias^2 + 1) = 1 / restRoot. Its terms
// nearly cancel for small y, and at a small drive the quotient would magnify what is
// left of their roundings; so the difference is taken as the same value without a
// cancellation: y (2 bias - y drive) / (root (root + restRoot)) x makeup / (slope x
// restRoot), root = sqrt (u^2 + 1). Silence then stays exactly silent. shapeOut holds
// makeup / (slope x restRoot).
template <typename V>
[[gnu::always_inline]] inline V shapeLanes (V y, V drive, V bias, V restRoot, V shapeOut) noexcept
{
    const V pushed = y * drive;
    const V u = pushed - bias;
    const V root = lanes::sqrt (u * u + 1.0f);
    return y * (bias + bias - pushed) * shapeOut / (root * (root + restRoot));
}

// restRoot and shapeOut of a voice's shaper.
inline float shaperRestRoot (const TineVoice& t) noexcept
{
    return std::sqrt (t.bias * t.bias + 1.0f);
}

inline float shaperOut (const TineVoice& t) noexcept
{
    return t.makeup / (t.slope * shaperRestRoot (t));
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

// How many of the n samples a voice reads before it reaches the end of its
// recording: i + 2 >= N, tested before the truncation so that no position overflows
// it. Moving forward, a voice whose last position lies before the end reads them all.
inline int samplesBeforeEnd (const double* positions, int n, double step, double lastStart) noexcept
{
    if (step >= 0.0 && positions[n - 1] < lastStart)
        return n;
    int m = 0;
    while (m < n && ! (positions[m] >= lastStart))
        ++m;
    return m;
}

// Integer and fractional parts of m positions, four at a time, then a safe frame to
// read and no fraction for the samples up to the next multiple of four (what they
// compute is never used). positions are readable up to that multiple.
inline void splitPositions (const double* positions, int m, int32_t* whole, float* fractions) noexcept
{
    for (int j = 0; j < m; j += 4)
    {
        const Double4 at = lanes::load<Double4> (positions + j);
        const Int4 i = lanes::convert<Int4> (at);
        lanes::store (whole + j, i);
        lanes::store (fractions + j, lanes::convert<Float4> (at - lanes::convert<Double4> (i)));
    }
    for (int j = m; j < ((m + 3) & ~3) + 4; ++j)
    {
        whole[j] = 1;
        fractions[j] = 0.0f;
    }
}

// m samples of a recording read at whole + fractions, interpolated, scaled and shaped
// into y, four at a time.
template <bool fromFirst>
void shapeFrames (const TineVoice& t, const int16_t* s, int m, const int32_t* whole, const float* fractions, float* y) noexcept
{
    const float scale = t.gain * t.level / 32768.0f;
    const bool shaped = t.shaperDrive > 0.001f;
    const Float4 drive = lanes::splat<Float4> (t.shaperDrive), bias = lanes::splat<Float4> (t.bias),
                 restRoot = lanes::splat<Float4> (shaperRestRoot (t)), shapeOut = lanes::splat<Float4> (shaperOut (t));
    const int16_t* const frames[4] { s, s, s, s };
    for (int j = 0; j < m; j += 4)
    {
        Float4 x[4];
        frameColumns<fromFirst> (frames, whole + j, x);
        Float4 out = catmullRom (x[0], x[1], x[2], x[3], lanes::load<Float4> (fractions + j)) * scale;
        if (shaped)
            out = shapeLanes (out, drive, bias, restRoot, shapeOut);
        lanes::store (y + j, out);
    }
}

// Stage 1 of one voice: reads, interpolates and shapes its recording for up to n
// samples into y (zeros after its end, up to a multiple of four samples) and returns
// how many it read: fewer than n when it reached the end of its recording. No
// feedback here, so four samples are computed at a time. positions come from
// walkTineVoices, n + 4 readable.
int readTineVoice (TineVoice& t, const KeySample& sample, int n, const double* positions, float* y) noexcept
{
    const int16_t* s = sample.data;
    const double lastStart = (double) sample.numFrames - 2.0;
    const double step = t.primed ? t.step : 0.0;
    const int m = samplesBeforeEnd (positions, n, step, lastStart);
    const double position = positions[m];
    t.position = position;

    alignas (16) int32_t whole[kChunkSize + 8];
    alignas (16) float fractions[kChunkSize + 8];
    splitPositions (positions, m, whole, fractions);
    // The frames of the next span, on their way to the cache while the other voices
    // are read: with dozens of voices the hardware's own prefetching loses track.
    if (position < lastStart)
    {
        const int ahead = (int) std::min (position + step * kChunkSize, lastStart);
        lanes::prefetch (s + (int) position);
        lanes::prefetch (s + ahead);
    }
    // Moving forward from frame 1 on, no read needs the first frame's stand-in for s[-1].
    if (m > 0 && step >= 0.0 && positions[0] >= 1.0)
        shapeFrames<false> (t, s, m, whole, fractions, y);
    else
        shapeFrames<true> (t, s, m, whole, fractions, y);
    // Zeros from the end of the recording on, through the last group of four samples
    // that the next stage reads.
    for (int j = m; j < ((n + 3) & ~3); ++j)
        y[j] = 0.0f;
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
    alignas (32) float restRoot[(std::size_t) width];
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
        scale[l] = drive[l] = bias[l] = restRoot[l] = shapeOut[l] = 0.0f;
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
    restRoot[l] = shaperRestRoot (*t);
    shapeOut[l] = shaperOut (*t);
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
        lanes::prefetch (sample->data + (int) t->position);
        lanes::prefetch (sample->data + ahead);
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
    // with or without its envelopes. Always inlined into the kernels, whose
    // instructions it takes.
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

// Where a group of voices reads, one lane each, two or four doubles at a time: the
// positions move on by their steps; a voice that has reached its end renders nothing
// more and, until the span ends, reads from a safe place (what it computes is never
// used). careful: some voice may reach its end, or read its first frame.
template <typename V, bool careful>
struct TineWalk
{
    static constexpr int halves = lanes::laneCount<V> / 4;
    Double4 position[halves], step[halves], lastStart[halves], safeStart[halves];
    lanes::MaskOf<V> ended {}, unread {};

    template <int width>
    explicit TineWalk (const TineReads<width>& r) noexcept
    {
        for (int h = 0; h < halves; ++h)
        {
            position[h] = lanes::load<Double4> (r.position + 4 * h);
            step[h] = lanes::load<Double4> (r.step + 4 * h);
            lastStart[h] = lanes::load<Double4> (r.lastStart + 4 * h);
            safeStart[h] = lanes::load<Double4> (r.safeStart + 4 * h);
        }
    }

    // This sample's frames (integer parts into at) and fractions; then one step on.
    [[gnu::always_inline]] inline V next (int32_t* at) noexcept
    {
        Float4 fractions[halves];
        Int4 endedHere[halves];
        for (int h = 0; h < halves; ++h)
        {
            Double4 p = position[h];
            if constexpr (careful)
            {
                const Long4 end = position[h] >= lastStart[h];
                endedHere[h] = lanes::convert<Int4> (end);
                p = lanes::select (end, safeStart[h], p);
            }
            const Int4 whole = lanes::convert<Int4> (p);
            lanes::store (at + 4 * h, whole);
            fractions[h] = lanes::convert<Float4> (p - lanes::convert<Double4> (whole));
            position[h] += step[h];
        }
        if constexpr (careful)
        {
            if constexpr (halves == 1)
                ended |= endedHere[0];
            else
                ended |= __builtin_shufflevector (endedHere[0], endedHere[1], 0, 1, 2, 3, 4, 5, 6, 7);
            unread -= ended;
        }
        if constexpr (halves == 1)
            return fractions[0];
        else
            return lanes::join (fractions[0], fractions[1]);
    }
};

// A group of voices through both stages, sample by sample: their recordings read,
// interpolated and shaped, then low-pass and envelopes. out holds one V per sample
// (the voices side by side); unread[l] counts the samples at the end of the span that
// lane l did not render because its voice had reached the end of its recording. The
// positions move on in r.
template <typename V, int taken, bool careful>
QK_LANE_KERNEL void renderTineLanes (TineLanes<V>& lanes, TineReads<lanes::laneCount<V>>& r, int n, V* out,
                                     int32_t* unread) noexcept
{
    constexpr int width = lanes::laneCount<V>;
    // On copies, which the outputs cannot alias: the states stay in registers.
    TineLanes<V> state = lanes;
    TineWalk<V, careful> walk (r);
    const V scale = lanes::load<V> (r.scale), drive = lanes::load<V> (r.drive), bias = lanes::load<V> (r.bias),
            restRoot = lanes::load<V> (r.restRoot), shapeOut = lanes::load<V> (r.shapeOut);
    const auto shapedLanes = lanes::load<lanes::MaskOf<V>> (reinterpret_cast<const int32_t*> (r.shapedLanes));
    // Copies the compiler can keep in registers instead of reading them every sample.
    const bool anyShaped = r.anyShaped, allShaped = r.allShaped;
    for (int j = 0; j < n; ++j)
    {
        alignas (32) int32_t at[width];
        const V fr = walk.next (at);
        V x[4];
        frameColumns<careful> (r.frames, at, x);
        V y = catmullRom (x[0], x[1], x[2], x[3], fr) * scale;
        if (anyShaped)
        {
            const V shaped = shapeLanes (y, drive, bias, restRoot, shapeOut);
            y = allShaped ? shaped : lanes::select (shapedLanes, shaped, y);
        }
        out[j] = state.template tick<taken> (y);
    }
    for (int h = 0; h < TineWalk<V, careful>::halves; ++h)
        lanes::store (r.position + 4 * h, walk.position[h]);
    lanes::store (unread, walk.unread);
    lanes = state;
}

// renderTineLanes with the steps and the reading chosen at run time.
template <typename V, int... taken>
void renderTineLanes (int steps, bool careful, std::integer_sequence<int, taken...>, TineLanes<V>& lanes,
                      TineReads<lanes::laneCount<V>>& r, int n, V* out, int32_t* unread) noexcept
{
    using Render = void (*) (TineLanes<V>&, TineReads<lanes::laneCount<V>>&, int, V*, int32_t*) noexcept;
    static constexpr Render checking[] { &renderTineLanes<V, taken, true>... };
    static constexpr Render straight[] { &renderTineLanes<V, taken, false>... };
    (careful ? checking : straight)[steps & (kAllTineSteps - 1)](lanes, r, n, out, unread);
}

// Adds four voices' outputs into the bus, in voice order as one voice after the
// other would; lane l counts only for its first last[l] samples. Sample j's four
// outputs are out[j x stride].
void addLanes (const Float4* out, int stride, const int last[4], int n, float* mono) noexcept
{
    if (last[0] == n && last[1] == n && last[2] == n && last[3] == n)
    {
        int j = 0;
        for (; j + 4 <= n; j += 4)
        {
            Float4 o0 = out[j * stride], o1 = out[(j + 1) * stride], o2 = out[(j + 2) * stride], o3 = out[(j + 3) * stride];
            lanes::transpose (o0, o1, o2, o3);
            Float4 sum;
            std::memcpy (&sum, mono + j, sizeof (sum));
            sum = (((sum + o0) + o1) + o2) + o3;
            std::memcpy (mono + j, &sum, sizeof (sum));
        }
        for (; j < n; ++j)
        {
            const Float4 o = out[j * stride];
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
// outputs are one Float4 per sample (the voices side by side).
template <int taken>
void filterTineLanes (TineLanes<Float4>& lanes, const Float4* in, Float4* out, int n) noexcept
{
    // On a copy, which the outputs cannot alias: the states stay in registers.
    TineLanes<Float4> state = lanes;
    for (int j = 0; j < n; ++j)
        out[j] = state.template tick<taken> (in[j]);
    lanes = state;
}

// filterTineLanes with the steps chosen at run time.
template <int... taken>
void filterTineLanes (int steps, std::integer_sequence<int, taken...>, TineLanes<Float4>& lanes, const Float4* in, Float4* out,
                      int n) noexcept
{
    using Filter = void (*) (TineLanes<Float4>&, const Float4*, Float4*, int) noexcept;
    static constexpr Filter filters[] { &filterTineLanes<taken>... };
    filters[steps & (kAllTineSteps - 1)](lanes, in, out, n);
}

// Four voices' inputs (rows of n samples, readable up to a multiple of four) as one
// Float4 per sample.
void interleave (const float* const rows[4], int n, Float4* out) noexcept
{
    for (int j = 0; j < n; j += 4)
    {
        Float4 r[4];
        for (int l = 0; l < 4; ++l)
            std::memcpy (&r[l], rows[l] + j, sizeof (Float4));
        lanes::transpose (r[0], r[1], r[2], r[3]);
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
    alignas (16) double positions[2][kChunkSize + 8] {};
    alignas (16) float input[2][kRow];
    walkTineVoices (*group[0], *group[count - 1], n, positions[0], positions[count - 1]);

    TineLanes<Float4> lanes;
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
    alignas (16) Float4 in[kRow], out[kChunkSize];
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
        addLanes (reinterpret_cast<const Float4*> (out) + h, stride, last + 4 * h, n, mono);
    storeTineLanes (lanes, voices, last, n);
}
} // namespace

void renderTineGroups (TineVoice* const* voice, int count, const KeySample* keySamples, int n, float* mono) noexcept
{
    // A group of voices at a time, one lane each, added into the bus in voice order:
    // eight while more than four are left, else four, and the last one or two voices
    // on their own.
    for (int first = 0; first < count;)
    {
        const int left = count - first;
        if (left > 4)
        {
            renderTineGroup<Float8> (voice + first, left, keySamples, n, mono);
            first += 8;
        }
        else if (left > 2)
        {
            renderTineGroup<Float4> (voice + first, left, keySamples, n, mono);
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
