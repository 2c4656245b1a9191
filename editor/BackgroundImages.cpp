/*
 * Builds the editor's two background images in software. makePaper gives each pixel a grey from
 * paperLevel: a diagonal gradient, a ripple shaped per row, grain from one noise draw, and a soft
 * bright patch. The row noise and two phases are drawn first from a generator seeded with 7. Each
 * band of rows then resumes that generator past the draws of the rows above it, so bands drawn on
 * separate threads fill the image as one pass would. makeTexture draws 220 short translucent
 * strokes from a generator seeded with 23.
 */
#include "editor/BackgroundImages.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace velto::ui
{
namespace
{
// Written as separate statements so every product is rounded to single precision on
// its own, whatever the compiler would otherwise fuse.
float paperLevel (float fx, float fy, float rs, float p1, float p2, float grain)
{
    const auto t = std::clamp (0.36f * fx + 0.64f * fy, 0.0f, 1.0f);

    float base;
    // The three ramps meet: 42 at t = 0 falls to 34 at 0.38 and to 29 at 0.72, then rises to 35 at
    // 1, so the gradient has no steps.
    if (t < 0.38f)
        base = 42.0f - 8.0f * t / 0.38f;
    else if (t < 0.72f)
        base = 34.0f - 5.0f * (t - 0.38f) / 0.34f;
    else
        base = 29.0f + 6.0f * (t - 0.72f) / 0.28f;

    const auto ripple = 0.6f * std::sin (2.0f * rs + 9.0f * fx + p1) * std::sin (31.0f * fx + p2);
    auto v = 1.6f * rs + ripple + base;
    v = v + 2.4f * (grain - 0.5f);

    // Distance from the point (820, 40) in 1170 by 428 units, stretched by 520 across and 300
    // down; the patch adds 4.4 at that point and nothing from d = 0.7 outward.
    const auto dx = (1170.0f * fx - 820.0f) / 520.0f;
    const auto dy = (428.0f * fy - 40.0f) / 300.0f;
    const auto d = std::sqrt (dx * dx + dy * dy);
    return v + 4.4f * std::max (0.0f, 1.0f - d / 0.7f);
}

juce::uint8 alphaByte (float alpha)
{
    // Clamps before rounding; for example 0.025 gives 255 × 0.025 = 6.375, stored as 6.
    if (alpha <= 0.0f)
        return 0;
    if (alpha >= 1.0f)
        return 255;
    return (juce::uint8) std::lround (255.0f * alpha);
}
} // namespace

namespace
{
struct PaperRows
{
    std::vector<float> rowNoise;
    float p1 = 0.0f, p2 = 0.0f;
    // The generator as it stands before the first pixel's draw.
    ImageNoise firstPixel { 7 };
};

PaperRows paperRows()
{
    PaperRows rows;
    rows.rowNoise.resize ((size_t) kImageHeight);
    for (auto& r : rows.rowNoise)
        r = 2.0f * rows.firstPixel.next() - 1.0f;
    rows.p1 = 6.283f * rows.firstPixel.next();
    rows.p2 = 6.283f * rows.firstPixel.next();
    return rows;
}

void makePaperRows (const juce::Image::BitmapData& pixels, const PaperRows& rows, int fromRow, int toRow)
{
    auto noise = rows.firstPixel;
    noise.skip ((std::uint64_t) fromRow * (std::uint64_t) kImageWidth);
    for (int py = fromRow; py < toRow; ++py)
    {
        const auto fy = (float) py / (float) kImageHeight;
        // Each row's shift blends 55 % of its own noise with 45 % of the row above; row 0 has no
        // row above and uses its own noise twice.
        const auto rs = 0.55f * rows.rowNoise[(size_t) py] + 0.45f * rows.rowNoise[(size_t) std::max (py - 1, 0)];
        auto* line = pixels.getLinePointer (py);

        for (int px = 0; px < kImageWidth; ++px)
        {
            const auto fx = (float) px / (float) kImageWidth;
            const auto v = paperLevel (fx, fy, rs, rows.p1, rows.p2, noise.next());
            const auto grey = (juce::uint32) std::clamp ((int) std::nearbyint (v), 0, 255);
            const auto argb = 0xff000000u | (grey << 16) | (grey << 8) | grey;
            std::memcpy (line + (size_t) px * (size_t) pixels.pixelStride, &argb, sizeof (argb));
        }
    }
}
} // namespace

juce::Image makePaper (int bands)
{
    juce::Image image (juce::Image::ARGB, kImageWidth, kImageHeight, false, juce::SoftwareImageType());
    const auto rows = paperRows();
    const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::writeOnly);

    // Clamping keeps at least one row in every band; firstRowOf splits the rows evenly, so 3 bands
    // over 10 rows start at rows 0, 3 and 6.
    bands = std::clamp (bands, 1, kImageHeight);
    const auto firstRowOf = [bands] (int band) { return kImageHeight * band / bands; };
    std::vector<std::thread> others;
    for (int band = 1; band < bands; ++band)
    {
        try
        {
            others.emplace_back (makePaperRows, std::cref (pixels), std::cref (rows), firstRowOf (band), firstRowOf (band + 1));
        }
        catch (const std::system_error&)
        {
            // No thread to be had: this one makes the band.
            makePaperRows (pixels, rows, firstRowOf (band), firstRowOf (band + 1));
        }
    }
    // This thread takes band 0 after starting the others, then joins them before returning, since
    // they write through pixels and read rows, both locals here.
    makePaperRows (pixels, rows, 0, firstRowOf (1));
    for (auto& other : others)
        other.join();
    return image;
}

juce::Image makeTexture()
{
    juce::Image image (juce::Image::ARGB, kImageWidth, kImageHeight, true, juce::SoftwareImageType());
    ImageNoise noise (23);

    juce::Graphics g (image);
    g.addTransform (juce::AffineTransform::scale (2.0f));

    for (int stroke = 0; stroke < 220; ++stroke)
    {
        float u[9];
        for (auto& draw : u)
            draw = noise.next();

        const juce::Point<float> start (686.0f + 438.0f * u[0], 38.0f + 352.0f * u[1]);
        const auto length = 3.0f + u[2] * (u[3] < 0.15f ? 36.0f : 16.0f);
        // When u[4] is below 0.55 the stroke lies within 10 degrees of level, otherwise within 80.
        const auto degrees = u[4] < 0.55f ? 20.0f * u[5] - 10.0f : 160.0f * u[5] - 80.0f;
        const auto radians = degrees * 0.0174533f;
        // For draws between 0 and 1, white strokes get alpha bytes from 6 to 19 and black ones
        // from 31 to 66.
        const auto colour = u[6] < 0.8f ? juce::Colour::fromRGBA (255, 255, 255, alphaByte (0.025f + 0.05f * u[7]))
                                        : juce::Colour::fromRGBA (0, 0, 0, alphaByte (0.12f + 0.14f * u[7]));
        const juce::Point<float> end (start.x + length * std::cos (radians), start.y + length * std::sin (radians));
        const auto thickness = u[8] < 0.85f ? 0.5f : 1.0f;

        juce::Path segment;
        segment.addLineSegment ({ start, end }, thickness);
        g.setColour (colour);
        g.fillPath (segment);
    }
    return image;
}
} // namespace velto::ui
