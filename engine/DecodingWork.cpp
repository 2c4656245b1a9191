/*
 * Runs a fixed list of decode jobs on a few juce threads that claim indices from one shared atomic
 * counter. Each thread loops in decodeUntilNoneLeft, stores the file's outcome with release order
 * and raises progress; the owner's waitForFirst and decoded read outcomes with acquire order, so a
 * file's result is visible once it reads as finished. requestStop sets a flag and wakes the
 * waiter; stopAndJoin, also run by the destructor, then waits for every thread to end.
 */
#include "DecodingWork.h"

#if JUCE_LINUX
#include <sched.h>
#endif

class DecodingWork::DecodingThread final : public juce::Thread
{
public:
    explicit DecodingThread (DecodingWork& w) : juce::Thread ("VEL.TO decoder"), work (w) { }
    ~DecodingThread() override { stopThread (-1); }

private:
    void run() override { work.decodeUntilNoneLeft(); }

    DecodingWork& work;
};

// A negative count becomes zero files; every outcome starts as pending, which is what finished
// tests against.
DecodingWork::DecodingWork (int n, DecodeOne decode)
    : numFiles (juce::jmax (0, n)),
      decodeOne (std::move (decode)),
      files ((size_t) numFiles),
      outcomes (new std::atomic<uint8_t>[(size_t) numFiles])
{
    for (int i = 0; i < numFiles; ++i)
        outcomes[(size_t) i].store (pending);
}

DecodingWork::~DecodingWork()
{
    stopAndJoin();
}

int DecodingWork::threadsForThisMachine()
{
    int cores = juce::SystemStats::getNumCpus();
#if JUCE_LINUX
    // The cores this process may run on, which a pinned process has fewer of than the machine.
    cpu_set_t allowed;
    CPU_ZERO (&allowed);
    if (sched_getaffinity (0, sizeof allowed, &allowed) == 0)
        cores = CPU_COUNT (&allowed);
#endif
    // One core is left to the audio and the message threads.
    return juce::jmax (1, cores - 1);
}

void DecodingWork::start (int count)
{
    // Capped at numFiles threads, since a thread beyond that would find no index left and return
    // at once.
    for (int t = 0; t < juce::jmin (count, numFiles) && ! stopRequested.load(); ++t)
    {
        threads.push_back (std::make_unique<DecodingThread> (*this));
        threads.back()->startThread (juce::Thread::Priority::normal);
    }
}

bool DecodingWork::finished (int index) const
{
    return outcomes[(size_t) index].load (std::memory_order_acquire) != pending;
}

bool DecodingWork::decoded (int index) const
{
    return outcomes[(size_t) index].load (std::memory_order_acquire) == done;
}

bool DecodingWork::waitForFirst (int count)
{
    int ready = 0;
    for (;;)
    {
        // ready only moves forward, so files that finish out of order are counted once the gap
        // before them closes.
        while (ready < count && finished (ready))
            ++ready;
        if (ready >= count)
            return true;
        if (stopRequested.load())
            return false;
        // A signal raised between the checks above and this wait leaves the event set, so the wait
        // returns at once instead of missing it.
        progress.wait (-1.0);
    }
}

void DecodingWork::requestStop()
{
    stopRequested.store (true);
    progress.signal();
}

void DecodingWork::stopAndJoin()
{
    requestStop();
    for (auto& t : threads)
        t->signalThreadShouldExit();
    for (auto& t : threads)
        t->waitForThreadToExit (-1);
}

void DecodingWork::releaseFiles()
{
    files.clear();
    files.shrink_to_fit();
}

void DecodingWork::decodeUntilNoneLeft()
{
    while (! stopRequested.load())
    {
        // fetch_add hands each index to exactly one thread; the counter may pass numFiles, and a
        // thread that draws such an index just ends.
        const int index = nextFile.fetch_add (1);
        if (index >= numFiles)
            return;
        const bool ok = decodeOne (index, files[(size_t) index]);
        // Release order here pairs with the acquire loads in finished and decoded, publishing the
        // written file before its outcome.
        outcomes[(size_t) index].store (ok ? done : failed, std::memory_order_release);
        progress.signal();
    }
}
