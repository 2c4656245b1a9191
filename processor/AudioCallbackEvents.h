#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

// The events of one block: the host's MIDI and the notes the editor played since the last
// block, merged without a heap call on the audio thread.
//
// The framework's own merge, run on the host's buffer, would build a message object of every
// event it shows the keyboard state (a heap block for a system-exclusive message longer than a
// few bytes) and would write the editor's notes into the host's buffer (growing it when the host
// left no room). Here the keyboard state sees only the messages that move it, copied into a
// buffer reserved before audio starts, and the editor's notes land in that buffer behind the
// copies; the host's buffer is only read.
class BlockEvents
{
public:
    // Reserves the buffer; runs in prepareToPlay, never on the audio thread.
    void prepare();

    // Passes the block's note-ons, note-offs and all-notes-off controllers through the keyboard
    // state (under its lock) and takes the editor's pending notes, spread over numSamples
    // positions (at least one).
    void collect (juce::MidiKeyboardState& keyboard, const juce::MidiBuffer& block, int numSamples);

    // Calls handle (event) for every event of the block and every editor note taken by the last
    // collect, in the order the framework's merge leaves them: an editor note comes after every
    // block event at or before its position.
    template <typename Handle>
    void forEach (const juce::MidiBuffer& block, Handle&& handle) const
    {
        auto editorNote = keyboardEvents.findNextSamplePosition (editorStart);
        const auto editorEnd = keyboardEvents.cend();
        const auto nextEditorNote = [&]
        {
            const auto note = *editorNote++;
            return juce::MidiMessageMetadata (note.data, note.numBytes, note.samplePosition - editorStart);
        };
        for (const auto event : block)
        {
            while (editorNote != editorEnd && (*editorNote).samplePosition - editorStart < event.samplePosition)
                handle (nextEditorNote());
            handle (event);
        }
        while (editorNote != editorEnd)
            handle (nextEditorNote());
    }

private:
    // The copies of the block's messages sit at position 0, the editor's notes from 1 on.
    static constexpr int copyPosition = 0;
    static constexpr int editorStart = 1;

    juce::MidiBuffer keyboardEvents;
};
