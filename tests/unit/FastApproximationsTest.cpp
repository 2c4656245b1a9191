#include "engine/FastApproximations.h"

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

namespace
{
// The largest error of an approximation against a reference over a grid of
// `count` steps of [from, to] and over every float of [denseFrom, denseTo],
// where the error peaks. Relative errors are divided by the reference.
struct ErrorSearch
{
    float (*fast) (float);
    double (*exact) (double);
    bool relative;

    double errorAt (float x) const
    {
        const double want = exact ((double) x);
        const double error = std::abs ((double) fast (x) - want);
        return relative ? error / std::abs (want) : error;
    }

    double worst (double from, double to, int count, float denseFrom, float denseTo, double& where) const
    {
        double largest = 0.0;
        auto look = [&] (float x)
        {
            const double error = errorAt (x);
            if (! (error <= largest))
            {
                largest = error;
                where = x;
            }
        };
        for (int i = 0; i <= count; ++i)
            look ((float) (from + (to - from) * i / count));
        for (float x = denseFrom; x <= denseTo; x = std::nextafter (x, denseTo + 1.0f))
            look (x);
        return largest;
    }
};

double exactTan (double x)
{
    return std::tan (x);
}
double exactExp2 (double x)
{
    return std::exp2 (x);
}
} // namespace

// The phaser's all-pass coefficients come from tan over 0..0.8 and 2^x over the
// sweep's 0..3.2 octaves; each stays within its stated bound there, checked on a
// fine grid and over every float where the error peaks (tan near 0.8, where the
// fit is stretched past pi/4; 2^x just beyond a half, where it rounds to the next
// whole power).
TEST (FastTanAndExp2, StayWithinTheirErrorBounds)
{
    const struct
    {
        const char* name;
        ErrorSearch search;
        double from, to;
        float denseFrom, denseTo;
        double bound;
    } cases[] {
        { "tan", { velto::fastTan, exactTan, false }, 0.0, 0.8, 0.79f, 0.8f, 2.4e-7 },
        { "exp2", { velto::fastExp2, exactExp2, true }, 0.0, 63.999, 0.4995f, 0.5035f, 1.1e-7 },
        { "exp2 over the sweep", { velto::fastExp2, exactExp2, true }, 0.0, 3.2, 2.4995f, 2.5035f, 1.1e-7 },
    };
    for (const auto& c : cases)
    {
        double where = 0.0;
        EXPECT_LT (c.search.worst (c.from, c.to, 1 << 20, c.denseFrom, c.denseTo, where), c.bound) << c.name << " at " << where;
    }
}

TEST (FastTanAndExp2, ExactWherePromised)
{
    // tan: 0 at 0 and held at tan 0.8 beyond it.
    EXPECT_EQ (velto::fastTan (0.0f), 0.0f);
    for (float x : { 0.80001f, 1.0f, 3.0f })
        EXPECT_EQ (velto::fastTan (x), velto::fastTan (0.8f)) << x;
    // 2^x: whole powers of two exactly.
    for (int k = 0; k < 64; ++k)
        EXPECT_EQ (velto::fastExp2 ((float) k), std::ldexp (1.0f, k)) << k;
}
