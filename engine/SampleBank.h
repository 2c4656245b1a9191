#pragma once

#include "SampleTypes.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>

// Placeholder until the decoding bank lands: the tables stay empty and never become ready.
class SampleBank
{
public:
    SampleBank() = default;

    velto::KeySample keyTable[velto::kNumKeys] {};
    juce::Array<velto::LayerSample> layerTable;
    double keySampleRate = 48000.0;
    std::atomic<bool> keysReady { false };
    std::atomic<bool> layersReady { false };
};
