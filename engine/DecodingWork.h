#pragma once

#include "VorbisToStore.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

// A list of files decoded by a few threads of their own. The threads claim the files in list
// order, one at a time, and finish every file they have claimed; the owner waits until a
// leading part of the list is finished, then takes the results. The threads are started once,
// before anything waits for them; one thread of the owner's then waits for them and ends them;
// a stop may be asked for from any thread.
class DecodingWork
{
public:
    // Decodes file `index` of the list into `file`; false when it does not decode. Called on
    // the decoding threads, several files at once.
    using DecodeOne = std::function<bool (int index, velto::StoredFile& file)>;

    DecodingWork (int numFiles, DecodeOne decodeOne);
    ~DecodingWork();

    // The decoding threads the machine affords: one fewer than the cores this process may
    // run on, at least one.
    static int threadsForThisMachine();

    // Starts `threads` decoding threads (at most one per file); does nothing once a stop has
    // been asked for.
    void start (int threads);
    // Blocks until files 0 ... count - 1 are finished (true), or a stop has been asked for
    // (false).
    bool waitForFirst (int count);
    // Asks the threads to take no further file and wakes the owner's wait; any thread.
    void requestStop();
    // Asks for a stop and waits until every thread has finished its file in hand and ended.
    void stopAndJoin();

    // After waitForFirst or stopAndJoin: whether file `index` decoded, and its result.
    bool decoded (int index) const;
    velto::StoredFile& file (int index) { return files[(size_t) index]; }
    // Frees every result (the owner has taken what it keeps).
    void releaseFiles();

private:
    enum Outcome : uint8_t
    {
        pending,
        done,
        failed
    };

    class DecodingThread;
    void decodeUntilNoneLeft();
    bool finished (int index) const;

    const int numFiles;
    const DecodeOne decodeOne;
    std::vector<velto::StoredFile> files;
    std::unique_ptr<std::atomic<uint8_t>[]> outcomes;
    std::atomic<int> nextFile { 0 };
    std::atomic<bool> stopRequested { false };
    juce::WaitableEvent progress; // raised after every finished file and by a stop request
    std::vector<std::unique_ptr<DecodingThread>> threads;

    JUCE_DECLARE_NON_COPYABLE (DecodingWork)
};
