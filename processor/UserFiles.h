#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

// Reading and writing the files a user keeps beside the plug-in (the settings file, preset
// files, the desktop's folder list). Anything may stand at such a path: a FIFO, a device, a
// huge or half-written file. These never wait on one and never read past a bound.
namespace userfiles
{
// Settings, folder lists and presets are small; no real one comes near this size.
constexpr int64_t maxKeptFileBytes = 1 << 20;

struct Contents
{
    enum class Outcome
    {
        read,    // a regular file of at most the bound, read whole
        missing, // nothing at the path
        refused  // something else: not a regular file, too large, or not readable
    };
    Outcome outcome = Outcome::refused;
    juce::MemoryBlock bytes;
};

// The whole content of a regular file of at most maxBytes. Opened without blocking and checked
// on the opened file before anything is read, so a FIFO or device put at the path is refused at
// once.
Contents readRegularFile (const juce::File& file, int64_t maxBytes = maxKeptFileBytes);

// Writes the bytes to a new hidden file beside the target, flushes it to the disk and only then
// renames it over the target. False when any step fails (a read-only or full disk, a short
// write); the target is then as it was and the temporary file is gone.
bool replaceWholeFile (const juce::File& target, const void* data, size_t numBytes);

// The bytes of a temporary name beyond the target's own name ("." before it, "." and six
// characters after it).
constexpr size_t temporaryNameExtraBytes = 8;
} // namespace userfiles
