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

struct Comparison
{
    bool found = false, sameLength = false, bitIdentical = false;
    double maxAbsDifference = 0.0; // over the common length; infinite where either side is not a number
};

inline Comparison compareRender (const std::string& path, const std::vector<float>& samples)
{
    Comparison c;
    std::vector<float> reference;
    c.found = readRender (path, reference);
    if (! c.found)
        return c;
    c.sameLength = reference.size() == samples.size();
    const size_t common = std::min (reference.size(), samples.size());
    for (size_t i = 0; i < common; ++i)
    {
        const double d = std::fabs ((double) reference[i] - (double) samples[i]);
        c.maxAbsDifference = std::isnan (d) ? INFINITY : std::max (c.maxAbsDifference, d);
    }
    c.bitIdentical = c.sameLength && std::memcmp (reference.data(), samples.data(), common * sizeof (float)) == 0;
    return c;
}
} // namespace bench
