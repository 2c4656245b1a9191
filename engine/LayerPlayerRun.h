#pragma once

#include "CatmullRom.h"
#include "Engine.h"
#include "ExactSteps.h"
#include "Lanes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace velto
{

// One player during one render call: where it reads, how far it moves per sample,
// where it wraps or stops, and with which gains it is heard.
struct LayerPlayerRun
{
    LayerPlayer* player;
    const int16_t* left;
    const int16_t* right;
    double position, increment, loopEnd, loopLength, loopStart, oneShotEnd;
    float gainLeft, gainRight;
    int numFrames;
    bool stereo, audible, looped, playing;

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
    // the voice's sums, eight samples at a time: their frames, fractions,
    // interpolation and weighting as vector arithmetic, each lane giving what the
    // per-sample form gives to within its last bits. With `first` the sums are not added to but
    // start from zero: the first player of a voice sets them for the groups of four
    // that hold the span. The sums hold kChunkSize samples; those past the span's
    // groups of four keep their values.
    QK_LANE_KERNEL void read (int n, float* sumL, float* sumR, bool first) noexcept { readInto (n, sumL, sumR, first); }

    // Reads every audible one of a voice's runs into its sums, the first one heard
    // setting them; returns whether any was heard (if none, the span's sums are set
    // to zero).
    QK_LANE_KERNEL static bool readAudible (LayerPlayerRun* runs, int count, int n, float* sumL, float* sumR) noexcept
    {
        bool first = true;
        for (int k = 0; k < count; ++k)
        {
            if (runs[k].audible)
            {
                runs[k].readInto (n, sumL, sumR, first);
                first = false;
            }
        }
        if (first)
            for (int t = 0; t < writtenSamples (n); ++t)
                sumL[t] = sumR[t] = 0.0f;
        return ! first;
    }

    // The samples of a span of n that the reads write: its groups of four.
    static int writtenSamples (int n) noexcept { return (n + 3) / 4 * 4; }

    static constexpr int kLanes = lanes::laneCount<lanes::Float8>;
    // The frames' words are taken where they lie in their lanes: 2^16 times their
    // value (see interpolate()).
    static constexpr float kFrameScale = 65536.0f;

    // How the frames of a group's eight positions are read.
    enum class FrameReads
    {
        window, // all within sixteen frames from the first position's i - 1, inside the recording
        inside, // each position's four frames inside the recording
        held,   // some at an end of the recording: held at its first and last frames
        any,    // whichever of these the group's positions allow
    };

    // read(), inlined into the kernels. A span of equal steps that reads inside the
    // recording throughout (the usual one) takes its positions straight from its
    // start and its frames in one way for the whole span; any other span takes its
    // positions from positions() and its frames group by group.
    [[gnu::always_inline]] void readInto (int n, float* sumL, float* sumR, bool first) noexcept
    {
        double rounded = 0.0;
        if (playing && ! wrapsMoreThanOnce() && steppedPosition().plainRun (n, rounded) == n)
        {
            const double from = position;
            const double lastAt = from + (double) (n - 1) * rounded;
            if (from >= 1.0 && (int) lastAt <= numFrames - 3)
            {
                position = from + (double) n * rounded;
                prefetchNextSpan();
                // With steps of at most 12/7 frames, eight positions lie at most 12
                // frames apart in frame index, and the four frames around each of them
                // within sixteen frames from the first one's i - 1.
                const bool windowed = 7.0 * rounded <= 12.0 && (int) lastAt + 16 <= numFrames;
                if (windowed)
                    stereo ? readEvenSteps<true, FrameReads::window> (n, from, rounded, sumL, sumR, first)
                           : readEvenSteps<false, FrameReads::window> (n, from, rounded, sumL, sumR, first);
                else
                    stereo ? readEvenSteps<true, FrameReads::inside> (n, from, rounded, sumL, sumR, first)
                           : readEvenSteps<false, FrameReads::inside> (n, from, rounded, sumL, sumR, first);
                return;
            }
        }
        readSteps (n, sumL, sumR, first);
    }

    // What the reads of a span take from the run, held apart from it so that no store
    // into the sums can be taken to change it. The scale to -1 .. 1 is a power of
    // two: taken with the gains, it gives the very products of scaling first.
    struct Reader
    {
        const int16_t* left;
        const int16_t* right;
        int numFrames;
        lanes::Float8 gainLeft, gainRight;
    };

    [[gnu::always_inline]] Reader reader() const noexcept
    {
        // interpolate() gives twice the value (its coefficients are doubled).
        constexpr float toUnit = 1.0f / (2.0f * 32768.0f * kFrameScale);
        return { left, right, numFrames, lanes::splat<lanes::Float8> (gainLeft * toUnit),
                 lanes::splat<lanes::Float8> (gainRight * toUnit) };
    }

    // Lane k of a group reads position from + k x rounded, as the sequential steps
    // give it; lanes past the span read the last position again, and add zero.
    template <bool twoChannels, FrameReads reads>
    [[gnu::always_inline]] void readEvenSteps (int n, double from, double rounded, float* sumL, float* sumR,
                                               bool first) const noexcept
    {
        const lanes::Double4 start = lanes::splat<lanes::Double4> (from), step = lanes::splat<lanes::Double4> (rounded);
        const lanes::Double4 last = lanes::splat<lanes::Double4> ((double) (n - 1));
        const int valid = writtenSamples (n);
        const Reader r = reader();
        lanes::Double4 k0 { 0.0, 1.0, 2.0, 3.0 }, k1 { 4.0, 5.0, 6.0, 7.0 };
        for (int t = 0; t < valid; t += kLanes, k0 += 8.0, k1 += 8.0)
        {
            const lanes::Double4 p0 = start + lanes::min (k0, last) * step, p1 = start + lanes::min (k1, last) * step;
            readGroup<twoChannels, reads> (r, p0, p1, n, valid, t, sumL, sumR, first);
        }
    }

    // Any span: the positions of single steps, and each group's frames read as its
    // positions allow (held at the recording's ends).
    [[gnu::always_inline]] void readSteps (int n, float* sumL, float* sumR, bool first) noexcept
    {
        alignas (32) double at[kChunkSize + kLanes];
        const int m = positions (n, at);
        const int valid = writtenSamples (n);
        if (m == 0)
        {
            if (first)
                for (int t = 0; t < valid; ++t)
                    sumL[t] = sumR[t] = 0.0f;
            return;
        }
        prefetchNextSpan();
        const int filled = (valid + kLanes - 1) / kLanes * kLanes;
        for (int t = m; t < filled; ++t)
            at[t] = at[m - 1]; // lanes past the end read frames that exist, and add zero
        const Reader r = reader();
        for (int t = 0; t < valid; t += kLanes)
        {
            const lanes::Double4 p0 = lanes::load<lanes::Double4> (at + t), p1 = lanes::load<lanes::Double4> (at + t + 4);
            if (stereo)
                readGroup<true, FrameReads::any> (r, p0, p1, m, valid, t, sumL, sumR, first);
            else
                readGroup<false, FrameReads::any> (r, p0, p1, m, valid, t, sumL, sumR, first);
        }
    }

    // Samples t ... t + 7 at positions p0 (the first four) and p1: lanes below
    // `heard` are read and weighted, lanes below `valid` written.
    template <bool twoChannels, FrameReads reads>
    [[gnu::always_inline]] static void readGroup (const Reader& r, lanes::Double4 p0, lanes::Double4 p1, int heard, int valid,
                                                  int t, float* sumL, float* sumR, bool first) noexcept
    {
        const lanes::Int4 i0 = lanes::convert<lanes::Int4> (p0), i1 = lanes::convert<lanes::Int4> (p1);
        const lanes::Float8 fr = lanes::join (lanes::convert<lanes::Float4> (p0 - lanes::convert<lanes::Double4> (i0)),
                                              lanes::convert<lanes::Float4> (p1 - lanes::convert<lanes::Double4> (i1)));
        const lanes::Int8 index = lanes::join (i0, i1);
        const FrameReads how = reads == FrameReads::any ? frameReads (index, r.numFrames) : reads;
        const lanes::Float8 frSquared = fr * fr;
        const lanes::Float8 yl = interpolate (frames (r.left, index, how, r.numFrames), fr, frSquared);
        lanes::Float8 yr = yl;
        if constexpr (twoChannels)
            yr = interpolate (frames (r.right, index, how, r.numFrames), fr, frSquared);
        addWeighted (sumL + t, r.gainLeft * yl, heard - t, valid - t, first);
        addWeighted (sumR + t, r.gainRight * yr, heard - t, valid - t, first);
    }

    // Eight samples of a sum: sum += weighted in the lanes below `heard`, the lanes
    // from there to `written` keep the sum (or, with `first`, become zero), and the
    // others are left alone. With `first`, from a sum of zero.
    [[gnu::always_inline]] static void addWeighted (float* sum, lanes::Float8 weighted, int heard, int written,
                                                    bool first) noexcept
    {
        const lanes::Float8 old = lanes::load<lanes::Float8> (sum);
        const lanes::Float8 from = first ? lanes::Float8 {} : old;
        if (heard >= kLanes)
        {
            lanes::store (sum, from + weighted);
            return;
        }
        const lanes::Int8 lane { 0, 1, 2, 3, 4, 5, 6, 7 };
        const lanes::Float8 added = from + lanes::select (lane < heard, weighted, lanes::Float8 {});
        lanes::store (sum, lanes::select (lane < written, added, old));
    }

    // Frames i - 1, i (near) and i + 1, i + 2 (far) of eight positions (frame
    // indices i), two 16-bit words to each 32-bit lane.
    struct Frames
    {
        lanes::Int8 near, far;
    };

    [[gnu::always_inline]] static FrameReads frameReads (lanes::Int8 index, int numFrames) noexcept
    {
        if (! lanes::allLanes ((index >= 1) & (index <= numFrames - 3)))
            return FrameReads::held;
        const int firstIndex = index[0];
        const lanes::Int8 d = index - firstIndex;
        if (firstIndex + 16 <= numFrames && lanes::allLanes ((d >= 0) & (d <= 12)))
            return FrameReads::window;
        return FrameReads::inside;
    }

    [[gnu::always_inline]] static Frames frames (const int16_t* s, lanes::Int8 index, FrameReads reads, int numFrames) noexcept
    {
        if (reads == FrameReads::window)
            return windowFrames (s, index);
        lanes::Long4 packed[2];
        for (int k = 0; k < kLanes; ++k)
            packed[k / 4][k % 4] = reads == FrameReads::inside ? fourFrames (s, index[k]) : heldFrames (s, index[k], numFrames);
        const lanes::Int8 a = lanes::bitsAs<lanes::Int8> (packed[0]), b = lanes::bitsAs<lanes::Int8> (packed[1]);
        return { __builtin_shufflevector (a, b, 0, 2, 4, 6, 8, 10, 12, 14),
                 __builtin_shufflevector (a, b, 1, 3, 5, 7, 9, 11, 13, 15) };
    }

    // Position k's frames i - 1, i start at frame d = i - i(first) of the window
    // that starts at the first position's i - 1. Two frames from an even frame are
    // 32-bit word d / 2 of the window; from an odd one, word (d - 1) / 2 of the
    // window moved on by one frame.
    [[gnu::always_inline]] static Frames windowFrames (const int16_t* s, lanes::Int8 index) noexcept
    {
        const int firstIndex = index[0];
        const lanes::Int8 d = index - firstIndex;
        const lanes::Int8 half = d >> 1, next = half + 1, odd = (d << 31) < 0;
        lanes::Int8 even, moved;
        std::memcpy (&even, s + firstIndex - 1, sizeof (even));
        std::memcpy (&moved, s + firstIndex, sizeof (moved));
        return { lanes::select (odd, lanes::permute (moved, half), lanes::permute (even, half)),
                 lanes::select (odd, lanes::permute (moved, next), lanes::permute (even, next)) };
    }

    // Catmull-Rom of one channel at eight positions, from their frames, in units of
    // 2^-17 frames: each word is taken in the upper half of its lane (the other
    // word's bits cleared or shifted out), 2^16 times its value, and the doubled
    // coefficients (whole numbers, exact in float) are evaluated as
    // (X + C fr) + (B + A fr) fr^2, whose steps depend less on one another than
    // Horner's. It differs from the per-sample form only in the last bits.
    [[gnu::always_inline]] static lanes::Float8 interpolate (Frames f, lanes::Float8 fr, lanes::Float8 frSquared) noexcept
    {
        using lanes::Float8;
        const lanes::Int8 high = lanes::splat<lanes::Int8> (-65536);
        const Float8 x0 = lanes::convert<Float8> (f.near << 16);
        const Float8 x1 = lanes::convert<Float8> (f.near & high);
        const Float8 x2 = lanes::convert<Float8> (f.far << 16);
        const Float8 x3 = lanes::convert<Float8> (f.far & high);
        const Float8 A = (x3 - x0) + 3.0f * (x1 - x2);
        const Float8 B = 2.0f * (x0 + 2.0f * x2) - (5.0f * x1 + x3);
        const Float8 C = x2 - x0;
        const Float8 X = x1 + x1;
        return (X + C * fr) + (B + A * fr) * frSquared;
    }

    // The frames s[i - 1 ... i + 2] of one position as four 16-bit words.
    [[gnu::always_inline]] static int64_t fourFrames (const int16_t* s, int i) noexcept
    {
        int64_t packed;
        std::memcpy (&packed, s + i - 1, sizeof (packed));
        return packed;
    }

    // fourFrames(), held inside the recording at its first and last frames.
    [[gnu::always_inline]] static int64_t heldFrames (const int16_t* s, int i, int numFrames) noexcept
    {
        const int last = numFrames - 1;
        const int16_t words[4] { s[std::max (i - 1, 0)], s[i], s[std::min (i + 1, last)], s[std::min (i + 2, last)] };
        int64_t packed;
        std::memcpy (&packed, words, sizeof (packed));
        return packed;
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
        lanes::prefetch (first);
        lanes::prefetch (first + 64);
        lanes::prefetch (s + to);
    }
};

} // namespace velto
