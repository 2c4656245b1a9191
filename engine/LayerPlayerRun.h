#pragma once

#include "CatmullRom.h"
#include "Engine.h"
#include "ExactSteps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>
#include <immintrin.h>

namespace velto
{

// One player during one render call: where it reads, how far it moves per sample,
// where it wraps or stops, and with which gains it is heard.
struct LayerPlayerRun
{
    // Four values side by side, one vector lane each (the build's SSE2 registers).
    typedef float Lanes __attribute__ ((vector_size (16)));

    LayerPlayer* player;
    const int16_t* left;
    const int16_t* right;
    double position, increment, loopEnd, loopLength, loopStart, oneShotEnd;
    float gainLeft, gainRight;
    int numFrames;
    bool stereo, audible, looped, playing;
    // Read eight samples at a time with the processor's 256-bit instructions (only
    // where it has them: see processorReadsWide()).
    bool wide;

    // Whether this processor has the 256-bit integer instructions of the wide reads;
    // asked once, outside the audio thread.
    static bool processorReadsWide() noexcept
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx2");
    }

    // One sample's move, wrapping at the loop end or stopping at the one-shot end.
    void advance (double& at) noexcept
    {
        at += increment;
        if (looped)
        {
            if (at >= loopEnd)
            {
                at -= loopLength;
                if (at >= loopEnd)
                    at = loopStart + std::fmod (at - loopStart, loopLength);
            }
        }
        else if (at >= oneShotEnd)
        {
            playing = false;
        }
    }

    // Reads n samples (fewer once a one-shot ends) into the sums one sample at a
    // time: the form that read() must equal, bit for bit.
    void readOneByOne (int n, float* sumL, float* sumR) noexcept
    {
        const int last = numFrames - 1;
        for (int t = 0; t < n && playing; ++t)
        {
            const int i = (int) position;
            const float fr = (float) (position - i);
            const int i0 = std::max (i - 1, 0), i2 = std::min (i + 1, last), i3 = std::min (i + 2, last);
            const float yl = catmullRom<float> (left[i0], left[i], left[i2], left[i3], fr) / 32768.0f;
            const float yr = stereo ? catmullRom<float> (right[i0], right[i], right[i2], right[i3], fr) / 32768.0f : yl;
            sumL[t] += gainLeft * yl;
            sumR[t] += gainRight * yr;
            advance (position);
        }
    }

    // Moves n samples on without reading: whole runs of steps at once where they
    // equal the per-sample steps, one sample at a time where a step could wrap
    // more than once.
    void skip (int n) noexcept
    {
        if (wrapsMoreThanOnce())
        {
            for (int t = 0; t < n && playing; ++t)
                advance (position);
            return;
        }
        SteppedPosition stepped = steppedPosition();
        stepped.steps (n);
        position = stepped.position;
        playing = stepped.playing;
    }

    // Whether one step could wrap back past the loop start (then it wraps by fmod).
    bool wrapsMoreThanOnce() const noexcept { return looped && increment >= 0.5 * loopLength; }

    SteppedPosition steppedPosition() const noexcept
    {
        return { position, increment, looped ? loopEnd : HUGE_VAL, looped ? loopLength : 0.0, looped ? HUGE_VAL : oneShotEnd,
                 playing };
    }

    // The positions of the next (at most n) samples into at, and the position after
    // them; returns how many there are (fewer once a one-shot ends). Runs of steps
    // that add the same rounded increment are spread out side by side, each
    // position equal to the sum of single steps.
    int positions (int n, double* at) noexcept
    {
        int m = 0;
        if (wrapsMoreThanOnce())
        {
            while (m < n && playing)
            {
                at[m++] = position;
                advance (position);
            }
            return m;
        }
        SteppedPosition stepped = steppedPosition();
        while (m < n && stepped.playing)
        {
            double rounded = 0.0;
            const int run = stepped.plainRun (n - m, rounded);
            if (run > 0)
            {
                const double from = stepped.position;
                for (int k = 0; k < run; ++k)
                    at[m + k] = from + (double) k * rounded;
                stepped.position = from + (double) run * rounded;
                m += run;
            }
            else
            {
                at[m++] = stepped.position;
                stepped.step();
            }
        }
        position = stepped.position;
        playing = stepped.playing;
        return m;
    }

    // Reads n samples (fewer once a one-shot ends), interpolated and weighted, into
    // the voice's sums: first the sequential positions, then four samples at a
    // time: their frames, fractions, interpolation and weighting as vector
    // arithmetic, each lane with the operations of the per-sample form.
    // With `first` the sums are not added to but start from zero: the first player
    // of a voice sets them for all n samples.
    void read (int n, float* sumL, float* sumR, bool first) noexcept
    {
        if (wide && readWide (n, sumL, sumR, first))
            return;
        readFour (n, sumL, sumR, first);
    }

    // Reads every audible one of a voice's runs into its sums, the first one heard
    // setting them; returns whether any was heard. With the wide reads, the whole
    // voice goes through one function built for them, which sets its constants up
    // once.
    static bool readAudible (LayerPlayerRun* runs, int count, int n, float* sumL, float* sumR) noexcept
    {
        if (count > 0 && runs[0].wide)
            return readAudibleWide (runs, count, n, sumL, sumR);
        bool first = true;
        for (int k = 0; k < count; ++k)
        {
            if (runs[k].audible)
            {
                runs[k].read (n, sumL, sumR, first);
                first = false;
            }
        }
        return ! first;
    }

    __attribute__ ((target ("avx2"))) static bool readAudibleWide (LayerPlayerRun* runs, int count, int n, float* sumL,
                                                                   float* sumR) noexcept
    {
        bool first = true;
        for (int k = 0; k < count; ++k)
        {
            LayerPlayerRun& run = runs[k];
            if (! run.audible)
                continue;
            if (! run.readWideInline (n, sumL, sumR, first))
                run.readFour (n, sumL, sumR, first);
            first = false;
        }
        return ! first;
    }

    // read() in vector lanes of the build's own width.
    void readFour (int n, float* sumL, float* sumR, bool first) noexcept
    {
        alignas (16) double at[kChunkSize + 3];
        const int m = positions (n, at);
        const int groups = (m + 3) / 4;
        if (first)
            for (int g = groups; g < (n + 3) / 4; ++g)
                clearGroup (sumL, sumR, g);
        if (m == 0)
            return;
        prefetchNextSpan();
        for (int t = m; t < 4 * groups; ++t)
            at[t] = at[m - 1]; // lanes past the end read frames that exist, and add zero

        Frames frames;
        for (int g = 0; g < groups; ++g)
            frames.fractions[g] = fourFractions (at + 4 * g, frames.index + 4 * g, frames.inside[g]);
        const Lanes tailMask =
            (Lanes) _mm_castsi128_ps (_mm_cmplt_epi32 (_mm_setr_epi32 (0, 1, 2, 3), _mm_set1_epi32 (m - 4 * (groups - 1))));

        // Both channels of a group at once: they share the frame indices and fractions.
        const Lanes gl { gainLeft, gainLeft, gainLeft, gainLeft };
        const Lanes gr { gainRight, gainRight, gainRight, gainRight };
        for (int g = 0; g < groups; ++g)
        {
            const int32_t* i = frames.index + 4 * g;
            Lanes yl = interpolate (left, i, frames.inside[g], frames.fractions[g]);
            Lanes yr = stereo ? interpolate (right, i, frames.inside[g], frames.fractions[g]) : yl;
            if (g == groups - 1)
            {
                yl = (Lanes) _mm_and_ps ((__m128) yl, (__m128) tailMask);
                yr = (Lanes) _mm_and_ps ((__m128) yr, (__m128) tailMask);
            }
            addWeighted (sumL + 4 * g, gl * yl, first);
            addWeighted (sumR + 4 * g, gr * yr, first);
        }
    }

    // read() for the usual span, eight samples at a time: one run of equal steps
    // that reads inside the recording throughout (no wrap, no end, no held frame).
    // Each lane does the arithmetic of the per-sample form; returns false, having
    // done nothing, for any other span.
    __attribute__ ((target ("avx2"))) bool readWide (int n, float* sumL, float* sumR, bool first) noexcept
    {
        return readWideInline (n, sumL, sumR, first);
    }

    [[gnu::always_inline]] __attribute__ ((target ("avx2"))) bool readWideInline (int n, float* sumL, float* sumR,
                                                                                  bool first) noexcept
    {
        if (! playing || wrapsMoreThanOnce())
            return false;
        double rounded = 0.0;
        if (steppedPosition().plainRun (n, rounded) != n)
            return false;
        const double from = position;
        const double lastAt = from + (double) (n - 1) * rounded;
        if (! (from >= 1.0) || (int) lastAt > numFrames - 3)
            return false;
        position = from + (double) n * rounded;
        prefetchNextSpan();
        // Eight positions lie less than 7 steps + 1 frames apart in frame index: with
        // steps of at most 12/7 frames, the four frames around each of them lie within
        // sixteen frames from the first one's i - 1, which two loads bring at once.
        const bool windowed = 7.0 * rounded <= 12.0 && (int) lastAt + 16 <= numFrames;
        if (windowed)
        {
            if (stereo)
                readWideGroups<true, true> (n, from, rounded, sumL, sumR, first);
            else
                readWideGroups<false, true> (n, from, rounded, sumL, sumR, first);
        }
        else
        {
            if (stereo)
                readWideGroups<true, false> (n, from, rounded, sumL, sumR, first);
            else
                readWideGroups<false, false> (n, from, rounded, sumL, sumR, first);
        }
        return true;
    }

    // The groups of eight samples of a span that readWide() takes.
    template <bool twoChannels, bool windowed>
    __attribute__ ((target ("avx2"))) void readWideGroups (int n, double from, double rounded, float* sumL, float* sumR,
                                                           bool first) const noexcept
    {
        // Lane k of a group reads position from + k x rounded, as the sequential
        // steps give it.
        const __m256d step = _mm256_set1_pd (rounded), start = _mm256_set1_pd (from), eight = _mm256_set1_pd (8.0);
        const __m256d lastK = _mm256_set1_pd ((double) (n - 1));
        __m256d kA = _mm256_setr_pd (0.0, 1.0, 2.0, 3.0), kB = _mm256_setr_pd (4.0, 5.0, 6.0, 7.0);
        const __m256 gl = _mm256_set1_ps (gainLeft), gr = _mm256_set1_ps (gainRight);
        const int16_t* const l = left;
        const int16_t* const r = right;
        const int valid = (n + 3) / 4 * 4; // the sums the span may write (whole groups of four)
        for (int t = 0; t < n; t += 8)
        {
            __m256d ka = kA, kb = kB;
            if (t + 8 > n) // lanes past the span read the last position again, and add zero
                ka = _mm256_min_pd (ka, lastK), kb = _mm256_min_pd (kb, lastK);
            const __m256d pa = _mm256_add_pd (start, _mm256_mul_pd (ka, step));
            const __m256d pb = _mm256_add_pd (start, _mm256_mul_pd (kb, step));
            kA = _mm256_add_pd (kA, eight), kB = _mm256_add_pd (kB, eight);
            const __m128i ia = _mm256_cvttpd_epi32 (pa), ib = _mm256_cvttpd_epi32 (pb);
            const __m128 fa = _mm256_cvtpd_ps (_mm256_sub_pd (pa, _mm256_cvtepi32_pd (ia)));
            const __m128 fb = _mm256_cvtpd_ps (_mm256_sub_pd (pb, _mm256_cvtepi32_pd (ib)));
            const Lanes8 fr = (Lanes8) _mm256_insertf128_ps (_mm256_castps128_ps256 (fa), fb, 1);

            // Both channels' frames first, while the indices are at hand.
            __m256i nearL, farL;
            [[maybe_unused]] __m256i nearR, farR;
            if constexpr (windowed)
            {
                const WindowPlaces places = windowPlaces (ia, ib);
                const int firstIndex = _mm_cvtsi128_si32 (ia);
                windowFrames (l + firstIndex - 1, places, nearL, farL);
                if constexpr (twoChannels)
                    windowFrames (r + firstIndex - 1, places, nearR, farR);
            }
            else
            {
                // The frame indices as 64-bit words in memory: each becomes an address
                // offset with one load, for both channels.
                alignas (32) int64_t index[8];
                _mm256_store_si256 (reinterpret_cast<__m256i*> (index), _mm256_cvtepi32_epi64 (ia));
                _mm256_store_si256 (reinterpret_cast<__m256i*> (index + 4), _mm256_cvtepi32_epi64 (ib));
                loadWide (l, index, nearL, farL);
                if constexpr (twoChannels)
                    loadWide (r, index, nearR, farR);
            }
            Lanes8 yl = interpolateWide (nearL, farL, fr);
            Lanes8 yr = yl;
            if constexpr (twoChannels)
                yr = interpolateWide (nearR, farR, fr);
            if (t + 8 > n)
            {
                const __m256i lane = _mm256_setr_epi32 (0, 1, 2, 3, 4, 5, 6, 7);
                const __m256 inSpan = _mm256_castsi256_ps (_mm256_cmpgt_epi32 (_mm256_set1_epi32 (n - t), lane));
                const __m256i written = _mm256_cmpgt_epi32 (_mm256_set1_epi32 (valid - t), lane);
                yl = (Lanes8) _mm256_and_ps ((__m256) yl, inSpan);
                yr = (Lanes8) _mm256_and_ps ((__m256) yr, inSpan);
                const __m256 zero = _mm256_setzero_ps();
                const __m256 sl = first ? zero : _mm256_maskload_ps (sumL + t, written);
                const __m256 sr = first ? zero : _mm256_maskload_ps (sumR + t, written);
                _mm256_maskstore_ps (sumL + t, written, _mm256_add_ps (sl, _mm256_mul_ps (gl, (__m256) yl)));
                _mm256_maskstore_ps (sumR + t, written, _mm256_add_ps (sr, _mm256_mul_ps (gr, (__m256) yr)));
            }
            else
            {
                const __m256 zero = _mm256_setzero_ps();
                const __m256 sl = first ? zero : _mm256_loadu_ps (sumL + t);
                const __m256 sr = first ? zero : _mm256_loadu_ps (sumR + t);
                _mm256_storeu_ps (sumL + t, _mm256_add_ps (sl, _mm256_mul_ps (gl, (__m256) yl)));
                _mm256_storeu_ps (sumR + t, _mm256_add_ps (sr, _mm256_mul_ps (gr, (__m256) yr)));
            }
        }
    }

    typedef float Lanes8 __attribute__ ((vector_size (32)));

    // Frames i - 1, i (near) and i + 1, i + 2 (far) of eight positions (frame
    // indices i), two 16-bit words to each 32-bit lane, from four frames (64 bits)
    // loaded at s[i - 1] for each.
    [[gnu::always_inline]] __attribute__ ((target ("avx2"))) static void loadWide (const int16_t* s, const int64_t* i,
                                                                                   __m256i& near, __m256i& far) noexcept
    {
        const auto pair = [s] (int64_t first, int64_t second) noexcept
        {
            const __m128i low = _mm_loadl_epi64 (reinterpret_cast<const __m128i*> (s + first - 1));
            return _mm_castpd_si128 (_mm_loadh_pd (_mm_castsi128_pd (low), reinterpret_cast<const double*> (s + second - 1)));
        };
        // Positions 0, 1 | 4, 5 in a and 2, 3 | 6, 7 in b.
        const __m256 a =
            _mm256_castsi256_ps (_mm256_inserti128_si256 (_mm256_castsi128_si256 (pair (i[0], i[1])), pair (i[4], i[5]), 1));
        const __m256 b =
            _mm256_castsi256_ps (_mm256_inserti128_si256 (_mm256_castsi128_si256 (pair (i[2], i[3])), pair (i[6], i[7]), 1));
        near = _mm256_castps_si256 (_mm256_shuffle_ps (a, b, _MM_SHUFFLE (2, 0, 2, 0)));
        far = _mm256_castps_si256 (_mm256_shuffle_ps (a, b, _MM_SHUFFLE (3, 1, 3, 1)));
    }

    // Where the frames of eight positions lie in a window of sixteen frames that
    // starts at the first position's i - 1: position k's frames i - 1, i start at
    // frame d = i - i(first) of it. Two frames from an even frame are 32-bit word
    // d / 2 of the window; from an odd one, word (d - 1) / 2 of the window moved
    // on by one frame.
    struct WindowPlaces
    {
        __m256i half, next; // d / 2 (rounded down), and one word further
        __m256 odd;         // d odd, in the sign bit
    };

    [[gnu::always_inline]] __attribute__ ((target ("avx2"))) static WindowPlaces windowPlaces (__m128i ia, __m128i ib) noexcept
    {
        const __m256i i = _mm256_inserti128_si256 (_mm256_castsi128_si256 (ia), ib, 1);
        const __m256i d = _mm256_sub_epi32 (i, _mm256_broadcastd_epi32 (ia));
        const __m256i half = _mm256_srli_epi32 (d, 1);
        return { half, _mm256_add_epi32 (half, _mm256_set1_epi32 (1)), _mm256_castsi256_ps (_mm256_slli_epi32 (d, 31)) };
    }

    // near and far as loadWide() gives them, picked out of the sixteen frames from
    // `window` and of those from window + 1.
    [[gnu::always_inline]] __attribute__ ((target ("avx2"))) static void windowFrames (const int16_t* window,
                                                                                       const WindowPlaces& places, __m256i& near,
                                                                                       __m256i& far) noexcept
    {
        const __m256i even = _mm256_loadu_si256 (reinterpret_cast<const __m256i*> (window));
        const __m256i odd = _mm256_loadu_si256 (reinterpret_cast<const __m256i*> (window + 1));
        near = pickPairs (even, odd, places.half, places.odd);
        far = pickPairs (even, odd, places.next, places.odd);
    }

    // The 32-bit words `at` of `even`, or where `odd` has its sign bit set, of `odd`.
    [[gnu::always_inline]] __attribute__ ((target ("avx2"))) static __m256i pickPairs (__m256i even, __m256i odd, __m256i at,
                                                                                       __m256 fromOdd) noexcept
    {
        const __m256 a = _mm256_castsi256_ps (_mm256_permutevar8x32_epi32 (even, at));
        const __m256 b = _mm256_castsi256_ps (_mm256_permutevar8x32_epi32 (odd, at));
        return _mm256_castps_si256 (_mm256_blendv_ps (a, b, fromOdd));
    }

    // Catmull-Rom of one channel at eight positions, from their frames as loadWide()
    // gives them, scaled to -1 .. 1: from the doubled coefficients, whole numbers
    // formed by multiply-adds of the frame words, so that only the steps with the
    // fraction are float arithmetic (twice the value, halved again in the scale).
    [[gnu::always_inline]] __attribute__ ((target ("avx2"))) static Lanes8 interpolateWide (__m256i near, __m256i far,
                                                                                            Lanes8 fr) noexcept
    {
        const Lanes8 A = doubledCoefficient (near, far, kDoubledCatmullRom[0]);
        const Lanes8 B = doubledCoefficient (near, far, kDoubledCatmullRom[1]);
        const Lanes8 C = doubledCoefficient (near, far, kDoubledCatmullRom[2]);
        const Lanes8 X = doubledCoefficient (near, far, kDoubledCatmullRom[3]);
        return (((A * fr + B) * fr + C) * fr + X) * (1.0f / 65536.0f);
    }

    // One doubled coefficient at eight positions: the frames' words times their
    // weights, summed in 32-bit lanes (exact: far from overflowing).
    [[gnu::always_inline]] __attribute__ ((target ("avx2"))) static Lanes8 doubledCoefficient (__m256i near, __m256i far,
                                                                                               const int (&weights)[4]) noexcept
    {
        const __m256i sum = weights[2] == 0 && weights[3] == 0 ? wordProducts (near, weights[0], weights[1])
                                                               : _mm256_add_epi32 (wordProducts (near, weights[0], weights[1]),
                                                                                   wordProducts (far, weights[2], weights[3]));
        return (Lanes8) _mm256_cvtepi32_ps (sum);
    }

    // Each 32-bit lane's two words times (low, high), added.
    [[gnu::always_inline]] __attribute__ ((target ("avx2"))) static __m256i wordProducts (__m256i pairs, int low,
                                                                                          int high) noexcept
    {
        const uint32_t weights = (uint32_t) (uint16_t) low | (uint32_t) (uint16_t) high << 16;
        return _mm256_madd_epi16 (pairs, _mm256_set1_epi32 ((int) weights));
    }

    // Four samples of both sums set to zero.
    static void clearGroup (float* sumL, float* sumR, int g) noexcept
    {
        const Lanes zero {};
        std::memcpy (sumL + 4 * g, &zero, sizeof (zero));
        std::memcpy (sumR + 4 * g, &zero, sizeof (zero));
    }

    // Where a span reads, four samples to a group: the frame index and fraction of
    // each sample, and whether all four frames around each index of a group lie
    // inside the recording.
    struct Frames
    {
        alignas (16) int32_t index[kChunkSize];
        Lanes fractions[kChunkSize / 4];
        bool inside[kChunkSize / 4];
    };

    // Four samples of a sum: sum += weighted; with `first`, from a sum of zero.
    static void addWeighted (float* sum, Lanes weighted, bool first) noexcept
    {
        Lanes s {};
        if (! first)
            std::memcpy (&s, sum, sizeof (s));
        s += weighted;
        std::memcpy (sum, &s, sizeof (s));
    }

    // The frames of the next span, on their way to the cache while the other players
    // are read: with a hundred players and more the hardware's own prefetching
    // loses track. Inlined where it is called: as a function of its own it looks to
    // the optimiser like one without effects (a prefetch changes no memory) and its
    // calls are dropped.
    __attribute__ ((always_inline)) void prefetchNextSpan() const noexcept
    {
        if (! playing)
            return;
        const double last = (double) (numFrames - 1);
        const int from = std::max ((int) std::min (position, last) - 1, 0);
        const int to = (int) std::min (position + increment * kChunkSize + 2.0, last);
        prefetchSpan (left, from, to);
        if (stereo)
            prefetchSpan (right, from, to);
    }

    // The lines of s[from ... to]: its first two and its last, which cover a span of
    // up to three lines (steps below two frames). Written out, never as a loop: the
    // optimiser drops a loop that only prefetches, for the same reason.
    __attribute__ ((always_inline)) static void prefetchSpan (const int16_t* s, int from, int to) noexcept
    {
        const char* first = reinterpret_cast<const char*> (s + from);
        _mm_prefetch (first, _MM_HINT_T0);
        _mm_prefetch (first + 64, _MM_HINT_T0);
        _mm_prefetch (reinterpret_cast<const char*> (s + to), _MM_HINT_T0);
    }

    // The frame indices of four positions (truncated) and their fractions as floats;
    // `inside` tells whether every index has its three neighbours in the recording.
    Lanes fourFractions (const double* at, int32_t* index, bool& inside) const noexcept
    {
        const __m128d p01 = _mm_load_pd (at), p23 = _mm_load_pd (at + 2);
        const __m128i i01 = _mm_cvttpd_epi32 (p01), i23 = _mm_cvttpd_epi32 (p23);
        const __m128 f01 = _mm_cvtpd_ps (_mm_sub_pd (p01, _mm_cvtepi32_pd (i01)));
        const __m128 f23 = _mm_cvtpd_ps (_mm_sub_pd (p23, _mm_cvtepi32_pd (i23)));
        const __m128i i = _mm_unpacklo_epi64 (i01, i23);
        _mm_store_si128 (reinterpret_cast<__m128i*> (index), i);
        const __m128i outside =
            _mm_or_si128 (_mm_cmplt_epi32 (i, _mm_set1_epi32 (1)), _mm_cmpgt_epi32 (i, _mm_set1_epi32 (numFrames - 3)));
        inside = _mm_movemask_epi8 (outside) == 0;
        return (Lanes) _mm_movelh_ps (f01, f23);
    }

    // The frames s[i - 1 ... i + 2] of one position as four 16-bit words, held
    // inside the recording at its first and last frames.
    __m128i heldFrames (const int16_t* s, int i) const noexcept
    {
        const int last = numFrames - 1;
        const int16_t words[4] { s[std::max (i - 1, 0)], s[i], s[std::min (i + 1, last)], s[std::min (i + 2, last)] };
        int64_t packed;
        std::memcpy (&packed, words, sizeof (packed));
        return _mm_cvtsi64_si128 (packed);
    }

    static __m128i fourFrames (const int16_t* s, int i) noexcept
    {
        return _mm_loadl_epi64 (reinterpret_cast<const __m128i*> (s + i - 1));
    }

    // Catmull-Rom of one channel at a group's four positions, scaled to -1 .. 1.
    Lanes interpolate (const int16_t* s, const int32_t* i, bool inside, Lanes fr) const noexcept
    {
        __m128i a, b, c, d;
        if (inside)
            a = fourFrames (s, i[0]), b = fourFrames (s, i[1]), c = fourFrames (s, i[2]), d = fourFrames (s, i[3]);
        else
            a = heldFrames (s, i[0]), b = heldFrames (s, i[1]), c = heldFrames (s, i[2]), d = heldFrames (s, i[3]);
        // Four positions' frames turned into four frame columns of four lanes.
        const __m128i ab = _mm_unpacklo_epi16 (a, b), cd = _mm_unpacklo_epi16 (c, d);
        const __m128i first = _mm_unpacklo_epi32 (ab, cd), second = _mm_unpackhi_epi32 (ab, cd);
        const Lanes x0 = widen (_mm_unpacklo_epi16 (first, first));
        const Lanes x1 = widen (_mm_unpackhi_epi16 (first, first));
        const Lanes x2 = widen (_mm_unpacklo_epi16 (second, second));
        const Lanes x3 = widen (_mm_unpackhi_epi16 (second, second));
        return catmullRom (x0, x1, x2, x3, fr) / 32768.0f;
    }

    // Doubled 16-bit words (w, w) as four floats.
    static Lanes widen (__m128i doubled) noexcept { return (Lanes) _mm_cvtepi32_ps (_mm_srai_epi32 (doubled, 16)); }
};

} // namespace velto
