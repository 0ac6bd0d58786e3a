/*
 * Hands out memory in two ways, from the heap in whole cache lines or mapped straight from the OS,
 * and a block must go back through the free function of its own pair.
 */
#include "engine/platform/memory.h"

#include <cstdlib>
#include <sys/mman.h>

namespace sorvel {

void* aligned_alloc_64(std::size_t bytes) noexcept {
    if (bytes == 0)
        bytes = kCacheLine;
    if (bytes > static_cast<std::size_t>(-1) - kCacheLine)
        return nullptr;
    // std::aligned_alloc wants a multiple of the alignment: 65 bytes become 128.
    const std::size_t rounded = (bytes + kCacheLine - 1) & ~(kCacheLine - 1);
    return std::aligned_alloc(kCacheLine, rounded);
}

void aligned_free_64(void* p) noexcept {
    std::free(p);
}

void* virtual_alloc(std::size_t bytes) noexcept {
    if (bytes > static_cast<std::size_t>(-1) / 2)
        return nullptr;
    const std::size_t total = bytes + kCacheLine;
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
    *static_cast<std::size_t*>(base) = total;
    // One line past a page start: aligned to 64 bytes, not to a page.
    return static_cast<char*>(base) + kCacheLine;
}

void virtual_free(void* p) noexcept {
    if (!p)
        return;
    void* base = static_cast<char*>(p) - kCacheLine;
    munmap(base, *static_cast<std::size_t*>(base));
}

} // namespace sorvel
