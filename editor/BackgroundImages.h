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

    std::uint64_t x;
};

// Twice the canvas in each direction, so painting stays sharp up to a scale of 2.
inline constexpr int kImageWidth = 2340;
inline constexpr int kImageHeight = 856;

juce::Image makePaper();
juce::Image makeTexture();
} // namespace velto::ui
