#include "AllocationCounter.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

// A plain build replaces the C library's heap functions with counting forwarders to glibc's own
// allocator; operator new and delete call them, so they are counted too. A build with
// AddressSanitizer or ThreadSanitizer cannot replace them: the sanitizer's runtime owns malloc
// and every block must come from it. There the runtime's allocation and release hooks count the
// same calls instead, so the zero-allocation tests keep their meaning under the sanitizers.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QK_HEAP_OWNED_BY_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QK_HEAP_OWNED_BY_SANITIZER 1
#endif
#endif

namespace
{
// Static thread-local storage of the executable: reading it never allocates.
thread_local std::size_t heapCalls = 0;
} // namespace

namespace qktest
{
std::size_t allocationsOnThisThread() noexcept
{
    return heapCalls;
}
} // namespace qktest

#ifdef QK_HEAP_OWNED_BY_SANITIZER

extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*onAllocate) (const volatile void*, std::size_t),
                                                          void (*onRelease) (const volatile void*));

namespace
{
void countAllocation (const volatile void*, std::size_t)
{
    ++heapCalls;
}

void countRelease (const volatile void*)
{
    ++heapCalls;
}

const bool hooksInstalled = __sanitizer_install_malloc_and_free_hooks (countAllocation, countRelease) != 0;
} // namespace

bool qktest::countedBySanitizerHooks() noexcept
{
    return hooksInstalled;
}

#else

extern "C"
{
    void* __libc_malloc (std::size_t size);
    void* __libc_calloc (std::size_t count, std::size_t size);
    void* __libc_realloc (void* block, std::size_t size);
    void* __libc_memalign (std::size_t alignment, std::size_t size);
    void __libc_free (void* block);

    void* malloc (std::size_t size) noexcept
    {
        ++heapCalls;
        return __libc_malloc (size);
    }

    void* calloc (std::size_t count, std::size_t size) noexcept
    {
        ++heapCalls;
        return __libc_calloc (count, size);
    }

    void* realloc (void* block, std::size_t size) noexcept
    {
        ++heapCalls;
        return __libc_realloc (block, size);
    }

    void* aligned_alloc (std::size_t alignment, std::size_t size) noexcept
    {
        ++heapCalls;
        return __libc_memalign (alignment, size);
    }

    void* memalign (std::size_t alignment, std::size_t size) noexcept
    {
        ++heapCalls;
        return __libc_memalign (alignment, size);
    }

    int posix_memalign (void** block, std::size_t alignment, std::size_t size) noexcept
    {
        ++heapCalls;
        const bool powerOfTwo = alignment != 0 && (alignment & (alignment - 1)) == 0;
        if (! powerOfTwo || alignment % sizeof (void*) != 0)
            return EINVAL;
        void* p = __libc_memalign (alignment, size);
        if (p == nullptr)
            return ENOMEM;
        *block = p;
        return 0;
    }

    void free (void* block) noexcept
    {
        if (block == nullptr)
            return; // releases nothing
        ++heapCalls;
        __libc_free (block);
    }
}

bool qktest::countedBySanitizerHooks() noexcept
{
    return false;
}

#endif
