#pragma once

#include "TestDisplay.h"

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

// Loads the built bundle the way a VST3 host does: scan the bundle, then instantiate it.
struct HostedPlugin
{
    static juce::File bundle()
    {
        const auto path = juce::SystemStats::getEnvironmentVariable ("QK_BUNDLE", {});
        return juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
    }

    static juce::PluginDescription describe()
    {
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, bundle().getFullPathName());
        return found.isEmpty() ? juce::PluginDescription() : *found[0];
    }

    static std::unique_ptr<juce::AudioPluginInstance> create (double sampleRate = 48000.0, int blockSize = 512)
    {
        juce::VST3PluginFormat format;
        juce::String error;
        auto instance = format.createInstanceFromDescription (describe(), sampleRate, blockSize, error);
        EXPECT_NE (instance, nullptr) << error;
        return instance;
    }

    static juce::AudioProcessorParameter* find (juce::AudioPluginInstance& plugin, const juce::String& name)
    {
        for (auto* p : plugin.getParameters())
            if (p->getName (100) == name)
                return p;
        return nullptr;
    }
};
