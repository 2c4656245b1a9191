#include "BankThreads.h"
#include "HostedPlugin.h"

#include <vector>

// A host that renders offline starts the moment the instance is prepared, while the samples of
// a fresh bank are still being decoded; the notes at the very start of the render must sound.

namespace
{
using bankthreads::bankThreads;
using bankthreads::waitForNoBankThread;
constexpr double rate = 48000.0;
constexpr int block = 480;


struct Render
{
    float firstBlockPeak = 0.0f;
    float peak = 0.0f;
    bool decodingAfterFirstBlock = false;
};

// A fresh instance (so a fresh bank) with the given sounds on, prepared and rendered at once:
// the notes start at the first sample of the first block.
Render renderAtOnce (const juce::StringArray& soundsOn, const std::vector<int>& notes, bool offline, double seconds = 0.5)
{
    Render result;
    EXPECT_TRUE (waitForNoBankThread()) << "a bank of an earlier instance is still decoding";
    auto plugin = HostedPlugin::create (rate, block);
    if (plugin == nullptr)
        return result;
    EXPECT_EQ (bankThreads(), 1) << "the instance starts a fresh bank";
    for (const char* name : { "Rhodes On", "Strings On", "Bass On" })
        HostedPlugin::find (*plugin, name)->setValueNotifyingHost (soundsOn.contains (name) ? 1.0f : 0.0f);
    plugin->setNonRealtime (offline);
    plugin->prepareToPlay (rate, block);

    juce::AudioBuffer<float> buffer (2, block);
    for (int b = 0; b < (int) (seconds * rate) / block; ++b)
    {
        juce::MidiBuffer midi;
        if (b == 0)
            for (int note : notes)
                midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 110), 0);
        buffer.clear();
        plugin->processBlock (buffer, midi);
        const float blockPeak = juce::jmax (buffer.getMagnitude (0, 0, block), buffer.getMagnitude (1, 0, block));
        if (b == 0)
        {
            result.firstBlockPeak = blockPeak;
            result.decodingAfterFirstBlock = bankThreads() > 0;
        }
        result.peak = juce::jmax (result.peak, blockPeak);
    }
    plugin->releaseResources();
    return result;
}
} // namespace

TEST (HostedPlugin, AnOfflineRenderStartedAtOnceWaitsForTheSamples)
{
    struct Case
    {
        const char* what;
        juce::StringArray soundsOn;
        std::vector<int> notes;
    };
    const Case cases[] = { { "keys", { "Rhodes On" }, { 48, 60, 64 } },
                           { "layers", { "Strings On", "Bass On" }, { 36, 60, 67 } } };
    for (const auto& c : cases)
    {
        const auto render = renderAtOnce (c.soundsOn, c.notes, true);
        EXPECT_GT (render.firstBlockPeak, 0.0f) << c.what << ": the first block already sounds";
        EXPECT_GT (render.peak, 0.02f) << c.what;
    }
}

// Live playing never waits: the callback returns while the bank is still decoding, and the
// notes struck before the samples are in stay silent.
TEST (HostedPlugin, RealTimeProcessingNeverWaitsForTheSamples)
{
    const auto render = renderAtOnce ({ "Rhodes On", "Strings On", "Bass On" }, { 36, 48, 60 }, false, 0.05);
    EXPECT_TRUE (render.decodingAfterFirstBlock) << "the first block waited for the bank";
    EXPECT_EQ (render.peak, 0.0f);
}
