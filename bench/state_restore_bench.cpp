// Restore time and memory against chunk size, for chunks whose layout carries a huge knob list
// or a huge label (64 KB to 16 MB). Both must grow no faster than the chunk itself. The yardstick,
// measured in the same run on the same text, is one pass of the framework's XML parser over the
// chunk's text: a restore cannot do less, so the ratio shows the restore's own share.
// Run a Release build: ./state_restore_bench [repeats]

#include "processor/PluginProcessor.h"
#include "tests/support/ChunkMutator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <vector>

namespace
{
std::atomic<long long> liveBytes { 0 }, peakBytes { 0 };

void counted (void* p)
{
    if (p == nullptr)
        return;
    const auto now = liveBytes += (long long) malloc_usable_size (p);
    auto peak = peakBytes.load();
    while (now > peak && ! peakBytes.compare_exchange_weak (peak, now))
    { }
}
} // namespace

void* operator new (std::size_t size)
{
    auto* p = std::malloc (size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    counted (p);
    return p;
}
void* operator new[] (std::size_t size)
{
    return operator new (size);
}
void operator delete (void* p) noexcept
{
    if (p != nullptr)
        liveBytes -= (long long) malloc_usable_size (p);
    std::free (p);
}
void operator delete[] (void* p) noexcept
{
    operator delete (p);
}
void operator delete (void* p, std::size_t) noexcept
{
    operator delete (p);
}
void operator delete[] (void* p, std::size_t) noexcept
{
    operator delete (p);
}

namespace
{
using mutation::chunkFromText;

// A chunk of the processor's own state whose layout carries a knob list or a label of about
// the given size.
juce::String bigText (bool list, size_t bytes)
{
    VeltoProcessor p;
    juce::MemoryBlock chunk;
    p.getStateInformation (chunk);
    auto text = juce::String::fromUTF8 (static_cast<const char*> (chunk.getData()) + 8, (int) chunk.getSize() - 9);
    const juce::String unit = list ? "shine,attack,decay,release,size,space,tone,trem," : "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    juce::String filler = juce::String::repeatedString (unit, (int) (bytes / (size_t) unit.length()));
    if (list)
        return text.replace ("knobs=\"", "knobs=\"" + filler);
    return text.replace ("<LABELS/>", "<LABELS tone=\"" + filler + "\"/>");
}

struct Figures
{
    double median, low, high;
};

Figures figures (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    return { v[v.size() / 2], v.front(), v.back() };
}

double seconds (const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}
} // namespace

int main (int argc, char** argv)
{
    const int repeats = argc > 1 ? juce::jmax (1, juce::String (argv[1]).getIntValue()) : 5;
    const juce::ScopedJuceInitialiser_GUI juce;
    VeltoProcessor p;

    double load[3] {};
    getloadavg (load, 3);
    std::printf ("load average %.2f %.2f %.2f, %d repeats, median [min..max]\n", load[0], load[1], load[2], repeats);
    std::printf ("%-6s %8s %26s %26s %20s %14s\n", "kind", "chunk", "restore ms", "yardstick ms", "ratio", "peak MB / MB");

    for (const bool list : { true, false })
        for (size_t kb = 64; kb <= 16384; kb *= 4)
        {
            const auto text = bigText (list, kb * 1024);
            const auto chunk = chunkFromText (text);
            std::vector<double> restore, yardstick, ratio;
            long long peak = 0;
            for (int r = 0; r < repeats; ++r)
            {
                yardstick.push_back (seconds ([&] { juce::XmlDocument (text).getDocumentElement(); }));
                const auto base = liveBytes.load();
                peakBytes = base;
                restore.push_back (seconds ([&] { p.setStateInformation (chunk.getData(), (int) chunk.getSize()); }));
                peak = std::max (peak, peakBytes.load() - base);
                ratio.push_back (restore.back() / yardstick.back());
            }
            const auto t = figures (restore), y = figures (yardstick), q = figures (ratio);
            const auto megabytes = (double) chunk.getSize() / (1024.0 * 1024.0);
            std::printf ("%-6s %6zu KB %8.2f [%7.2f..%7.2f] %8.2f [%7.2f..%7.2f] %5.2f [%5.2f..%5.2f] %14.2f\n",
                         list ? "list" : "label", kb, t.median * 1e3, t.low * 1e3, t.high * 1e3, y.median * 1e3, y.low * 1e3,
                         y.high * 1e3, q.median, q.low, q.high, (double) peak / (1024.0 * 1024.0) / megabytes);
        }
    return 0;
}
