#include "HallPass.h"

namespace velto::hall
{

namespace
{
// One diffuser's all-pass over count samples of x against its buffer from b,
// in place: out = b - g x, then b = x + g out.
QK_LANE_INLINE void allPass (float* b, float* x, int count) noexcept
{
    constexpr float g = Hall::kDiffuserGain;
    int i = 0;
    for (; i + 8 <= count; i += 8)
    {
        const Float8 in = lanes::load<Float8> (x + i);
        const Float8 out = lanes::load<Float8> (b + i) - g * in;
        lanes::store (b + i, zeroIfInaudible (in + g * out));
        lanes::store (x + i, out);
    }
    for (; i < count; ++i)
    {
        const float in = x[i];
        const float out = b[i] - g * in;
        b[i] = velto::zeroIfInaudible (in + g * out);
        x[i] = out;
    }
}

// The pre-delayed mid plus the side into chain A, minus the side into chain
// B. The pre-delay is read before the pass's mid is written: at its longest
// it reads a sample ahead of the write position.
QK_LANE_INLINE void preDelayMid (Hall& h, Pass& p) noexcept
{
    const int m = p.length;
    const auto length = (uint32_t) h.preDelay.size();
    // Straight from the line unless the pass's reads wrap round its end.
    const uint32_t read = ringBack (h.preWrite, (uint32_t) h.preDelaySamples, length);
    float wrapped[kMaxPass];
    const float* delayed = h.preDelay.data() + read;
    if (read + (uint32_t) m > length)
    {
        ringRead (h.preDelay.data(), length, read, wrapped, m);
        delayed = wrapped;
    }
    for (int i = 0; i < m; ++i)
    {
        p.chainA[i] = delayed[i] + p.side[i];
        p.chainB[i] = delayed[i] - p.side[i];
    }
    ringWrite (h.preDelay.data(), length, h.preWrite, p.mid, m);
    h.preWrite = ringAdvance (h.preWrite, m, length);
}
} // namespace

// Each diffuser takes the whole pass in turn: its buffer is at least a pass
// long, so a pass wraps round it at most once.
namespace
{
QK_LANE_KERNEL void diffuseMidSideKernel (Hall& h, Pass& p) noexcept
{
    preDelayMid (h, p);
    const int m = p.length;
    for (int d = 0; d < Hall::kDiffusers; ++d)
    {
        float* const chain = d < 4 ? p.chainA : p.chainB;
        auto& diffuser = h.diffusers[d];
        const auto length = (uint32_t) diffuser.buffer.size();
        const int first = (int) std::min ((uint32_t) m, length - diffuser.pos);
        allPass (diffuser.buffer.data() + diffuser.pos, chain, first);
        allPass (diffuser.buffer.data(), chain + first, m - first);
        diffuser.pos = ringAdvance (diffuser.pos, m, length);
    }
    for (int i = m; i < paddedLength (m); ++i)
        p.chainA[i] = p.chainB[i] = 0.0f;
}
} // namespace

void diffuseMidSide (Hall& h, Pass& p) noexcept
{
    diffuseMidSideKernel (h, p);
}

} // namespace velto::hall
