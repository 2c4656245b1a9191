/*
 * Sets up the instrument's processor with one output bus, the host parameter tree built from
 * createLayout, default panel orders, an identity effect order, the stored window scale and split,
 * and a first factory preset. prepareToPlay gives the sample rate to the engine and the block size
 * to the audio callback's scratch state before blocks run. The other overrides answer the host's
 * fixed questions: MIDI in but not out, a 12-second tail, an editor, and mono or stereo main
 * output. The id helpers turn a sound index into its switch, level or pan parameter id.
 */
#include "PluginProcessor.h"
#include "SettingsFile.h"

VeltoProcessor::VeltoProcessor()
    : juce::AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameterState (*this, nullptr, "QK159", createLayout())
{
    for (auto& level : keyLevel)
        level.store (0.0f);

    knobOrder = juce::StringArray (knobIds, numKnobs);
    soundOrder = { "bass", "strings", "rhodes" };
    settingOrder = { "preset", "mono", "bansuri", "tuning" };

    for (int m = 0; m < numModules; ++m)
        fxOrder[m].store (m);

    auto& settings = globalSettings();
    uiScale = storedSetting (settings, "uiScale", minUiScale, maxUiScale, 1.0f);
    split = storedSetting (settings, "split", 0.0f, maxSplit, 470.0f);

    rebuildFxOrder();
    // Index 1 is the strings-only program (mask 2), which agrees with the default name "QK.5" and
    // loadedMask 2; it needs the parameter state and effect order built above.
    loadPreset (1);

    prepareEditorsAhead (uiScale);
}

VeltoProcessor::~VeltoProcessor() = default;

const juce::String VeltoProcessor::getName() const
{
    return "QK.159";
}

void VeltoProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    engine.prepare (sampleRate);
    callbackState.prepare (maximumExpectedSamplesPerBlock);
    keyboardState.reset();
}

void VeltoProcessor::releaseResources() { }

double VeltoProcessor::getTailLengthSeconds() const
{
    return 12.0;
}
bool VeltoProcessor::acceptsMidi() const
{
    return true;
}
bool VeltoProcessor::producesMidi() const
{
    return false;
}
bool VeltoProcessor::isMidiEffect() const
{
    return false;
}
bool VeltoProcessor::hasEditor() const
{
    return true;
}

bool VeltoProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    // A layout with no output bus counts as disabled and is refused.
    const auto main = layouts.outputBuses.isEmpty() ? juce::AudioChannelSet::disabled() : layouts.outputBuses.getReference (0);
    return main == juce::AudioChannelSet::stereo() || main == juce::AudioChannelSet::mono();
}

namespace
{
const char* soundParameterId (int soundIndex, int (*row) (int))
{
    // An out-of-range index is clamped, so with three sounds index 5 gives the third sound's id
    // and -1 the first's.
    return velto::parameters::idOf (row (juce::jlimit (0, VeltoProcessor::numSounds - 1, soundIndex)));
}
} // namespace

juce::String VeltoProcessor::srcId (int soundIndex)
{
    return soundParameterId (soundIndex, velto::parameters::soundSwitch);
}

juce::String VeltoProcessor::levelId (int soundIndex)
{
    return soundParameterId (soundIndex, velto::parameters::soundLevel);
}

juce::String VeltoProcessor::panId (int soundIndex)
{
    return soundParameterId (soundIndex, velto::parameters::soundPan);
}

// The framework's VST3 client creates every instance through this.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VeltoProcessor();
}
