/*
 * Reads and replaces user files through raw POSIX descriptors. readRegularFile opens without
 * blocking, checks the opened descriptor with fstat and reads through readAll under a byte bound.
 * replaceWholeFile writes a temporary sibling, flushes it and renames it over the target,
 * unlinking it on failure.
 */
#include "UserFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace userfiles
{
namespace
{
struct Descriptor
{
    explicit Descriptor (int fdIn) : fd (fdIn) { }
    ~Descriptor()
    {
        if (fd >= 0)
            ::close (fd);
    }
    Descriptor (const Descriptor&) = delete;
    Descriptor& operator= (const Descriptor&) = delete;

    // Closes now and tells whether the last of the data reached the file system.
    bool close()
    {
        const auto result = ::close (fd);
        fd = -1;
        return result == 0;
    }

    int fd;
};

// maxBytes is checked on every chunk as well, so a file that grew after fstat is still refused.
bool readAll (int fd, int64_t maxBytes, juce::MemoryBlock& block)
{
    char buffer[16384];
    for (;;)
    {
        const auto n = ::read (fd, buffer, sizeof (buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (int64_t) block.getSize() + n > maxBytes)
            return false;
        if (n == 0)
            return true;
        block.append (buffer, (size_t) n);
    }
}

// write may take fewer bytes than asked, so it loops; an interrupted call is retried.
bool writeAll (int fd, const char* data, size_t numBytes)
{
    while (numBytes > 0)
    {
        const auto n = ::write (fd, data, numBytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false; // a full disk shows as a short write, then as an error
        data += n;
        numBytes -= (size_t) n;
    }
    return true;
}

// A new file beside the target, hidden and without the target's extension at the end, so that
// no listing of the folder ever shows it, even when a crash leaves it behind.
std::pair<juce::File, int> createTemporaryBeside (const juce::File& target)
{
    // sizeof counts the terminating NUL, so one is subtracted to pick among the 62 characters.
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    juce::Random random;
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        juce::String suffix;
        for (int i = 0; i < 6; ++i)
            suffix << letters[random.nextInt ((int) sizeof (letters) - 1)];
        const auto file = target.getSiblingFile ("." + target.getFileName() + "." + suffix);
        // O_EXCL refuses an existing file; only that clash is retried, up to 100 times.
        const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            return { file, fd };
        if (errno != EEXIST)
            break;
    }
    return { juce::File(), -1 };
}
} // namespace

Contents readRegularFile (const juce::File& file, int64_t maxBytes)
{
    Contents contents;
    // O_NONBLOCK keeps open from waiting on a FIFO, and fstat checks the very file opened.
    const Descriptor in (::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (in.fd < 0)
    {
        contents.outcome = errno == ENOENT ? Contents::Outcome::missing : Contents::Outcome::refused;
        return contents;
    }

    struct stat info = {};
    if (::fstat (in.fd, &info) == 0 && S_ISREG (info.st_mode) && info.st_size <= maxBytes &&
        readAll (in.fd, maxBytes, contents.bytes))
        contents.outcome = Contents::Outcome::read;
    else
        contents.bytes.reset();
    return contents;
}

bool replaceWholeFile (const juce::File& target, const void* data, size_t numBytes)
{
    auto [temporary, fd] = createTemporaryBeside (target);
    if (fd < 0)
        return false;

    Descriptor out (fd);
    // fsync comes before the rename, so the data is on disk before the new file takes the target's
    // name.
    const auto written = writeAll (out.fd, static_cast<const char*> (data), numBytes) && ::fsync (out.fd) == 0;
    // close can report a write error that was put off, so its result counts as well.
    if (out.close() && written && ::rename (temporary.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0)
        return true;

    ::unlink (temporary.getFullPathName().toRawUTF8());
    return false;
}
} // namespace userfiles
