#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using velto::Engine;

namespace
{
// How far the signal leaves what its own recent waveform predicts, right at an
// event, against the same measure in the quiet stretch before it: the
// prediction is the straight line through the two samples before, so a click
// (a step or a kink) stands out while smooth waveforms give small residuals.
double clickRatio (const std::vector<float>& x, size_t at)
{
    auto residual = [&] (size_t i) { return std::abs ((double) x[i] - (2.0 * x[i - 1] - x[i - 2])); };
    std::vector<double> before;
    for (size_t i = at - 2048; i < at - 16; ++i)
        before.push_back (residual (i));
    std::nth_element (before.begin(), before.begin() + (long) before.size() / 2, before.end());
    const double neighbourhood = before[before.size() / 2];
    double jump = 0.0;
    for (size_t i = at; i < at + 8; ++i)
        jump = std::max (jump, residual (i));
    return jump / std::max (neighbourhood, 1e-12);
}

struct TakeOverCase
{
    const char* name;
    bool pedal;   // notes released while the pedal holds them
    float attack; // the attack knob: 1 keeps all 32 voices in their attack
};

class LayerTakeOver : public testing::TestWithParam<TakeOverCase>
{ };

// With all 32 layer voices busy, a note-on takes over the oldest; the voice
// taken over fades out instead of stopping dead, so the output shows no click
// at the 33rd and later note-ons.
TEST_P (LayerTakeOver, TakenOverVoiceFadesWithoutAClick)
{
    const auto& c = GetParam();
    auto layers = qktest::loopedStringSet (48, 48000.0, 96000);
    auto e = qktest::quietEngine (48000.0);
    qktest::installLayers (*e, layers);
    e->targets.rhodesOn = false;
    e->targets.stringsOn = true;
    e->targets.attack = c.attack;
    e->layers.groupSwitch[0] = 1.0f;
    e->layerSustain = c.pedal;

    const int spacing = 1500; // samples between note-ons
    const int notes = 40;
    std::vector<float> left ((size_t) (notes + 1) * spacing), right (left.size());
    int done = 0;
    auto renderTo = [&] (int end)
    {
        e->render (left.data() + done, right.data() + done, end - done);
        done = end;
    };
    auto noteOnAt = [] (int k) { return k * spacing + 700; }; // off the 32-sample grid
    for (int k = 0; k < notes; ++k)
    {
        renderTo (noteOnAt (k));
        const int note = 36 + (k * 7) % 40;
        e->noteOn (note, 1.0f);
        if (c.pedal)
            e->noteOff (note);
    }
    renderTo ((int) left.size());

    // The detector sees nothing at the note-ons that find a free voice (once a few
    // sound, so that their waveform is no longer a single sine)...
    for (int k = 4; k < 32; ++k)
        EXPECT_LT (clickRatio (left, (size_t) noteOnAt (k)), 4.0) << c.name << ", note-on " << k + 1;
    // ...nor at those that take one over.
    for (int k = 32; k < notes; ++k)
    {
        const auto at = (size_t) noteOnAt (k);
        EXPECT_LT (clickRatio (left, at), 4.0) << c.name << ", note-on " << k + 1;
        EXPECT_LT (clickRatio (right, at), 4.0) << c.name << ", note-on " << k + 1;
    }
}

// With all 32 voices busy, every note-on takes over the voice of the oldest note still
// sounding, wherever that voice sits: after each of 70 notes held down, exactly the 32 newest
// sound. The voices are taken over in turn, so each one in the array is the oldest once.
TEST (LayerTakeOver, EveryNoteOnTakesTheOldestWhereverItSits)
{
    auto layers = qktest::loopedStringSet (60);
    auto e = qktest::quietEngine (48000.0);
    qktest::installLayers (*e, layers);
    e->targets.rhodesOn = false;
    e->targets.stringsOn = true;
    std::vector<float> left (64), right (64);

    const int notes = 70;
    for (int k = 0; k < notes; ++k)
    {
        e->noteOn (28 + k, 1.0f);
        e->render (left.data(), right.data(), 64);

        std::vector<int> sounding;
        for (const auto& voice : e->layers.layerVoices)
            if (voice.active && voice.gate)
                sounding.push_back (voice.note);
        std::sort (sounding.begin(), sounding.end());
        std::vector<int> newest;
        for (int j = std::max (0, k - 31); j <= k; ++j)
            newest.push_back (28 + j);
        ASSERT_EQ (sounding, newest) << "after note-on " << k + 1;
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, LayerTakeOver,
                          testing::Values (TakeOverCase { "keys held, oldest still loud", false, 0.0f },
                                           TakeOverCase { "pedal held", true, 0.0f },
                                           TakeOverCase { "all 32 in their attack", false, 1.0f }));
} // namespace
