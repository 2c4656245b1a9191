#include "editor/BackgroundImages.h"
#include "editor/SharedImages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace velto::ui;

TEST (BackgroundImages, NoiseSequenceFromTheSeed)
{
    ImageNoise noise (7);
    EXPECT_NEAR (noise.next(), 0.000627069f, 5.0e-9f);
    EXPECT_NEAR (noise.next(), 0.117760f, 5.0e-7f);

    // A state whose next draw has all 32 bits set would round to 1.0 in single precision;
    // the draw stays below 1. (0xdfe05bcb1365 inverts the multiplier modulo 2^48.)
    ImageNoise top (0);
    top.x = ((0xffffffffull << 16) - 11ull) * 0xdfe05bcb1365ull;
    const auto u = top.next();
    EXPECT_LT (u, 1.0f);
}

TEST (BackgroundImages, SkippingDrawsLandsWhereTakingThemDoes)
{
    // clang-format off
    const std::uint64_t counts[] { 0, 1, 2, 3, 2340, 2340ull * 427 + 5, 2340ull * 856 };
    // clang-format on
    for (const auto count : counts)
    {
        ImageNoise taken (7), skipped (7);
        for (std::uint64_t i = 0; i < count; ++i)
            taken.next();
        skipped.skip (count);
        EXPECT_EQ (skipped.x, taken.x) << count;
    }
}

namespace
{
bool sameBytes (const juce::Image& a, const juce::Image& b)
{
    if (a.getBounds() != b.getBounds() || a.getFormat() != b.getFormat())
        return false;
    juce::Image::BitmapData da (a, juce::Image::BitmapData::readOnly);
    juce::Image::BitmapData db (b, juce::Image::BitmapData::readOnly);
    for (int y = 0; y < a.getHeight(); ++y)
        if (std::memcmp (da.getLinePointer (y), db.getLinePointer (y), (size_t) (a.getWidth() * da.pixelStride)) != 0)
            return false;
    return true;
}
} // namespace

TEST (BackgroundImages, ThePaperDoesNotDependOnHowManyBandsMakeIt)
{
    const auto rowAfterRow = makePaper (1);
    for (const auto bands : { 2, 4, 7, 856 })
        EXPECT_TRUE (sameBytes (makePaper (bands), rowAfterRow)) << bands;
}

TEST (BackgroundImages, TheSharedImagesAreTheOnesMadeHere)
{
    // Made ahead when the first processor of the process was built, or now: the same pixels.
    auto& shared = *SharedImages::getInstance();
    const auto paper = makePaper();
    const auto texture = makeTexture();
    EXPECT_TRUE (sameBytes (shared.paper(), paper));
    EXPECT_TRUE (sameBytes (shared.texture(), texture));
    for (const auto width : { 644, 1170, 1287 })
    {
        const auto scale = (float) width / 1170.0f;
        const auto height = juce::roundToInt (428.0f * scale);
        const auto& copies = shared.at (scale);
        EXPECT_TRUE (sameBytes (copies.paper, paper.rescaled (width, height, juce::Graphics::highResamplingQuality))) << width;
        EXPECT_TRUE (sameBytes (copies.texture, texture.rescaled (width, height, juce::Graphics::highResamplingQuality)))
            << width;
    }
}

TEST (BackgroundImages, PaperStartsWithTheKnownGreys)
{
    const auto paper = makePaper();
    ASSERT_EQ (paper.getWidth(), 2340);
    ASSERT_EQ (paper.getHeight(), 856);
    const int expected[] { 41, 40, 40 };
    for (int px = 0; px < 3; ++px)
    {
        const auto c = paper.getPixelAt (px, 0);
        EXPECT_EQ (c.getAlpha(), 255);
        EXPECT_EQ (c.getRed(), expected[px]) << px;
        EXPECT_EQ (c.getGreen(), c.getRed());
        EXPECT_EQ (c.getBlue(), c.getRed());
    }
    // Opaque everywhere, and never far from the dark grey of the ramp.
    for (int py = 0; py < 856; py += 37)
        for (int px = 0; px < 2340; px += 41)
        {
            const auto c = paper.getPixelAt (px, py);
            ASSERT_EQ (c.getAlpha(), 255);
            ASSERT_GE (c.getRed(), 20);
            ASSERT_LE (c.getRed(), 55);
        }
}

TEST (BackgroundImages, TwoBuildsAreByteIdentical)
{
    for (const auto& make :
         { std::function<juce::Image()> ([] { return makePaper(); }), std::function<juce::Image()> (makeTexture) })
    {
        const auto a = make();
        const auto b = make();
        juce::Image::BitmapData da (a, juce::Image::BitmapData::readOnly);
        juce::Image::BitmapData db (b, juce::Image::BitmapData::readOnly);
        for (int y = 0; y < a.getHeight(); ++y)
            ASSERT_EQ (std::memcmp (da.getLinePointer (y), db.getLinePointer (y), (size_t) (a.getWidth() * da.pixelStride)), 0)
                << "row " << y;
    }
}

TEST (BackgroundImages, TextureHoldsOnlyStrokesOverThePanel)
{
    const auto texture = makeTexture();
    ASSERT_EQ (texture.getWidth(), 2340);
    ASSERT_EQ (texture.getHeight(), 856);

    // Strokes start at x 686 or more and always point rightwards: nothing lies over the tines.
    int marked = 0;
    for (int py = 0; py < 856; ++py)
        for (int px = 0; px < 2340; ++px)
        {
            const auto alpha = texture.getPixelAt (px, py).getAlpha();
            if (alpha == 0)
                continue;
            ++marked;
            ASSERT_GE (px, 2 * 686 - 2) << py;
        }
    EXPECT_GT (marked, 500);

    // The first stroke: white, alpha byte 7, starting near (686.90, 324.26) and running
    // almost level to the right for about 5.27 units.
    // A one-pixel line split over two rows: the alphas of a column across the stroke add up to
    // the stroke's alpha byte (7 for the first, white stroke; 38 for the second, black one).
    const auto columnAlpha = [&texture] (int px, int fromY, int toY, bool white)
    {
        int sum = 0;
        for (int py = fromY; py < toY; ++py)
        {
            const auto c = texture.getPixelAt (px, py);
            if (c.getAlpha() > 0)
            {
                EXPECT_EQ (c.getRed() > 128, white) << px << ", " << py;
            }
            sum += c.getAlpha();
        }
        return sum;
    };
    EXPECT_NEAR (columnAlpha (2 * 689, 2 * 318, 2 * 330, true), 7, 1);
    EXPECT_NEAR (columnAlpha (2 * 724, 2 * 298, 2 * 310, false), 38, 2);
}
