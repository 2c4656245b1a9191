/*
 * Tests a stereo hall reverb: how its delay sizes follow the sample rate, how the size knob sets
 * reverb time and pre-delay, how left, right and centred input reach its two diffuser chains, how
 * it behaves on odd knob values, loud input and constant input, and how its block kernels match a
 * scalar model. Each hall is built with prepare before update. referenceSample is that scalar
 * model. It reads and writes the hall's own public state, so it must run on a copy that gets the
 * same update calls at the same points as the hall it is compared with.
 */
#include "engine/FastApproximations.h"
#include "engine/Hall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

using velto::Hall;

namespace
{
// prepare sizes the buffers for the rate and update then sets the knob-derived values; every test
// here builds a ready hall in that order. The hall is returned by value, and the kernel test later
// copies one.
Hall preparedHall (double sampleRate, float size = 0.55f, float shine = 0.45f)
{
    Hall hall;
    hall.prepare (sampleRate);
    hall.update (size, shine);
    return hall;
}

struct Chains
{
    std::vector<float> a, b;
};

// Sends an impulse of (left, right) at sample 0, then zeros, through diffuse only, and records
// both chains' outputs sample by sample. The hall's state carries on from any earlier calls.
Chains chainResponse (Hall& hall, float left, float right, int length)
{
    Chains c;
    for (int i = 0; i < length; ++i)
    {
        float a, b;
        hall.diffuse (i == 0 ? left : 0.0f, i == 0 ? right : 0.0f, a, b);
        c.a.push_back (a);
        c.b.push_back (b);
    }
    return c;
}

// The range is clipped to the vector, so a `to` past the end sums only what exists.
double energy (const std::vector<float>& x, size_t from, size_t to)
{
    double e = 0.0;
    for (size_t i = from; i < to && i < x.size(); ++i)
        e += (double) x[i] * x[i];
    return e;
}

// One octave of x around `hz` (a second-order band-pass).
std::vector<float> octaveBand (const std::vector<float>& x, double hz, double rate)
{
    // A band-pass with b1 = 0 and b2 = -b0, peak gain 1, and a Q of 1.41, about one octave wide.
    // At 250 Hz and 48 kHz, w is about 0.0327 and alpha about 0.0116.
    const double w = 2.0 * M_PI * hz / rate, alpha = std::sin (w) / (2.0 * 1.41), a0 = 1.0 + alpha;
    const double b0 = alpha / a0, a1 = -2.0 * std::cos (w) / a0, a2 = (1.0 - alpha) / a0;
    std::vector<float> y (x.size());
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        // The numerator is b0·x[n] − b0·x[n−2], since b1 is zero and b2 equals −b0.
        const double v = b0 * (x[i] - x2) - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x[i];
        y2 = y1;
        y1 = v;
        y[i] = (float) v;
    }
    return y;
}

// Reverb time of a stereo impulse response: the slope of its backward-integrated energy
// decay curve between -5 and -25 dB, extended to 60 dB.
double reverbTime (const std::vector<float>& l, const std::vector<float>& r, double rate)
{
    // Backward integration: remaining[i] is the energy of both channels from sample i to the end.
    // The extra zero slot lets the recurrence start at the last sample.
    std::vector<double> remaining (l.size() + 1, 0.0);
    for (size_t i = l.size(); i-- > 0;)
        remaining[i] = remaining[i + 1] + (double) l[i] * l[i] + (double) r[i] * r[i];
    // Sums for a least-squares line through the (time, dB) points of that range.
    double st = 0.0, sd = 0.0, stt = 0.0, sdt = 0.0;
    int count = 0;
    for (size_t i = 0; i < l.size(); ++i)
    {
        // Levels are taken relative to the total energy. Once the tail's energy reaches 0, the log
        // gives −inf, which the range check leaves out.
        const double db = 10.0 * std::log10 (remaining[i] / remaining[0]), t = (double) i / rate;
        if (db <= -5.0 && db >= -25.0)
        {
            st += t;
            sd += db;
            stt += t * t;
            sdt += t * db;
            ++count;
        }
    }
    // The slope of the least-squares line through the selected points, in dB per second.
    const double slope = (count * sdt - st * sd) / (count * stt - st * st); // dB per second
    // Extends the fitted slope to a 60 dB fall: for example, a slope of −50 dB/s gives 1.2 s.
    return -60.0 / slope;
}
} // namespace

TEST (Hall, LineLengthsFollowTheSampleRate)
{
    struct Case
    {
        double rate;
        int diffuser[8];
        size_t firstLine, preDelay, shimmer;
    };
    // The 44.1 kHz lengths are close to the 48 kHz ones scaled by 44100/48000. For example, 143
    // gives 131.4 and the table has 131, while 3099 gives 2847.2 and the table has 2848.
    const Case cases[] = {
        { 48000.0, { 143, 108, 380, 278, 152, 114, 390, 284 }, 3099, 5764, 4804 },
        { 44100.0, { 131, 99, 349, 255, 139, 104, 358, 261 }, 2848, 5296, 4414 },
    };
    for (const auto& c : cases)
    {
        Hall hall;
        hall.prepare (c.rate);
        for (int d = 0; d < 8; ++d)
            EXPECT_EQ (hall.diffusers[d].buffer.size(), (size_t) c.diffuser[d]) << c.rate << " diffuser " << d;
        // The first line's base delay is 0.0371 s in samples, 1780.8 at 48 kHz.
        EXPECT_DOUBLE_EQ (hall.baseDelay[0], 0.0371 * c.rate);
        EXPECT_EQ (hall.lines[0].size(), c.firstLine) << c.rate;
        EXPECT_EQ (hall.preDelay.size(), c.preDelay) << c.rate;
        EXPECT_EQ (hall.shimmerLine.size(), c.shimmer) << c.rate;
    }
}

TEST (Hall, SizeSetsReverbTimeAndPreDelay)
{
    struct Case
    {
        float size;
        double rt60;
        int preDelay;
    };
    // The three cases fit rt60 = 1.2 · 2^(5·size) and pre-delay = 1680 + 2160·size samples. At
    // 0.55 these give 1.2 · 2^2.75 ≈ 8.0726 s and 1680 + 1188 = 2868 samples (59.75 ms at 48 kHz).
    for (const Case c : { Case { 0.0f, 1.2, 1680 }, Case { 0.55f, 8.0726, 2868 }, Case { 1.0f, 38.4, 3840 } })
    {
        auto hall = preparedHall (48000.0, c.size);
        EXPECT_NEAR (hall.rt60, c.rt60, 1e-3) << c.size;
        EXPECT_EQ (hall.preDelaySamples, c.preDelay) << c.size;
    }
}

// The tail of an impulse dies away by 60 dB in the reverb time the size gives (1.2 s at
// size 0, twice that at 0.2). Measured in the octave around 250 Hz, where the damping of
// the lines takes almost nothing away.
TEST (Hall, ImpulseResponseDecaysInTheReverbTimeOfTheSize)
{
    const double rate = 48000.0;
    for (const auto& [size, seconds] : { std::pair { 0.0f, 1.2 }, std::pair { 0.2f, 2.4 } })
    {
        auto hall = preparedHall (rate, size);
        // The response is one reverb time long, which is enough to cover the −5 to −25 dB part of
        // the decay curve.
        const int n = (int) (seconds * rate);
        std::vector<float> l ((size_t) n, 0.0f), r ((size_t) n, 0.0f);
        l[0] = 1.0f;
        // process works in place, so the buffers go in as input and come back as dry plus wet
        // times the hall's output.
        for (int i = 0; i < n; i += 32)
            hall.process (l.data() + i, r.data() + i, std::min (32, n - i), 1.0f);
        // At wet 1 the output is the input plus the reverb, so taking the impulse off sample 0
        // leaves only the reverb.
        l[0] -= 1.0f; // the dry impulse
        // Both channels are band-limited before the decay fit, so the wide-band damping does not
        // pull the estimate down.
        const double measured = reverbTime (octaveBand (l, 250.0, rate), octaveBand (r, 250.0, rate), rate);
        EXPECT_NEAR (measured, seconds, 0.1 * seconds) << "size " << size;
    }
}

// Only the side part bypasses the pre-delay, so a left impulse enters chain a as +side and chain b
// as −side. A right impulse has the opposite side, so within 200 samples, well before the
// 2868-sample pre-delay, its response is the exact negation.
TEST (Hall, LeftImpulseReachesChainAAsSideAndChainBAsNegativeSide)
{
    auto hall = preparedHall (48000.0);
    const auto left = chainResponse (hall, 1.0f, 0.0f, 200);
    EXPECT_GT (left.a[0], 0.0f);
    EXPECT_FLOAT_EQ (left.b[0], -left.a[0]);

    auto mirrored = preparedHall (48000.0);
    const auto right = chainResponse (mirrored, 0.0f, 1.0f, 200);
    for (size_t i = 0; i < 200; ++i)
    {
        EXPECT_FLOAT_EQ (right.a[i], -left.a[i]) << i;
        EXPECT_FLOAT_EQ (right.b[i], -left.b[i]) << i;
    }
}

// A centred source has no side part: everything it sends into the network
// comes through the pre-delay.
TEST (Hall, MidPathArrivesAfterThePreDelay)
{
    // With equal inputs the side part is zero, so nothing enters either chain before
    // preDelaySamples. At that sample the mid arrives equally in both chains.
    for (const float size : { 0.0f, 0.55f, 1.0f })
    {
        auto hall = preparedHall (48000.0, size);
        const int pd = hall.preDelaySamples;
        const auto centred = chainResponse (hall, 1.0f, 1.0f, pd + 400);
        // Exact comparison with 0.0: no rounding can create energy where every input to the chains
        // is zero.
        EXPECT_EQ (energy (centred.a, 0, (size_t) pd), 0.0) << size;
        EXPECT_EQ (energy (centred.b, 0, (size_t) pd), 0.0) << size;
        EXPECT_GT (centred.a[(size_t) pd], 0.0f) << size;
        EXPECT_FLOAT_EQ (centred.a[(size_t) pd], centred.b[(size_t) pd]) << size;
    }
}

TEST (Hall, CentredMonoSourceGetsReverb)
{
    auto hall = preparedHall (48000.0);
    std::vector<float> l (48000, 0.0f), r (48000, 0.0f);
    l[0] = r[0] = 1.0f;
    // One call over the whole second. Energy after the dry sample 0 can only come from the wet
    // path.
    hall.process (l.data(), r.data(), (int) l.size(), 1.0f);
    EXPECT_GT (energy (l, 1, l.size()), 1e-4);
    EXPECT_GT (energy (r, 1, r.size()), 1e-4);
}

TEST (Hall, ConstantInputGivesNoOutputInTheLongRun)
{
    // Both the input band-pass (the difference of two low-passes) and the final high-pass block
    // DC. A steady 0.5 should therefore leave only the dry 0.5 once the transients have decayed.
    auto hall = preparedHall (48000.0, 0.0f);
    const int n = 48000 * 6;
    std::vector<float> l (n, 0.5f), r (n, 0.5f);
    for (int i = 0; i < n; i += 32)
        hall.process (l.data() + i, r.data() + i, 32, 1.0f);
    float worst = 0.0f;
    // The last 100 ms (4800 samples) must stay within 1e-4 of the dry value.
    for (int i = n - 4800; i < n; ++i)
        worst = std::max ({ worst, std::abs (l[(size_t) i] - 0.5f), std::abs (r[(size_t) i] - 0.5f) });
    EXPECT_LT (worst, 1e-4f);
}

TEST (Hall, ShineZeroFreezesTheShimmer)
{
    auto hall = preparedHall (48000.0, 0.55f, 1.0f);
    std::vector<float> l (9600), r (9600);
    uint32_t seed = 1;
    // A linear congruential generator with small scaling, giving noise of up to about 0.21. The
    // right channel is the negated left, a pure side signal.
    auto noise = [&]
    {
        for (size_t i = 0; i < l.size(); ++i)
        {
            seed = seed * 1664525u + 1013904223u;
            l[i] = (float) (int32_t) seed * 1e-10f;
            r[i] = -l[i];
        }
    };
    noise();
    hall.process (l.data(), r.data(), (int) l.size(), 1.0f);

    hall.update (0.55f, 0.0f);
    // The snapshot is taken after the update to shine 0. Processing more noise must leave every
    // shimmer buffer, position, phase and filter state bit-identical.
    EXPECT_EQ (hall.shelfGain, 0.0f);
    const auto line = hall.shimmerLine;
    const auto write = hall.shimmerWrite;
    const auto phase = hall.shimmerPhase;
    const float low0 = hall.shimmerLow[0], low1 = hall.shimmerLow[1];
    bool heard = false;
    noise();
    hall.process (l.data(), r.data(), (int) l.size(), 1.0f);
    // Checks that the line holds non-zero content, so the equality checks below are not trivially
    // met by an all-zero line.
    for (float x : line)
        heard = heard || std::fpclassify (x) != FP_ZERO;
    EXPECT_TRUE (heard) << "the shimmer line should hold old content";
    EXPECT_EQ (hall.shimmerLine, line);
    EXPECT_EQ (hall.shimmerWrite, write);
    EXPECT_EQ (hall.shimmerPhase, phase);
    EXPECT_EQ (hall.shimmerLow[0], low0);
    EXPECT_EQ (hall.shimmerLow[1], low1);
}

// Whatever reaches update(), every read position stays inside its line.
TEST (Hall, NoKnobValueReadsOutsideALine)
{
    // NaN, ±inf and out-of-range knob values go through update at several rates.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const double rate : { 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        for (const float value : { -5.0f, 0.0f, 1.0f, 7.0f, nan, inf, -inf })
        {
            auto hall = preparedHall (rate, value, value);
            EXPECT_GE (hall.preDelaySamples, 0);
            EXPECT_LT ((size_t) hall.preDelaySamples, hall.preDelay.size());
            for (int j = 0; j < Hall::kLines; ++j)
            {
                EXPECT_TRUE (std::isfinite (hall.lineDelay[j]));
                // Each line's read position, including the largest modulation and the extra sample
                // that linear interpolation reads, must stay shorter than the line.
                EXPECT_LT (hall.lineDelay[j] + hall.modDepth + 1.0, (double) hall.lines[j].size()) << rate << " line " << j;
                EXPECT_TRUE (std::isfinite (hall.lineGain[j]));
            }
            std::vector<float> l (512, 0.3f), r (512, -0.2f);
            // After such knob values, a block of processing must still give finite samples.
            hall.process (l.data(), r.data(), 512, 1.0f);
            for (size_t i = 0; i < l.size(); ++i)
                ASSERT_TRUE (std::isfinite (l[i]) && std::isfinite (r[i])) << rate << " " << value;
        }
    }
}

TEST (Hall, ProcessBeforePrepareLeavesTheSignal)
{
    // A hall that was never prepared has empty lines, and process must then pass the signal
    // through unchanged.
    Hall hall;
    float l[4] = { 1, 2, 3, 4 }, r[4] = { 4, 3, 2, 1 };
    hall.process (l, r, 4, 1.0f);
    EXPECT_EQ (l[2], 3.0f);
    EXPECT_EQ (r[2], 2.0f);
}

TEST (Hall, LoudLongInputStaysBoundedAtEveryRate)
{
    for (const double rate : { 22050.0, 48000.0, 192000.0 })
    {
        auto hall = preparedHall (rate, 1.0f, 1.0f);
        std::vector<float> l (4096), r (4096);
        uint32_t seed = 7;
        float peak = 0.0f;
        // About four seconds of full-scale noise at size 1, full shine and wet 1.4.
        for (int block = 0; block < (int) (rate * 4 / 4096); ++block)
        {
            for (size_t i = 0; i < l.size(); ++i)
            {
                seed = seed * 1664525u + 1013904223u;
                l[i] = (float) (int32_t) seed * (1.0f / 2147483648.0f);
                // Because 7 and 4096 share no factor, each left sample appears once in the right
                // channel, in a scrambled order.
                r[i] = l[(i * 7) % l.size()];
            }
            hall.process (l.data(), r.data(), (int) l.size(), 1.4f);
            for (size_t i = 0; i < l.size(); ++i)
            {
                ASSERT_TRUE (std::isfinite (l[i]) && std::isfinite (r[i]));
                peak = std::max ({ peak, std::abs (l[i]), std::abs (r[i]) });
            }
        }
        EXPECT_LT (peak, 20.0f) << rate;
    }
}

// The hall takes a call in passes as long as its shortest delay allows, and
// its phasors and positions carry over between calls: however a signal is cut
// into calls, even one sample at a time, the output stays the same but for the
// rounding of read positions counted from where a call starts (a few 1e-8).
// The lowest rate makes the passes shorter than a chunk.
TEST (Hall, OutputDoesNotDependOnHowTheSignalIsCutIntoCalls)
{
    for (const double rate : { 1000.0, 8000.0, 44100.0, 192000.0 })
    {
        // Noise bursts of 50 ms alternate with 50 ms of silence. The right channel carries a −0.1
        // offset during bursts.
        const int n = (int) (rate * 0.6);
        std::vector<float> inL ((size_t) n), inR ((size_t) n);
        uint32_t seed = 11;
        for (int i = 0; i < n; ++i)
        {
            seed = seed * 1664525u + 1013904223u;
            const float burst = (i / (int) (rate * 0.05)) % 2 == 0 ? 0.5f : 0.0f;
            inL[(size_t) i] = burst * (float) (int32_t) seed * (1.0f / 2147483648.0f);
            inR[(size_t) i] = 0.5f * inL[(size_t) i] - 0.1f * burst;
        }
        auto render = [&] (std::initializer_list<int> cuts)
        {
            // Each pattern gets a fresh hall, so every run starts from the same state. The pattern
            // of call lengths repeats until the signal ends.
            auto hall = preparedHall (rate, 0.8f, 1.0f);
            std::vector<float> l = inL, r = inR;
            const std::vector<int> pattern (cuts);
            for (int pos = 0, k = 0; pos < n; ++k)
            {
                const int m = std::min (pattern[(size_t) k % pattern.size()], n - pos);
                hall.process (l.data() + pos, r.data() + pos, m, 0.9f);
                pos += m;
            }
            return std::make_pair (l, r);
        };
        const auto oneByOne = render ({ 1 });
        // Every other cut is compared with the one-sample-per-call run.
        for (const auto& cut : { render ({ 32 }), render ({ 7, 25, 1, 31 }), render ({ 4096 }) })
            for (int i = 0; i < n; ++i)
            {
                ASSERT_NEAR (cut.first[(size_t) i], oneByOne.first[(size_t) i], 1e-6) << rate << " at " << i;
                ASSERT_NEAR (cut.second[(size_t) i], oneByOne.second[(size_t) i], 1e-6) << rate << " at " << i;
            }
    }
}

namespace
{
// Linear interpolation at a position 0 <= pos < length, the next sample
// wrapping round to the line's start.
float readLinear (const std::vector<float>& line, double pos)
{
    // Requires 0 <= pos < line length. At the last slot the second sample wraps to index 0: for
    // pos 63.25 in a 64-sample line, it reads line[63] and line[0] with f = 0.25.
    const auto i = (size_t) pos;
    const auto f = (float) (pos - (double) i);
    const float a = line[i], b = line[i + 1 == line.size() ? 0 : i + 1];
    return a + (b - a) * f;
}

// pos plus the line's length while it is negative.
double wrapped (double pos, size_t length)
{
    // Adds whole lengths until pos is no longer negative.
    while (pos < 0.0)
        pos += (double) length;
    return pos;
}

// The hall sample by sample, straight from its description, in plain scalar
// steps: what the kernels, which take a pass of samples at a time stage by
// stage with their lanes, are held to.
void referenceSample (Hall& h, float& left, float& right, float wet)
{
    const float x[2] = { left, right };
    float band[2];
    for (int c = 0; c < 2; ++c)
    {
        // Two cascaded one-pole low-passes. Their difference gives a band-pass input for each
        // channel.
        h.inLowA[c] += (x[c] - h.inLowA[c]) * h.inCoeff[0];
        h.inLowB[c] += (h.inLowA[c] - h.inLowB[c]) * h.inCoeff[1];
        band[c] = h.inLowA[c] - h.inLowB[c];
    }
    const size_t preLength = h.preDelay.size();
    // Only the mid goes into the pre-delay, and the side skips it. The read comes after the write,
    // so a delay of 0 reads the sample just written. The delay must stay below the pre-delay's
    // length for the index to be valid.
    h.preDelay[h.preWrite] = (band[0] + band[1]) * 0.5f;
    const float side = (band[0] - band[1]) * 0.5f;
    const float pre = h.preDelay[(preLength + h.preWrite - (size_t) h.preDelaySamples) % preLength];
    h.preWrite = (uint32_t) ((h.preWrite + 1) % preLength);

    // Diffusers 0 to 3 process chain a and diffusers 4 to 7 process chain b, each as an all-pass
    // with gain 0.7.
    float chain[2] = { pre + side, pre - side };
    for (int d = 0; d < Hall::kDiffusers; ++d)
    {
        auto& [buffer, pos] = h.diffusers[d];
        float& in = chain[d / 4];
        const float out = buffer[pos] - 0.7f * in;
        buffer[pos] = in + 0.7f * out;
        in = out;
        pos = (uint32_t) ((pos + 1) % buffer.size());
    }

    float s = 0.0f;
    // The shimmer runs only above this amount, so a shimmer amount at or below it leaves all its
    // state untouched.
    if (h.shimmerAmount > 0.0001f)
    {
        const size_t length = h.shimmerLine.size();
        h.shimmerLine[h.shimmerWrite] = h.shimmerIn;
        const double window = 0.08 * h.sampleRate;
        // The phase rises by 1/window per sample, so the tap delay (1 − p)·window + 2 shrinks by
        // one sample per sample. The taps therefore read at twice the write speed, an octave up.
        // window is 3840 samples at 48 kHz.
        h.shimmerPhase += 1.0 / window;
        if (h.shimmerPhase >= 1.0)
            h.shimmerPhase -= 1.0;
        const double p1 = h.shimmerPhase, p2 = std::fmod (p1 + 0.5, 1.0);
        float g = 0.0f;
        // Two taps half a window apart, each weighted by 4p(1 − p). A tap's weight is 0 where its
        // delay jumps back and 1 at mid-window.
        for (const double p : { p1, p2 })
            g += (float) (4.0 * p * (1.0 - p)) *
                 readLinear (h.shimmerLine, wrapped ((double) h.shimmerWrite - ((1.0 - p) * window + 2.0), length));
        h.shimmerWrite = (uint32_t) ((h.shimmerWrite + 1) % length);
        h.shimmerLow[0] += (g - h.shimmerLow[0]) * h.shimmerCoeff[0];
        // A high-pass (input minus its low-pass) followed by a low-pass gives a band-limited
        // shimmer.
        const float hp = g - h.shimmerLow[0];
        h.shimmerLow[1] += (hp - h.shimmerLow[1]) * h.shimmerCoeff[1];
        s = h.shimmerLow[1] * h.shimmerAmount;
    }

    double sway[Hall::kLines] {};
    for (int i = 0; i < Hall::kLfos; ++i)
    {
        // Rotates each complex phasor by one step. Its imaginary part, scaled by modDepth, sways
        // only the lines listed in kModulatedLine; the other lines get 0.
        const double re = h.lfoRe[i], im = h.lfoIm[i];
        h.lfoRe[i] = re * h.lfoCos[i] - im * h.lfoSin[i];
        h.lfoIm[i] = re * h.lfoSin[i] + h.lfoCos[i] * im;
        sway[Hall::kModulatedLine[i]] = h.modDepth * h.lfoIm[i];
    }
    // Every 4096 samples the phasors are scaled back to magnitude 1, so rounding cannot make the
    // sway grow or die out.
    if (h.lfoCount < 4095)
        ++h.lfoCount;
    else
    {
        for (int i = 0; i < Hall::kLfos; ++i)
        {
            const double magnitude = std::sqrt (h.lfoRe[i] * h.lfoRe[i] + h.lfoIm[i] * h.lfoIm[i]);
            h.lfoRe[i] /= magnitude;
            h.lfoIm[i] /= magnitude;
        }
        h.lfoCount = 0;
    }

    float o[Hall::kLines], sum = 0.0f;
    for (int j = 0; j < Hall::kLines; ++j)
    {
        o[j] = readLinear (h.lines[j], wrapped ((double) h.lineWrite[j] - (h.lineDelay[j] + sway[j]), h.lines[j].size()));
        sum += o[j];
    }
    // Set after this sample's shimmer write, so the shimmer line receives this sum on the next
    // sample.
    h.shimmerIn = 0.35f * sum;
    for (int j = 0; j < Hall::kLines; ++j)
    {
        // With the eight lines the outputs use, subtracting a quarter of the sum is the reflection
        // I − (2/8)·ones, which mixes every line into every other. lineGain then sets each line's
        // decay.
        const float v = (o[j] - 0.25f * sum) * h.lineGain[j];
        h.lineLow[j] += (v - h.lineLow[j]) * h.damping;
        const float e = 0.35f * chain[j / 4] + (j % 2 == 0 ? -0.5f : 0.5f) * s;
        // The slope at 0 is 0.8 × 1.25 = 1, so small signals pass unchanged while large ones
        // saturate toward ±1.25.
        h.lines[j][h.lineWrite[j]] = velto::fastTanh (0.8f * (h.lineLow[j] + e)) * 1.25f;
        h.lineWrite[j] = (uint32_t) ((h.lineWrite[j] + 1) % h.lines[j].size());
    }

    // The left output takes the even lines with alternating signs, and the right output takes the
    // odd lines.
    const float y[2] = { 0.5f * (o[0] - o[2] + o[4] - o[6]), 0.5f * (o[1] - o[3] + o[5] - o[7]) };
    float* const out[2] = { &left, &right };
    for (int c = 0; c < 2; ++c)
    {
        h.outLowA[c] += (y[c] - h.outLowA[c]) * h.outCoeff[0];
        // Adds shelfGain times the part above the first low-pass, a high shelf. Subtracting the
        // second low-pass then removes lows and DC before the wet mix.
        const float z = y[c] + h.shelfGain * (y[c] - h.outLowA[c]);
        h.outLowB[c] += (z - h.outLowB[c]) * h.outCoeff[1];
        *out[c] = x[c] + wet * (z - h.outLowB[c]);
    }
}
} // namespace

// The hall takes a call in passes, each stage over the whole pass with as
// many lanes as the processor has, fused multiply-adds among them. Its output
// and its lines stay within 2^-20 of the plain sample-by-sample form, whatever
// the rate, the knobs, the cut into calls (passes of eight, four and fewer
// samples among them), silences and knob moves (read positions jumping) along
// the way; its positions and phasor count follow it exactly.
TEST (Hall, KernelsFollowThePlainFormWithinTheBound)
{
    struct Case
    {
        double rate;
        float size, shine;
        std::vector<int> cuts;
    };
    // Rates down to 1000 Hz, knob extremes, and call lengths that cut passes into eight, four, and
    // fewer samples.
    const std::vector<Case> cases = {
        { 48000.0, 0.55f, 0.45f, { 32 } },
        { 48000.0, 1.0f, 0.45f, { 7, 25, 1, 31 } },
        { 44100.0, 0.0f, 0.0f, { 32 } },
        { 44100.0, 0.3f, 1.0f, { 13, 19 } },
        { 96000.0, 1.0f, 0.2f, { 32 } },
        { 192000.0, 0.8f, 1.0f, { 32, 5 } },
        { 22050.0, 0.0f, 1.0f, { 3, 29 } },
        { 8000.0, 0.5f, 0.5f, { 32 } },
        { 1000.0, 0.5f, 0.5f, { 32 } },
        { 48000.0, 0.7f, 0.9f, { 1, 2, 3, 4 } },
        { 48000.0, 0.55f, 0.45f, { 8, 12, 4, 5, 3 } },
        { 96000.0, 0.3f, 0.7f, { 20, 12 } },
    };
    // Some 1e-7 on this machine: 2^-20 leaves room for another processor's
    // lanes and rounding.
    const float bound = 1.0f / 1048576.0f;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, size " << c.size << ", shine " << c.shine);
        const int n = (int) (c.rate * 0.45);
        std::vector<float> l ((size_t) n), r ((size_t) n);
        uint32_t seed = 5;
        for (int i = 0; i < n; ++i)
        {
            seed = seed * 1664525u + 1013904223u;
            // Bursts with silences long enough for the states to reach zero.
            const float burst = (i / (int) (c.rate * 0.06)) % 3 == 2 ? 0.0f : 0.6f;
            l[(size_t) i] = burst * (float) (int32_t) seed * (1.0f / 2147483648.0f);
            r[(size_t) i] = 0.3f * l[(size_t) i] + 0.05f * burst;
        }
        auto hall = preparedHall (c.rate, c.size, c.shine);
        // A copy taken before any processing, so both halls start from identical state. The copy
        // is driven only by referenceSample.
        auto plain = hall;
        std::vector<float> plainL = l, plainR = r;
        float worst = 0.0f;
        // k counts calls. Both halls get the same knob move at k ≡ 75 and the return at k ≡ 0 (mod
        // 150), so their read positions jump at the same samples.
        for (int pos = 0, k = 0; pos < n; ++k)
        {
            // A knob move now and then, and back.
            for (Hall* h : { &hall, &plain })
                if (k % 150 == 75)
                    h->update (c.size * 0.7f + 0.1f, 1.0f - c.shine);
                else if (k % 150 == 0)
                    h->update (c.size, c.shine);
            const int m = std::min (c.cuts[(size_t) k % c.cuts.size()], n - pos);
            hall.process (l.data() + pos, r.data() + pos, m, 0.8f);
            for (int i = pos; i < pos + m; ++i)
            {
                referenceSample (plain, plainL[(size_t) i], plainR[(size_t) i], 0.8f);
                worst = std::max (
                    { worst, std::abs (l[(size_t) i] - plainL[(size_t) i]), std::abs (r[(size_t) i] - plainR[(size_t) i]) });
            }
            pos += m;
        }
        // 2^-20 is about 9.5e-7.
        EXPECT_LE (worst, bound);
        for (int j = 0; j < Hall::kLines; ++j)
        {
            float lineWorst = 0.0f;
            for (size_t i = 0; i < hall.lines[j].size(); ++i)
                lineWorst = std::max (lineWorst, std::abs (hall.lines[j][i] - plain.lines[j][i]));
            EXPECT_LE (lineWorst, bound) << "line " << j;
            // Write positions and counters must match exactly, since any offset would shift every
            // later read.
            EXPECT_EQ (hall.lineWrite[j], plain.lineWrite[j]);
        }
        EXPECT_EQ (hall.lfoCount, plain.lfoCount);
        EXPECT_EQ (hall.shimmerWrite, plain.shimmerWrite);
        EXPECT_EQ (hall.preWrite, plain.preWrite);
        for (int d = 0; d < Hall::kDiffusers; ++d)
            EXPECT_EQ (hall.diffusers[d].pos, plain.diffusers[d].pos);
    }
}
