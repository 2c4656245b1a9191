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
    // interpolation and weighting as vector arithmetic, each lane with the
    // operations of the per-sample form. With `first` the sums are not added to but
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

    // read(), inlined into the kernels. A span of equal steps (the usual one) takes
    // its positions straight from its start; any other from positions().
    [[gnu::always_inline]] void readInto (int n, float* sumL, float* sumR, bool first) noexcept
    {
        const int valid = writtenSamples (n);
        double rounded = 0.0;
        if (playing && ! wrapsMoreThanOnce() && steppedPosition().plainRun (n, rounded) == n)
        {
            const double from = position;
            position = from + (double) n * rounded;
            prefetchNextSpan();
            // Lane k reads position from + k x rounded, as the sequential steps give it;
            // lanes past the span read the last position again, and add zero.
            const lanes::Double4 start = lanes::splat<lanes::Double4> (from), step = lanes::splat<lanes::Double4> (rounded);
            const lanes::Double4 last = lanes::splat<lanes::Double4> ((double) (n - 1));
            for (int t = 0; t < valid; t += kLanes)
            {
                const lanes::Double4 k0 = lanes::Double4 { 0.0, 1.0, 2.0, 3.0 } + (double) t;
                const lanes::Double4 k1 = k0 + 4.0;
                readGroup (start + lanes::min (k0, last) * step, start + lanes::min (k1, last) * step, n, valid, t, sumL, sumR,
                           first);
            }
            return;
        }
        alignas (32) double at[kChunkSize + kLanes];
        const int m = positions (n, at);
        const int filled = (valid + kLanes - 1) / kLanes * kLanes;
        if (m == 0)
        {
            if (first)
                for (int t = 0; t < valid; ++t)
                    sumL[t] = sumR[t] = 0.0f;
            return;
        }
        prefetchNextSpan();
        for (int t = m; t < filled; ++t)
            at[t] = at[m - 1]; // lanes past the end read frames that exist, and add zero
        for (int t = 0; t < valid; t += kLanes)
            readGroup (lanes::load<lanes::Double4> (at + t), lanes::load<lanes::Double4> (at + t + 4), m, valid, t, sumL, sumR,
                       first);
    }

    // Samples t ... t + 7 at positions p0 (the first four) and p1: lanes below
    // `heard` are read and weighted, lanes below `valid` written.
    [[gnu::always_inline]] void readGroup (lanes::Double4 p0, lanes::Double4 p1, int heard, int valid, int t, float* sumL,
                                           float* sumR, bool first) const noexcept
    {
        const lanes::Int4 i0 = lanes::convert<lanes::Int4> (p0), i1 = lanes::convert<lanes::Int4> (p1);
        const lanes::Float8 fr = lanes::join (lanes::convert<lanes::Float4> (p0 - lanes::convert<lanes::Double4> (i0)),
                                              lanes::convert<lanes::Float4> (p1 - lanes::convert<lanes::Double4> (i1)));
        const lanes::Int8 index = lanes::join (i0, i1);
        const FrameReads reads = frameReads (index);
        lanes::Float8 yl = interpolate (frames (left, index, reads), fr);
        lanes::Float8 yr = stereo ? interpolate (frames (right, index, reads), fr) : yl;

        const lanes::Int8 lane = lanes::Int8 { 0, 1, 2, 3, 4, 5, 6, 7 } + t;
        const lanes::Int8 read = lane < heard, written = lane < valid;
        yl = lanes::select (read, yl, lanes::Float8 {});
        yr = lanes::select (read, yr, lanes::Float8 {});
        addWeighted (sumL + t, gainLeft * yl, written, first);
        addWeighted (sumR + t, gainRight * yr, written, first);
    }

    // Eight samples of a sum: sum += weighted in the written lanes; with `first`,
    // from a sum of zero.
    [[gnu::always_inline]] static void addWeighted (float* sum, lanes::Float8 weighted, lanes::Int8 written, bool first) noexcept
    {
        const lanes::Float8 old = lanes::load<lanes::Float8> (sum);
        const lanes::Float8 from = first ? lanes::Float8 {} : old;
        lanes::store (sum, lanes::select (written, from + weighted, old));
    }

    // How the frames of a group's eight positions are read.
    enum class FrameReads
    {
        window, // all within sixteen frames from the first position's i - 1, inside the recording
        inside, // each position's four frames inside the recording
        held,   // some at an end of the recording: held at its first and last frames
    };

    // Frames i - 1, i (near) and i + 1, i + 2 (far) of eight positions (frame
    // indices i), two 16-bit words to each 32-bit lane.
    struct Frames
    {
        lanes::Int8 near, far;
    };

    [[gnu::always_inline]] FrameReads frameReads (lanes::Int8 index) const noexcept
    {
        if (! lanes::allLanes ((index >= 1) & (index <= numFrames - 3)))
            return FrameReads::held;
        // With steps of at most 12/7 frames, eight positions lie at most 12 frames
        // apart in frame index, and the four frames around each of them within
        // sixteen frames from the first one's i - 1, which two loads bring at once.
        const int firstIndex = index[0];
        const lanes::Int8 d = index - firstIndex;
        if (firstIndex + 16 <= numFrames && lanes::allLanes ((d >= 0) & (d <= 12)))
            return FrameReads::window;
        return FrameReads::inside;
    }

    [[gnu::always_inline]] Frames frames (const int16_t* s, lanes::Int8 index, FrameReads reads) const noexcept
    {
        if (reads == FrameReads::window)
            return windowFrames (s, index);
        lanes::Long4 packed[2];
        for (int k = 0; k < kLanes; ++k)
            packed[k / 4][k % 4] = reads == FrameReads::inside ? fourFrames (s, index[k]) : heldFrames (s, index[k]);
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
        const lanes::Int8 half = d >> 1, next = half + 1, odd = (d & 1) != 0;
        lanes::Int8 even, moved;
        std::memcpy (&even, s + firstIndex - 1, sizeof (even));
        std::memcpy (&moved, s + firstIndex, sizeof (moved));
        return { lanes::select (odd, lanes::permute (moved, half), lanes::permute (even, half)),
                 lanes::select (odd, lanes::permute (moved, next), lanes::permute (even, next)) };
    }

    // Catmull-Rom of one channel at eight positions, from their frames, scaled to -1 .. 1.
    [[gnu::always_inline]] static lanes::Float8 interpolate (Frames f, lanes::Float8 fr) noexcept
    {
        const lanes::Float8 x0 = lanes::convert<lanes::Float8> ((f.near << 16) >> 16);
        const lanes::Float8 x1 = lanes::convert<lanes::Float8> (f.near >> 16);
        const lanes::Float8 x2 = lanes::convert<lanes::Float8> ((f.far << 16) >> 16);
        const lanes::Float8 x3 = lanes::convert<lanes::Float8> (f.far >> 16);
        return catmullRom (x0, x1, x2, x3, fr) / 32768.0f;
    }

    // The frames s[i - 1 ... i + 2] of one position as four 16-bit words.
    [[gnu::always_inline]] static int64_t fourFrames (const int16_t* s, int i) noexcept
    {
        int64_t packed;
        std::memcpy (&packed, s + i - 1, sizeof (packed));
        return packed;
    }

    // fourFrames(), held inside the recording at its first and last frames.
    [[gnu::always_inline]] int64_t heldFrames (const int16_t* s, int i) const noexcept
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
