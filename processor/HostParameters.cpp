#include "PluginProcessor.h"

namespace
{
constexpr float knobDefaults[VeltoProcessor::numKnobs] = {
    0.0f, 1.0f, 0.0f, 0.0f, 0.45f, 0.2f, 0.35f, 0.8333f, 0.2f,
    0.0f, 0.5f, 0.0f, 0.45f, 0.35f, 0.62f, 0.4f, 0.55f, 0.45f
};
constexpr float levelDefaults[VeltoProcessor::numSounds] = { 0.8f, 0.6f, 0.6f };
const char* const bassTypeChoices[] = { "JANUARY", "2", "3", "4" };

// "ATTACK" -> "Attack": the host sees capitalised words, the panel upper case.
juce::String displayWord (const char* upperName)
{
    const juce::String upper (upperName);
    auto word = upper.toLowerCase();
    return upper.substring (0, 1) + word.substring (1);
}
} // namespace

juce::AudioProcessorValueTreeState::ParameterLayout VeltoProcessor::createLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    auto addUnitFloat = [&layout] (const juce::String& id, const juce::String& name, float defaultValue)
    {
        layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { id, 1 }, name,
                                                                 juce::NormalisableRange<float> (0.0f, 1.0f, 0.0f, 1.0f),
                                                                 defaultValue));
    };

    for (int k = 0; k < numKnobs; ++k)
        addUnitFloat (knobIds[k], displayWord (knobNames[k]), knobDefaults[k]);

    for (int i = 0; i < numSounds; ++i)
    {
        const auto word = displayWord (soundNames[i]);
        const juce::String id (soundIds[i]);
        layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "src_" + id, 1 }, word + " On", i == 1));
        addUnitFloat (i == 0 ? juce::String ("lvl_rhodes") : id, word + " Level", levelDefaults[i]);
        addUnitFloat ("pan_" + id, word + " Pan", 0.5f);
    }

    const char* const fxNames[numModules] = { "Drive On", "Phaser On", "Tone On", "Tremolo On", "Hall On", "Chorus On" };
    for (int m = 0; m < numModules; ++m)
        layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { fxIds[m], 1 }, fxNames[m], true));

    layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "basstype", 1 }, "Bass Type",
                                                              juce::StringArray (bassTypeChoices, 4), 0));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "mono", 1 }, "Mono", false));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "bansuri", 1 }, "Bansuri", false));
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "tuning", 1 }, "Concert A",
                                                             juce::NormalisableRange<float> (400.0f, 480.0f, 0.1f, 1.0f),
                                                             440.0f,
                                                             juce::AudioParameterFloatAttributes().withLabel ("Hz")));
    return layout;
}
