#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// A FIFO put where a file is expected. Whatever opens it for reading waits there for a writer
// that never comes; so that such a test ends instead of hanging, a watch lets any reader go
// after a generous bound and records that one was waiting: `readerWaited` is then true.
class FifoWatch
{
public:
    explicit FifoWatch (const juce::File& path) : file (path)
    {
        file.getParentDirectory().createDirectory();
        file.deleteFile();
        made = ::mkfifo (file.getFullPathName().toRawUTF8(), 0600) == 0;
        watcher = std::thread ([this] { watch(); });
    }

    ~FifoWatch()
    {
        done = true;
        watcher.join();
        file.deleteFile();
    }

    FifoWatch (const FifoWatch&) = delete;
    FifoWatch& operator= (const FifoWatch&) = delete;

    bool isFifo() const
    {
        struct stat info = {};
        return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISFIFO (info.st_mode);
    }

    const juce::File file;
    bool made = false;
    std::atomic<bool> readerWaited { false };

private:
    void watch()
    {
        const auto end = juce::Time::getMillisecondCounter() + 30000;
        while (! done)
        {
            // Opening for writing succeeds only while a reader holds the FIFO open or waits in
            // its open call; closing again then gives that reader an end of file.
            if (juce::Time::getMillisecondCounter() >= end)
                if (const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0)
                {
                    readerWaited = true;
                    ::close (fd);
                }
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
    }

    std::atomic<bool> done { false };
    std::thread watcher;
};
