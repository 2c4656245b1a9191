#include "engine/FastApproximations.h"
#include "engine/FloatLanes.h"
#include "engine/Inaudible.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace
{
using velto::lanes::Float4;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kDenormal = std::numeric_limits<float>::denorm_min();

uint32_t bitsOf (float x)
{
    uint32_t b;
    std::memcpy (&b, &x, sizeof (b));
    return b;
}

// Each input through the lane form (four and eight at a time, every input in every
// lane position) and through the plain form: the two must agree within maxUlps units in
// the last place of the plain result (0: to the last bit). Forms that only select or clear
// agree exactly; polynomial forms may round apart where either fuses a multiply-add.
template <typename V, typename LaneForm, typename PlainForm>
void expectSameBitsIn (const char* name, const std::vector<float>& inputs, LaneForm lane, PlainForm plain, int maxUlps)
{
    constexpr int kLanes = velto::lanes::laneCount<V>;
    for (size_t first = 0; first < inputs.size(); ++first)
    {
        float in[kLanes], out[kLanes];
        for (int k = 0; k < kLanes; ++k)
            in[k] = inputs[(first + (size_t) k) % inputs.size()];
        velto::lanes::store (out, lane (velto::lanes::load<V> (in)));
        for (int k = 0; k < kLanes; ++k)
        {
            const float want = plain (in[k]);
            const float ulp = std::nextafter (std::abs (want), kInf) - std::abs (want);
            if (std::isnan (want))
                EXPECT_TRUE (std::isnan (out[k])) << name << " of " << in[k];
            else if (maxUlps == 0 || std::isinf (want))
                EXPECT_EQ (bitsOf (out[k]), bitsOf (want)) << name << " of " << in[k] << ": " << out[k] << " for " << want;
            else
                EXPECT_LE (std::abs (out[k] - want), (float) maxUlps * ulp)
                    << name << " of " << in[k] << ": " << out[k] << " for " << want;
        }
    }
}

#define EXPECT_WITHIN_ULPS(name, inputs, laneForm, plainForm, maxUlps)                                                           \
    do                                                                                                                           \
    {                                                                                                                            \
        expectSameBitsIn<velto::lanes::Float4> (name, inputs, laneForm<velto::lanes::Float4>, plainForm, maxUlps);               \
        expectSameBitsIn<velto::lanes::Float8> (name, inputs, laneForm<velto::lanes::Float8>, plainForm, maxUlps);               \
    } while (false)
#define EXPECT_SAME_BITS(name, inputs, laneForm, plainForm) EXPECT_WITHIN_ULPS (name, inputs, laneForm, plainForm, 0)

// Polynomial forms: a few roundings of difference, far below anything audible.
constexpr int kFusedUlps = 8;

// Values on both sides of every threshold the forms have, plus a grid.
std::vector<float> inputsAround (std::initializer_list<float> edges, float from, float to, int steps)
{
    std::vector<float> v;
    for (float e : edges)
        for (float x : { e, std::nextafter (e, -kInf), std::nextafter (e, kInf), -e })
            v.push_back (x);
    for (int i = 0; i <= steps; ++i)
        v.push_back (from + (to - from) * (float) i / (float) steps);
    return v;
}
} // namespace

// The effects and the hall run their per-sample functions four or eight lanes at a time;
// each lane must give exactly what the plain per-sample form gives, so the
// output does not change with the vector path.
TEST (FloatLanes, EachLaneFormFollowsThePlainForm)
{
    using namespace velto;
    const auto tanhInputs = inputsAround ({ 0.0f, kFastTanhLimit, 1.0e-30f, kDenormal, kInf, kNaN }, -9.0f, 9.0f, 4000);
    EXPECT_SAME_BITS ("clamp", tanhInputs, lanes::clampTanhInput, fastTanhClampInput);
    EXPECT_WITHIN_ULPS ("tanh", tanhInputs, lanes::tanh, fastTanh, kFusedUlps);

    const auto inaudibleInputs = inputsAround ({ 0.0f, kInaudible, kDenormal, 1.0f, kInf, kNaN }, -2.0e-8f, 2.0e-8f, 400);
    EXPECT_SAME_BITS ("zeroIfInaudible", inaudibleInputs, lanes::zeroIfInaudible,
                      [] (float x) { return velto::zeroIfInaudible (x); });

    // 2^x over its whole domain, its rounding points (halves) included.
    std::vector<float> exp2Inputs = inputsAround ({ 0.5f, 1.5f, 2.5f, 3.2f, 31.5f, 63.5f }, 0.0f, 63.99f, 20000);
    std::erase_if (exp2Inputs, [] (float x) { return ! (x >= 0.0f && x < 64.0f); });
    EXPECT_WITHIN_ULPS ("exp2", exp2Inputs, lanes::exp2, fastExp2, kFusedUlps);

    // tan over the sweep's range, and beyond it where the form holds tan 0.8.
    std::vector<float> tanInputs = inputsAround ({ 0.0f, 0.8f, 0.78539816f, kInf }, 0.0f, 1.2f, 20000);
    std::erase_if (tanInputs, [] (float x) { return ! (x >= 0.0f); });
    EXPECT_WITHIN_ULPS ("tan", tanInputs, lanes::tan, fastTan, kFusedUlps);
}

// zeroInaudible over a span of any length, the part after the last whole group
// of four included.
TEST (FloatLanes, ZeroInaudibleCoversEverySpanLength)
{
    for (int count = 0; count <= 9; ++count)
    {
        std::vector<float> x ((size_t) count), want ((size_t) count);
        for (int i = 0; i < count; ++i)
            x[(size_t) i] = want[(size_t) i] = (i % 2 == 0 ? 1.0e-9f : 0.25f) * (float) (i + 1);
        for (auto& w : want)
            w = velto::zeroIfInaudible (w);
        velto::lanes::zeroInaudible (x.data(), count);
        EXPECT_EQ (x, want) << count;
    }
}

// The pair loads of the interpolating reads give each lane its own two
// neighbours, wherever the four positions lie (apart, together, the same).
TEST (FloatLanes, NeighbourPairsGiveEachLaneItsTwoNeighbours)
{
    std::vector<float> line (64);
    for (size_t i = 0; i < line.size(); ++i)
        line[i] = (float) i * 0.5f - 3.0f;
    const int32_t cases[][4] = { { 0, 1, 2, 3 }, { 62, 0, 31, 7 }, { 5, 5, 5, 5 }, { 40, 12, 62, 1 } };
    for (const auto& at : cases)
    {
        velto::lanes::Float4 first, second;
        velto::lanes::neighbourPairs (line.data(), at, first, second);
        for (int l = 0; l < 4; ++l)
        {
            EXPECT_EQ (first[l], line[(size_t) at[l]]) << at[l];
            EXPECT_EQ (second[l], line[(size_t) at[l] + 1]) << at[l];
        }
    }
}

// The ring reads of the chorus taps give each lane its slot and the next one round the
// ring, whether the four positions are neighbours (the two-load case), neighbours at
// the ring's end, or apart, repeated, backwards or wrapping.
TEST (FloatLanes, RingPairsGiveEachLaneItsSlotAndTheNext)
{
    std::vector<float> line (64);
    for (size_t i = 0; i < line.size(); ++i)
        line[i] = (float) i * 0.5f - 3.0f;
    const int32_t mask = 63;
    const velto::lanes::Int4 cases[] = {
        { 0, 1, 2, 3 },   { 20, 21, 22, 23 }, { 59, 60, 61, 62 }, { 60, 61, 62, 63 }, { 61, 62, 63, 0 },
        { 63, 0, 1, 2 },  { 7, 8, 8, 9 },     { 7, 8, 10, 11 },   { 9, 8, 7, 6 },     { 5, 5, 5, 5 },
        { 62, 0, 31, 7 }, { 40, 12, 62, 1 },  { 63, 63, 63, 63 }, { 58, 59, 60, 61 }, { 1, 2, 3, 5 },
    };
    for (const auto& at : cases)
    {
        velto::lanes::Float4 first, second;
        velto::lanes::ringPairs (line.data(), at, mask, first, second);
        for (int l = 0; l < 4; ++l)
        {
            EXPECT_EQ (bitsOf (first[l]), bitsOf (line[(size_t) at[l]])) << at[0] << " lane " << l;
            EXPECT_EQ (bitsOf (second[l]), bitsOf (line[(size_t) ((at[l] + 1) & mask)])) << at[0] << " lane " << l;
        }
    }
}
