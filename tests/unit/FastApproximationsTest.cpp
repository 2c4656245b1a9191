#include "engine/FastTanh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using velto::fastTanh;
using velto::kFastTanhLimit;

namespace
{
// The largest distance from tanh over `count` evenly spaced points of [from, to].
double worstTanhError (double from, double to, int count, double& where)
{
    double worst = 0.0;
    for (int i = 0; i <= count; ++i)
    {
        const float x = (float) (from + (to - from) * i / count);
        const double error = std::abs ((double) fastTanh (x) - std::tanh ((double) x));
        if (error > worst)
        {
            worst = error;
            where = x;
        }
    }
    return worst;
}

// The same over every float of [from, to].
double worstTanhErrorEveryFloat (float from, float to, double& where)
{
    double worst = 0.0;
    for (float x = from; x <= to; x = std::nextafter (x, to + 1.0f))
    {
        const double error = std::abs ((double) fastTanh (x) - std::tanh ((double) x));
        if (error > worst)
        {
            worst = error;
            where = x;
        }
    }
    return worst;
}
} // namespace

// The saturators of the effects and the hall stay far below audibility (-120 dB is 1e-6)
// over the whole range the fit covers; beyond it the curve sits at exactly +-1. A search
// over every float of the fitted range finds the largest error, 4.10e-7, at 5.8279.
constexpr double kTanhErrorBound = 4.2e-7;

TEST (FastTanh, StaysWithinItsErrorBoundOfTanh)
{
    const struct
    {
        double from, to;
        int count;
    } grids[] {
        { -kFastTanhLimit, kFastTanhLimit, 1 << 21 }, // the whole fitted range
        { -0.01, 0.01, 1 << 16 },                     // near 0
        { 7.0, kFastTanhLimit, 1 << 16 },             // up to where the fit hands over to 1
    };
    for (const auto& g : grids)
    {
        double where = 0.0;
        EXPECT_LT (worstTanhError (g.from, g.to, g.count, where), kTanhErrorBound) << "at " << where;
    }
    double where = 0.0;
    EXPECT_LT (worstTanhErrorEveryFloat (5.6f, 6.1f, where), kTanhErrorBound) << "at " << where;
    EXPECT_LT (worstTanhErrorEveryFloat (-6.1f, -5.6f, where), kTanhErrorBound) << "at " << where;
}

TEST (FastTanh, IsOddExactAtZeroAndOneBeyondItsRange)
{
    EXPECT_EQ (fastTanh (0.0f), 0.0f);
    for (int i = 1; i <= 10000; ++i)
    {
        const float x = kFastTanhLimit * (float) i / 10000.0f;
        ASSERT_EQ (fastTanh (-x), -fastTanh (x)) << x;
    }
    for (float x : { 7.91f, 8.0f, 20.0f, 1.0e30f, std::numeric_limits<float>::infinity() })
    {
        EXPECT_EQ (fastTanh (x), 1.0f) << x;
        EXPECT_EQ (fastTanh (-x), -1.0f) << x;
    }
    EXPECT_TRUE (std::isnan (fastTanh (std::numeric_limits<float>::quiet_NaN())));
}

// Small signals pass a saturator unchanged: the slope at 0 is that of tanh.
TEST (FastTanh, UnitSlopeForSmallSignals)
{
    for (float x : { 1.0e-30f, 1.0e-10f, 1.0e-5f, 1.0e-3f })
        EXPECT_NEAR (fastTanh (x) / x, std::tanh ((double) x) / x, 1e-6) << x;
}
