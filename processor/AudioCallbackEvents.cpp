#include "AudioCallbackEvents.h"

#include <algorithm>
#include <cstdint>

namespace
{
// A note message in the buffer: its position, its size and its three bytes.
constexpr int bytesPerNote = (int) (sizeof (int32_t) + sizeof (uint16_t)) + 3;

// Room for several thousand messages of each kind per block (prepare reserves it all); the part
// kept for the editor's notes is never taken by the copies, however many notes the host sends.
constexpr int reservedBytes = 64 * 1024;
constexpr int editorRoom = 32 * 1024;

// The messages that change what the keyboard state holds.
bool movesKeyboard (const juce::MidiMessageMetadata& event) noexcept
{
    if (event.numBytes != 3)
        return false;
    const int status = event.data[0] & 0xf0;
    constexpr int allNotesOff = 123;
    return status == 0x80 || status == 0x90 || (status == 0xb0 && event.data[1] == allNotesOff);
}
} // namespace

void BlockEvents::prepare()
{
    keyboardEvents.ensureSize (reservedBytes);
}

void BlockEvents::collect (juce::MidiKeyboardState& keyboard, const juce::MidiBuffer& block, int numSamples)
{
    keyboardEvents.clear();
    constexpr int roomForCopies = reservedBytes - editorRoom;
    for (const auto event : block)
        if (movesKeyboard (event) && keyboardEvents.data.size() + bytesPerNote <= roomForCopies)
            keyboardEvents.addEvent (event.data, event.numBytes, copyPosition);
    keyboard.processNextMidiBuffer (keyboardEvents, editorStart, std::max (numSamples, 1), true);
}
