#include "engine/LayerPlayerRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace
{
struct ReadCase
{
    const char* what;
    int frames;
    int loopStart, loopEnd; // loopEnd 0: a one-shot
    double position, increment;
};

// A recording of random frames over the whole 16-bit range, exactly `frames` long
// (a read past either end is caught by the sanitizer build).
std::vector<int16_t> randomFrames (int frames, std::mt19937& random)
{
    std::uniform_int_distribution<int> value (-32768, 32767);
    std::vector<int16_t> s ((size_t) frames);
    for (auto& x : s)
        x = (int16_t) value (random);
    return s;
}

velto::LayerPlayerRun playerRun (const ReadCase& c, const std::vector<int16_t>& left, const std::vector<int16_t>& right,
                                 bool stereo)
{
    velto::LayerPlayerRun run {};
    run.left = left.data();
    run.right = stereo ? right.data() : left.data();
    run.position = c.position;
    run.increment = c.increment;
    run.looped = c.loopEnd > 0;
    run.loopEnd = c.loopEnd;
    run.loopStart = c.loopStart;
    run.loopLength = run.looped ? c.loopEnd - c.loopStart : 0.0;
    run.oneShotEnd = c.frames - 3.0;
    run.gainLeft = 0.37f;
    run.gainRight = 0.61f;
    run.numFrames = c.frames;
    run.stereo = stereo;
    run.audible = true;
    run.playing = true;
    return run;
}

// How far the vector reads may lie from reading one sample at a time: the lanes
// evaluate the interpolation in another order and may fuse multiply-adds (a few
// units in the last place of its steps, some 2^-21 of full scale at the most).
constexpr float kReadBound = 0x1p-19f;

// The largest difference between two rows of sums.
float largestDifference (const float (&a)[2][velto::kChunkSize], const float (&b)[2][velto::kChunkSize])
{
    float largest = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (int t = 0; t < velto::kChunkSize; ++t)
        {
            const float d = std::abs (a[c][t] - b[c][t]);
            largest = std::isnan (d) ? INFINITY : std::max (largest, d);
        }
    return largest;
}
} // namespace

// A player's reads, taken eight samples at a time in vector lanes, add to the sums
// what reading one sample at a time adds, within a few units in the last place, and
// leave the position where single steps leave it: across the first frame, loop ends
// crossed mid-span (also onto the first frame and back past the loop start more than
// once), a loop that ends at the last frame, reads up to the third-last frame and
// from the second, one-shots that end mid-span, positions that cross a binade, and
// spans of every length class, odd ones included. The sums past the span's groups of
// four stay untouched.
TEST (LayerPlayers, VectorReadsEqualSampleBySampleReads)
{
    // clang-format off
    const ReadCase cases[] = {
        { "from the first frame",                  6000, 1000, 5000,    0.0,     0.917 },
        { "crosses the loop end mid-span",         6000, 1000, 5000, 4990.3,     0.917 },
        { "loop end at the last frame",            6000, 1000, 6000, 5985.1,     1.0594630943592953 },
        { "loop from frame 0, wraps onto it",      6000,    0,  300,  290.5,     1.3 },
        { "step longer than half the loop",        6000, 2000, 2006, 2001.0,     4.2 },
        { "step longer than two loops",            6000, 2000, 2006, 2001.0,    13.3 },
        { "one-shot ends mid-span",                6000,    0,    0, 5986.5,     1.0 },
        { "one-shot of four frames",                  4,    0,    0,    0.0,     0.25 },
        { "whole steps",                           6000, 1000, 5000,  100.0,     1.0 },
        { "fast",                                  6000, 1000, 5000, 4900.2,     3.7 },
        { "slow",                                  6000, 1000, 5000,   17.0,     0.013 },
        { "crosses a binade (4096)",               9000, 1000, 8000, 4085.6,     0.77 },
        { "up to the third-last frame",            6000, 1000, 6000, 5966.25,    1.0 },
        { "from the second frame",                 6000, 1000, 5000,    1.0,     0.5 },
        { "one-shot near its end",                 6000,    0,    0, 5900.7,     1.4142135623730951 },
        { "mid-loop, long spans",                 90000, 1000, 80000, 40000.3,   1.0594630943592953 },
        { "steps of 12/7 frames",                  6000, 1000, 5000, 2000.6,     12.0 / 7.0 },
        { "steps just over 12/7 frames",           6000, 1000, 5000, 2000.6,     1.7142858 },
        { "steps of 1.7, up to the end",           6000,    0,    0, 5930.9,     1.7 },
        { "slow, up to the last frames",           6000, 1000, 6000, 5960.01,    0.37 },
    };
    // clang-format on
    std::mt19937 random (11);
    std::uniform_real_distribution<float> start (-1.0f, 1.0f);
    for (const auto& c : cases)
    {
        const auto left = randomFrames (c.frames, random);
        const auto right = randomFrames (c.frames, random);
        for (bool stereo : { false, true })
        {
            for (int n : { 1, 2, 3, 4, 5, 7, 13, 30, 31, 32 })
            {
                velto::LayerPlayerRun vector = playerRun (c, left, right, stereo);
                velto::LayerPlayerRun single = vector;
                // Several calls in a row, so that the reads go on from where they stopped.
                for (int call = 0; call < 6; ++call)
                {
                    float sums[2][velto::kChunkSize];
                    for (auto& row : sums)
                        for (auto& x : row)
                            x = start (random);
                    float expected[2][velto::kChunkSize];
                    std::memcpy (expected, sums, sizeof (sums));
                    // Every other call is a voice's first player, which sets the sums of
                    // the groups of four that hold the span instead of adding to them.
                    const bool first = call % 2 == 1;
                    if (first)
                        for (auto& row : expected)
                            std::fill (row, row + (n + 3) / 4 * 4, 0.0f);

                    vector.read (n, sums[0], sums[1], first);
                    single.readOneByOne (n, expected[0], expected[1]);

                    const auto where = ::testing::Message()
                                       << c.what << (stereo ? ", stereo" : ", mono") << ", span " << n << ", call " << call;
                    ASSERT_LE (largestDifference (sums, expected), kReadBound) << where;
                    // The sums past the span's groups of four keep their values.
                    for (const int row : { 0, 1 })
                        for (int t = (n + 3) / 4 * 4; t < velto::kChunkSize; ++t)
                            ASSERT_EQ (sums[row][t], expected[row][t]) << where << ", sample " << t;
                    ASSERT_EQ (vector.position, single.position) << where;
                    ASSERT_EQ (vector.playing, single.playing) << where;
                }
            }
        }
    }
}

// Catmull-Rom of 16-bit frames gives the bits of its textbook grouping, for
// frames at and near the ends of the 16-bit range, zeros, and random ones, at
// fractions from 0 (and tiny ones) to just below 1.
TEST (LayerPlayers, CatmullRomOfWholeFramesEqualsTextbookGrouping)
{
    const auto textbook = [] (float x0, float x1, float x2, float x3, float fr)
    {
        return ((((x3 - x0) * 0.5f + 1.5f * (x1 - x2)) * fr + (x0 - 2.5f * x1 + 2.0f * x2 - x3 * 0.5f)) * fr + (x2 - x0) * 0.5f) *
                   fr +
               x1;
    };
    const float edges[] { -32768.0f, -32767.0f, -1.0f, 0.0f, 1.0f, 32766.0f, 32767.0f };
    const float fractions[] { 0.0f, 1.0e-12f, 0.25f, 0.5f, 0.7071068f, 0.99999994f };
    std::mt19937 random (3);
    std::uniform_int_distribution<int> word (-32768, 32767);
    std::uniform_real_distribution<float> fraction (0.0f, 1.0f);
    const auto check = [&] (float x0, float x1, float x2, float x3, float fr)
    {
        const float expected = textbook (x0, x1, x2, x3, fr), got = velto::catmullRom (x0, x1, x2, x3, fr);
        ASSERT_EQ (std::memcmp (&expected, &got, sizeof (float)), 0)
            << x0 << " " << x1 << " " << x2 << " " << x3 << " at " << fr << ": " << expected << " " << got;
    };
    for (float x0 : edges)
        for (float x1 : edges)
            for (float x2 : edges)
                for (float x3 : edges)
                    for (float fr : fractions)
                        check (x0, x1, x2, x3, fr);
    for (int k = 0; k < 200000; ++k)
        check ((float) word (random), (float) word (random), (float) word (random), (float) word (random), fraction (random));
}

namespace
{
// Recordings whose frames sit at and next to the ends of the 16-bit range.
std::vector<int16_t> extremeFrames (int frames, int pattern)
{
    std::vector<int16_t> s ((size_t) frames);
    for (int i = 0; i < frames; ++i)
    {
        switch (pattern)
        {
            case 0: s[(size_t) i] = (int16_t) (i % 2 == 0 ? 32767 : -32768); break;            // alternating full scale
            case 1: s[(size_t) i] = -32768; break;                                             // held at the bottom
            case 2: s[(size_t) i] = (int16_t) (i % 3 == 0 ? 32767 : -32767); break;            // two down, one up
            default: s[(size_t) i] = (int16_t) (i % 4 == 1 ? 0 : (i % 4 == 3 ? 6 : 1)); break; // x1 = 0, x0 = x2
        }
    }
    return s;
}
} // namespace

// The reads match reading one sample at a time over recordings of extreme frames
// (full-scale alternation, the bottom of the range, zeros between equal
// neighbours), at fractions of 0, tiny ones and ones just below 1.
TEST (LayerPlayers, VectorReadsOfExtremeFramesEqualSampleBySampleReads)
{
    // clang-format off
    const double positions[] { 1000.0, 1000.0 + 0x1p-40, 1000.0 + 0x1p-20, 1000.5, 1001.0 - 0x1p-40, 1000.9999999 };
    const double increments[] { 1.0, 0.5, 12.0 / 7.0, 1.0 + 0x1p-40, 2.0 - 0x1p-30, 0.999999 };
    // clang-format on
    for (int pattern = 0; pattern < 4; ++pattern)
    {
        const auto left = extremeFrames (3000, pattern);
        const auto right = extremeFrames (3000, (pattern + 1) % 4);
        for (double position : positions)
            for (double increment : increments)
                for (bool stereo : { false, true })
                {
                    const ReadCase c { "extreme", 3000, 100, 2900, position, increment };
                    velto::LayerPlayerRun vector = playerRun (c, left, right, stereo);
                    velto::LayerPlayerRun single = vector;
                    for (int call = 0; call < 3; ++call)
                    {
                        float sums[2][velto::kChunkSize] {};
                        float expected[2][velto::kChunkSize] {};
                        vector.read (velto::kChunkSize, sums[0], sums[1], call == 0);
                        single.readOneByOne (velto::kChunkSize, expected[0], expected[1]);
                        ASSERT_LE (largestDifference (sums, expected), kReadBound)
                            << "pattern " << pattern << " from " << position << " by " << increment
                            << (stereo ? ", stereo" : ", mono") << ", call " << call;
                    }
                }
    }
}
