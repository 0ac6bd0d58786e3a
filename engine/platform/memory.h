#pragma once
// Memory for structures shared by the audio thread and the graph workers: 64-byte aligned
// blocks (one cache line, so no false sharing at the edges) and page-granular direct
// allocations that stand in for VirtualAlloc.
#include <cstddef>
#include <memory>
#include <type_traits>

namespace sorvel {

inline constexpr std::size_t kCacheLine = 64;

// [control] 64-byte aligned allocation; nullptr on failure or when the size overflows.
void* aligned_alloc_64(std::size_t bytes) noexcept;
// [control] Frees a block from aligned_alloc_64; nullptr is ignored.
void aligned_free_64(void* p) noexcept;

struct AlignedDeleter {
    void operator()(void* p) const noexcept { aligned_free_64(p); }
};
// An owning pointer to a 64-byte aligned array of trivially destructible T.
template <class T>
using AlignedArray = std::unique_ptr<T[], AlignedDeleter>;

// [control] A zero-filled aligned array of n elements; empty on failure.
template <class T>
AlignedArray<T> make_aligned_array(std::size_t n) noexcept {
    static_assert(std::is_trivially_destructible_v<T>);
    if (n > static_cast<std::size_t>(-1) / sizeof(T))
        return {};
    void* p = aligned_alloc_64(n * sizeof(T));
    if (p)
        __builtin_memset(p, 0, n * sizeof(T));
    return AlignedArray<T>(static_cast<T*>(p));
}

// [control] Page-granular allocation straight from the OS (mmap), zero-filled. The block
// keeps its length in a 64-byte header, so virtual_free needs only the pointer.
void* virtual_alloc(std::size_t bytes) noexcept;
void virtual_free(void* p) noexcept;

} // namespace sorvel
