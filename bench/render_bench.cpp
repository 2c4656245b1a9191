// Render benchmark: drives VeltoProcessor as a host would (blocks of 512
// samples with MIDI) and prints the realtime factor, i.e. seconds of audio
// rendered per second of this thread's CPU time.
//
//   render_bench [seconds of audio per case, default 10] [seconds to wait for the bank, default 120]
//
// It waits for the sample bank; if the bank has no samples by
// then, synthetic recordings (sines, looped layers) stand in, which cost the
// same to play.

#include "processor/PluginProcessor.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace
{
constexpr int blockSize = 512;

double threadSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + 1e-9 * (double) t.tv_nsec;
}

struct SyntheticSamples
{
    std::vector<std::vector<int16_t>> keys;
    std::vector<std::vector<int16_t>> layers;
    std::vector<velto::LayerSample> layerRecords;

    SyntheticSamples()
    {
        const double rate = 48000.0;
        for (int k = 0; k < velto::kNumKeys; ++k)
            keys.push_back (sine (440.0 * std::pow (2.0, (k + velto::kFirstKeyNote - 69) / 12.0), rate, 6 * 48000));
        // String groups 0..5 and bass groups 8..11, a few roots each; group 4 is a one-shot.
        for (int group : { 0, 1, 2, 3, 4, 5, 8, 9, 10, 11 })
            for (int root = 28; root <= 100; root += 12)
            {
                layers.push_back (sine (440.0 * std::pow (2.0, (root - 69) / 12.0), rate, 96000));
                velto::LayerSample s;
                s.numFrames = 96000;
                s.sourceRate = rate;
                s.group = group;
                s.rootNote = root;
                s.loopStart = group == 4 ? -1 : 4000;
                s.loopEnd = group == 4 ? -1 : 90000;
                layerRecords.push_back (s);
            }
        for (size_t i = 0; i < layerRecords.size(); ++i)
            layerRecords[i].left = layerRecords[i].right = layers[i].data();
    }

    static std::vector<int16_t> sine (double hz, double rate, int frames)
    {
        std::vector<int16_t> d ((size_t) frames + 4, 0);
        for (int i = 0; i < frames; ++i)
            d[(size_t) i] = (int16_t) std::lround (16000.0 * std::sin (2.0 * M_PI * hz * i / rate) * std::exp (-i / (2.0 * rate)));
        return d;
    }

    void install (VeltoProcessor& p) const
    {
        for (int k = 0; k < velto::kNumKeys; ++k)
            p.engine.keySamples[k] = { keys[(size_t) k].data(), (int32_t) keys[(size_t) k].size() - 4, 0.0f, 1.0f };
        p.engine.keyRate = 48000.0;
        p.engine.hasKeys = true;
        p.keysAdopted = true;
        const int count = std::min ((int) layerRecords.size(), velto::kMaxLayerSamples);
        for (int i = 0; i < count; ++i)
            p.engine.layerSamples[i] = layerRecords[(size_t) i];
        p.engine.layerCount = count;
        p.engine.hasLayers = true;
        p.layersAdopted = true;
    }
};

bool banksReady = false;
const SyntheticSamples* synthetic = nullptr;

struct Case
{
    const char* name;
    double rate;
    std::function<void (VeltoProcessor&)> setUp;
    // Adds the MIDI of one block; block is the block's index.
    std::function<void (juce::MidiBuffer&, int block, double rate)> midi;
};

void set (VeltoProcessor& p, const char* id, float normalised)
{
    if (auto* param = p.parameterState.getParameter (id))
        param->setValueNotifyingHost (normalised);
}

void effects (VeltoProcessor& p, bool drive, bool phaser, bool tone, bool trem, bool hall, bool chorus)
{
    const bool on[6] = { drive, phaser, tone, trem, hall, chorus };
    for (int m = 0; m < 6; ++m)
        set (p, VeltoProcessor::fxIds[m], on[m] ? 1.0f : 0.0f);
    // Knobs high enough that every switched-on module does its work.
    set (p, "drive", 0.5f);
    set (p, "phase", 0.6f);
    set (p, "tone", 0.7f);
    set (p, "trem", 0.5f);
    set (p, "space", 0.6f);
    set (p, "chorus", 0.6f);
}

void sounds (VeltoProcessor& p, bool rhodes, bool strings, bool bass, bool bansuri)
{
    set (p, "src_rhodes", rhodes ? 1.0f : 0.0f);
    set (p, "src_strings", strings ? 1.0f : 0.0f);
    set (p, "src_bass", bass ? 1.0f : 0.0f);
    set (p, "bansuri", bansuri ? 1.0f : 0.0f);
}

// Notes held from the first block, struck again every two seconds.
std::function<void (juce::MidiBuffer&, int, double)> held (int count)
{
    return [count] (juce::MidiBuffer& m, int block, double rate)
    {
        const int every = (int) (2.0 * rate / blockSize);
        if (block % every != 0)
            return;
        for (int k = 0; k < count; ++k)
        {
            const int note = 36 + (k * 5) % 60;
            if (block > 0)
                m.addEvent (juce::MidiMessage::noteOff (1, note), k);
            m.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), k + 1);
        }
    };
}

// A stream of notes that keeps every voice pool full and stealing.
std::function<void (juce::MidiBuffer&, int, double)> flood (int perBlock)
{
    return [perBlock] (juce::MidiBuffer& m, int block, double)
    {
        for (int k = 0; k < perBlock; ++k)
        {
            const int note = 28 + (block * perBlock + k) * 7 % 73;
            m.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) (60 + k * 5 % 60)), (k * 61) % blockSize);
        }
    };
}

struct Result
{
    double factor, msPerSecond;
    int tines, layers, bansuris;
};

Result run (const Case& c, double seconds)
{
    auto p = std::make_unique<VeltoProcessor>();
    p->prepareToPlay (c.rate, blockSize);
    if (! banksReady)
        synthetic->install (*p);
    c.setUp (*p);

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    midi.ensureSize (4096);
    const int blocks = (int) (seconds * c.rate / blockSize);
    Result r {};
    const double start = threadSeconds();
    for (int b = 0; b < blocks; ++b)
    {
        midi.clear();
        c.midi (midi, b, c.rate);
        p->processBlock (buffer, midi);
        if (b == blocks - 1)
        {
            for (auto& v : p->engine.tineVoices)
                r.tines += v.active ? 1 : 0;
            for (auto& v : p->engine.layers.layerVoices)
                r.layers += v.active ? 1 : 0;
            for (auto& v : p->engine.bansuriVoices)
                r.bansuris += v.active ? 1 : 0;
        }
    }
    const double used = threadSeconds() - start;
    const double audio = blocks * (double) blockSize / c.rate;
    r.factor = audio / used;
    r.msPerSecond = 1000.0 * used / audio;
    return r;
}
} // namespace

int main (int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof (argv[1]) : 10.0;
    const int waitSeconds = argc > 2 ? std::atoi (argv[2]) : 120;
    juce::ScopedJuceInitialiser_GUI juce;

    // The probe holds the process's bank for the whole run, so every case
    // shares the decoded tables instead of decoding them anew.
    VeltoProcessor probe;
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (waitSeconds);
        while (! (probe.bank->keysReady.load() && probe.bank->layersReady.load()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        banksReady = probe.bank->keysReady.load() && probe.bank->layersReady.load();
    }
    std::unique_ptr<SyntheticSamples> stand;
    if (! banksReady)
    {
        stand = std::make_unique<SyntheticSamples>();
        synthetic = stand.get();
    }
    std::printf ("samples: %s; %.0f s of audio per case, blocks of %d\n",
                 banksReady ? "the embedded bank" : "synthetic stand-ins (bank not ready)", seconds, blockSize);

    const auto tinesOnly = [] (VeltoProcessor& p) { sounds (p, true, false, false, false); };
    const std::vector<Case> cases = {
        { "(a) one note, effects off", 48000.0,
          [&] (VeltoProcessor& p) { tinesOnly (p); effects (p, false, false, false, false, false, false); }, held (1) },
        { "(b) 16 held notes, five effects", 48000.0,
          [&] (VeltoProcessor& p) { tinesOnly (p); effects (p, true, true, true, true, false, true); }, held (16) },
        { "(c) 48 tines stealing, all effects, 48k", 48000.0,
          [&] (VeltoProcessor& p) { tinesOnly (p); effects (p, true, true, true, true, true, true); }, flood (8) },
        { "(c) 48 tines stealing, all effects, 96k", 96000.0,
          [&] (VeltoProcessor& p) { tinesOnly (p); effects (p, true, true, true, true, true, true); }, flood (8) },
        { "(d) strings only, 8 notes (QK.5)", 48000.0, [] (VeltoProcessor& p) { p.loadPreset (1); }, held (8) },
        { "(e) all sounds + bansuri, 16 notes, hall size 1", 48000.0,
          [] (VeltoProcessor& p)
          {
              sounds (p, true, true, true, true);
              effects (p, true, true, true, true, true, true);
              set (p, "size", 1.0f);
          },
          held (16) },
        { "(f) 48 tine + 32 layer + 16 bansuri, all effects, 48k", 48000.0,
          [] (VeltoProcessor& p)
          {
              sounds (p, true, true, true, true);
              effects (p, true, true, true, true, true, true);
          },
          flood (8) },
        { "(f) 48 tine + 32 layer + 16 bansuri, all effects, 96k", 96000.0,
          [] (VeltoProcessor& p)
          {
              sounds (p, true, true, true, true);
              effects (p, true, true, true, true, true, true);
          },
          flood (8) },
    };

    std::printf ("\n%-56s %10s %10s  %s\n", "case", "realtime", "ms per s", "voices at end (tine/layer/bansuri)");
    for (const auto& c : cases)
    {
        const auto r = run (c, seconds);
        std::printf ("%-56s %9.1fx %10.2f  %d/%d/%d\n", c.name, r.factor, r.msPerSecond, r.tines, r.layers, r.bansuris);
    }

    // The cost of each effect alone: 8 held tine notes with one module on,
    // minus the same with none.
    std::printf ("\ncost of each effect alone at 48k (8 held tine notes; extra ms of CPU per second of audio)\n");
    const char* names[6] = { "drive", "phaser", "tone", "tremolo", "hall", "chorus" };
    const auto base = run ({ "none", 48000.0,
                             [&] (VeltoProcessor& p) { tinesOnly (p); effects (p, false, false, false, false, false, false); },
                             held (8) },
                           seconds);
    std::printf ("%-10s %8.2f ms per s (no effect)\n", "none", base.msPerSecond);
    for (int m = 0; m < 6; ++m)
    {
        const auto r = run ({ names[m], 48000.0,
                              [&, m] (VeltoProcessor& p)
                              {
                                  tinesOnly (p);
                                  effects (p, m == 0, m == 1, m == 2, m == 3, m == 4, m == 5);
                              },
                              held (8) },
                            seconds);
        std::printf ("%-10s %+8.2f ms per s\n", names[m], r.msPerSecond - base.msPerSecond);
    }
    return 0;
}
