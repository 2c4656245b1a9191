// Writes a one-track standard MIDI file whose ticks are milliseconds
// (1000 ticks per quarter note at 60 beats per minute).
#pragma once

#include "Passages.h"

#include <cstdio>
#include <string>
#include <vector>

namespace bench
{
namespace midifile
{
inline void bigEndian (std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back ((uint8_t) (value >> (8 * i)));
}

inline void variableLength (std::vector<uint8_t>& out, uint32_t value)
{
    uint8_t groups[5];
    int count = 0;
    do
    {
        groups[count++] = (uint8_t) (value & 0x7f);
        value >>= 7;
    } while (value != 0);
    while (count > 1)
        out.push_back (groups[--count] | 0x80);
    out.push_back (groups[0]);
}
} // namespace midifile

// Selects bank 0, `program` on channel 1 at tick 0, plays `events`, and
// ends the track at `endMs`.
inline bool writeMidiFile (const std::string& path, int program, const std::vector<MidiEvent>& events, int64_t endMs)
{
    using namespace midifile;
    std::vector<uint8_t> track;
    const uint8_t tempo[] = { 0x00, 0xff, 0x51, 0x03, 0x0f, 0x42, 0x40 }; // 1,000,000 us per quarter
    track.insert (track.end(), std::begin (tempo), std::end (tempo));
    const uint8_t select[] = { 0x00, 0xb0, 0x00, 0x00, 0x00, 0xc0, (uint8_t) program };
    track.insert (track.end(), std::begin (select), std::end (select));
    int64_t last = 0;
    for (const auto& e : events)
    {
        variableLength (track, (uint32_t) (e.ms - last));
        last = e.ms;
        const int size = (e.bytes[0] & 0xf0) == 0xc0 ? 2 : 3;
        track.insert (track.end(), e.bytes, e.bytes + size);
    }
    variableLength (track, (uint32_t) (endMs > last ? endMs - last : 0));
    const uint8_t endOfTrack[] = { 0xff, 0x2f, 0x00 };
    track.insert (track.end(), std::begin (endOfTrack), std::end (endOfTrack));

    std::vector<uint8_t> file = { 'M', 'T', 'h', 'd' };
    bigEndian (file, 6, 4);
    bigEndian (file, 0, 2);    // format 0
    bigEndian (file, 1, 2);    // one track
    bigEndian (file, 1000, 2); // ticks per quarter
    file.insert (file.end(), { 'M', 'T', 'r', 'k' });
    bigEndian (file, (uint32_t) track.size(), 4);
    file.insert (file.end(), track.begin(), track.end());

    FILE* f = std::fopen (path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool written = std::fwrite (file.data(), 1, file.size(), f) == file.size();
    return std::fclose (f) == 0 && written;
}
} // namespace bench
