#pragma once

#include <juce_graphics/juce_graphics.h>

#include <cstdint>

namespace velto::ui
{
// The images' own random source: a 48-bit linear congruential generator, so the
// images come out the same on every opening and every machine.
struct ImageNoise
{
    explicit ImageNoise (std::uint64_t seed) : x (seed) { }

    float next()
    {
        x = x * 25214903917ull + 11ull;
        const auto bits = (std::uint32_t) ((x >> 16) & 0xffffffffull);
        return std::min ((float) bits * 0x1p-32f, 0.9999999f);
    }

    // Moves on as many draws as `count` would take, without taking them: x becomes
    // A^n x + c (A^(n-1) + ... + A + 1), from the powers of the step by repeated squaring.
    void skip (std::uint64_t count)
    {
        std::uint64_t multiplier = 1, increment = 0;
        std::uint64_t stepMultiplier = 25214903917ull, stepIncrement = 11ull;
        for (; count > 0; count >>= 1)
        {
            if ((count & 1) != 0)
            {
                multiplier *= stepMultiplier;
                increment = increment * stepMultiplier + stepIncrement;
            }
            stepIncrement *= stepMultiplier + 1;
            stepMultiplier *= stepMultiplier;
        }
        x = x * multiplier + increment;
    }

    std::uint64_t x;
};

// Twice the canvas in each direction, so painting stays sharp up to a scale of 2.
inline constexpr int kImageWidth = 2340;
inline constexpr int kImageHeight = 856;

// The paper's rows are made in bands, each band on a thread of its own beside the caller's;
// the draws of each band are those it would take in turn, so the pixels do not depend on it.
juce::Image makePaper (int bands = 4);
juce::Image makeTexture();
} // namespace velto::ui
