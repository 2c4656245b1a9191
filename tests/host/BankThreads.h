#pragma once

#include <juce_core/juce_core.h>

// What the host checks see of the sample bank: its decoding threads in this process.
namespace bankthreads
{
// The bank's decoding thread, seen from inside the process that loaded the bundle.
inline int bankThreads()
{
    int n = 0;
    for (const auto& entry :
         juce::RangedDirectoryIterator (juce::File ("/proc/self/task"), false, "*", juce::File::findDirectories))
        if (entry.getFile().getChildFile ("comm").loadFileAsString().trim() == "VEL.TO samples")
            ++n;
    return n;
}

// The limit only keeps a bank that never finishes from hanging the run.
inline bool waitForNoBankThread (int limitMs = 120000)
{
    for (int waited = 0; bankThreads() > 0; waited += 10)
    {
        if (waited > limitMs)
            return false;
        juce::Thread::sleep (10);
    }
    return true;
}
} // namespace bankthreads
