#include "EngineTestSupport.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

using velto::Engine;

namespace
{
struct SilenceCase
{
    const char* name;
    bool effectOn[6]; // drive, phaser, tone, tremolo, hall, chorus
    float size;
    double tail;         // seconds after the last voice has ended by which the output is exactly 0
    bool flushDenormals; // as the plug-in's audio callback runs
};

class ExactSilence : public testing::TestWithParam<SilenceCase>
{ };

// Every voice kind plays a loud chord and is let go; once the effects' tails
// have decayed below audibility the output is exactly 0 and stays there, with
// or without denormals flushed.
TEST_P (ExactSilence, OutputEndsInTrueZerosAfterTheTail)
{
    const auto& c = GetParam();
    std::unique_ptr<juce::ScopedNoDenormals> noDenormals;
    if (c.flushDenormals)
        noDenormals = std::make_unique<juce::ScopedNoDenormals>();

    qktest::SyntheticKeys keys (48000.0, 96000);
    auto layers = qktest::loopedStringSet (60);
    auto e = std::make_unique<Engine>();
    velto::applyPlayedConstants (e->targets); // the bansuri as loud as the plug-in plays it
    for (int m = 0; m < 6; ++m)
        e->targets.effectOn[m] = c.effectOn[m];
    e->targets.stringsOn = e->targets.bansuri = true;
    e->targets.drive = 0.5f;
    e->targets.phase = 0.6f;
    e->targets.tone = 0.7f;
    e->targets.trem = 0.5f;
    e->targets.space = 0.8f;
    e->targets.size = c.size;
    e->targets.shine = 0.8f;
    e->targets.chorus = 0.6f;
    e->prepare (48000.0);
    keys.install (*e);
    qktest::installLayers (*e, layers);

    for (int note : { 36, 48, 55, 60, 64, 67, 72, 84 })
        e->noteOn (note, 1.0f);
    qktest::renderSamples (*e, 48000);
    for (int note : { 36, 48, 55, 60, 64, 67, 72, 84 })
        e->noteOff (note);
    e->targets.bansuri = false;

    // Rendered in blocks: when did the last voice end, and the last sound?
    auto voicesSounding = [&]
    {
        bool any = false;
        for (const auto& v : e->tineVoices)
            any = any || v.active;
        for (const auto& v : e->layers.layerVoices)
            any = any || v.active;
        for (const auto& v : e->layers.fadingVoices)
            any = any || v.active;
        for (const auto& v : e->bansuriVoices)
            any = any || v.active;
        return any;
    };
    const int block = 480;
    std::vector<float> left (block), right (block);
    double voicesEnd = -1.0, lastSound = -1.0;
    for (int b = 0; b < 48000 / block * 60; ++b)
    {
        e->render (left.data(), right.data(), block);
        for (int i = 0; i < block; ++i)
            if (std::fpclassify (left[(size_t) i]) != FP_ZERO || std::fpclassify (right[(size_t) i]) != FP_ZERO)
                lastSound = (b * block + i) / 48000.0;
        if (voicesEnd < 0.0 && ! voicesSounding())
            voicesEnd = (b + 1) * block / 48000.0;
        if (voicesEnd >= 0.0 && (b + 1) * block / 48000.0 > voicesEnd + c.tail + 1.0)
            break;
    }
    ASSERT_GT (voicesEnd, 0.0) << c.name;
    std::printf ("%s: voices ended %.2f s after the note-offs, the output was exactly 0 from %.2f s on\n", c.name, voicesEnd,
                 lastSound);
    EXPECT_LT (lastSound - voicesEnd, c.tail) << c.name;
}

INSTANTIATE_TEST_SUITE_P (Cases, ExactSilence,
                          testing::Values (
                              // The hall's reverb time is 1.2 s at size 0 and 8 s at size 0.55: its tail
                              // falls to the threshold of exact silence (160 dB under full scale) in about
                              // two reverb times. The other effects' states die away at once.
                              SilenceCase { "hall, size 0", { false, false, false, false, true, false }, 0.0f, 2.0, false },
                              SilenceCase { "hall, size 0.55", { false, false, false, false, true, false }, 0.55f, 18.0, true },
                              SilenceCase { "chorus", { false, false, false, false, false, true }, 0.55f, 0.25, false },
                              SilenceCase { "phaser", { false, true, false, false, false, false }, 0.55f, 0.25, true },
                              SilenceCase { "tremolo", { false, false, false, true, false, false }, 0.55f, 0.25, false },
                              SilenceCase { "all six, hall size 0", { true, true, true, true, true, true }, 0.0f, 2.0, true },
                              SilenceCase { "all six, hall size 0", { true, true, true, true, true, true }, 0.0f, 2.0, false }));
} // namespace
