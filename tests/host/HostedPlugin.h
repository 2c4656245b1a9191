#pragma once

#include "TestDisplay.h"

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

namespace juce::detail
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages); // the framework's own loop step
}

// Loads the built bundle the way a VST3 host does: scan the bundle, then instantiate it.
struct HostedPlugin
{
    // Runs the host's event loop until nothing is left to deliver, the plug-in's own messages
    // included (it hands its event sources to the host's loop). Bounded, in case something keeps
    // posting.
    static void deliverQueuedMessages()
    {
        const auto end = juce::Time::getMillisecondCounter() + 10000;
        while (juce::detail::dispatchNextMessageOnSystemQueue (true) && juce::Time::getMillisecondCounter() < end)
        { }
    }

    // Closes the editor as a host does, with its event loop running before and after:
    // - before, because the framework's embedding window posts calls to itself on the X events
    //   of the plug-in's window, and a call still queued when the window goes reaches a window
    //   that no longer exists;
    // - after, because the plug-in queues messages of its own on closing, and released in the
    //   same breath it shuts its framework down with them pending, from a thread the framework
    //   no longer counts as its message thread (it takes its own back once the host's loop is gone).
    static void closeEditor (std::unique_ptr<juce::AudioProcessorEditor>& editor)
    {
        deliverQueuedMessages();
        editor.reset();
        deliverQueuedMessages();
    }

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

    // The plug-in's own chunk inside the host's state (the component's part, base64 in the XML
    // the framework's hosting code writes), without the framework's private block.
    static juce::MemoryBlock componentChunk (juce::AudioPluginInstance& plugin)
    {
        juce::MemoryBlock hostState;
        plugin.getStateInformation (hostState);
        const auto head = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
        if (head == nullptr || head->getChildByName ("IComponent") == nullptr)
            return {};
        juce::MemoryBlock chunk;
        chunk.fromBase64Encoding (head->getChildByName ("IComponent")->getAllSubText());
        if (chunk.getSize() < 8)
            return {};
        uint32_t length;
        std::memcpy (&length, static_cast<const char*> (chunk.getData()) + 4, 4);
        chunk.setSize (juce::jmin ((size_t) juce::ByteOrder::swapIfBigEndian (length) + 9, chunk.getSize()));
        return chunk;
    }

    static std::unique_ptr<juce::XmlElement> stateXml (juce::AudioPluginInstance& plugin)
    {
        const auto chunk = componentChunk (plugin);
        return juce::AudioProcessor::getXmlFromBinary (chunk.getData(), (int) chunk.getSize());
    }

    static juce::AudioProcessorParameter* find (juce::AudioPluginInstance& plugin, const juce::String& name)
    {
        for (auto* p : plugin.getParameters())
            if (p->getName (100) == name)
                return p;
        return nullptr;
    }
};
