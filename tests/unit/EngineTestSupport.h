#pragma once

#include "engine/Engine.h"
#include "tests/support/SyntheticRecordings.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

// Helpers for the engine tests, which play synthetic recordings: no sample bank needed.
namespace qktest
{

// Looped string groups 0 to 5, one recording each at `root`.
inline std::vector<SyntheticLayer> loopedStringSet (int root, double rate = 48000.0, int frames = 24000)
{
    std::vector<SyntheticLayer> layers;
    for (int g = 0; g <= 5; ++g)
        layers.push_back (makeLayer (g, root, rate, frames, 1000, frames - 1000));
    return layers;
}

// An engine prepared at `rate` with every effect off and faded out, given the constants the
// plug-in plays (so the bansuri sounds at the level users hear).
inline std::unique_ptr<velto::Engine> quietEngine (double rate)
{
    auto e = std::make_unique<velto::Engine>();
    velto::applyPlayedConstants (e->targets);
    for (auto& on : e->targets.effectOn)
        on = false;
    e->prepare (rate);
    return e;
}

struct Stereo
{
    std::vector<float> left, right;
};

inline Stereo renderSamples (velto::Engine& e, int n, int span = 512)
{
    Stereo out;
    out.left.assign ((size_t) n, 0.0f);
    out.right.assign ((size_t) n, 0.0f);
    for (int done = 0; done < n;)
    {
        const int m = std::min (span, n - done);
        e.render (out.left.data() + done, out.right.data() + done, m);
        done += m;
    }
    return out;
}

// Frequency from the upward zero crossings of x[from, to).
inline double measureFrequency (const std::vector<float>& x, size_t from, size_t to, double rate)
{
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (size_t i = from + 1; i < to; ++i)
    {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
        {
            const double t = (double) (i - 1) + x[i - 1] / (double) (x[i - 1] - x[i]);
            if (first < 0.0)
                first = t;
            last = t;
            ++crossings;
        }
    }
    if (crossings < 2)
        return 0.0;
    return (crossings - 1) * rate / (last - first);
}

inline double cents (double measured, double expected)
{
    return 1200.0 * std::log2 (measured / expected);
}

inline double rms (const std::vector<float>& x, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += (double) x[i] * x[i];
    return std::sqrt (sum / (double) (to - from));
}

// Time constant of the fade that `faded` shows against `held`, the same sound left to run
// on: their level ratio over 20 ms windows `early` and `late` seconds in.
inline double fadeTimeConstant (const std::vector<float>& faded, const std::vector<float>& held, double early, double late,
                                double rate)
{
    const auto levelAt = [&] (double t)
    {
        const auto from = (size_t) (t * rate), to = from + (size_t) (0.02 * rate);
        return rms (faded, from, to) / rms (held, from, to);
    };
    return (late - early) / std::log (levelAt (early) / levelAt (late));
}

} // namespace qktest
