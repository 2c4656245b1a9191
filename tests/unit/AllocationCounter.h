#pragma once

#include <cstddef>

// Counts the calls of the global operator new family made by the calling thread.
// The replacements live in AllocationCounter.cpp and serve the whole test binary.
namespace qktest
{
std::size_t allocationsOnThisThread() noexcept;

class AllocationScope
{
public:
    AllocationScope() noexcept : start (allocationsOnThisThread()) { }
    std::size_t count() const noexcept { return allocationsOnThisThread() - start; }

private:
    std::size_t start;
};
} // namespace qktest
