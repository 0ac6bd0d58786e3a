#pragma once
// The library's owning array of trivially copyable elements. Its memory comes from the shared
// slab allocator, zero-filled; resizing allocates, copies and releases.
//
// Thread safety: one owner at a time. Reading a buffer that no thread resizes is safe from
// any thread. resize and the destructor allocate or free: never on the audio thread.
#include "engine/sfz/slab_allocator.h"

#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace sorvel::sfz {

template <class T>
class Buffer {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    Buffer() noexcept = default;
    ~Buffer() { SlabAllocator::shared().release(data_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Buffer& operator=(Buffer&& other) noexcept {
        if (this != &other) {
            SlabAllocator::shared().release(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }

    // [control, loader] n elements: the first min(n, size) keep their values, new ones are
    // zero. False (contents unchanged) when memory is refused or n * sizeof(T) overflows.
    bool resize(std::size_t n) noexcept {
        if (n == size_)
            return true;
        if (n == 0) {
            clear();
            return true;
        }
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            return false;
        T* fresh = static_cast<T*>(SlabAllocator::shared().allocate(n * sizeof(T)));
        if (!fresh)
            return false;
        if (data_)
            std::memcpy(fresh, data_, (n < size_ ? n : size_) * sizeof(T));
        SlabAllocator::shared().release(data_);
        data_ = fresh;
        size_ = n;
        return true;
    }

    // [control, loader] Releases the memory.
    void clear() noexcept {
        SlabAllocator::shared().release(std::exchange(data_, nullptr));
        size_ = 0;
    }

    // [any] Element access; never allocates.
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace sorvel::sfz
