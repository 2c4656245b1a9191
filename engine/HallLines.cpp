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

    explicit Phasors (const Hall& h) noexcept
        : re (lanes::load<Double4> (h.lfoRe)),
          im (lanes::load<Double4> (h.lfoIm)),
          rotCos (lanes::load<Double4> (h.lfoCos)),
          rotSin (lanes::load<Double4> (h.lfoSin))
    { }

    // One step; returns the new sines.
    Double4 rotate() noexcept
    {
        const Double4 nextRe = re * rotCos - im * rotSin;
        im = re * rotSin + rotCos * im;
        re = nextRe;
        return im;
    }

    void renormalise() noexcept
    {
        const Double4 magnitude = lanes::sqrt (re * re + im * im);
        re /= magnitude;
        im /= magnitude;
    }
};

// One value of each modulated line for the same sample, lane k for line
// kModulatedLine[k], into four lines of out from sample i on.
inline void storeRows (Float4 (&rows)[kMaxPass], Pass& p, int padded) noexcept
{
    for (int i = 0; i < padded; i += 4)
    {
        Float4 a = rows[i], b = rows[i + 1], c = rows[i + 2], d = rows[i + 3];
        lanes::transpose (a, b, c, d);
        lanes::store (&p.lineOut[Hall::kModulatedLine[0]][i], a);
        lanes::store (&p.lineOut[Hall::kModulatedLine[1]][i], b);
        lanes::store (&p.lineOut[Hall::kModulatedLine[2]][i], c);
        lanes::store (&p.lineOut[Hall::kModulatedLine[3]][i], d);
    }
}

// The swayed lines: one phasor rotation per sample, the LFO's sway added to
// the line's delay, every 4096th rotation followed by a renormalisation.
[[gnu::always_inline]] inline void readModulatedLines (Hall& h, Pass& p) noexcept
{
    Double4 delays, longest, writes, lengths;
    const float* bases[kModulated];
    for (int k = 0; k < kModulated; ++k)
    {
        const int j = Hall::kModulatedLine[k];
        delays[k] = h.lineDelay[j];
        longest[k] = (double) h.lines[j].size() - 2.0;
        writes[k] = (double) h.lineWrite[j];
        lengths[k] = (double) h.lines[j].size();
        bases[k] = h.lines[j].data();
    }
    const double depth = h.modDepth;
    const Double4 zero = lanes::splat<Double4> (0.0);
    Phasors lfo (h);
    int count = h.lfoCount;

    const int m = p.length;
    Float4 rows[kMaxPass];
    for (int i = 0; i < m;)
    {
        // Up to the next renormalisation.
        const int end = std::min (m, i + (4096 - count));
        count += end - i;
        for (; i < end; ++i)
        {
            // The delay kept where a read and its next sample lie in the line.
            const Double4 delay = lanes::max (zero, lanes::min (longest, delays + depth * lfo.rotate()));
            const Double4 at = foldAboveZero (foldBelow ((writes + (double) i) - delay, lengths), lengths);
            rows[i] = readLinear (bases, at, lengths);
        }
        if (count == 4096)
        {
            lfo.renormalise();
            count = 0;
        }
    }
    lanes::store (h.lfoRe, lfo.re);
    lanes::store (h.lfoIm, lfo.im);
    h.lfoCount = count;

    const int padded = paddedLength (m);
    for (int i = m; i < padded; ++i)
        rows[i] = rows[m - 1];
    storeRows (rows, p, padded);
}

// The unmodulated lines, read at a fixed whole-sample distance and fraction.
[[gnu::always_inline]] inline void readFixedLines (Hall& h, Pass& p) noexcept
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
inline void linesToSamples (const float (&lineMajor)[Hall::kLines][kMaxPass], int first, Float8 (&rows)[4]) noexcept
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

inline void samplesToLines (const Float8 (&rows)[4], float (&lineMajor)[Hall::kLines][kMaxPass], int first) noexcept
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
        lanes::store (&lineMajor[j][first], low[j]);
        lanes::store (&lineMajor[4 + j][first], high[j]);
    }
}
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
    Float8 lows = lanes::load<Float8> (h.lineLow);
    const Float8 gains = lanes::load<Float8> (h.lineGain);
    const float damp = h.damping;
    // The shimmer's share goes out of the even lines and into the odd.
    const Float8 alternate { -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f };

    const int m = p.length;
    float fed[Hall::kLines][kMaxPass];
    for (int first = 0; first < m; first += 4)
    {
        Float8 rows[4];
        linesToSamples (p.lineOut, first, rows);
        for (int k = 0; k < std::min (4, m - first); ++k)
        {
            const int i = first + k;
            const Float8 mix = lanes::splat<Float8> (0.25f * p.sum[i]);
            const Float8 inject =
                lanes::join (lanes::splat<Float4> (0.35f * p.chainA[i]), lanes::splat<Float4> (0.35f * p.chainB[i])) +
                alternate * (0.5f * p.shimmer[i]);
            lows += ((rows[k] - mix) * gains - lows) * damp;
            // min (a, b) is a < b ? a : b and max (a, b) is a > b ? a : b, so a NaN stays.
            Float8 x = lanes::min (lanes::splat<Float8> (kFastTanhLimit),
                                   lanes::max (lanes::splat<Float8> (-kFastTanhLimit), 0.8f * (lows + inject)));
            fastTanhFitInPlace (x);
            rows[k] = zeroIfInaudible (x * 1.25f);
        }
        samplesToLines (rows, fed, first);
    }
    lanes::store (h.lineLow, lows);
    for (int j = 0; j < Hall::kLines; ++j)
    {
        const auto length = (uint32_t) h.lines[j].size();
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
