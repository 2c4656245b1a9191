#pragma once

#include "engine/Engine.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

// Small synthetic recordings and helpers for the engine tests: no sample bank needed.
namespace qktest
{

inline std::vector<int16_t> sineFrames (double frequency, double rate, int frames, double amplitude = 0.5)
{
    std::vector<int16_t> data ((size_t) frames + 4, 0);
    for (int i = 0; i < frames; ++i)
        data[(size_t) i] = (int16_t) std::lround (32767.0 * amplitude * std::sin (2.0 * M_PI * frequency * i / rate));
    return data;
}

inline double noteHz (double note) { return 440.0 * std::pow (2.0, (note - 69.0) / 12.0); }

// One sine recording per key, each at the pitch of its own note.
struct SyntheticKeys
{
    double rate;
    int frames;
    std::vector<std::vector<int16_t>> data;

    SyntheticKeys (double keyRate, int numFrames) : rate (keyRate), frames (numFrames)
    {
        for (int k = 0; k < velto::kNumKeys; ++k)
            data.push_back (sineFrames (noteHz (velto::kFirstKeyNote + k), rate, frames));
    }

    void install (velto::Engine& e) const
    {
        for (int k = 0; k < velto::kNumKeys; ++k)
            e.keySamples[k] = { data[(size_t) k].data(), frames, 0.0f, 1.0f };
        e.keyRate = rate;
        e.hasKeys = true;
    }
};

// One synthetic layer recording (a sine at its root's pitch).
struct SyntheticLayer
{
    std::vector<int16_t> left, right;
    velto::LayerSample record;
};

inline SyntheticLayer makeLayer (int group, int root, double rate, int frames, int loopStart = -1, int loopEnd = -1,
                                 bool stereo = false, double amplitude = 0.5)
{
    SyntheticLayer layer;
    const double f = noteHz (root);
    layer.left = sineFrames (f, rate, frames, amplitude);
    if (stereo)
        layer.right = sineFrames (f, rate, frames, amplitude * 0.5);
    layer.record.numFrames = frames;
    layer.record.sourceRate = rate;
    layer.record.group = group;
    layer.record.rootNote = root;
    layer.record.loopStart = loopStart;
    layer.record.loopEnd = loopEnd;
    return layer;
}

// Looped string groups 0 to 5, one recording each at `root`.
inline std::vector<SyntheticLayer> loopedStringSet (int root, double rate = 48000.0, int frames = 24000)
{
    std::vector<SyntheticLayer> layers;
    for (int g = 0; g <= 5; ++g)
        layers.push_back (makeLayer (g, root, rate, frames, 1000, frames - 1000));
    return layers;
}

// Installs layer records (pointers into `layers`, which must outlive the engine's use).
inline void installLayers (velto::Engine& e, std::vector<SyntheticLayer>& layers)
{
    int count = 0;
    for (auto& l : layers)
    {
        l.record.left = l.left.data();
        l.record.right = l.right.empty() ? l.left.data() : l.right.data();
        e.layerSamples[count++] = l.record;
    }
    e.layerCount = count;
    e.hasLayers = true;
}

// An engine prepared at `rate` with every effect off and faded out.
inline std::unique_ptr<velto::Engine> quietEngine (double rate)
{
    auto e = std::make_unique<velto::Engine>();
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

inline double cents (double measured, double expected) { return 1200.0 * std::log2 (measured / expected); }

inline double rms (const std::vector<float>& x, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += (double) x[i] * x[i];
    return std::sqrt (sum / (double) (to - from));
}

// Time constant of the fade that `faded` shows against `held`, the same sound left to run
// on: their level ratio over 20 ms windows `early` and `late` seconds in.
inline double fadeTimeConstant (const std::vector<float>& faded, const std::vector<float>& held, double early,
                                double late, double rate)
{
    const auto levelAt = [&] (double t) {
        const auto from = (size_t) (t * rate), to = from + (size_t) (0.02 * rate);
        return rms (faded, from, to) / rms (held, from, to);
    };
    return (late - early) / std::log (levelAt (early) / levelAt (late));
}

} // namespace qktest
