#pragma once
// Loads and stores of scalar fields shared between a control thread and the audio thread where
// each field is an independent value: relaxed, and no access pairs with another thread's.
#include <atomic>

namespace sorvel {

template <class T>
T relaxed_load(const std::atomic<T>& a) noexcept {
    return a.load(std::memory_order_relaxed);
}

template <class T>
void relaxed_store(std::atomic<T>& a, T v) noexcept {
    a.store(v, std::memory_order_relaxed);
}

} // namespace sorvel
