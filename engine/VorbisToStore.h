#pragma once

#include "SampleArena.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

struct OggVorbis_File;

namespace velto
{
// One channel in the stored format: signed 16-bit samples followed by kGuardFrames zeros.
using StoredSamples = std::vector<int16_t, ArenaAllocator<int16_t>>;

constexpr int kGuardFrames = 4;

// The stored sample format: x times 32767 in single precision, rounded to the nearest integer
// (ties to even) and clamped to +-32767; NaN is stored as 0.
inline int16_t toStored (float x) noexcept
{
    const float y = x * 32767.0f;
    const float clamped = y < -32767.0f ? -32767.0f : (y > 32767.0f ? 32767.0f : y);
    const float number = std::isnan (clamped) ? 0.0f : clamped;
    // Adding and removing 1.5 * 2^23 rounds to the nearest integer, ties to even.
    return (int16_t) (int) ((number + 12582912.0f) - 12582912.0f);
}

// n samples converted to the stored format (written without branches so that it vectorises).
void storeSamples (const float* in, int16_t* out, size_t n) noexcept;

// One decoded file in the stored format.
struct StoredFile
{
    SampleArena* arena = nullptr;        // where the channels' memory comes from (none: the heap)
    std::vector<StoredSamples> channels; // each numFrames + kGuardFrames long
    int numFrames = 0;
    double sampleRate = 0.0;
};

// Ogg Vorbis bytes read in place by libvorbisfile, with the semantics of a seekable stream
// over memory (positions outside the bytes are clamped to them).
struct VorbisMemory
{
    const unsigned char* bytes = nullptr;
    size_t size = 0;
    size_t position = 0;
};

// Opens vf over the bytes; returns ov_open_callbacks' result (0 on success, after which
// ov_clear must follow).
int openVorbisMemory (VorbisMemory& source, OggVorbis_File& vf);

// Decodes Ogg Vorbis bytes straight into the stored format, keeping at most maxChannels
// channels: the decoder's own output is converted into the store in one pass, with no buffer
// in between. False when the bytes do not open as Ogg Vorbis (or claim an absurd length);
// frames the stream claims but does not hold are stored as zeros.
bool decodeVorbisToStore (const void* data, size_t size, size_t maxChannels, StoredFile& file);
} // namespace velto
