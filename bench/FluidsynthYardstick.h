// The yardstick: Debian's fluidsynth program rendering the passages from the
// recordings the instrument's samples were made of (tools/samplegen), as a
// child process whose CPU time comes from its rusage.
//
// fluidsynth renders a MIDI file of the passage played several times over,
// with reverb and chorus off, into a raw float file as fast as it can. Its
// start-up and font loading cost is measured by runs of a file holding only
// the program change, and taken off: the realtime factor is
// (frames rendered - frames of the empty run) / rate over
// (CPU seconds - CPU seconds of the empty run), medians of the empty runs.
#pragma once

#include "MidiFileWriter.h"
#include "Passages.h"
#include "SoundFontSubset.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace bench
{
struct YardstickSource
{
    const char* program = "/usr/bin/fluidsynth";
    const char* font = "/usr/share/sounds/sf2/MuseScore_General_Full.sf2";
    int bank = 0, preset = 4; // "Tine Electric Piano", as tools/samplegen renders the keys
};

struct ChildRun
{
    bool ok = false;
    double cpuSeconds = 0.0;
    double frames = 0.0;
};

class FluidsynthYardstick
{
public:
    // Empty when the yardstick is usable, else why not.
    std::string problem;

    FluidsynthYardstick()
    {
        char pattern[] = "/tmp/render_bench_yardstick.XXXXXX";
        if (access (source.program, X_OK) != 0)
            problem = std::string (source.program) + " is missing";
        else if (access (source.font, R_OK) != 0)
            problem = std::string (source.font) + " is missing";
        else if (mkdtemp (pattern) == nullptr)
            problem = "cannot make a temporary folder";
        else
        {
            folder = pattern;
            font = folder + "/tines.sf2";
            problem = extractPreset (source.font, source.bank, source.preset, font);
        }
        if (problem.empty() && ! writeMidiFile (folder + "/empty.mid", source.preset, {}, 1))
            problem = "cannot write a MIDI file";
    }

    ~FluidsynthYardstick()
    {
        if (folder.empty())
            return;
        for (const char* name : { "/tines.sf2", "/empty.mid", "/passage.mid", "/out.raw" })
            std::remove ((folder + name).c_str());
        rmdir (folder.c_str());
    }

    // Realtime factors of `repeats` runs of the passage played `playings`
    // times at `rate`, or an empty list if fluidsynth failed.
    std::vector<double> measure (const Passage& passage, int playings, double rate, int repeats) const
    {
        const std::string midi = folder + "/passage.mid";
        if (! writeMidiFile (midi, source.preset, repeatedEvents (passage, playings), (int64_t) playings * passage.lengthMs))
            return {};
        std::vector<ChildRun> empty, full;
        for (int r = 0; r < repeats; ++r)
        {
            empty.push_back (render (folder + "/empty.mid", rate));
            full.push_back (render (midi, rate));
            if (! empty.back().ok || ! full.back().ok)
                return {};
        }
        const double loadCpu = median (empty, &ChildRun::cpuSeconds), loadFrames = median (empty, &ChildRun::frames);
        std::vector<double> factors;
        for (const auto& run : full)
        {
            const double cpu = run.cpuSeconds - loadCpu;
            factors.push_back (cpu > 0.0 ? (run.frames - loadFrames) / rate / cpu : 0.0);
        }
        return factors;
    }

    // The settings fluidsynth renders with, for the report.
    static const char* settings() { return "-R 0 -C 0 -T raw -O float, other settings fluidsynth's defaults"; }

    const YardstickSource source;

private:
    std::string folder, font;

    static double median (std::vector<ChildRun> runs, double ChildRun::*field)
    {
        std::sort (runs.begin(), runs.end(), [field] (const ChildRun& a, const ChildRun& b) { return a.*field < b.*field; });
        return runs[runs.size() / 2].*field;
    }

    ChildRun render (const std::string& midi, double rate) const
    {
        const std::string out = folder + "/out.raw", rateText = std::to_string ((int) rate);
        std::vector<std::string> args = { source.program, "-q", "-n",  "-i", "-R",    "0",  "-C", "0",  "-r",
                                          rateText,       "-T", "raw", "-O", "float", "-F", out,  font, midi };
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back (a.data());
        argv.push_back (nullptr);

        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init (&quiet);
        posix_spawn_file_actions_addopen (&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen (&quiet, 2, "/dev/null", O_WRONLY, 0);
        pid_t child = 0;
        const int spawned = posix_spawn (&child, source.program, &quiet, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy (&quiet);
        ChildRun run;
        if (spawned != 0)
            return run;
        int status = 0;
        rusage usage {};
        if (wait4 (child, &status, 0, &usage) != child || ! WIFEXITED (status) || WEXITSTATUS (status) != 0)
            return run;
        struct stat info = {};
        if (stat (out.c_str(), &info) != 0)
            return run;
        const auto seconds = [] (const timeval& t) { return (double) t.tv_sec + 1e-6 * (double) t.tv_usec; };
        run.cpuSeconds = seconds (usage.ru_utime) + seconds (usage.ru_stime);
        run.frames = (double) info.st_size / (2.0 * sizeof (float));
        run.ok = true;
        std::remove (out.c_str());
        return run;
    }
};
} // namespace bench
