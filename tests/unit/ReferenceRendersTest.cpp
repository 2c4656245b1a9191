#include "bench/ReferenceRenders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
// A loud reference (RMS about 0.35) that a render is held against.
std::vector<float> reference()
{
    std::vector<float> r (48000);
    for (size_t i = 0; i < r.size(); ++i)
        r[i] = 0.5f * std::sin (0.01f * (float) i);
    return r;
}
} // namespace

// The numeric check of changed engines: a render passes when its largest difference
// is at most 2^-17 of full scale and its residual at least 100 dB under the
// reference's RMS; broken, longer or shorter renders never pass.
TEST (ReferenceRenders, RendersAreHeldToTheBound)
{
    struct Case
    {
        const char* what;
        float offset;   // added to every sample
        float spike;    // added to one sample
        size_t dropped; // samples missing at the end
        bool pass;
    };
    // clang-format off
    const Case cases[] = {
        { "identical",                           0.0f,       0.0f,      0, true  },
        { "one sample off by 2^-17",             0.0f,       0x1p-17f,  0, true  },
        { "one sample off by 2^-16",             0.0f,       0x1p-16f,  0, false },
        { "all off by 2^-19 (residual 105 dB)", 0x1p-19f,   0.0f,      0, true  },
        { "all off by 2^-17.5 (residual 96 dB)", 0x1.6ap-18f,0.0f,      0, false },
        { "a NaN",                               0.0f,       NAN,       0, false },
        { "a sample short",                      0.0f,       0.0f,      1, false },
    };
    // clang-format on
    const auto ref = reference();
    for (const auto& c : cases)
    {
        auto render = ref;
        for (auto& x : render)
            x += c.offset;
        render[1000] += c.spike;
        render.resize (render.size() - c.dropped);
        const auto result = bench::compareSamples (ref, render);
        EXPECT_EQ (result.withinBound(), c.pass)
            << c.what << ": " << result.maxAbsDifference << ", " << result.residualDb << " dB";
    }
}

// Under a silent reference any difference fails (no level to be under); silence
// matching silence passes.
TEST (ReferenceRenders, SilenceIsHeldToSilence)
{
    const std::vector<float> silence (1000, 0.0f);
    EXPECT_TRUE (bench::compareSamples (silence, silence).withinBound());
    auto noisy = silence;
    noisy[10] = 1.0e-9f;
    EXPECT_FALSE (bench::compareSamples (silence, noisy).withinBound());
}
