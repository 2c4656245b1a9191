/*
 * Creates one host parameter per row of the parameter table, in table order, choosing its type
 * from the row's kind.
 */
#include "PluginProcessor.h"

namespace
{
namespace params = velto::parameters;

std::unique_ptr<juce::RangedAudioParameter> makeParameter (const params::Parameter& p)
{
    // Every parameter carries version hint 1.
    const juce::ParameterID id { p.id, 1 };
    switch (p.kind)
    {
        // Defaults on when the row's default exceeds 0.5.
        case params::Kind::toggle: return std::make_unique<juce::AudioParameterBool> (id, p.hostName, p.defaultValue > 0.5f);
        case params::Kind::choice: // the bass type, the one choice parameter
            return std::make_unique<juce::AudioParameterChoice> (
                id, p.hostName, juce::StringArray (params::bassTypeNames, params::numBassTypes), (int) p.defaultValue);
        case params::Kind::unit:
        // Unit and hertz rows fall through to a float parameter with a linear range (skew 1) and
        // the row's step.
        case params::Kind::hertz: break;
    }
    return std::make_unique<juce::AudioParameterFloat> (
        id, p.hostName, juce::NormalisableRange<float> (p.low, p.high, p.step, 1.0f), p.defaultValue,
        juce::AudioParameterFloatAttributes().withLabel (p.label));
}
} // namespace

juce::AudioProcessorValueTreeState::ParameterLayout VeltoProcessor::createLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (const auto& parameter : params::table)
        layout.add (makeParameter (parameter));
    return layout;
}
