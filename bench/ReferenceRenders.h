// Reference renders: the output of every case as raw 32-bit floats
// (interleaved left, right, native byte order) in a folder, so a changed
// engine's output can be compared with an earlier one's sample by sample.
#pragma once

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace bench
{
inline bool writeRender (const std::string& path, const std::vector<float>& samples)
{
    FILE* f = std::fopen (path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool written = std::fwrite (samples.data(), sizeof (float), samples.size(), f) == samples.size();
    return std::fclose (f) == 0 && written;
}

inline bool readRender (const std::string& path, std::vector<float>& samples)
{
    FILE* f = std::fopen (path.c_str(), "rb");
    if (f == nullptr)
        return false;
    samples.clear();
    float chunk[4096];
    size_t got = 0;
    while ((got = std::fread (chunk, sizeof (float), 4096, f)) > 0)
        samples.insert (samples.end(), chunk, chunk + got);
    std::fclose (f);
    return true;
}

// The bound a changed engine's render is held to against its reference: the
// largest difference at most 2^-17 of full scale (about -102 dBFS) and the
// residual (render minus reference) at least 100 dB under the reference's RMS.
constexpr double kMaxDifferenceBound = 0x1p-17;
constexpr double kResidualBoundDb = 100.0;

struct Comparison
{
    bool found = false, sameLength = false, bitIdentical = false;
    // Over the common length; infinite where either side is not a number.
    double maxAbsDifference = 0.0;
    // How far the residual's RMS lies under the reference's, in dB: infinite for
    // identical renders, minus infinity for a residual under silence.
    double residualDb = INFINITY;

    // log2 of the largest difference (minus infinity for none).
    double maxDifferenceLog2() const { return std::log2 (maxAbsDifference); }

    bool withinBound() const
    {
        return found && sameLength && maxAbsDifference <= kMaxDifferenceBound && residualDb >= kResidualBoundDb;
    }
};

// The residual's level under the reference's, in dB, from their sums of squares.
inline double residualDb (double referenceEnergy, double residualEnergy)
{
    if (std::isnan (residualEnergy))
        return -INFINITY;
    if (! (residualEnergy > 0.0))
        return INFINITY; // identical
    return 10.0 * std::log10 (referenceEnergy / residualEnergy);
}

inline Comparison compareSamples (const std::vector<float>& reference, const std::vector<float>& samples)
{
    Comparison c;
    c.found = true;
    c.sameLength = reference.size() == samples.size();
    const size_t common = std::min (reference.size(), samples.size());
    double referenceEnergy = 0.0, residualEnergy = 0.0;
    for (size_t i = 0; i < common; ++i)
    {
        const double r = reference[i], d = (double) samples[i] - r;
        referenceEnergy += r * r;
        residualEnergy += d * d;
        c.maxAbsDifference = std::isnan (d) ? INFINITY : std::max (c.maxAbsDifference, std::fabs (d));
    }
    c.residualDb = residualDb (referenceEnergy, residualEnergy);
    c.bitIdentical = c.sameLength && std::memcmp (reference.data(), samples.data(), common * sizeof (float)) == 0;
    return c;
}

inline Comparison compareRender (const std::string& path, const std::vector<float>& samples)
{
    std::vector<float> reference;
    if (! readRender (path, reference))
        return {};
    return compareSamples (reference, samples);
}
} // namespace bench
