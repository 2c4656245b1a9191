#include "HostedPlugin.h"

namespace
{
struct ExpectedParameter
{
    const char* name;
    float defaultValue; // normalised
    int numSteps;       // 0 for a continuous parameter
};

// The 37 parameters in host order, with normalised defaults.
// clang-format off
const ExpectedParameter expectedParameters[] = {
    { "Attack", 0.0f, 0 }, { "Decay", 1.0f, 0 }, { "Release", 0.0f, 0 }, { "Glide", 0.0f, 0 },
    { "Vibrato", 0.45f, 0 }, { "Air", 0.2f, 0 }, { "Swell", 0.35f, 0 }, { "Volume", 0.8333f, 0 },
    { "Drive", 0.2f, 0 }, { "Phase", 0.0f, 0 }, { "Tone", 0.5f, 0 }, { "Chorus", 0.0f, 0 },
    { "Speed", 0.45f, 0 }, { "Depth", 0.35f, 0 }, { "Rate", 0.62f, 0 }, { "Space", 0.4f, 0 },
    { "Size", 0.55f, 0 }, { "Shine", 0.45f, 0 },
    { "Rhodes On", 0.0f, 2 }, { "Rhodes Level", 0.8f, 0 }, { "Rhodes Pan", 0.5f, 0 },
    { "Strings On", 1.0f, 2 }, { "Strings Level", 0.6f, 0 }, { "Strings Pan", 0.5f, 0 },
    { "Bass On", 0.0f, 2 }, { "Bass Level", 0.6f, 0 }, { "Bass Pan", 0.5f, 0 },
    { "Drive On", 1.0f, 2 }, { "Phaser On", 1.0f, 2 }, { "Tone On", 1.0f, 2 }, { "Tremolo On", 1.0f, 2 },
    { "Hall On", 1.0f, 2 }, { "Chorus On", 1.0f, 2 },
    { "Bass Type", 0.0f, 4 }, { "Mono", 0.0f, 2 }, { "Bansuri", 0.0f, 2 }, { "Concert A", 0.5f, 0 },
};
// clang-format on

bool allSilent (const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (buffer.getSample (c, i) != 0.0f)
                return false;
    return true;
}
} // namespace

TEST (HostedPlugin, FactoryPublishesTheInstrumentIdentity)
{
    ASSERT_TRUE (HostedPlugin::bundle().isDirectory()) << "QK_BUNDLE must name the built bundle";
    const auto d = HostedPlugin::describe();
    EXPECT_EQ (d.name, "QK.159");
    EXPECT_EQ (d.manufacturerName, "Korvane");
    EXPECT_EQ (d.version, "1.0.0");
    EXPECT_TRUE (d.isInstrument);
    EXPECT_TRUE (d.category.contains ("Instrument"));
    EXPECT_TRUE (d.category.contains ("Synth"));
}

TEST (HostedPlugin, ModuleInfoCarriesTheClassIds)
{
    const auto info = HostedPlugin::bundle().getChildFile ("Contents/Resources/moduleinfo.json");
    ASSERT_TRUE (info.existsAsFile());
    const auto json = juce::JSON::parse (info);
    const auto* classes = json["Classes"].getArray();
    ASSERT_NE (classes, nullptr);

    // Role bytes, then the manufacturer code "Qkvn" and the plug-in code "Q159" in ASCII.
    const auto tail = juce::String::toHexString ("QkvnQ159", 8, 0).toUpperCase();
    std::map<juce::String, juce::String> cidByCategory;
    for (const auto& c : *classes)
    {
        EXPECT_EQ (c["Name"].toString(), "QK.159");
        EXPECT_EQ (c["Vendor"].toString(), "Korvane");
        EXPECT_EQ (c["Version"].toString(), "1.0.0");
        EXPECT_EQ (c["SDKVersion"].toString(), "VST 3.7.12");
        cidByCategory[c["Category"].toString()] = c["CID"].toString();
    }
    EXPECT_EQ (cidByCategory["Audio Module Class"], "ABCDEF019182FAEB" + tail);
    EXPECT_EQ (cidByCategory["Component Controller Class"], "ABCDEF011234ABCD" + tail);
    EXPECT_EQ (cidByCategory["Plugin Compatibility Class"], "ABCDEF01C0DEF00D" + tail);
}

TEST (HostedPlugin, ParametersAreTheThirtySevenInOrder)
{
    auto plugin = HostedPlugin::create();
    ASSERT_NE (plugin, nullptr);
    const auto& params = plugin->getParameters();
    ASSERT_GE (params.size(), 37);

    for (int i = 0; i < 37; ++i)
    {
        const auto& e = expectedParameters[i];
        auto* p = params[i];
        SCOPED_TRACE (e.name);
        EXPECT_EQ (p->getName (100), e.name);
        EXPECT_NEAR (p->getDefaultValue(), e.defaultValue, 1.0e-4);
        if (e.numSteps != 0)
            EXPECT_EQ (p->getNumSteps(), e.numSteps);
    }
    EXPECT_EQ (params[36]->getLabel(), "Hz");
    EXPECT_TRUE (params[36]->getText (0.5f, 16).startsWith ("440"));
    EXPECT_TRUE (params[36]->getText (0.0f, 16).startsWith ("400"));
    EXPECT_EQ (plugin->getTotalNumInputChannels(), 0);
    EXPECT_EQ (plugin->getTotalNumOutputChannels(), 2);

    // Beside the 37, only the framework's own parameters (bypass, program, MIDI controllers).
    for (int i = 37; i < params.size(); ++i)
    {
        const auto name = params[i]->getName (100);
        EXPECT_TRUE (name.containsIgnoreCase ("bypass") || name.containsIgnoreCase ("program") || name.startsWith ("MIDI CC") ||
                     name.isEmpty())
            << name;
    }
}

TEST (HostedPlugin, AcceptsStereoAndMonoOutputOnly)
{
    auto plugin = HostedPlugin::create();
    ASSERT_NE (plugin, nullptr);
    const auto layoutWith = [] (const juce::AudioChannelSet& set)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.outputBuses.add (set);
        return layout;
    };
    EXPECT_EQ (plugin->getBusCount (true), 0);
    ASSERT_EQ (plugin->getBusCount (false), 1);
    EXPECT_EQ (plugin->getBus (false, 0)->getName(), "Output");
    EXPECT_TRUE (plugin->checkBusesLayoutSupported (layoutWith (juce::AudioChannelSet::stereo())));
    EXPECT_TRUE (plugin->checkBusesLayoutSupported (layoutWith (juce::AudioChannelSet::mono())));
    EXPECT_FALSE (plugin->checkBusesLayoutSupported (layoutWith (juce::AudioChannelSet::create5point1())));
}

TEST (HostedPlugin, RendersSilenceWithoutNotesAtEveryRateAndBlockSize)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        auto plugin = HostedPlugin::create (rate, 4096);
        ASSERT_NE (plugin, nullptr);
        plugin->prepareToPlay (rate, 4096);
        for (const int block : { 1, 7, 32, 33, 512, 4096 })
        {
            juce::AudioBuffer<float> buffer (2, block);
            juce::MidiBuffer midi;
            for (int i = 0; i < 3; ++i)
            {
                buffer.applyGain (0.0f);
                buffer.setSample (0, 0, 0.5f); // stale input must not leak through
                plugin->processBlock (buffer, midi);
                EXPECT_TRUE (allSilent (buffer)) << rate << " Hz, block " << block;
            }
        }
        plugin->releaseResources();
    }
}

TEST (HostedPlugin, StateRoundTripsIntoASecondInstance)
{
    auto first = HostedPlugin::create();
    auto second = HostedPlugin::create();
    ASSERT_TRUE (first != nullptr && second != nullptr);

    const auto& params = first->getParameters();
    for (int i = 0; i < 18; ++i)
        params[i]->setValueNotifyingHost ((float) ((i * 37) % 100) / 100.0f);
    params[36]->setValueNotifyingHost (0.25f);

    juce::MemoryBlock state;
    first->getStateInformation (state);
    second->setStateInformation (state.getData(), (int) state.getSize());

    for (int i = 0; i < 37; ++i)
        EXPECT_NEAR (second->getParameters()[i]->getValue(), params[i]->getValue(), 1.0e-6) << params[i]->getName (100);
}
