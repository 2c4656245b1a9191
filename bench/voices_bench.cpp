// Realtime factors of the engine's voice kinds, rendered through velto::Engine with
// synthetic recordings (no sample bank): seconds of audio per second of one core.
#include "engine/Engine.h"
#include "tests/support/SyntheticRecordings.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <vector>

namespace
{
// Keys of 20 seconds; string groups 0 to 5 (all looped but group 4) every 6 semitones and the
// bass groups 8 to 11 every octave, 10 seconds each.
struct Recordings
{
    static constexpr double rate = 44100.0;
    // The recordings peak at 16000 of the 32767 that a 16-bit sample can hold, about 0.49 of full
    // scale.
    static constexpr double amplitude = 16000.0 / 32767.0;

    qktest::SyntheticKeys keys { rate, 20 * 44100, amplitude };
    std::vector<qktest::SyntheticLayer> layers;

    Recordings()
    {
        // Every layer is ten seconds at 44100 frames a second, whatever rate the engine later runs
        // at.
        const int frames = 10 * 44100;
        // Roots 48, 54, ... 84 give seven layers for each of the six groups, 42 in all; group 4
        // gets -1 for both loop points, and the others loop from frame 44100 to 1000 frames before
        // the end.
        for (int g = 0; g <= 5; ++g)
            for (int root = 48; root <= 84; root += 6)
                layers.push_back (
                    qktest::makeLayer (g, root, rate, frames, g != 4 ? 44100 : -1, g != 4 ? frames - 1000 : -1, true, amplitude));
        // Roots 24, 36, ... 84 give six layers for each of the four bass groups, 24 more, none
        // with loop points.
        for (int g = 8; g <= 11; ++g)
            for (int root = 24; root <= 84; root += 12)
                layers.push_back (qktest::makeLayer (g, root, rate, frames, -1, -1, false, amplitude));
    }

    void install (velto::Engine& e)
    {
        keys.install (e);
        qktest::installLayers (e, layers);
    }
};

struct Case
{
    const char* name;
    bool rhodes, strings, bass, bansuri, effects;
    int notes;
};

// Builds a fresh engine for each case, so no voices or effect state carry over, and returns
// seconds of audio rendered per wall-clock second.
double run (Recordings& rec, const Case& c, double rate)
{
    auto e = std::make_unique<velto::Engine>();
    rec.install (*e);
    auto& t = e->targets;
    t.rhodesOn = c.rhodes;
    t.stringsOn = c.strings;
    t.bassOn = c.bass;
    t.bansuri = c.bansuri;
    t.decay = 1.0f;
    for (auto& on : t.effectOn)
        on = c.effects;
    t.chorus = c.effects ? 0.5f : 0.0f;
    t.phase = c.effects ? 0.5f : 0.0f;
    e->prepare (rate);

    const int block = 256;
    std::vector<float> l (block), r (block);
    const double seconds = 10.0;
    // At 48000 Hz this is 1875 blocks, exactly 480000 frames; at 96000 Hz it is 3750 blocks.
    const int blocks = (int) (seconds * rate / block);
    int note = 0;
    // The clock starts after construction, installing and prepare, so only note starts and
    // rendering are timed.
    const auto start = std::chrono::steady_clock::now();
    for (int b = 0; b < blocks; ++b)
    {
        // Keep `notes` notes held, restriking one every 8 blocks.
        if (b == 0)
            for (int i = 0; i < c.notes; ++i)
                e->noteOn (36 + (i * 7) % 60, 0.8f);
        else if (b % 8 == 0)
        {
            // Pitches step by 7 semitones modulo 60 and so stay within 36 to 95 (36, 43, 50, ...);
            // the restrikes begin again from 36.
            const int n = 36 + (note++ * 7) % 60;
            e->noteOn (n, 0.8f);
        }
        e->render (l.data(), r.data(), block);
    }
    const double elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    return seconds / elapsed;
}
} // namespace

int main (int argc, char** argv)
{
    // Optional argument: run only the case with this index (0-based) at 48 kHz.
    const int only = argc > 1 ? std::atoi (argv[1]) : -1;
    Recordings rec;
    const Case cases[] {
        { "48 tine voices, effects off", true, false, false, false, false, 48 },
        { "32 layer voices (strings + bass), effects off", false, true, true, false, false, 32 },
        { "16 bansuri voices, effects off", false, false, false, true, false, 16 },
        { "48 tine + 32 layer + 16 bansuri, effects off", true, true, true, true, false, 48 },
        { "48 tine + 32 layer + 16 bansuri, all effects", true, true, true, true, true, 48 },
    };
    // An index out of range falls through to the full table of both rates.
    if (only >= 0 && only < (int) std::size (cases))
    {
        std::printf ("%-50s %8.1fx realtime\n", cases[only].name, run (rec, cases[only], 48000.0));
        return 0;
    }
    for (double rate : { 48000.0, 96000.0 })
        for (const auto& c : cases)
            std::printf ("%6.0f Hz  %-50s %8.1fx realtime\n", rate, c.name, run (rec, c, rate));
    return 0;
}
