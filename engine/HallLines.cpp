#include "HallPass.h"

#include "FastApproximations.h"

namespace velto::hall
{

namespace
{
constexpr int kModulated = Hall::kLfos;

// The rotating phasors of the four LFOs, one per lane.
struct Phasors
{
    Double4 re, im, rotCos, rotSin;

    QK_LANE_INLINE explicit Phasors (const Hall& h) noexcept
        : re (lanes::load<Double4> (h.lfoRe)),
          im (lanes::load<Double4> (h.lfoIm)),
          rotCos (lanes::load<Double4> (h.lfoCos)),
          rotSin (lanes::load<Double4> (h.lfoSin))
    { }

    // One step; returns the new sines.
    QK_LANE_INLINE Double4 rotate() noexcept
    {
        const Double4 nextRe = re * rotCos - im * rotSin;
        im = re * rotSin + rotCos * im;
        re = nextRe;
        return im;
    }

    QK_LANE_INLINE void renormalise() noexcept
    {
        const Double4 magnitude = lanes::sqrt (re * re + im * im);
        re /= magnitude;
        im /= magnitude;
    }
};

// One value of each modulated line for the same sample, lane k for line
// kModulatedLine[k], into those lines eight samples at a time: each line's
// group then is one store, which the next stages' eight-lane loads can take
// straight from the store.
QK_LANE_INLINE void storeRows (const Float4 (&rows)[kMaxPass], Pass& p, int padded) noexcept
{
    for (int i = 0; i < padded; i += 8)
    {
        Float4 early[4] = { rows[i], rows[i + 1], rows[i + 2], rows[i + 3] };
        Float4 late[4] = { rows[i + 4], rows[i + 5], rows[i + 6], rows[i + 7] };
        lanes::transpose (early[0], early[1], early[2], early[3]);
        lanes::transpose (late[0], late[1], late[2], late[3]);
        for (int k = 0; k < kModulated; ++k)
            lanes::store (&p.lineOut[Hall::kModulatedLine[k]][i], lanes::join (early[k], late[k]));
    }
}

// The modulated lines' reads for the pass, lane k for line kModulatedLine[k].
struct SwayedReads
{
    const float* bases[kModulated];
    Double4 delays, longest, writes, lengths;
    // Added to every position of a steady pass: 0, or the length of a line
    // whose positions all lie a length back.
    Double4 addend;

    QK_LANE_INLINE explicit SwayedReads (const Hall& h) noexcept
    {
        for (int k = 0; k < kModulated; ++k)
        {
            const int j = Hall::kModulatedLine[k];
            bases[k] = h.lines[j].data();
            delays[k] = h.lineDelay[j];
            lengths[k] = (double) h.lines[j].size();
            longest[k] = lengths[k] - 2.0;
            writes[k] = (double) h.lineWrite[j];
        }
    }

    // Whether no read of the pass, at the LFOs' full sway, needs its delay
    // kept in the line nor its position wrapped, and no read's next sample
    // wraps round: each line's positions lie all before or all after its
    // wrap point, well inside the line (some pass in a few dozen does not).
    // The phasors' magnitude stays within 1e-12 of 1 between renormalisations.
    QK_LANE_INLINE bool steady (double depth, int m) noexcept
    {
        const double reach = depth * 1.001;
        for (int k = 0; k < kModulated; ++k)
        {
            const double shortest = delays[k] - reach, farthest = delays[k] + reach;
            const double first = writes[k] - farthest, last = writes[k] + (double) (m - 1) - shortest;
            if (shortest < 0.0 || farthest > longest[k])
                return false;
            if (first >= 0.0 && last < lengths[k] - 1.0)
                addend[k] = 0.0;
            else if (last < -1.0 && first + lengths[k] >= 0.0)
                addend[k] = lengths[k];
            else
                return false;
        }
        return true;
    }

    // A sample of the pass at the LFOs' sines, ahead the write positions
    // plus the sample's step into the pass (whole numbers, so exact); a steady
    // pass's positions need no keeping in the line.
    template <bool steadyPass>
    QK_LANE_INLINE Float4 read (Double4 ahead, Double4 sines, double depth) const noexcept
    {
        if constexpr (steadyPass)
        {
            const Double4 at = ahead - (delays + depth * sines) + addend;
            const Int4 whole = lanes::convert<Int4> (at);
            const Float4 frac = lanes::convert<Float4> (at - lanes::convert<Double4> (whole));
            const float* const from[4] = { bases[0] + whole[0], bases[1] + whole[1], bases[2] + whole[2], bases[3] + whole[3] };
            Float4 a, b;
            neighbourPairs (from, a, b);
            return a + (b - a) * frac;
        }
        else
        {
            // The delay kept where a read and its next sample lie in the line.
            const Double4 delay = lanes::max (lanes::splat<Double4> (0.0), lanes::min (longest, delays + depth * sines));
            return readLinear (bases, foldAboveZero (foldBelow (ahead - delay, lengths), lengths), lengths);
        }
    }
};

// The swayed lines: one phasor rotation per sample, the LFO's sway added to
// the line's delay, every 4096th rotation followed by a renormalisation.
template <bool steadyPass>
QK_LANE_INLINE void readSwayed (Hall& h, const SwayedReads& reads, Float4 (&rows)[kMaxPass], int m) noexcept
{
    const double depth = h.modDepth;
    Phasors lfo (h);
    int count = h.lfoCount;
    for (int i = 0; i < m;)
    {
        // Up to the next renormalisation.
        const int end = std::min (m, i + (4096 - count));
        count += end - i;
        Double4 ahead = reads.writes + (double) i;
        for (; i < end; ++i, ahead += 1.0)
            rows[i] = reads.read<steadyPass> (ahead, lfo.rotate(), depth);
        if (count == 4096)
        {
            lfo.renormalise();
            count = 0;
        }
    }
    lanes::store (h.lfoRe, lfo.re);
    lanes::store (h.lfoIm, lfo.im);
    h.lfoCount = count;
}

QK_LANE_INLINE void readModulatedLines (Hall& h, Pass& p) noexcept
{
    const int m = p.length;
    SwayedReads reads (h);
    Float4 rows[kMaxPass];
    if (reads.steady (h.modDepth, m))
        readSwayed<true> (h, reads, rows, m);
    else
        readSwayed<false> (h, reads, rows, m);

    const int padded = paddedLength (m);
    for (int i = m; i < padded; ++i)
        rows[i] = rows[m - 1];
    storeRows (rows, p, padded);
}

// The unmodulated lines, read at a fixed whole-sample distance and fraction.
QK_LANE_INLINE void readFixedLines (Hall& h, Pass& p) noexcept
{
    const int padded = paddedLength (p.length);
    for (const int j : Hall::kFixedLine)
    {
        const auto length = (uint32_t) h.lines[j].size();
        const uint32_t read = ringBack (h.lineWrite[j], h.fixedBack[j], length);
        // Straight from the line unless the pass's taps wrap round its end.
        float wrapped[kMaxPass + 1];
        const float* tap = h.lines[j].data() + read;
        if (read + (uint32_t) padded + 1 > length)
        {
            ringRead (h.lines[j].data(), length, read, wrapped, padded + 1);
            tap = wrapped;
        }
        const float frac = h.fixedFrac[j];
        for (int i = 0; i < padded; i += 8)
        {
            const Float8 a = lanes::load<Float8> (tap + i);
            lanes::store (&p.lineOut[j][i], a + (lanes::load<Float8> (tap + i + 1) - a) * frac);
        }
    }
}

// Eight lines' values of samples first to first + 3, one Float8 per sample
// (lanes 0 to 7 for lines 0 to 7), and back.
QK_LANE_INLINE void linesToSamples (const float (&lineMajor)[Hall::kLines][kMaxPass], int first, Float8 (&rows)[4]) noexcept
{
    Float4 low[4], high[4];
    for (int j = 0; j < 4; ++j)
    {
        low[j] = lanes::load<Float4> (&lineMajor[j][first]);
        high[j] = lanes::load<Float4> (&lineMajor[4 + j][first]);
    }
    lanes::transpose (low[0], low[1], low[2], low[3]);
    lanes::transpose (high[0], high[1], high[2], high[3]);
    for (int k = 0; k < 4; ++k)
        rows[k] = lanes::join (low[k], high[k]);
}

QK_LANE_INLINE void samplesToLines (const Float8 (&rows)[4], float* const (&into)[Hall::kLines], int first) noexcept
{
    Float4 low[4], high[4];
    for (int k = 0; k < 4; ++k)
    {
        low[k] = lanes::lowHalf (rows[k]);
        high[k] = lanes::highHalf (rows[k]);
    }
    lanes::transpose (low[0], low[1], low[2], low[3]);
    lanes::transpose (high[0], high[1], high[2], high[3]);
    for (int j = 0; j < 4; ++j)
    {
        lanes::store (into[j] + first, low[j]);
        lanes::store (into[4 + j] + first, high[j]);
    }
}

// One sample of the eight lines: the Householder mix (a quarter of the sum),
// gain and damping, the injection of the chains and the shimmer, and the
// saturator.
struct FeedSample
{
    Float8 lows, gains;
    float damp;

    // The sample's mix (a quarter of the sum), its chains' and its shimmer's
    // shares (0.35 of each chain, half the shimmer).
    QK_LANE_INLINE Float8 operator() (Float8 row, float mix, float shareA, float shareB, float shimmerShare) noexcept
    {
        // The shimmer's share goes out of the even lines and into the odd.
        const Float8 alternate { -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f };
        const Float8 inject =
            lanes::join (lanes::splat<Float4> (shareA), lanes::splat<Float4> (shareB)) + alternate * shimmerShare;
        lows += ((row - mix) * gains - lows) * damp;
        // min (a, b) is a < b ? a : b and max (a, b) is a > b ? a : b, so a NaN stays.
        Float8 x = lanes::min (lanes::splat<Float8> (kFastTanhLimit),
                               lanes::max (lanes::splat<Float8> (-kFastTanhLimit), 0.8f * (lows + inject)));
        fastTanhFitInPlace (x);
        return zeroIfInaudible (x * 1.25f);
    }
};
} // namespace

namespace
{
QK_LANE_KERNEL void readLinesKernel (Hall& h, Pass& p) noexcept
{
    readModulatedLines (h, p);
    readFixedLines (h, p);
    for (int i = 0; i < paddedLength (p.length); i += 8)
    {
        Float8 total = lanes::load<Float8> (&p.lineOut[0][i]);
        for (int j = 1; j < Hall::kLines; ++j)
            total += lanes::load<Float8> (&p.lineOut[j][i]);
        lanes::store (p.sum + i, total);
    }
}
} // namespace

void readLines (Hall& h, Pass& p) noexcept
{
    readLinesKernel (h, p);
}

namespace
{
QK_LANE_KERNEL void feedBackKernel (Hall& h, Pass& p) noexcept
{
    FeedSample feed { lanes::load<Float8> (h.lineLow), lanes::load<Float8> (h.lineGain), h.damping };

    // Straight into the lines when none wraps in the pass and the pass ends on
    // a whole group of four (whose spare lanes would overwrite samples still to
    // be read), else into fed, copied in after.
    const int m = p.length;
    bool straight = m % 4 == 0;
    for (int j = 0; j < Hall::kLines; ++j)
        straight = straight && h.lineWrite[j] + (uint32_t) m <= (uint32_t) h.lines[j].size();
    float fed[Hall::kLines][kMaxPass];
    float* into[Hall::kLines];
    for (int j = 0; j < Hall::kLines; ++j)
        into[j] = straight ? h.lines[j].data() + h.lineWrite[j] : fed[j];

    float mix[kMaxPass], shareA[kMaxPass], shareB[kMaxPass], shimmerShare[kMaxPass];
    for (int i = 0; i < paddedLength (m); i += 8)
    {
        lanes::store (mix + i, 0.25f * lanes::load<Float8> (p.sum + i));
        lanes::store (shareA + i, 0.35f * lanes::load<Float8> (p.chainA + i));
        lanes::store (shareB + i, 0.35f * lanes::load<Float8> (p.chainB + i));
        lanes::store (shimmerShare + i, 0.5f * lanes::load<Float8> (p.shimmer + i));
    }
    for (int first = 0; first < m; first += 4)
    {
        Float8 rows[4];
        linesToSamples (p.lineOut, first, rows);
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k)
            if (first + k < m)
            {
                const int i = first + k;
                rows[k] = feed (rows[k], mix[i], shareA[i], shareB[i], shimmerShare[i]);
            }
        samplesToLines (rows, into, first);
    }
    lanes::store (h.lineLow, feed.lows);
    for (int j = 0; j < Hall::kLines; ++j)
    {
        const auto length = (uint32_t) h.lines[j].size();
        if (! straight)
            ringCopy (h.lines[j].data(), length, h.lineWrite[j], fed[j], m);
        h.lineWrite[j] = ringAdvance (h.lineWrite[j], m, length);
    }
}
} // namespace

void feedBack (Hall& h, Pass& p) noexcept
{
    feedBackKernel (h, p);
}

} // namespace velto::hall
