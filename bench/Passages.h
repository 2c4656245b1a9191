// The passages render_bench plays, as MIDI events in milliseconds, so the
// plug-in and the yardstick receive exactly the same notes, velocities,
// pedal and timing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace bench
{
struct MidiEvent
{
    int64_t ms;
    uint8_t bytes[3];
};

struct Passage
{
    std::string name;
    std::string key; // file-name friendly
    int lengthMs;
    std::vector<MidiEvent> events; // sorted by time, all before lengthMs
};

constexpr uint8_t kNoteOn = 0x90, kNoteOff = 0x80, kController = 0xb0;
constexpr uint8_t kSustain = 64, kAllSoundOff = 120;
constexpr int kPassageMs = 4000;

inline Passage oneHeldNote()
{
    return { "one note held 4 s", "one-note", kPassageMs, { { 0, { kNoteOn, 60, 100 } } } };
}

inline Passage sixteenNoteChord()
{
    Passage p { "16-note chord", "chord16", kPassageMs, {} };
    const int notes[16] = { 36, 40, 43, 48, 52, 55, 60, 64, 67, 72, 76, 79, 84, 88, 91, 96 };
    for (int k = 0; k < 16; ++k)
        p.events.push_back ({ 0, { kNoteOn, (uint8_t) notes[k], (uint8_t) (80 + k) } });
    return p;
}

// Pedal down, then 64 short notes 30 ms apart: 56 keys (36 ... 91 in a
// scrambled order) and 8 of them struck again, so 56 keys sound at the end.
inline Passage pedalledNotes()
{
    Passage p { "64 notes under the pedal, 56 sounding", "pedal64", kPassageMs, {} };
    p.events.push_back ({ 0, { kController, kSustain, 127 } });
    std::vector<MidiEvent> offs;
    for (int i = 0; i < 64; ++i)
    {
        const int note = 36 + (i < 56 ? (i * 23) % 56 : ((i - 56) * 7 + 3) * 23 % 56);
        const int64_t at = 10 + 30 * (int64_t) i;
        p.events.push_back ({ at, { kNoteOn, (uint8_t) note, (uint8_t) (70 + (i * 13) % 50) } });
        p.events.push_back ({ at + 20, { kNoteOff, (uint8_t) note, 0 } });
    }
    std::stable_sort (p.events.begin(), p.events.end(), [] (const MidiEvent& a, const MidiEvent& b) { return a.ms < b.ms; });
    return p;
}

inline std::vector<Passage> allPassages()
{
    return { oneHeldNote(), sixteenNoteChord(), pedalledNotes() };
}

// The passage played `repeats` times back to back; each playing ends with
// the pedal up and all sound off, so the next one starts from silence. The
// stream's last events lie at its very end.
inline std::vector<MidiEvent> repeatedEvents (const Passage& p, int repeats)
{
    std::vector<MidiEvent> out;
    for (int r = 0; r < repeats; ++r)
    {
        const int64_t offset = (int64_t) r * p.lengthMs;
        for (const auto& e : p.events)
            out.push_back ({ e.ms + offset, { e.bytes[0], e.bytes[1], e.bytes[2] } });
        const int64_t end = offset + p.lengthMs;
        out.push_back ({ end, { kController, kSustain, 0 } });
        out.push_back ({ end, { kController, kAllSoundOff, 0 } });
    }
    return out;
}
} // namespace bench
