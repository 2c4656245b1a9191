#pragma once

#include "engine/SampleTypes.h"

#include <cstddef>
#include <cstdint>

// A fingerprint of decoded sample memory, so that two builds of the bank can be compared
// sample for sample without keeping the samples: 64-bit FNV-1a over the samples' bytes, low
// byte first.
namespace tabledigest
{
constexpr uint64_t kEmpty = 0xcbf29ce484222325ull;

inline uint64_t add (uint64_t h, const int16_t* samples, size_t count)
{
    for (size_t i = 0; i < count; ++i)
    {
        const auto u = (uint16_t) samples[i];
        h = (h ^ (u & 0xffu)) * 0x100000001b3ull;
        h = (h ^ (u >> 8)) * 0x100000001b3ull;
    }
    return h;
}

inline uint64_t addValue (uint64_t h, uint64_t value)
{
    for (int b = 0; b < 8; ++b)
        h = (h ^ ((value >> (8 * b)) & 0xffu)) * 0x100000001b3ull;
    return h;
}

// A key's samples, guard frames included, and its record.
inline uint64_t ofKey (const velto::KeySample& key)
{
    uint64_t h = addValue (kEmpty, (uint64_t) key.numFrames);
    return key.data == nullptr ? h : add (h, key.data, (size_t) key.numFrames + 4);
}

// A layer's channels, guard frames included, and its frame count and rate.
inline uint64_t ofLayer (const velto::LayerSample& layer)
{
    uint64_t h = addValue (kEmpty, (uint64_t) layer.numFrames);
    h = addValue (h, (uint64_t) layer.sourceRate);
    h = add (h, layer.left, (size_t) layer.numFrames + 4);
    h = addValue (h, layer.left == layer.right ? 1u : 2u);
    return layer.left == layer.right ? h : add (h, layer.right, (size_t) layer.numFrames + 4);
}
} // namespace tabledigest
