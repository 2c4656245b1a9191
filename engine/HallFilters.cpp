#include "HallPass.h"

namespace velto::hall
{

namespace
{
using lanes::Int8;

// The recurrences run side by side, one per lane: the input band-limit's left
// and right (lanes 0, 1), the output shaping's left and right (2, 3) and the
// shimmer's band-pass (4). Each has two one-poles in series; the band-limit's
// second takes the first's state, the output's second the signal shelved
// above the first's corner, the shimmer's second its input less the first's
// state. Each serial recurrence fills the others' latency.
struct Recurrences
{
    Float8 first, second, firstCoeff, secondCoeff, shelf;

    QK_LANE_INLINE Recurrences (const Hall& h, bool shimmerOn) noexcept
    {
        // Switched off, the shimmer's lane stands still.
        const float shimmerCoeff[2] = { shimmerOn ? h.shimmerCoeff[0] : 0.0f, shimmerOn ? h.shimmerCoeff[1] : 0.0f };
        first = Float8 { h.inLowA[0], h.inLowA[1], h.outLowA[0], h.outLowA[1], h.shimmerLow[0], 0.0f, 0.0f, 0.0f };
        second = Float8 { h.inLowB[0], h.inLowB[1], h.outLowB[0], h.outLowB[1], h.shimmerLow[1], 0.0f, 0.0f, 0.0f };
        firstCoeff = Float8 { h.inCoeff[0], h.inCoeff[0], h.outCoeff[0], h.outCoeff[0], shimmerCoeff[0], 0.0f, 0.0f, 0.0f };
        secondCoeff = Float8 { h.inCoeff[1], h.inCoeff[1], h.outCoeff[1], h.outCoeff[1], shimmerCoeff[1], 0.0f, 0.0f, 0.0f };
        shelf = lanes::splat<Float8> (h.shelfGain);
    }

    // One sample; returns the band (lanes 0, 1), the shaped output (2, 3)
    // and the shimmer's band-passed signal (4).
    QK_LANE_INLINE Float8 step (Float8 x) noexcept
    {
        const Int8 firstState { -1, -1, 0, 0, 0, 0, 0, 0 }, shelved { 0, 0, -1, -1, 0, 0, 0, 0 };
        first += (x - first) * firstCoeff;
        const Float8 fromFirst = x - first;
        const Float8 into = lanes::select (firstState, first, lanes::select (shelved, x + shelf * fromFirst, fromFirst));
        second += (into - second) * secondCoeff;
        return lanes::select (firstState | shelved, into - second, second);
    }

    QK_LANE_INLINE void storeInto (Hall& h, bool shimmerOn) const noexcept
    {
        h.inLowA[0] = first[0], h.inLowA[1] = first[1], h.outLowA[0] = first[2], h.outLowA[1] = first[3];
        h.inLowB[0] = second[0], h.inLowB[1] = second[1], h.outLowB[0] = second[2], h.outLowB[1] = second[3];
        if (shimmerOn)
            h.shimmerLow[0] = first[4], h.shimmerLow[1] = second[4];
    }
};

// The network's stereo pair, yL = (o0 - o2 + o4 - o6) / 2 and yR from the odd lines.
QK_LANE_INLINE void stereoPair (const Pass& p, float (&y)[2][kMaxPass]) noexcept
{
    for (int i = 0; i < paddedLength (p.length); i += 8)
        for (int c = 0; c < 2; ++c)
        {
            {
                const Float8 sum = lanes::load<Float8> (&p.lineOut[c][i]) - lanes::load<Float8> (&p.lineOut[2 + c][i]) +
                                   lanes::load<Float8> (&p.lineOut[4 + c][i]) - lanes::load<Float8> (&p.lineOut[6 + c][i]);
                lanes::store (&y[c][i], 0.5f * sum);
            }
        }
}

// Four channels of samples first to first + 3 turned into four samples of
// four lanes each, and back.
QK_LANE_INLINE void channelsToSamples (const float* a, const float* b, const float* c, const float* d, Float4 (&rows)[kMaxPass],
                                       int first) noexcept
{
    Float4 w = lanes::load<Float4> (a + first), x = lanes::load<Float4> (b + first);
    Float4 y = lanes::load<Float4> (c + first), z = lanes::load<Float4> (d + first);
    lanes::transpose (w, x, y, z);
    rows[first] = w, rows[first + 1] = x, rows[first + 2] = y, rows[first + 3] = z;
}

QK_LANE_INLINE void samplesToChannels (const Float4 (&rows)[kMaxPass], int first, Float4& a, Float4& b, Float4& c,
                                       Float4& d) noexcept
{
    a = rows[first], b = rows[first + 1], c = rows[first + 2], d = rows[first + 3];
    lanes::transpose (a, b, c, d);
}
} // namespace

namespace
{
QK_LANE_KERNEL void runFiltersKernel (Hall& h, Pass& p, float* left, float* right, float wet) noexcept
{
    const int m = p.length, padded = paddedLength (m);
    const bool shimmerOn = h.shimmerAmount > 0.0001f;

    // The dry input, the network's stereo pair and the shimmer's heads.
    float dry[2][kMaxPass];
    copyFloats (dry[0], left, m);
    copyFloats (dry[1], right, m);
    for (int i = m; i < padded; ++i)
        dry[0][i] = dry[1][i] = 0.0f;
    float y[2][kMaxPass];
    stereoPair (p, y);
    Float4 in[kMaxPass];
    for (int i = 0; i < padded; i += 4)
        channelsToSamples (dry[0], dry[1], y[0], y[1], in, i);

    Recurrences filters (h, shimmerOn);
    Float4 out[kMaxPass];
    for (int i = 0; i < m; ++i)
    {
        const Float8 result = filters.step (lanes::join (in[i], Float4 { shimmerOn ? p.heads[i] : 0.0f, 0.0f, 0.0f, 0.0f }));
        out[i] = lanes::lowHalf (result);
        p.shimmer[i] = result[4];
    }
    filters.storeInto (h, shimmerOn);
    for (int i = m; i < padded; ++i)
    {
        out[i] = lanes::splat<Float4> (0.0f);
        p.shimmer[i] = 0.0f;
    }
    // Switched off, the shimmer adds nothing.
    const float amount = shimmerOn ? h.shimmerAmount : 0.0f;
    for (int i = 0; i < padded; i += 8)
        lanes::store (p.shimmer + i, amount * lanes::load<Float8> (p.shimmer + i));

    // Mid and side of the band, and the shaped output added at wet.
    float shaped[2][kMaxPass];
    for (int i = 0; i < padded; i += 4)
    {
        Float4 bandL, bandR, outL, outR;
        samplesToChannels (out, i, bandL, bandR, outL, outR);
        lanes::store (p.mid + i, (bandL + bandR) * 0.5f);
        lanes::store (p.side + i, (bandL - bandR) * 0.5f);
        lanes::store (&shaped[0][i], outL);
        lanes::store (&shaped[1][i], outR);
    }
    for (int i = 0; i < m; ++i)
    {
        left[i] = dry[0][i] + wet * shaped[0][i];
        right[i] = dry[1][i] + wet * shaped[1][i];
    }
}
} // namespace

void runFilters (Hall& h, Pass& p, float* left, float* right, float wet) noexcept
{
    runFiltersKernel (h, p, left, right, wet);
}

} // namespace velto::hall
