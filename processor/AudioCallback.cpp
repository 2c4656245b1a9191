#include "MidiRules.h"
#include "PluginProcessor.h"

#include <algorithm>
#include <cstring>

namespace
{
constexpr int maxLayerRecords = velto::kMaxLayerSamples;

// How long an offline render waits for the samples before it goes on without them.
constexpr int offlineSampleWaitMs = 30000;
} // namespace

void VeltoProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;

    const int n = buffer.getNumSamples();
    const int channels = buffer.getNumChannels();
    buffer.clear();

    // The host never calls before prepareToPlay; should one do so, stay silent.
    if (! callbackState.isPrepared())
        return;

    // The one wait on this thread, and only when the host renders offline: a render is not
    // heard until it is finished, so notes played before the samples are in would be silent in
    // the result for good. Real-time processing never waits; its notes are silent meanwhile.
    if (isNonRealtime() && callbackState.offlineWaitPending() && ! (keysAdopted && layersAdopted))
    {
        bank->waitForTables (offlineSampleWaitMs);
        callbackState.endOfflineWait();
    }

    if (! keysAdopted && bank->keysReady.load())
    {
        for (int k = 0; k < velto::kNumKeys; ++k)
            engine.keySamples[k] = bank->keyTable[k];
        engine.keyRate = bank->keySampleRate;
        engine.hasKeys = true;
        keysAdopted = true;
    }

    if (! layersAdopted && bank->layersReady.load())
    {
        const int count = std::min (bank->layerTable.size(), maxLayerRecords);
        for (int i = 0; i < count; ++i)
            engine.layerSamples[i] = bank->layerTable.getReference (i);
        engine.layerCount = count;
        engine.hasLayers = true;
        layersAdopted = true;
    }

    // The editor's notes join the block (spread over at least one sample, so
    // an empty block still takes them, at position 0).
    auto& events = callbackState.blockEvents();
    events.collect (keyboardState, midi, n);

    callbackState.writeTargets (engine.targets);
    const int32_t* order = callbackState.effectOrder (fxOrder);
    std::copy (order, order + numModules, engine.targets.effectOrder.begin());
    engine.tuningOffset = callbackState.tuningOffset();
    engine.pitchBend = midiBend + viewBend.load();

    float* const left = channels > 0 ? buffer.getWritePointer (0) : nullptr;
    float* const right = channels > 1 ? buffer.getWritePointer (1) : nullptr;

    // Renders count samples from position from. With fewer than two output
    // channels the engine's other side goes to the scratch channels, in
    // pieces of their size; a single channel receives the average.
    const auto renderSpan = [&] (int from, int count)
    {
        if (right != nullptr)
        {
            engine.render (left + from, right + from, count);
            return;
        }
        while (count > 0)
        {
            const int m = std::min (count, callbackState.scratchSize());
            float* l = left != nullptr ? left + from : callbackState.scratchLeft();
            float* r = callbackState.scratchRight();
            engine.render (l, r, m);
            if (left != nullptr)
                for (int i = 0; i < m; ++i)
                    l[i] = (l[i] + r[i]) * 0.5f;
            from += m;
            count -= m;
        }
    };

    MidiRules<velto::Engine> rules { engine, midiBend, monoNotes, monoVelocities, monoCount, monoNote, monoMode };
    const float bendFromView = viewBend.load();

    int done = 0;
    events.forEach (midi,
                    [&] (const juce::MidiMessageMetadata event)
                    {
                        const int pos = juce::jlimit (0, n, event.samplePosition);
                        if (pos > done)
                        {
                            renderSpan (done, pos - done);
                            done = pos;
                        }
                        rules.followMonoSwitch (callbackState.mono());
                        rules.handle (event.data, event.numBytes, bendFromView);
                    });
    if (done < n)
        renderSpan (done, n - done);

    // Only levels that changed are stored again: this thread is the only writer, and a
    // sequentially consistent store costs a full barrier even when it changes nothing.
    for (int i = 0; i < numKeys; ++i)
    {
        const float level = engine.keyMeter[i];
        const float shown = keyLevel[i].load (std::memory_order_relaxed);
        if (std::memcmp (&level, &shown, sizeof (float)) != 0)
            keyLevel[i].store (level);
    }
}
