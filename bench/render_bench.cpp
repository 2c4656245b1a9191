// Render benchmark: drives VeltoProcessor as a host would (one thread,
// blocks of 256 samples with MIDI, the decoded embedded sample bank) through
// three passages at 48 and 96 kHz, and prints per configuration the realtime
// factor (seconds of audio per CPU second spent in the render loop: processBlock
// and the host's copy of each block's MIDI), the p99 and worst block (its steady-
// clock time) as a share of the block's duration, and the ratio to a
// fluidsynth rendering of the same notes from the same recordings, measured
// in the same run (see FluidsynthYardstick.h).
//
//   render_bench [options]
//     --repeats N              runs per case, fresh instance each (default 5)
//     --playings N             times each run plays its passage (default 4)
//     --yardstick-playings N   times each fluidsynth run plays it (default 32)
//     --wait S                 seconds to wait for the sample bank (default 120)
//     --no-yardstick           skip fluidsynth
//     --effect-costs           also print the cost of each effect alone
//     --only KEY[,KEY...]      only these configurations (tines-dry, tines-fx,
//                              everything, fresh) and passages (one-note,
//                              chord16, pedal64, no-notes); the targets are not
//                              printed
//
// The passage without notes shows the fixed cost of a block, what every block
// costs before any voice sounds; it has no yardstick and no target.
//     --write-reference DIR    write every case's output (one playing) and stop
//     --compare-reference DIR  compare every case's output with DIR and stop:
//                              fails (exit status 1) unless every render lies
//                              within the bound of ReferenceRenders.h
//
// bench/install-yardstick.sh installs fluidsynth and the sound font. Pin the
// run to one core (taskset -c N) and read the ratios, not the absolute figures.

#include "FluidsynthYardstick.h"
#include "Passages.h"
#include "ReferenceRenders.h"
#include "processor/PluginProcessor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr int kBlockSize = 256;
constexpr double kRates[] = { 48000.0, 96000.0 };

double threadSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + 1e-9 * (double) t.tv_nsec;
}

std::string loadAverage()
{
    char text[128] = {};
    if (FILE* f = std::fopen ("/proc/loadavg", "r"))
    {
        if (std::fgets (text, sizeof (text), f) == nullptr)
            text[0] = 0;
        std::fclose (f);
    }
    std::string s (text);
    while (! s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// ---------------------------------------------------------------------------
// Configurations

void set (VeltoProcessor& p, const char* id, float normalised)
{
    if (auto* param = p.parameterState.getParameter (id))
        param->setValueNotifyingHost (normalised);
}

void sounds (VeltoProcessor& p, bool rhodes, bool strings, bool bass, bool bansuri)
{
    set (p, "src_rhodes", rhodes ? 1.0f : 0.0f);
    set (p, "src_strings", strings ? 1.0f : 0.0f);
    set (p, "src_bass", bass ? 1.0f : 0.0f);
    set (p, "bansuri", bansuri ? 1.0f : 0.0f);
}

void allEffects (VeltoProcessor& p, bool on)
{
    for (int m = 0; m < VeltoProcessor::numModules; ++m)
        set (p, VeltoProcessor::fxIds[m], on ? 1.0f : 0.0f);
    // Knobs high enough that every switched-on module does its work.
    set (p, "drive", 0.5f);
    set (p, "phase", 0.6f);
    set (p, "tone", 0.7f);
    set (p, "trem", 0.5f);
    set (p, "space", 0.6f);
    set (p, "chorus", 0.6f);
}

struct Configuration
{
    const char* name;
    const char* key; // file-name friendly
    std::function<void (VeltoProcessor&)> setUp;
};

const std::vector<Configuration>& configurations()
{
    // clang-format off
    static const std::vector<Configuration> list = {
        { "tines only, effects off", "tines-dry", [] (VeltoProcessor& p) { sounds (p, true, false, false, false); allEffects (p, false); } },
        { "tines + six effects", "tines-fx", [] (VeltoProcessor& p) { sounds (p, true, false, false, false); allEffects (p, true); } },
        // clang-format on
        { "every sound + effects + hall", "everything",
          [] (VeltoProcessor& p)
          {
              sounds (p, true, true, true, true);
              allEffects (p, true);
              set (p, "size", 1.0f);
          } },
        { "fresh instance (default preset)", "fresh", [] (VeltoProcessor&) {} },
    };
    return list;
}

enum ConfigurationIndex
{
    tinesDry,
    tinesEffects,
    everything,
    fresh
};

// ---------------------------------------------------------------------------
// Rendering

// The MIDI of every block, made before the clock starts.
std::vector<juce::MidiBuffer> blockMidi (const bench::Passage& passage, int playings, double rate, int blocks)
{
    std::vector<juce::MidiBuffer> out ((size_t) blocks);
    for (const auto& e : bench::repeatedEvents (passage, playings))
    {
        const auto sample = (int64_t) std::llround ((double) e.ms * rate / 1000.0);
        if (sample >= (int64_t) blocks * kBlockSize)
            continue;
        out[(size_t) (sample / kBlockSize)].addEvent (juce::MidiMessage (e.bytes[0], e.bytes[1], e.bytes[2]),
                                                      (int) (sample % kBlockSize));
    }
    return out;
}

struct Render
{
    double cpuSeconds = 0.0, audioSeconds = 0.0;
    std::vector<double> blockShares; // time of each block / the block's duration
    std::vector<float> output;       // interleaved, when asked for
};

Render render (const Configuration& c, const bench::Passage& passage, int playings, double rate, bool keepOutput)
{
    const int blocks = (int) ((int64_t) playings * passage.lengthMs * (int64_t) rate / 1000 / kBlockSize);
    const auto midi = blockMidi (passage, playings, rate, blocks);
    auto p = std::make_unique<VeltoProcessor>();
    p->prepareToPlay (rate, kBlockSize);
    c.setUp (*p);

    juce::AudioBuffer<float> buffer (2, kBlockSize);
    juce::MidiBuffer work;
    work.ensureSize (8192);
    Render r;
    r.blockShares.reserve ((size_t) blocks);
    if (keepOutput)
        r.output.reserve ((size_t) blocks * kBlockSize * 2);
    const double blockSeconds = kBlockSize / rate;
    // The run's CPU time is read once at each end: reading a thread's CPU clock is a
    // system call (over a microsecond on some machines), which per block would count
    // its own cost as the plug-in's. Each block's own time comes from the steady clock,
    // which costs nanoseconds to read.
    const double cpuStart = threadSeconds();
    for (int b = 0; b < blocks; ++b)
    {
        work.clear();
        work.addEvents (midi[(size_t) b], 0, -1, 0);
        const auto start = std::chrono::steady_clock::now();
        p->processBlock (buffer, work);
        const std::chrono::duration<double> used = std::chrono::steady_clock::now() - start;
        r.blockShares.push_back (used.count() / blockSeconds);
        if (keepOutput)
            for (int i = 0; i < kBlockSize; ++i)
                for (int ch = 0; ch < 2; ++ch)
                    r.output.push_back (buffer.getSample (ch, i));
    }
    r.cpuSeconds = threadSeconds() - cpuStart;
    r.audioSeconds = blocks * blockSeconds;
    return r;
}

// Four seconds without a note: what a block costs with nothing to play.
bench::Passage noNotes()
{
    return { "no notes (the fixed cost of a block)", "no-notes", bench::kPassageMs, {} };
}

bool hasNotes (const bench::Passage& passage)
{
    return ! passage.events.empty();
}

// ---------------------------------------------------------------------------
// Statistics

struct Spread
{
    double median = 0.0, low = 0.0, high = 0.0;
    bool valid = false;
};

Spread spread (std::vector<double> values)
{
    Spread s;
    if (values.empty())
        return s;
    std::sort (values.begin(), values.end());
    const size_t n = values.size();
    s.median = n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
    s.low = values.front();
    s.high = values.back();
    s.valid = true;
    return s;
}

// Block shares: the runs of a case do the same work block for block, so
// each block's fastest run shows its own cost; interference from the rest of
// the machine (other processes, a busy host) rarely hits one block in every
// run. p99 and worst are taken over those per-block bests; the raw worst is
// the slowest block of any run.
struct CaseResult
{
    Spread factor;
    double p99Share = 0.0, worstShare = 0.0, rawWorstShare = 0.0;
    // Seconds of audio / the sum of each block's fastest time: what the case costs
    // with the least interference from a busy machine (steady clock, not CPU time).
    double fastestBlocksFactor = 0.0;
};

CaseResult measure (const Configuration& c, const bench::Passage& passage, double rate, int playings, int repeats)
{
    std::vector<double> factors, best;
    CaseResult result;
    for (int r = 0; r < repeats; ++r)
    {
        const auto run = render (c, passage, playings, rate, false);
        factors.push_back (run.audioSeconds / run.cpuSeconds);
        if (best.empty())
            best = run.blockShares;
        for (size_t b = 0; b < best.size(); ++b)
        {
            best[b] = std::min (best[b], run.blockShares[b]);
            result.rawWorstShare = std::max (result.rawWorstShare, run.blockShares[b]);
        }
    }
    double fastestSum = 0.0;
    for (double share : best)
        fastestSum += share;
    result.fastestBlocksFactor = fastestSum > 0.0 ? (double) best.size() / fastestSum : 0.0;
    std::sort (best.begin(), best.end());
    result.factor = spread (factors);
    result.p99Share = best[(size_t) std::ceil (0.99 * (double) best.size()) - 1];
    result.worstShare = best.back();
    return result;
}

// ---------------------------------------------------------------------------
// Options

struct Options
{
    int repeats = 5, playings = 4, yardstickPlayings = 32, waitSeconds = 120;
    bool yardstick = true, effectCosts = false;
    std::string writeReference, compareReference;
    std::string only; // comma-separated configuration and passage keys; empty: all

    // A configuration or passage key is picked when no key of its kind is named or it is named.
    bool picks (const std::string& key, const std::vector<std::string>& kind) const
    {
        const auto named = [&] (const std::string& k) { return ("," + only + ",").find ("," + k + ",") != std::string::npos; };
        return std::none_of (kind.begin(), kind.end(), named) || named (key);
    }
};

std::optional<Options> parse (int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--no-yardstick")
            o.yardstick = false;
        else if (arg == "--effect-costs")
            o.effectCosts = true;
        else if (arg == "--repeats" && hasValue)
            o.repeats = std::max (1, std::atoi (argv[++i]));
        else if (arg == "--playings" && hasValue)
            o.playings = std::max (1, std::atoi (argv[++i]));
        else if (arg == "--yardstick-playings" && hasValue)
            o.yardstickPlayings = std::max (1, std::atoi (argv[++i]));
        else if (arg == "--wait" && hasValue)
            o.waitSeconds = std::max (0, std::atoi (argv[++i]));
        else if (arg == "--write-reference" && hasValue)
            o.writeReference = argv[++i];
        else if (arg == "--compare-reference" && hasValue)
            o.compareReference = argv[++i];
        else if (arg == "--only" && hasValue)
            o.only = argv[++i];
        else
            return std::nullopt;
    }
    return o;
}

// ---------------------------------------------------------------------------
// Reference renders

std::string renderName (const Configuration& c, const bench::Passage& passage, double rate)
{
    return std::to_string ((int) (rate / 1000)) + "k-" + passage.key + "-" + c.key + ".f32";
}

int writeReferences (const std::string& folder)
{
    juce::File (folder).createDirectory();
    int failures = 0;
    for (double rate : kRates)
        for (const auto& passage : bench::allPassages())
            for (const auto& c : configurations())
            {
                const auto path = folder + "/" + renderName (c, passage, rate);
                const bool written = bench::writeRender (path, render (c, passage, 1, rate, true).output);
                std::printf ("%-48s %s\n", renderName (c, passage, rate).c_str(), written ? "written" : "NOT WRITTEN");
                failures += written ? 0 : 1;
            }
    return failures == 0 ? 0 : 1;
}

// A render's verdict against the bound.
const char* verdict (const bench::Comparison& c)
{
    if (! c.found)
        return "NO REFERENCE";
    if (! c.sameLength)
        return "LENGTH DIFFERS";
    if (c.bitIdentical)
        return "pass (bit-identical)";
    return c.withinBound() ? "pass" : "FAIL";
}

// Prints per render the largest difference (of full scale, and as a power of two)
// and the residual under the reference's RMS; exit status 0 when every render is
// within the bound.
int compareReferences (const std::string& folder)
{
    int failures = 0, renders = 0;
    std::printf ("bound: largest difference <= 2^%.0f of full scale, residual >= %.0f dB under the reference's RMS\n",
                 std::log2 (bench::kMaxDifferenceBound), bench::kResidualBoundDb);
    std::printf ("%-40s %12s %9s %13s  %s\n", "render", "max diff", "log2", "residual dB", "verdict");
    for (double rate : kRates)
        for (const auto& passage : bench::allPassages())
            for (const auto& c : configurations())
            {
                const auto name = renderName (c, passage, rate);
                const auto result = bench::compareRender (folder + "/" + name, render (c, passage, 1, rate, true).output);
                ++renders;
                failures += result.withinBound() ? 0 : 1;
                std::printf ("%-40s %12.3g %9.2f %13.1f  %s\n", name.c_str(), result.maxAbsDifference, result.maxDifferenceLog2(),
                             result.residualDb, verdict (result));
                std::fflush (stdout);
            }
    std::printf ("%d of %d renders outside the bound or missing\n", failures, renders);
    return failures == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The table and the targets

struct Row
{
    double rate;
    const bench::Passage* passage;
    Spread yardstick;
    std::vector<CaseResult> cases; // by configuration
};

void printSpread (const Spread& s)
{
    if (s.valid)
        std::printf ("%8.1fx (%7.1f - %7.1f)", s.median, s.low, s.high);
    else
        std::printf ("%28s", "unavailable");
}

void printRow (const Row& row)
{
    std::printf ("\n%.0f kHz, %s\n", row.rate / 1000.0, row.passage->name.c_str());
    std::printf ("  %-38s %28s %10s %10s %10s %13s %15s\n", "", "realtime: median (range)", "p99 block", "worst", "raw worst",
                 "/ fluidsynth", "fastest blocks");
    std::printf ("  %-38s ", "fluidsynth, same tine recordings");
    printSpread (row.yardstick);
    std::printf ("\n");
    for (size_t i = 0; i < row.cases.size(); ++i)
    {
        const auto& c = row.cases[i];
        if (! c.factor.valid)
            continue; // not picked (--only)
        std::printf ("  QK.159 %-31s ", configurations()[i].name);
        printSpread (c.factor);
        std::printf (" %9.1f%% %9.1f%% %9.1f%%", 100.0 * c.p99Share, 100.0 * c.worstShare, 100.0 * c.rawWorstShare);
        if (hasNotes (*row.passage) && row.yardstick.valid && row.yardstick.median > 0.0)
            std::printf (" %12.2fx", c.factor.median / row.yardstick.median);
        else
            std::printf (" %13s", "-");
        std::printf (" %14.1fx", c.fastestBlocksFactor);
        if (! hasNotes (*row.passage))
            std::printf ("  %.2f us per block of %d", 1.0e6 * kBlockSize / row.rate / c.factor.median, kBlockSize);
        std::printf ("\n");
    }
}

const char* verdict (bool pass)
{
    return pass ? "PASS" : "MISS";
}

void printTargets (const std::vector<Row>& rows)
{
    std::printf ("\ntargets (realtime: medians of the runs; blocks: each block's fastest run)\n");
    const struct
    {
        int configuration;
        double atLeast;
    } ratioTargets[] = { { tinesDry, 2.0 }, { tinesEffects, 1.0 } };
    for (const auto& t : ratioTargets)
        for (const auto& row : rows)
        {
            if (! hasNotes (*row.passage))
                continue;
            std::printf ("  %-31s >= %.0fx fluidsynth  %2.0f kHz %-38s ", configurations()[(size_t) t.configuration].name,
                         t.atLeast, row.rate / 1000.0, row.passage->name.c_str());
            if (! row.yardstick.valid || row.yardstick.median <= 0.0)
            {
                std::printf ("yardstick unavailable\n");
                continue;
            }
            const double ratio = row.cases[(size_t) t.configuration].factor.median / row.yardstick.median;
            std::printf ("%6.2fx  %s\n", ratio, verdict (ratio >= t.atLeast));
        }

    for (const auto& row : rows)
    {
        if (row.passage->key != "pedal64")
            continue;
        const double goal = row.rate < 60000.0 ? 50.0 : 25.0;
        const double factor = row.cases[everything].factor.median;
        std::printf ("  %-31s >= %.0fx realtime     %2.0f kHz %-38s %6.1fx  %s\n", configurations()[everything].name, goal,
                     row.rate / 1000.0, row.passage->name.c_str(), factor, verdict (factor >= goal));
    }

    for (size_t i = 0; i < configurations().size(); ++i)
    {
        double worst = 0.0;
        const Row* where = nullptr;
        for (const auto& row : rows)
            if (row.cases[i].worstShare >= worst)
                worst = row.cases[i].worstShare, where = &row;
        std::printf ("  %-31s no block above 25%%: worst %5.1f%% (%.0f kHz, %s; raw worst %.1f%%)  %s\n",
                     configurations()[i].name, 100.0 * worst, where->rate / 1000.0, where->passage->name.c_str(),
                     100.0 * where->cases[i].rawWorstShare, verdict (worst <= 0.25));
    }
}

void printEffectCosts (int playings, int repeats)
{
    const auto passage = bench::sixteenNoteChord();
    std::printf ("\ncost of each effect alone, 48 kHz, %s, tines only (extra ms of CPU per second of audio, medians)\n",
                 passage.name.c_str());
    const auto msPerSecond = [&] (int module)
    {
        const Configuration c { "", "",
                                [module] (VeltoProcessor& p)
                                {
                                    sounds (p, true, false, false, false);
                                    allEffects (p, false);
                                    if (module >= 0)
                                        set (p, VeltoProcessor::fxIds[module], 1.0f);
                                } };
        return 1000.0 / measure (c, passage, 48000.0, playings, repeats).factor.median;
    };
    const double none = msPerSecond (-1);
    std::printf ("  %-8s %8.2f ms per s (no effect)\n", "none", none);
    const char* names[] = { "drive", "phaser", "tone", "tremolo", "hall", "chorus" };
    for (int m = 0; m < VeltoProcessor::numModules; ++m)
        std::printf ("  %-8s %+8.2f ms per s\n", names[m], msPerSecond (m) - none);
}
} // namespace

int main (int argc, char** argv)
{
    const auto options = parse (argc, argv);
    if (! options)
    {
        std::fprintf (stderr, "usage: render_bench [--repeats N] [--playings N] [--yardstick-playings N] [--wait S]\n"
                              "                    [--no-yardstick] [--effect-costs] [--only KEY,...]\n"
                              "                    [--write-reference DIR | --compare-reference DIR]\n");
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juce;

    // The probe holds the process's bank for the whole run, so every case
    // shares the decoded tables instead of decoding them anew.
    VeltoProcessor probe;
    const auto ready = [&probe] { return probe.bank->keysReady.load() && probe.bank->layersReady.load(); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (options->waitSeconds);
    while (! ready() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    if (! ready())
    {
        std::fprintf (stderr, "the sample bank was not decoded within %d s\n", options->waitSeconds);
        return 1;
    }

    if (! options->writeReference.empty())
        return writeReferences (options->writeReference);
    if (! options->compareReference.empty())
        return compareReferences (options->compareReference);

    std::printf ("QK.159 render benchmark: processBlock on one thread, blocks of %d, the embedded sample bank\n", kBlockSize);
    std::printf ("realtime factor = seconds of audio / CPU seconds of the render loop; median of %d runs (fresh instance each, "
                 "passage played %d times)\n",
                 options->repeats, options->playings);
    std::printf (
        "block share = steady-clock time of one processBlock / the block's duration; p99 and worst of each block's fastest run,\n"
        "raw worst = slowest block of any run (includes interference from the rest of the machine)\n");
    std::printf ("load average at start: %s\n", loadAverage().c_str());

    std::unique_ptr<bench::FluidsynthYardstick> yardstick;
    if (options->yardstick)
    {
        yardstick = std::make_unique<bench::FluidsynthYardstick>();
        if (yardstick->problem.empty())
            std::printf ("yardstick: %s, preset %d:%d of %s (copied alone into a temporary font), %s, passage played %d times;\n"
                         "           CPU from the child's rusage minus a run with only the program change (median of %d)\n",
                         yardstick->source.program, yardstick->source.bank, yardstick->source.preset, yardstick->source.font,
                         bench::FluidsynthYardstick::settings(), options->yardstickPlayings, options->repeats);
        else
        {
            std::printf ("yardstick unavailable: %s (bench/install-yardstick.sh installs it)\n", yardstick->problem.c_str());
            yardstick.reset();
        }
    }
    else
        std::printf ("yardstick unavailable: skipped (--no-yardstick)\n");

    auto passages = bench::allPassages();
    passages.push_back (noNotes());
    std::vector<std::string> configurationKeys, passageKeys;
    for (const auto& c : configurations())
        configurationKeys.push_back (c.key);
    for (const auto& passage : passages)
        passageKeys.push_back (passage.key);
    std::vector<Row> rows;
    for (double rate : kRates)
        for (const auto& passage : passages)
        {
            if (! options->picks (passage.key, passageKeys))
                continue;
            Row row { rate, &passage, {}, {} };
            if (yardstick && hasNotes (passage))
                row.yardstick = spread (yardstick->measure (passage, options->yardstickPlayings, rate, options->repeats));
            for (const auto& c : configurations())
                row.cases.push_back (options->picks (c.key, configurationKeys)
                                         ? measure (c, passage, rate, options->playings, options->repeats)
                                         : CaseResult {});
            printRow (row);
            std::fflush (stdout);
            rows.push_back (std::move (row));
        }
    if (options->only.empty())
        printTargets (rows);
    if (options->effectCosts)
        printEffectCosts (options->playings, options->repeats);
    std::printf ("\nload average at end: %s\n", loadAverage().c_str());
    return 0;
}
