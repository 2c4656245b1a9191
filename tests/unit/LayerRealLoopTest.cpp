#include "EngineTestSupport.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>

namespace
{
// Decodes one of the shipped recordings into the stored 16-bit form (plus 4 zero frames).
bool decode (const juce::String& fileName, std::vector<int16_t>& left, std::vector<int16_t>& right, double& rate, int& frames)
{
    const juce::File file = juce::File (QK_SOURCE_DIR).getChildFile ("resources/samples").getChildFile (fileName);
    juce::OggVorbisAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return false;
    frames = (int) reader->lengthInSamples;
    rate = reader->sampleRate;
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, frames);
    reader->read (&buffer, 0, frames, 0, true, true);
    auto store = [&] (int channel, std::vector<int16_t>& out)
    {
        out.assign ((size_t) frames + 4, 0);
        for (int i = 0; i < frames; ++i)
            out[(size_t) i] =
                (int16_t) std::clamp (std::nearbyint (buffer.getSample (channel, i) * 32767.0f), -32767.0f, 32767.0f);
    };
    store (0, left);
    store (juce::jmin (1, (int) reader->numChannels - 1), right);
    return true;
}

// The looped string recordings as shipped: a player crosses the loop seam without a
// jump larger than the waveform's own movement just before it.
TEST (LayerRealLoop, ShippedStringLoopsCrossTheirSeamSmoothly)
{
    for (int row : { 0, 20, 98 })
    {
        const velto::LayerInfo& info = velto::kStringInfo[row];
        ASSERT_GT (info.loopEnd, 0);
        qktest::SyntheticLayer layer;
        double rate = 0.0;
        int frames = 0;
        if (! decode (info.file, layer.left, layer.right, rate, frames))
            GTEST_SKIP() << "recording not found: " << info.file;

        layer.record = { nullptr, nullptr, frames, rate, info.group, info.rootNote, 0.0f, 1.0f, info.loopStart, info.loopEnd };
        std::vector<qktest::SyntheticLayer> layers { layer };
        auto e = qktest::quietEngine (rate);
        qktest::installLayers (*e, layers);
        e->targets.rhodesOn = false;
        e->targets.stringsOn = true;
        e->targets.air = 1.0f;
        e->layers.groupSwitch[0] = 1.0f;
        e->updateChunk();
        e->chunkPos = 1;
        // Velocity 1 selects groups 2 and 3; a group-5 row plays on the air player, a
        // lower group on player 0 at a velocity that selects it.
        const float velocity = info.group == 5 ? 1.0f : 0.0f;
        e->noteOn (info.rootNote, velocity);

        // Played at its own pitch and rate: one frame per sample, so the seam falls at
        // output sample loopEnd, and again loopEnd - loopStart later.
        const int length = info.loopEnd + (info.loopEnd - info.loopStart) + 2000;
        std::vector<float> left ((size_t) length, 0.0f), right ((size_t) length, 0.0f);
        for (int done = 0; done < length; done += 32)
            e->layers.render (left.data() + done, right.data() + done, std::min (32, length - done));

        for (int seam : { info.loopEnd, 2 * info.loopEnd - info.loopStart })
        {
            double before = 0.0, at = 0.0;
            for (int i = seam - 4800; i < seam - 8; ++i)
                before = std::max (before, (double) std::abs (left[(size_t) i + 1] - left[(size_t) i]));
            for (int i = seam - 4; i < seam + 4; ++i)
                at = std::max (at, (double) std::abs (left[(size_t) i + 1] - left[(size_t) i]));
            EXPECT_GT (before, 0.0) << info.file;
            EXPECT_LE (at, 1.5 * before) << info.file << " seam at " << seam;
        }
        EXPECT_TRUE (e->layers.layerVoices[0].active);
    }
}
} // namespace
