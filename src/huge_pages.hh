// Large buffers in huge pages where the system offers them (transparent
// huge pages on request), and how malloc hands out the rest. A million
// performance-log rows fill hundreds of megabytes, and first touching them
// in 4 KiB pages took longer than parsing them.
#pragma once

#include <sys/mman.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace murmel {

// Blocks from this size on are worth a mapping of their own.
inline constexpr std::size_t HUGE_PAGE_BUFFER_BYTES = 1 << 20;

// The size of a huge page, and a length (or an address) rounded up to
// whole ones.
inline constexpr std::size_t HUGE_PAGE_BYTES = 2 << 20;

constexpr std::size_t whole_huge_pages(std::size_t length)
{
    return (length + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
}

// Large blocks as mappings of their own, in huge pages where offered;
// small ones from the heap as usual. For containers that grow large.
//
// A large block is mapped in whole huge pages from a huge page's start:
// the kernel backs only whole aligned 2 MiB stretches with huge pages, and
// a block of 1.3 MiB, or the ends of a larger one left unaligned, would
// otherwise fault in 4 KiB at a time, which costs some machines ten
// microseconds a page.
template<typename T>
struct HugePageAllocator {
    using value_type = T;

    HugePageAllocator() = default;
    template<typename U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t count)
    {
        const std::size_t length = count * sizeof(T);
        if (length < HUGE_PAGE_BUFFER_BYTES)
            return static_cast<T*>(::operator new(length));
        const std::size_t mapped_length = whole_huge_pages(length);
        // Mapped a huge page longer, then cut to the aligned stretch.
        void* mapped = ::mmap(nullptr, mapped_length + HUGE_PAGE_BYTES, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            throw std::bad_alloc{};
        const auto start = reinterpret_cast<std::uintptr_t>(mapped);
        const std::uintptr_t aligned = whole_huge_pages(start);
        if (aligned > start)
            ::munmap(mapped, aligned - start);
        if (const std::uintptr_t after = start + HUGE_PAGE_BYTES - aligned; after > 0)
            ::munmap(reinterpret_cast<void*>(aligned + mapped_length), after);
        ::madvise(reinterpret_cast<void*>(aligned), mapped_length, MADV_HUGEPAGE);
        return reinterpret_cast<T*>(aligned);
    }

    void deallocate(T* block, std::size_t count) noexcept
    {
        const std::size_t length = count * sizeof(T);
        if (length < HUGE_PAGE_BUFFER_BYTES)
            ::operator delete(block);
        else
            ::munmap(block, whole_huge_pages(length));
    }

    friend bool operator==(const HugePageAllocator&, const HugePageAllocator&) { return true; }
};

// How the program's malloc hands out memory, set once at its start.
inline void hand_out_memory_for_long_sessions()
{
#ifdef __GLIBC__
    // The buffers that grow large with the data (a log's text, the chart's
    // points, the search's texts) are mappings of their own, above. The
    // rest comes from the heap up to 32 MiB, the ceiling glibc's moving
    // threshold reaches: a frame's buffers of a few megabytes (a window's
    // pixels) mapped afresh at every frame cost a search's frame 6–9 ms.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    // Fixed thresholds leave the heap's free top to this one: at its
    // default of 128 KiB a Speed refresh and a long history's search gave
    // their working memory back and faulted it in again a page at a time.
    // What a History rebuild frees is given back once the main loop is idle.
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

// A vector, and a text, that may grow to megabytes.
template<typename T>
using LargeVector = std::vector<T, HugePageAllocator<T>>;
using LargeText = std::basic_string<char, std::char_traits<char>, HugePageAllocator<char>>;

}  // namespace murmel
