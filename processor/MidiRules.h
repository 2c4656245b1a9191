#pragma once

#include <cstdint>

// The audio callback's MIDI handling: turns one MIDI message into calls on an
// engine-like target, and keeps the mono-mode note stack.
//
// Target needs noteOn (int, float), noteOff (int), allNotesOff(),
// releaseSustained() and the members sustain, layerSustain, modWheel and
// pitchBend. The processor uses velto::Engine; anything with the same shape
// (a recorder, say) can stand in for it.
//
// The rules object holds references to the processor's own members, so it can
// be built on the stack for every block without copying state.
template <typename Target>
class MidiRules
{
public:
    static constexpr int kStackSize = 16;

    MidiRules (Target& targetToUse, float& midiBendRef, int (&notes)[kStackSize], float (&velocities)[kStackSize], int& count,
               int& sounding, bool& mode) noexcept
        : target (targetToUse),
          midiBend (midiBendRef),
          monoNotes (notes),
          monoVelocities (velocities),
          monoCount (count),
          monoNote (sounding),
          monoMode (mode)
    { }

    // The "mono" switch as read at a MIDI event: a change releases every
    // voice and forgets the stack.
    void followMonoSwitch (bool mono) noexcept
    {
        if (mono == monoMode)
            return;
        target.allNotesOff();
        monoCount = 0;
        monoNote = -1;
        monoMode = mono;
    }

    // Handles one raw message; the channel is ignored. viewBend is the
    // editor's bend in semitones, added to the MIDI bend.
    void handle (const uint8_t* data, int size, float viewBend) noexcept
    {
        if (data == nullptr || size < 2)
            return;

        const int status = data[0] & 0xf0;
        const int d1 = data[1] & 0x7f;
        const int d2 = size >= 3 ? (data[2] & 0x7f) : 0;

        switch (status)
        {
            case 0x90:
                if (size < 3)
                    return;
                if (d2 > 0)
                {
                    const float v = (float) d2 * (1.0f / 127.0f);
                    if (monoMode)
                        monoNoteOn (d1, v);
                    target.noteOn (d1, v);
                    return;
                }
                noteOff (d1);
                return;

            case 0x80:
                if (size < 3)
                    return;
                noteOff (d1);
                return;

            case 0xb0:
                if (size < 3)
                    return;
                controller (d1, d2);
                return;

            case 0xe0:
                if (size < 3)
                    return;
                midiBend = (float) ((d2 * 128 + d1) - 8192) * (1.0f / 8192.0f) * 2.0f;
                target.pitchBend = midiBend + viewBend;
                return;

            default: return;
        }
    }

private:
    void noteOff (int note) noexcept
    {
        if (monoMode)
            monoNoteOff (note);
        else
            target.noteOff (note);
    }

    void controller (int number, int value) noexcept
    {
        switch (number)
        {
            case 64:
                if (value >= 64)
                {
                    target.sustain = true;
                    target.layerSustain = true;
                }
                else
                {
                    target.sustain = false;
                    target.layerSustain = false;
                    target.releaseSustained();
                }
                return;

            case 1:
            {
                const float wheel = (float) value / 127.0f;
                target.modWheel = wheel < 1.0f ? wheel : 1.0f;
                return;
            }

            case 120:
            case 123:
                target.allNotesOff();
                monoCount = 0;
                monoNote = -1;
                return;

            default: return;
        }
    }

    void removeFromStack (int note) noexcept
    {
        for (int i = 0; i < monoCount; ++i)
        {
            if (monoNotes[i] != note)
                continue;
            removeAt (i);
            return;
        }
    }

    void removeAt (int index) noexcept
    {
        for (int j = index; j + 1 < monoCount; ++j)
        {
            monoNotes[j] = monoNotes[j + 1];
            monoVelocities[j] = monoVelocities[j + 1];
        }
        --monoCount;
    }

    void monoNoteOn (int note, float velocity) noexcept
    {
        removeFromStack (note);
        if (monoCount >= kStackSize)
            removeAt (0); // the oldest is forgotten, not released
        monoNotes[monoCount] = note;
        monoVelocities[monoCount] = velocity;
        ++monoCount;
        if (monoNote >= 0)
            target.noteOff (monoNote);
        monoNote = note;
    }

    void monoNoteOff (int note) noexcept
    {
        removeFromStack (note);
        if (monoNote != note)
            return;
        target.noteOff (note);
        monoNote = -1;
        if (monoCount > 0)
        {
            monoNote = monoNotes[monoCount - 1];
            target.noteOn (monoNote, monoVelocities[monoCount - 1] * 0.85f);
        }
    }

    Target& target;
    float& midiBend;
    int (&monoNotes)[kStackSize];
    float (&monoVelocities)[kStackSize];
    int& monoCount;
    int& monoNote;
    bool& monoMode;
};
