#include "BankThreads.h"
#include "HostedPlugin.h"

using bankthreads::bankThreads;
using bankthreads::waitForNoBankThread;

TEST (HostedPlugin, OneBankPerProcessDecodesTheEmbeddedSamplesAndFinishes)
{
    ASSERT_TRUE (waitForNoBankThread()) << "a bank of an earlier instance is still decoding";
    {
        auto first = HostedPlugin::create();
        ASSERT_NE (first, nullptr);
        EXPECT_EQ (bankThreads(), 1) << "the first instance starts the decoding";
        auto second = HostedPlugin::create();
        ASSERT_NE (second, nullptr);
        EXPECT_EQ (bankThreads(), 1) << "a second instance shares the bank";

        // with both instances holding the bank nothing asks it to stop: its thread ends
        // only after decoding every file
        EXPECT_TRUE (waitForNoBankThread());
    }
    auto third = HostedPlugin::create();
    ASSERT_NE (third, nullptr);
    EXPECT_EQ (bankThreads(), 1) << "with every instance gone, a new one decodes again";
}

// Once the bank has finished, a full-velocity note of each sound at the default settings
// sounds, and stays inside the output limiter's ceiling.
TEST (HostedPlugin, EverySoundPlaysTheDecodedSamplesOnceTheBankHasFinished)
{
    struct Sound
    {
        const char* switchName;
        int notes[4];
    };
    const Sound sounds[] = { { "Rhodes On", { 28, 52, 76, 100 } },
                             { "Strings On", { 36, 48, 66, 84 } },
                             { "Bass On", { 24, 36, 60, 84 } } };
    constexpr double rate = 48000.0;
    constexpr int block = 480;

    auto plugin = HostedPlugin::create (rate, block);
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (waitForNoBankThread());

    for (const auto& sound : sounds)
        for (int note : sound.notes)
        {
            for (const char* name : { "Rhodes On", "Strings On", "Bass On" })
                HostedPlugin::find (*plugin, name)->setValueNotifyingHost (name == sound.switchName ? 1.0f : 0.0f);
            plugin->prepareToPlay (rate, block); // no voice left from the last note

            juce::AudioBuffer<float> buffer (2, block);
            float peak = 0.0f;
            for (int b = 0; b < (int) (2.0 * rate) / block; ++b)
            {
                juce::MidiBuffer midi;
                if (b == 10)
                    midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 127), 0);
                buffer.clear();
                plugin->processBlock (buffer, midi);
                peak = juce::jmax (peak, buffer.getMagnitude (0, block));
            }
            plugin->releaseResources();
            EXPECT_GT (peak, 0.02f) << sound.switchName << " note " << note;
            EXPECT_LT (peak, 0.85f) << sound.switchName << " note " << note;
        }
}
