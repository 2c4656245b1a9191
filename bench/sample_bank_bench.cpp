// How long after construction the embedded bank's flags rise, and how much memory it holds.
// Run a Release build; pin it to one core with `taskset -c 2 ./sample_bank_bench` to measure one core.

#include "engine/SampleBank.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <sys/resource.h>

namespace
{
double residentMegabytes()
{
    std::ifstream statm ("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return (double) resident * (double) juce::SystemStats::getPageSize() / (1024.0 * 1024.0);
}

// CPU time of the whole process; the polling main thread adds little, so on a busy machine
// this shows the decoding work better than the wall clock.
double processCpuSeconds()
{
    rusage usage {};
    getrusage (RUSAGE_SELF, &usage);
    auto seconds = [] (const timeval& t) { return (double) t.tv_sec + (double) t.tv_usec * 1.0e-6; };
    return seconds (usage.ru_utime) + seconds (usage.ru_stime);
}
} // namespace

int main (int argc, char** argv)
{
    const int runs = argc > 1 ? juce::jmax (1, juce::String (argv[1]).getIntValue()) : 3;
    for (int run = 0; run < runs; ++run)
    {
        const double before = residentMegabytes();
        const double cpuStart = processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        auto seconds = [&] { return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count(); };

        auto bank = std::make_unique<SampleBank>();
        double keys = -1.0, keysCpu = 0.0;
        while (! bank->layersReady)
        {
            if (keys < 0.0 && bank->keysReady)
            {
                keys = seconds();
                keysCpu = processCpuSeconds() - cpuStart;
            }
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
        if (keys < 0.0)
        {
            keys = seconds();
            keysCpu = processCpuSeconds() - cpuStart;
        }
        const double layers = seconds();
        const double layersCpu = processCpuSeconds() - cpuStart;
        const double resident = residentMegabytes() - before;

        double stored = 0.0;
        for (const auto& key : bank->keyData)
            stored += (double) key.size() * sizeof (int16_t);
        for (const auto& channel : bank->layerData)
            stored += (double) channel.size() * sizeof (int16_t);
        stored /= 1024.0 * 1024.0;

        std::printf ("run %d: keysReady after %.3f s (cpu %.3f s), layersReady after %.3f s (cpu %.3f s); "
                     "resident +%.1f MB for %.1f MB of 16-bit samples (%+.1f %%)\n",
                     run + 1, keys, keysCpu, layers, layersCpu, resident, stored, 100.0 * (resident / stored - 1.0));
    }
    return 0;
}
