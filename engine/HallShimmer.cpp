#include "HallPass.h"

namespace velto::hall
{

namespace
{
// The network's sum one sample back, scaled, into the shimmer's line: the
// pass's input is written before its heads read, which they may as they read
// at least two samples behind the write position.
QK_LANE_INLINE void writeShimmerInput (Hall& h, const Pass& p) noexcept
{
    const int m = p.length;
    float written[kMaxPass];
    written[0] = h.shimmerIn;
    for (int i = 1; i < m; ++i)
        written[i] = 0.35f * p.sum[i - 1];
    ringWrite (h.shimmerLine.data(), (uint32_t) h.shimmerLine.size(), h.shimmerWrite, written, m);
}

// The first head's phase sample by sample, the last repeated to the padded length.
QK_LANE_INLINE void headPhases (Hall& h, int m, double (&phases)[kMaxPass]) noexcept
{
    const double step = 1.0 / (0.08 * h.sampleRate);
    double phase = h.shimmerPhase;
    for (int i = 0; i < m; ++i)
    {
        phase += step;
        if (phase >= 1.0)
            phase -= 1.0;
        phases[i] = phase;
    }
    h.shimmerPhase = phase;
    for (int i = m; i < paddedLength (m); ++i)
        phases[i] = phase;
}

// Four samples of one head: its phases, and the write position of each sample.
QK_LANE_INLINE Float4 readHead (const float* const (&line)[4], Double4 at, Double4 phase, Double4 window, Double4 length) noexcept
{
    return readLinear (line, foldAboveZero (at - ((1.0 - phase) * window + 2.0), length), length);
}

// The parabolic window of a head at its phase.
QK_LANE_INLINE Float4 headWeight (Double4 phase) noexcept
{
    return lanes::convert<Float4> (4.0 * phase * (1.0 - phase));
}
} // namespace

// Two read heads at twice the writing speed, crossfaded by parabolic windows
// half a cycle apart: one fades out while it jumps. Off, the shimmer keeps its
// line, position, phase and filters, and only its input moves on.
namespace
{
QK_LANE_KERNEL void readShimmerHeadsKernel (Hall& h, Pass& p) noexcept
{
    const int m = p.length;
    if (! (h.shimmerAmount > 0.0001f))
    {
        h.shimmerIn = 0.35f * p.sum[m - 1];
        return;
    }
    writeShimmerInput (h, p);
    h.shimmerIn = 0.35f * p.sum[m - 1];

    double phases[kMaxPass];
    headPhases (h, m, phases);

    const float* const base = h.shimmerLine.data();
    const float* const line[4] = { base, base, base, base };
    const auto length = lanes::splat<Double4> ((double) h.shimmerLine.size());
    const auto window = lanes::splat<Double4> (0.08 * h.sampleRate);
    const auto lastStep = lanes::splat<Double4> ((double) (m - 1));
    const Double4 writeAt = lanes::splat<Double4> ((double) h.shimmerWrite);
    for (int i = 0; i < paddedLength (m); i += 4)
    {
        // The steps i to i + 3, whole numbers and so exact.
        const Double4 step = lanes::min (Double4 { 0.0, 1.0, 2.0, 3.0 } + (double) i, lastStep);
        const Double4 at = foldBelow (writeAt + step, length);
        const Double4 p1 = lanes::load<Double4> (phases + i);
        const Double4 p2 = foldBelow (p1 + 0.5, lanes::splat<Double4> (1.0));
        const Float4 g =
            headWeight (p1) * readHead (line, at, p1, window, length) + headWeight (p2) * readHead (line, at, p2, window, length);
        lanes::store (p.heads + i, g);
    }
    h.shimmerWrite = ringAdvance (h.shimmerWrite, m, (uint32_t) h.shimmerLine.size());
}
} // namespace

void readShimmerHeads (Hall& h, Pass& p) noexcept
{
    readShimmerHeadsKernel (h, p);
}

} // namespace velto::hall
