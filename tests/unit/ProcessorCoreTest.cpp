/*
 * Tests VeltoProcessor from outside: the fixed answers it gives the plugin framework, the state of
 * a new instance, which bus layouts it accepts, that preparing it releases notes held on the
 * on-screen keyboard, and how instances share one SampleBank. Each test builds its own processor;
 * only the last depends on process-wide state, since no other holder of the bank may be alive when
 * it checks that the bank is gone.
 */
#include "processor/PluginProcessor.h"

#include <gtest/gtest.h>

TEST (ProcessorCore, FixedAnswersToTheFramework)
{
    VeltoProcessor p;
    EXPECT_EQ (p.getName(), "QK.159");
    EXPECT_EQ (p.getTailLengthSeconds(), 12.0);
    EXPECT_TRUE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_TRUE (p.hasEditor());
    // The processor has no input channels and one stereo output bus.
    EXPECT_EQ (p.getTotalNumInputChannels(), 0);
    EXPECT_EQ (p.getTotalNumOutputChannels(), 2);
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
}

TEST (ProcessorCore, FreshInstanceState)
{
    VeltoProcessor p;
    EXPECT_EQ (p.presetIndex, 1);
    EXPECT_EQ (p.presetName, "QK.5");
    EXPECT_EQ (p.loadedMask, 2);
    EXPECT_EQ (p.presetSerial.load(), 1);
    EXPECT_EQ (p.monoNote, -1);
    for (auto& level : p.keyLevel)
        EXPECT_EQ (level.load(), 0.0f);
    EXPECT_EQ (p.soundOrder, juce::StringArray ({ "bass", "strings", "rhodes" }));
    EXPECT_EQ (p.settingOrder, juce::StringArray ({ "preset", "mono", "bansuri", "tuning" }));
    EXPECT_EQ (p.knobOrder.size(), 18);
}

TEST (ProcessorCore, BusLayouts)
{
    VeltoProcessor p;
    struct Case
    {
        juce::AudioChannelSet in, out;
        bool hasOut, expected;
    };
    // Only the output decides: stereo and mono outputs are accepted, 5.1 or no output bus is
    // refused, and a 5.1 input next to a stereo output is still accepted.
    const Case cases[] = {
        { {}, juce::AudioChannelSet::stereo(), true, true },
        { {}, juce::AudioChannelSet::mono(), true, true },
        { {}, juce::AudioChannelSet::create5point1(), true, false },
        { {}, {}, false, false },
        { juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::stereo(), true, true },
    };
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        // A default-constructed channel set is disabled, so an empty {} input means no input bus
        // at all.
        if (! c.in.isDisabled())
            layout.inputBuses.add (c.in);
        if (c.hasOut)
            layout.outputBuses.add (c.out);
        EXPECT_EQ (p.isBusesLayoutSupported (layout), c.expected) << c.out.getDescription();
    }
}

TEST (ProcessorCore, PrepareClearsHeldOnScreenNotes)
{
    VeltoProcessor p;
    p.keyboardState.noteOn (1, 60, 0.5f);
    ASSERT_TRUE (p.keyboardState.isNoteOn (1, 60));
    p.prepareToPlay (48000.0, 256);
    // The mask 0xffff covers all 16 MIDI channels, so the note must be off on every channel.
    EXPECT_FALSE (p.keyboardState.isNoteOnForChannels (0xffff, 60));
    juce::MidiBuffer pending;
    p.keyboardState.processNextMidiBuffer (pending, 0, 256, false);
    EXPECT_TRUE (pending.isEmpty());
}

TEST (ProcessorCore, InstancesShareOneBankUntilTheLastIsGone)
{
    SampleBank* firstBank = nullptr;
    {
        auto a = std::make_unique<VeltoProcessor>();
        auto b = std::make_unique<VeltoProcessor>();
        // Dereferencing each shared pointer compares the objects themselves, not the pointer
        // wrappers.
        EXPECT_EQ (&*a->bank, &*b->bank);
        firstBank = &*a->bank;
        a.reset();
        // Dropping one holder leaves the bank alive while another still holds it.
        EXPECT_EQ (&*b->bank, firstBank);
    }
    // With every holder gone the bank is gone as well (a new one may reuse its address, so
    // ask the shared pointer rather than compare addresses); the next instance creates a new
    // bank, which becomes the process's shared one.
    using SharedBank = juce::SharedResourcePointer<SampleBank>;
    EXPECT_FALSE (SharedBank::getSharedObjectWithoutCreating().has_value());
    VeltoProcessor c;
    const auto shared = SharedBank::getSharedObjectWithoutCreating();
    ASSERT_TRUE (shared.has_value());
    EXPECT_EQ (&shared->get(), &c.bank.get());
}
