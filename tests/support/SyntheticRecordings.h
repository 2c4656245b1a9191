#pragma once

#include "engine/Engine.h"

#include <cmath>
#include <cstdint>
#include <vector>

// Synthetic recordings, sines at the pitch of their notes, that stand in for the sample bank's
// tables: the engine's tests and the voices bench play them.
namespace qktest
{

inline std::vector<int16_t> sineFrames (double frequency, double rate, int frames, double amplitude = 0.5)
{
    std::vector<int16_t> data ((size_t) frames + 4, 0);
    for (int i = 0; i < frames; ++i)
        data[(size_t) i] = (int16_t) std::lround (32767.0 * amplitude * std::sin (2.0 * M_PI * frequency * i / rate));
    return data;
}

inline double noteHz (double note)
{
    return 440.0 * std::pow (2.0, (note - 69.0) / 12.0);
}

// One sine recording per key, each at the pitch of its own note.
struct SyntheticKeys
{
    double rate;
    int frames;
    std::vector<std::vector<int16_t>> data;

    SyntheticKeys (double keyRate, int numFrames, double amplitude = 0.5) : rate (keyRate), frames (numFrames)
    {
        for (int k = 0; k < velto::kNumKeys; ++k)
            data.push_back (sineFrames (noteHz (velto::kFirstKeyNote + k), rate, frames, amplitude));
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

} // namespace qktest
