// Large buffers in huge pages where the system offers them (transparent
// huge pages on request). A million performance-log rows fill hundreds of
// megabytes, and first touching them in 4 KiB pages took longer than
// parsing them.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace murmel {

// Blocks from this size on are worth a mapping of their own.
inline constexpr std::size_t HUGE_PAGE_BUFFER_BYTES = 1 << 20;

// Asks for huge pages under the whole 2 MiB pages of [start, start + length);
// pages touched already stay as they are. A hint: refused is fine.
inline void advise_huge_pages(void* start, std::size_t length)
{
    constexpr std::uintptr_t HUGE_PAGE = 2 << 20;
    const auto first = (reinterpret_cast<std::uintptr_t>(start) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(start) + length) & ~(HUGE_PAGE - 1);
    if (end > first)
        ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// Large blocks as mappings of their own, in huge pages where offered;
// small ones from the heap as usual. For containers that grow large.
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
        void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            throw std::bad_alloc{};
        ::madvise(mapped, length, MADV_HUGEPAGE);
        return static_cast<T*>(mapped);
    }

    void deallocate(T* block, std::size_t count) noexcept
    {
        const std::size_t length = count * sizeof(T);
        if (length < HUGE_PAGE_BUFFER_BYTES)
            ::operator delete(block);
        else
            ::munmap(block, length);
    }

    friend bool operator==(const HugePageAllocator&, const HugePageAllocator&) { return true; }
};

}  // namespace murmel
