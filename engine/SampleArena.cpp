#include "SampleArena.h"

#include <algorithm>
#include <cstdint>

#include <sys/mman.h>

namespace velto
{
namespace
{
constexpr size_t kBlockBytes = size_t { 32 } << 20;
constexpr size_t kHugePage = size_t { 2 } << 20;
constexpr size_t kAlignment = 64;
} // namespace

SampleArena::~SampleArena()
{
    for (const auto& b : blocks)
    {
        if (b.size == 0)
            ::operator delete (b.base);
        else
            munmap (b.base, b.size);
    }
}

void* SampleArena::newBlock (size_t atLeast)
{
    // Over-allocated by one huge page, so that the block can start on a huge-page boundary.
    const size_t size = std::max (kBlockBytes, (atLeast + kHugePage - 1) / kHugePage * kHugePage) + kHugePage;
    void* base = mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        throw std::bad_alloc();
    blocks.push_back ({ base, size });
    const auto start = ((uintptr_t) base + kHugePage - 1) / kHugePage * kHugePage;
#if defined(MADV_HUGEPAGE)
    madvise ((void*) start, size - kHugePage, MADV_HUGEPAGE);
#endif
    next = (char*) start;
    left = size - kHugePage;
    return next;
}

void* SampleArena::allocate (size_t bytes)
{
    const std::lock_guard<std::mutex> hold (lock);
#if defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer every array is a heap block of its own, so that a read past
    // a recording's end is still caught.
    blocks.push_back ({ ::operator new (bytes), 0 });
    return blocks.back().base;
#else
    bytes = (std::max (bytes, size_t { 1 }) + kAlignment - 1) / kAlignment * kAlignment;
    if (bytes > left)
        newBlock (bytes);
    void* p = next;
    next += bytes;
    left -= bytes;
    return p;
#endif
}
} // namespace velto
