#pragma once

#include <cstddef>

// Counts the heap calls made by the calling thread: every allocation (malloc, calloc, realloc,
// aligned_alloc, posix_memalign, memalign, and operator new, which allocates through them) and
// every release of a block (free, operator delete). How they are seen depends on the build; see
// AllocationCounter.cpp. The counter serves the whole test binary.
namespace qktest
{
std::size_t allocationsOnThisThread() noexcept;

// True when the count comes from the sanitizer's own allocation hooks rather than from
// replaced heap functions (a build with AddressSanitizer or ThreadSanitizer).
bool countedBySanitizerHooks() noexcept;

class AllocationScope
{
public:
    AllocationScope() noexcept : start (allocationsOnThisThread()) { }
    std::size_t count() const noexcept { return allocationsOnThisThread() - start; }

private:
    std::size_t start;
};
} // namespace qktest
