#pragma once

#include <cstddef>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace velto
{
// Memory for decoded recordings, taken from the system in large blocks and handed back only
// when the arena goes: a recording lives as long as the bank that decoded it. Each block is
// offered huge pages where the system has them, so that writing a hundred megabytes of
// samples for the first time costs a few hundred page faults instead of tens of thousands
// (the voices' reads then miss the address cache less, too). Several threads may allocate at
// once.
class SampleArena
{
public:
    SampleArena() = default;
    ~SampleArena();

    // `bytes` of memory aligned to 64 bytes, left as the system gives it (zero on first use).
    void* allocate (size_t bytes);

private:
    struct Block
    {
        void* base;
        size_t size;
    };
    void* newBlock (size_t atLeast);

    std::mutex lock; // taken only by the decoding threads, a few hundred times per bank
    std::vector<Block> blocks;
    char* next = nullptr;
    size_t left = 0;

    SampleArena (const SampleArena&) = delete;
    SampleArena& operator= (const SampleArena&) = delete;
};

// An allocator that takes its memory from an arena (or, without one, from the heap) and
// leaves new elements uninitialised: decoded samples are written exactly once, so clearing
// them first would only cost time.
template <typename T>
struct ArenaAllocator
{
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

    SampleArena* arena = nullptr;

    ArenaAllocator() noexcept = default;
    explicit ArenaAllocator (SampleArena* a) noexcept : arena (a) { }
    template <typename U>
    ArenaAllocator (const ArenaAllocator<U>& other) noexcept : arena (other.arena)
    { }

    T* allocate (size_t n)
    {
        return static_cast<T*> (arena != nullptr ? arena->allocate (n * sizeof (T)) : ::operator new (n * sizeof (T)));
    }
    void deallocate (T* p, size_t) noexcept
    {
        if (arena == nullptr)
            ::operator delete (p);
    }

    template <typename U>
    void construct (U* p) noexcept (std::is_nothrow_default_constructible_v<U>)
    {
        ::new ((void*) p) U;
    }
    template <typename U, typename... Args>
    void construct (U* p, Args&&... args)
    {
        ::new ((void*) p) U (std::forward<Args> (args)...);
    }

    template <typename U>
    bool operator== (const ArenaAllocator<U>& other) const noexcept
    {
        return arena == other.arena;
    }
};
} // namespace velto
