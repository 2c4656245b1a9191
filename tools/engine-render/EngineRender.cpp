// Renders short passages through the engine alone, on synthetic recordings, and compares two
// sets of such renders against the bound a build on another processor must meet. It needs no
// framework, so it builds and runs on every processor the engine targets (the arm64 check
// runs it under an emulator beside a native build of the same run).
//
//   engine_render render DIR [SECONDS]   every case, SECONDS of playing (default 1) and a
//                                        half-second release tail, into DIR
//   engine_render compare REF_DIR DIR    every case of REF_DIR against DIR; exit 1 when one
//                                        is missing or outside the bound

#include "bench/Passages.h"
#include "bench/ReferenceRenders.h"
#include "engine/Engine.h"
#include "processor/MidiRules.h"
#include "tests/support/SyntheticRecordings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr double kRates[] = { 48000.0, 96000.0 };
constexpr double kTailSeconds = 0.5;
constexpr int kBlock = 256;

struct Configuration
{
    const char* key;
    bool effects, layers, bansuri;
};

constexpr Configuration kConfigurations[] = {
    { "tines-dry", false, false, false },
    { "tines-fx", true, false, false },
    { "everything", true, true, true },
};

// Strings and air (groups 0 to 5) looped, at three roots; the four basses (groups 8 to 11)
// one-shot at another source rate, so that every player resamples; one stereo recording
// per group.
std::vector<qktest::SyntheticLayer> syntheticLayers()
{
    std::vector<qktest::SyntheticLayer> layers;
    for (int group = 0; group <= 5; ++group)
        for (int root : { 36, 60, 84 })
            layers.push_back (qktest::makeLayer (group, root, 48000.0, 24000, 1000, 23000, root == 60));
    for (int group = 8; group <= 11; ++group)
        for (int root : { 28, 40, 52 })
            layers.push_back (qktest::makeLayer (group, root, 44100.0, 30000, -1, -1, root == 40));
    return layers;
}

void setUp (velto::EngineParams& t, const Configuration& c)
{
    t.rhodesOn = true;
    t.stringsOn = c.layers;
    t.bassOn = c.layers;
    t.bansuri = c.bansuri;
    for (auto& on : t.effectOn)
        on = c.effects;
    t.drive = 0.5f;
    t.phase = 0.6f;
    t.tone = 0.7f;
    t.trem = 0.5f;
    t.space = 0.6f;
    t.chorus = 0.6f;
    if (c.layers)
        t.size = 1.0f;
}

struct Recordings
{
    qktest::SyntheticKeys keys { 48000.0, 48000 };
    std::vector<qktest::SyntheticLayer> layers = syntheticLayers();
};

// The passage's events up to `seconds`, then every key and the pedal let go, then the tail:
// left samples followed by right samples.
std::vector<float> renderCase (Recordings& recordings, const Configuration& c, const bench::Passage& passage, double rate,
                               double seconds)
{
    auto engine = std::make_unique<velto::Engine>();
    setUp (engine->targets, c);
    engine->prepare (rate);
    recordings.keys.install (*engine);
    qktest::installLayers (*engine, recordings.layers);

    float midiBend = 0.0f;
    int monoNotes[MidiRules<velto::Engine>::kStackSize] {};
    float monoVelocities[MidiRules<velto::Engine>::kStackSize] {};
    int monoCount = 0, monoNote = -1;
    bool monoMode = false;
    MidiRules<velto::Engine> rules (*engine, midiBend, monoNotes, monoVelocities, monoCount, monoNote, monoMode);

    std::vector<bench::MidiEvent> events;
    for (const auto& e : passage.events)
        if ((double) e.ms < seconds * 1000.0)
            events.push_back (e);
    const auto playEnd = (int64_t) (seconds * rate);
    for (int note = 0; note < 128; ++note)
        events.push_back ({ (int64_t) (seconds * 1000.0), { bench::kNoteOff, (uint8_t) note, 0 } });
    events.push_back ({ (int64_t) (seconds * 1000.0), { bench::kController, bench::kSustain, 0 } });

    const auto total = (size_t) (playEnd + (int64_t) (kTailSeconds * rate));
    std::vector<float> out (2 * total, 0.0f);
    size_t next = 0;
    for (size_t done = 0; done < total;)
    {
        while (next < events.size() && (size_t) (events[next].ms * (int64_t) rate / 1000) <= done)
            rules.handle (events[next++].bytes, 3, 0.0f);
        size_t end = std::min (total, done + kBlock);
        if (next < events.size())
            end = std::min (end, (size_t) (events[next].ms * (int64_t) rate / 1000));
        engine->render (out.data() + done, out.data() + total + done, (int) (end - done));
        done = end;
    }
    return out;
}

std::string caseName (double rate, const Configuration& c, const bench::Passage& p)
{
    return std::to_string ((int) (rate / 1000.0)) + "k-" + c.key + "-" + p.key + ".f32";
}

template <typename EachCase>
void forEveryCase (EachCase&& each)
{
    for (double rate : kRates)
        for (const auto& c : kConfigurations)
            for (const auto& p : bench::allPassages())
                each (rate, c, p);
}

int render (const std::string& dir, double seconds)
{
    Recordings recordings;
    int failures = 0;
    forEveryCase (
        [&] (double rate, const Configuration& c, const bench::Passage& p)
        {
            const auto name = caseName (rate, c, p);
            if (! bench::writeRender (dir + "/" + name, renderCase (recordings, c, p, rate, seconds)))
            {
                std::fprintf (stderr, "cannot write %s/%s\n", dir.c_str(), name.c_str());
                ++failures;
            }
        });
    return failures == 0 ? 0 : 1;
}

int compare (const std::string& referenceDir, const std::string& dir)
{
    int failures = 0, cases = 0;
    std::vector<float> reference, other;
    forEveryCase (
        [&] (double rate, const Configuration& c, const bench::Passage& p)
        {
            const auto name = caseName (rate, c, p);
            ++cases;
            if (! bench::readRender (referenceDir + "/" + name, reference) || ! bench::readRender (dir + "/" + name, other))
            {
                std::printf ("%-36s missing\n", name.c_str());
                ++failures;
                return;
            }
            const auto d = bench::compareSamples (reference, other);
            const bool ok = d.withinBound();
            failures += ok ? 0 : 1;
            std::printf ("%-36s largest %.3g (2^%.1f)  residual %6.1f dB under  %s\n", name.c_str(), d.maxAbsDifference,
                         d.maxDifferenceLog2(), d.residualDb, ok ? "ok" : "OUTSIDE THE BOUND");
        });
    std::printf ("%d passed, %d failed\n", cases - failures, failures);
    return failures == 0 ? 0 : 1;
}

} // namespace

int main (int argc, char** argv)
{
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "render" && (argc == 3 || argc == 4))
        return render (argv[2], argc == 4 ? std::atof (argv[3]) : 1.0);
    if (verb == "compare" && argc == 4)
        return compare (argv[2], argv[3]);
    std::fprintf (stderr, "usage: engine_render render DIR [SECONDS] | engine_render compare REF_DIR DIR\n");
    return 2;
}
