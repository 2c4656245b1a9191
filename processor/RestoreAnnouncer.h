#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>

// Keeps a restored state from being overtaken by parameter values the host heard of before the
// restore. A program the host selects, an automation write or an edit reaches the host as
// parameter changes that it may hand back to the processor later (its queue for the next block,
// or the processor's own output changes it passes on to the controller); the framework tells the
// host nothing while a state is being restored. So the restored value of every parameter the host
// heard of is announced once more, at the first framework call after the restore that may speak
// to the host; whatever the host still holds from before the restore then comes before it.
class RestoreAnnouncer final : private juce::AudioProcessorListener
{
public:
    explicit RestoreAnnouncer (juce::AudioProcessor& processorToWatch);
    ~RestoreAnnouncer() override;

    // Changes made between these two are the restore itself, not announcements.
    void restoreBegins();
    void restoreEnds (bool accepted);

    // Announces the present value of every parameter whose last announcement differs from it,
    // once after each accepted restore; does nothing otherwise or while a restore runs.
    void announceRestoredValues();

private:
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float newValue) override;
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override { }

    juce::AudioProcessor& processor;
    const int numParameters;
    std::unique_ptr<std::atomic<float>[]> announced; // NaN: nothing announced since the last restore
    // Both are written by the thread that restores and read by whichever thread makes the next
    // framework call.
    std::atomic<bool> restoring { false };
    std::atomic<bool> pending { false };

    JUCE_DECLARE_NON_COPYABLE (RestoreAnnouncer)
};
