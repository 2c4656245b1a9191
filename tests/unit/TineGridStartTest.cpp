#include "EngineTestSupport.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace
{
// A shipped key recording in the stored 16-bit form (plus 4 zero frames).
bool decodeKey (int note, std::vector<int16_t>& frames, double& rate)
{
    const juce::File file = juce::File (QK_SOURCE_DIR)
                                .getChildFile ("resources/samples")
                                .getChildFile (juce::String (note).paddedLeft ('0', 3) + ".ogg");
    juce::OggVorbisAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return false;
    const int count = (int) std::min<juce::int64> (reader->lengthInSamples, (juce::int64) reader->sampleRate);
    rate = reader->sampleRate;
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, count);
    reader->read (&buffer, 0, count, 0, true, true);
    frames.assign ((size_t) count + 4, 0);
    for (int i = 0; i < count; ++i)
        frames[(size_t) i] = (int16_t) std::clamp (std::nearbyint (buffer.getSample (0, i) * 32767.0f), -32767.0f, 32767.0f);
    return true;
}

// The tine output of one note struck `offset` samples into a chunk.
std::vector<float> strike (const std::vector<int16_t>& frames, double rate, int note, int offset)
{
    auto e = qktest::quietEngine (48000.0);
    for (int k = 0; k < velto::kNumKeys; ++k)
        e->keySamples[k] = { frames.data(), (int32_t) frames.size() - 4, 0.0f, 1.0f };
    e->keyRate = rate;
    e->hasKeys = true;
    e->targets.stringsOn = e->targets.bassOn = false;
    std::vector<float> left (24000), right (24000);
    e->render (left.data(), right.data(), offset);
    e->noteOn (note, 1.0f);
    e->render (left.data() + offset, right.data() + offset, (int) left.size() - offset);
    return left;
}

struct Start
{
    float firstOverPeak;      // first sounding sample against the note's peak
    std::vector<float> sound; // from the first sounding sample on
};

Start measure (const std::vector<float>& x)
{
    size_t first = 0;
    while (first < x.size() && std::fpclassify (x[first]) == FP_ZERO)
        ++first;
    float peak = 0.0f;
    for (float v : x)
        peak = std::max (peak, std::abs (v));
    return { std::abs (x[first]) / peak, std::vector<float> (x.begin() + (long) first, x.end()) };
}
} // namespace

// A tine struck between two update points sounds from the next one, and then
// starts at the beginning of its recording just as a tine struck on the grid
// does: the wait moves the start by less than a millisecond but never skips
// into the attack (which showed as a step of up to a quarter of the note's
// peak in its first sample).
TEST (TineGridStart, OffGridStrikeStartsLikeAnOnGridOne)
{
    for (int note : { 28, 40, 52, 64, 76, 88, 100 })
    {
        std::vector<int16_t> frames;
        double rate = 0.0;
        ASSERT_TRUE (decodeKey (note, frames, rate)) << note;
        const Start onGrid = measure (strike (frames, rate, note, 0));
        for (int offset : { 1, 16, 31 })
        {
            const Start offGrid = measure (strike (frames, rate, note, offset));
            std::printf ("note %d, struck %2d samples into a chunk: first sample %.3f of the peak (on the grid %.3f)\n", note,
                         offset, offGrid.firstOverPeak, onGrid.firstOverPeak);
            EXPECT_LE (offGrid.firstOverPeak, onGrid.firstOverPeak + 0.005f) << note << " at " << offset;
            ASSERT_GE (offGrid.sound.size(), 4096u);
            float largest = 0.0f;
            for (size_t i = 0; i < 4096; ++i)
                largest = std::max (largest, std::abs (offGrid.sound[i] - onGrid.sound[i]));
            EXPECT_LE (largest, 1e-6f) << note << " at " << offset;
        }
    }
}
