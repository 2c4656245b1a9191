// How long after construction the embedded bank's flags rise, what CPU time that takes, and how
// much memory the bank holds; beside it, a yardstick measured in the same run: the codec library
// decoding the very same embedded files straight to 16-bit (ov_read) on one thread, the floor
// for this codec. Every figure is the median of the runs with its range.
// Run a Release build, pinned: `taskset -c 2 ./sample_bank_bench 5` for one core,
// `taskset -c 0-3 ./sample_bank_bench 5` for four.

#include "BinaryData.h"
#include "engine/SampleBank.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace
{
using Clock = std::chrono::steady_clock;

double residentMegabytes()
{
    std::ifstream statm ("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return (double) resident * (double) juce::SystemStats::getPageSize() / (1024.0 * 1024.0);
}

double cpuSeconds (clockid_t clock)
{
    timespec t {};
    clock_gettime (clock, &t);
    return (double) t.tv_sec + (double) t.tv_nsec * 1.0e-9;
}

// CPU time of the whole process but this (the measuring) thread: the bank's threads.
double othersCpuSeconds()
{
    return cpuSeconds (CLOCK_PROCESS_CPUTIME_ID) - cpuSeconds (CLOCK_THREAD_CPUTIME_ID);
}

std::string loadAverage()
{
    std::ifstream in ("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct Series
{
    std::vector<double> values;

    double median() const
    {
        auto v = values;
        std::sort (v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    }
    std::string text (double scale = 1000.0) const
    {
        if (values.empty())
            return "-";
        const auto [lo, hi] = std::minmax_element (values.begin(), values.end());
        char s[96];
        std::snprintf (s, sizeof s, "%.0f (%.0f ... %.0f)", scale * median(), scale * *lo, scale * *hi);
        return s;
    }
};

struct Figures
{
    Series keysWall, keysCpu, layersWall, layersCpu;
};

// The bank from construction to both flags; returns the megabytes of 16-bit samples it holds
// and the resident memory it added.
std::pair<double, double> measureBank (Figures& f)
{
    const double before = residentMegabytes();
    const double cpuStart = othersCpuSeconds();
    const auto start = Clock::now();
    auto seconds = [&] { return std::chrono::duration<double> (Clock::now() - start).count(); };

    auto bank = std::make_unique<SampleBank>();
    while (! bank->keysReady)
        std::this_thread::sleep_for (std::chrono::microseconds (500));
    f.keysWall.values.push_back (seconds());
    f.keysCpu.values.push_back (othersCpuSeconds() - cpuStart);
    while (! bank->layersReady)
        std::this_thread::sleep_for (std::chrono::microseconds (500));
    f.layersWall.values.push_back (seconds());
    f.layersCpu.values.push_back (othersCpuSeconds() - cpuStart);
    const double added = residentMegabytes() - before;

    double stored = 0.0;
    for (const auto& key : bank->keyData)
        stored += (double) key.size() * sizeof (int16_t);
    for (const auto& channel : bank->layerData)
        stored += (double) channel.size() * sizeof (int16_t);
    return { stored / (1024.0 * 1024.0), added };
}

// The codec library alone: one embedded file to 16-bit samples, into a buffer used again and again.
long decodeWithOvRead (const char* fileName, std::vector<char>& pcm)
{
    int size = 0;
    const char* data = nullptr;
    for (int i = 0; i < BinaryData::namedResourceListSize && data == nullptr; ++i)
        if (std::strcmp (fileName, BinaryData::originalFilenames[i]) == 0)
            data = BinaryData::getNamedResource (BinaryData::namedResourceList[i], size);
    velto::VorbisMemory source { reinterpret_cast<const unsigned char*> (data), (size_t) size, 0 };
    OggVorbis_File vf;
    if (data == nullptr || velto::openVorbisMemory (source, vf) != 0)
        return 0;
    long bytes = 0;
    int link = 0;
    for (long got; (got = ov_read (&vf, pcm.data(), (int) pcm.size(), 0, 2, 1, &link)) != 0;)
        bytes += got > 0 ? got : 0;
    ov_clear (&vf);
    return bytes;
}

// What writing that much new memory once costs on this machine (the operating system, and a
// virtual machine's host, back every new page on its first write): the floor of any store.
double firstWriteCpuSeconds (double megabytes)
{
    velto::SampleArena arena;
    const size_t bytes = (size_t) (megabytes * 1024.0 * 1024.0);
    const double cpuStart = cpuSeconds (CLOCK_THREAD_CPUTIME_ID);
    auto* p = static_cast<int16_t*> (arena.allocate (bytes));
    std::fill (p, p + bytes / sizeof (int16_t), int16_t { 1 });
    return cpuSeconds (CLOCK_THREAD_CPUTIME_ID) - cpuStart;
}

// The yardstick: the key files, then the layer files, decoded in order on this thread.
void measureYardstick (Figures& f)
{
    const auto catalogue = SampleBank::Catalogue::embedded();
    std::vector<char> pcm (65536);
    const double cpuStart = cpuSeconds (CLOCK_THREAD_CPUTIME_ID);
    const auto start = Clock::now();
    for (const auto& file : catalogue.keyFiles)
        decodeWithOvRead (file.toRawUTF8(), pcm);
    f.keysWall.values.push_back (std::chrono::duration<double> (Clock::now() - start).count());
    f.keysCpu.values.push_back (cpuSeconds (CLOCK_THREAD_CPUTIME_ID) - cpuStart);
    for (const auto& row : catalogue.layerRows)
        decodeWithOvRead (row.file, pcm);
    f.layersWall.values.push_back (std::chrono::duration<double> (Clock::now() - start).count());
    f.layersCpu.values.push_back (cpuSeconds (CLOCK_THREAD_CPUTIME_ID) - cpuStart);
}
} // namespace

int main (int argc, char** argv)
{
    const int runs = argc > 1 ? juce::jmax (1, juce::String (argv[1]).getIntValue()) : 5;
    std::printf ("sample bank, %d runs, %d decoding threads on this machine; load average before: %s\n", runs,
                 DecodingWork::threadsForThisMachine(), loadAverage().c_str());

    Figures bank, yardstick;
    Series firstWrite;
    double stored = 0.0, firstResident = 0.0;
    for (int run = 0; run < runs; ++run)
    {
        // the bank first, so that its first run meets the embedded files as a new process does
        const auto [samples, resident] = measureBank (bank);
        if (run == 0)
            firstResident = resident;
        stored = samples;
        measureYardstick (yardstick);
        firstWrite.values.push_back (firstWriteCpuSeconds (stored));
    }

    std::printf ("                      keys ready (ms)           layers ready (ms)\n");
    std::printf ("bank       wall    %-26s %s\n", bank.keysWall.text().c_str(), bank.layersWall.text().c_str());
    std::printf ("bank       cpu     %-26s %s\n", bank.keysCpu.text().c_str(), bank.layersCpu.text().c_str());
    std::printf ("ov_read    wall    %-26s %s\n", yardstick.keysWall.text().c_str(), yardstick.layersWall.text().c_str());
    std::printf ("ov_read    cpu     %-26s %s\n", yardstick.keysCpu.text().c_str(), yardstick.layersCpu.text().c_str());
    std::printf ("bank cpu / ov_read cpu, all files: %.2f (medians)\n", bank.layersCpu.median() / yardstick.layersCpu.median());
    std::printf ("writing %.0f MB of new memory once, cpu ms: %s; the bank's cpu less that, / ov_read cpu: %.2f\n", stored,
                 firstWrite.text().c_str(), (bank.layersCpu.median() - firstWrite.median()) / yardstick.layersCpu.median());
    std::printf ("resident in the first run: +%.1f MB for %.1f MB of 16-bit samples (%+.1f MB)\n", firstResident, stored,
                 firstResident - stored);
    std::printf ("load average after: %s\n", loadAverage().c_str());
    return 0;
}
