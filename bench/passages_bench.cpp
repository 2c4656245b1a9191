// The engine's speed and its output on the three passages the speed goals are
// stated for, in the three configurations, at 48 and 96 kHz, driven through
// VeltoProcessor as a host would (blocks of 256 with MIDI, the embedded bank).
//
//   passages_bench time [repeats, default 5]   realtime factor (median and range), p99 and worst block
//   passages_bench save DIR                    writes every case's output to DIR (raw float, L then R)
//   passages_bench compare DIR                 largest difference from the outputs in DIR, per case
//   passages_bench one C P RATE                renders configuration C, passage P (0 to 2) once (for profilers)
//
// Realtime factor = seconds of audio per second of this thread's CPU time.

#include "processor/PluginProcessor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr int blockSize = 256;
constexpr double passageSeconds = 5.0;

double threadSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + 1e-9 * (double) t.tv_nsec;
}

void set (VeltoProcessor& p, const char* id, float normalised)
{
    if (auto* param = p.parameterState.getParameter (id))
        param->setValueNotifyingHost (normalised);
}

struct Configuration
{
    const char* name;
    bool strings, bass, bansuri, effects;
};

const Configuration configurations[] = {
    { "tines, effects off", false, false, false, false },
    { "tines + six effects", false, false, false, true },
    { "every sound + effects + hall", true, true, true, true },
};

void configure (VeltoProcessor& p, const Configuration& c)
{
    set (p, "src_rhodes", 1.0f);
    set (p, "src_strings", c.strings ? 1.0f : 0.0f);
    set (p, "src_bass", c.bass ? 1.0f : 0.0f);
    set (p, "bansuri", c.bansuri ? 1.0f : 0.0f);
    for (int m = 0; m < 6; ++m)
        set (p, VeltoProcessor::fxIds[m], c.effects ? 1.0f : 0.0f);
    set (p, "drive", 0.5f);
    set (p, "phase", 0.6f);
    set (p, "tone", 0.7f);
    set (p, "trem", 0.5f);
    set (p, "space", 0.6f);
    set (p, "chorus", 0.6f);
}

// A passage: its MIDI events as (time in seconds, message).
struct Event
{
    double time;
    juce::MidiMessage message;
};

struct Passage
{
    const char* name;
    std::vector<Event> events;
};

std::vector<Passage> passages()
{
    std::vector<Passage> list;
    {
        Passage p { "one note held 4 s", {} };
        p.events.push_back ({ 0.0, juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100) });
        p.events.push_back ({ 4.0, juce::MidiMessage::noteOff (1, 60) });
        list.push_back (p);
    }
    {
        Passage p { "16-note chord", {} };
        for (int k = 0; k < 16; ++k)
            p.events.push_back ({ 0.0, juce::MidiMessage::noteOn (1, 36 + 3 * k, (juce::uint8) 100) });
        for (int k = 0; k < 16; ++k)
            p.events.push_back ({ 4.0, juce::MidiMessage::noteOff (1, 36 + 3 * k) });
        list.push_back (p);
    }
    {
        Passage p { "64 notes under the pedal", {} };
        p.events.push_back ({ 0.0, juce::MidiMessage::controllerEvent (1, 64, 127) });
        for (int k = 0; k < 64; ++k)
        {
            const int note = 28 + (k * 29) % 73;
            const double t = k * 0.0625;
            p.events.push_back ({ t, juce::MidiMessage::noteOn (1, note, (juce::uint8) (60 + (k * 13) % 60)) });
            p.events.push_back ({ t + 0.05, juce::MidiMessage::noteOff (1, note) });
        }
        p.events.push_back ({ 4.5, juce::MidiMessage::controllerEvent (1, 64, 0) });
        list.push_back (p);
    }
    for (auto& p : list)
        std::stable_sort (p.events.begin(), p.events.end(), [] (const Event& a, const Event& b) { return a.time < b.time; });
    return list;
}

struct Run
{
    std::vector<float> left, right;
    double factor = 0.0;
    std::vector<double> blockFractions; // CPU time of each block over the block's duration
};

Run render (const Configuration& c, const Passage& passage, double rate, bool keepOutput)
{
    auto p = std::make_unique<VeltoProcessor>();
    p->prepareToPlay (rate, blockSize);
    configure (*p, c);
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    midi.ensureSize (4096);
    const int blocks = (int) (passageSeconds * rate / blockSize);
    Run r;
    if (keepOutput)
    {
        r.left.reserve ((size_t) blocks * blockSize);
        r.right.reserve ((size_t) blocks * blockSize);
    }
    r.blockFractions.reserve ((size_t) blocks);
    size_t next = 0;
    double used = 0.0;
    for (int b = 0; b < blocks; ++b)
    {
        midi.clear();
        const auto blockStart = (juce::int64) b * blockSize;
        while (next < passage.events.size())
        {
            const auto at = (juce::int64) std::llround (passage.events[next].time * rate);
            if (at >= blockStart + blockSize)
                break;
            midi.addEvent (passage.events[next].message, (int) (at - blockStart));
            ++next;
        }
        const double start = threadSeconds();
        p->processBlock (buffer, midi);
        const double spent = threadSeconds() - start;
        used += spent;
        r.blockFractions.push_back (spent / (blockSize / rate));
        if (keepOutput)
        {
            r.left.insert (r.left.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + blockSize);
            r.right.insert (r.right.end(), buffer.getReadPointer (1), buffer.getReadPointer (1) + blockSize);
        }
    }
    r.factor = blocks * (double) blockSize / rate / used;
    return r;
}

std::string fileName (const std::string& dir, int c, int p, double rate)
{
    return dir + "/case_" + std::to_string (c) + "_" + std::to_string (p) + "_" + std::to_string ((int) rate) + ".f32";
}

double quantile (std::vector<double> v, double q)
{
    std::sort (v.begin(), v.end());
    return v[(size_t) std::min ((double) v.size() - 1.0, q * (double) (v.size() - 1) + 0.5)];
}
} // namespace

int main (int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "time";
    juce::ScopedJuceInitialiser_GUI juce;

    VeltoProcessor probe; // holds the process's bank for the whole run
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (180);
    while (! (probe.bank->keysReady.load() && probe.bank->layersReady.load()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    if (! (probe.bank->keysReady.load() && probe.bank->layersReady.load()))
    {
        std::printf ("the sample bank was not ready in time\n");
        return 1;
    }

    const auto list = passages();
    if (mode == "one" && argc > 4)
    {
        const int ci = std::clamp (std::atoi (argv[2]), 0, 2), pi = std::clamp (std::atoi (argv[3]), 0, 2);
        const Run r = render (configurations[ci], list[(size_t) pi], std::atof (argv[4]), false);
        std::printf ("%s, %s: %.1fx realtime\n", configurations[ci].name, list[(size_t) pi].name, r.factor);
        return 0;
    }
    const double rates[] = { 48000.0, 96000.0 };
    const int repeats = mode == "time" && argc > 2 ? std::max (1, std::atoi (argv[2])) : 1;
    double worstDifference = 0.0;

    if (mode == "time")
        std::printf ("%-30s %-26s %6s %10s %18s %8s %8s\n", "configuration", "passage", "rate", "median", "range", "p99 %",
                     "worst %");
    for (int ci = 0; ci < 3; ++ci)
        for (int pi = 0; pi < (int) list.size(); ++pi)
            for (double rate : rates)
            {
                const auto& c = configurations[ci];
                const auto& passage = list[(size_t) pi];
                const std::string file = argc > 2 ? fileName (argv[2], ci, pi, rate) : std::string();
                if (mode == "save" || mode == "compare")
                {
                    const Run r = render (c, passage, rate, true);
                    const size_t n = r.left.size();
                    if (mode == "save")
                    {
                        std::ofstream out (file, std::ios::binary);
                        out.write ((const char*) r.left.data(), (std::streamsize) (n * sizeof (float)));
                        out.write ((const char*) r.right.data(), (std::streamsize) (n * sizeof (float)));
                        std::printf ("saved %s\n", file.c_str());
                        continue;
                    }
                    std::vector<float> stored (2 * n, 0.0f);
                    std::ifstream in (file, std::ios::binary);
                    in.read ((char*) stored.data(), (std::streamsize) (2 * n * sizeof (float)));
                    if (! in)
                    {
                        std::printf ("%s: cannot read\n", file.c_str());
                        worstDifference = 1.0e9;
                        continue;
                    }
                    double largest = 0.0;
                    size_t differing = 0;
                    for (size_t i = 0; i < n; ++i)
                    {
                        const double dl = std::abs ((double) r.left[i] - stored[i]);
                        const double dr = std::abs ((double) r.right[i] - stored[n + i]);
                        differing += (dl > 0.0 ? 1u : 0u) + (dr > 0.0 ? 1u : 0u);
                        largest = std::max ({ largest, dl, dr });
                    }
                    worstDifference = std::max (worstDifference, largest);
                    std::printf ("%-30s %-26s %6.0f  largest difference %.3g, %zu samples differ%s\n", c.name,
                                 passage.name, rate, largest, differing, differing == 0 ? " (bit-identical)" : "");
                    continue;
                }

                std::vector<double> factors, fractions;
                for (int k = 0; k < repeats; ++k)
                {
                    const Run r = render (c, passage, rate, false);
                    factors.push_back (r.factor);
                    fractions.insert (fractions.end(), r.blockFractions.begin(), r.blockFractions.end());
                }
                std::sort (factors.begin(), factors.end());
                std::printf ("%-30s %-26s %6.0f %9.1fx %8.1f..%-8.1f %8.2f %8.2f\n", c.name, passage.name, rate,
                             factors[factors.size() / 2], factors.front(), factors.back(),
                             100.0 * quantile (fractions, 0.99), 100.0 * quantile (fractions, 1.0));
                std::fflush (stdout);
            }
    if (mode == "compare")
    {
        std::printf ("largest difference over all cases: %.3g\n", worstDifference);
        return worstDifference <= 1.0e-6 ? 0 : 2;
    }
    return 0;
}
