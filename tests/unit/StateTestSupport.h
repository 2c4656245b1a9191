#pragma once

#include "processor/PluginProcessor.h"
#include "tests/support/ChunkMutator.h"

#include <gtest/gtest.h>

#include <cmath>

// Helpers shared by the state, layout and preset tests.
namespace statetest
{
inline juce::MemoryBlock chunkOf (VeltoProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

// The XML text of a chunk (between the 8 header bytes and the trailing zero).
inline juce::String textOf (const juce::MemoryBlock& chunk)
{
    if (chunk.getSize() < 9)
        return {};
    return juce::String::fromUTF8 (static_cast<const char*> (chunk.getData()) + 8, (int) chunk.getSize() - 9);
}

using mutation::chunkFromText;

inline void restore (VeltoProcessor& p, const juce::MemoryBlock& chunk)
{
    p.setStateInformation (chunk.getData(), (int) chunk.getSize());
}

inline juce::RangedAudioParameter& param (VeltoProcessor& p, const juce::String& id)
{
    auto* parameter = p.parameterState.getParameter (id);
    EXPECT_NE (parameter, nullptr) << id;
    return *parameter;
}

// A parameter's value in its own range (hertz, choice index, 0 or 1, 0 to 1).
inline float valueOf (VeltoProcessor& p, const juce::String& id)
{
    auto& parameter = param (p, id);
    return parameter.convertFrom0to1 (parameter.getValue());
}

inline void setValue (VeltoProcessor& p, const juce::String& id, float plain)
{
    auto& parameter = param (p, id);
    parameter.setValueNotifyingHost (parameter.convertTo0to1 (plain));
}

inline std::vector<float> normalisedValues (VeltoProcessor& p)
{
    std::vector<float> values;
    for (auto* parameter : p.getParameters())
        values.push_back (parameter->getValue());
    return values;
}

inline bool isPermutationOf (const juce::StringArray& list, juce::StringArray ids)
{
    auto sorted = list;
    sorted.sort (false);
    ids.sort (false);
    return sorted == ids;
}

inline std::vector<int> fxOrderOf (const VeltoProcessor& p)
{
    std::vector<int> order;
    for (const auto& entry : p.fxOrder)
        order.push_back (entry.load());
    return order;
}

// Everything the processor must keep sound whatever it was fed.
inline void expectSoundState (VeltoProcessor& p, const std::string& context)
{
    for (auto* parameter : p.getParameters())
    {
        const auto v = parameter->getValue();
        ASSERT_TRUE (std::isfinite (v) && v >= 0.0f && v <= 1.0f) << context << " " << parameter->getName (64) << " = " << v;
    }
    ASSERT_TRUE (isPermutationOf (p.knobOrder, juce::StringArray (VeltoProcessor::knobIds, VeltoProcessor::numKnobs))) << context;
    ASSERT_TRUE (isPermutationOf (p.soundOrder, { "bass", "strings", "rhodes" })) << context;
    ASSERT_TRUE (isPermutationOf (p.settingOrder, { "preset", "mono", "bansuri", "tuning" })) << context;
    auto fx = fxOrderOf (p);
    std::sort (fx.begin(), fx.end());
    ASSERT_EQ (fx, (std::vector<int> { 0, 1, 2, 3, 4, 5 })) << context;
    ASSERT_TRUE (std::isfinite (p.uiScale) && std::isfinite (p.split)) << context;
    ASSERT_TRUE (p.loadedMask >= 0 && p.loadedMask <= 7) << context;
    ASSERT_GE (p.presetIndex, 0) << context;
}

// The framework reports its own assertions on the error stream (its library code is built
// without assertion logging), so a test that feeds hostile input watches that stream.
struct NoFrameworkAssertions
{
    NoFrameworkAssertions() { testing::internal::CaptureStderr(); }
    ~NoFrameworkAssertions()
    {
        const auto output = testing::internal::GetCapturedStderr();
        EXPECT_EQ (output.find ("JUCE Assertion failure"), std::string::npos) << output.substr (0, 2000);
    }
};

// The user preset folder under the tests' private home, empty for the test and removed after it.
struct PresetFolder
{
    PresetFolder()
    {
        dir.deleteRecursively();
        dir.createDirectory();
    }
    ~PresetFolder() { dir.deleteRecursively(); }

    juce::File write (const juce::String& fileName, const juce::String& text) const
    {
        auto file = dir.getChildFile (fileName);
        file.replaceWithText (text, false, false, nullptr);
        return file;
    }

    juce::File dir = VeltoProcessor::userPresetDir();
};

inline juce::String presetXml (const juce::String& children, const juce::String& tag = "QK159")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + tag + ">" + children + "</" + tag + ">\n";
}

inline juce::String paramXml (const juce::String& id, const juce::String& value)
{
    return "<PARAM id=\"" + id + "\" value=\"" + value + "\"/>";
}
} // namespace statetest
