#pragma once
// A process-wide object that several loaded modules can share. Each Python extension module
// links its own copy of the core library, so a plain function-local static would give every
// module its own instance; a later module adopts the first module's getter instead, and from
// then on both reach the same object (the code is the same build, so the layouts agree). The
// object is never destroyed (see ProcessLifetime): threads of any module may use it until the
// process ends.
#include "engine/platform/process_lifetime.h"

#include <atomic>

namespace sorvel {

template <class T>
class ProcessSingleton {
public:
    using Getter = T& (*)();

    // [any] The shared instance: the adopted one, or this module's own (built on first use).
    static T& get() {
        // Acquire pairs with the release in adopt(): a getter seen here was stored complete.
        if (Getter g = adopted().load(std::memory_order_acquire))
            return g();
        return local();
    }

    // [any] This module's own getter, for publishing to modules loaded later.
    static Getter local_getter() noexcept { return &local; }

    // [control] Use another module's instance from now on. Call before this module touches
    // get(); adopting one's own getter changes nothing.
    static void adopt(Getter g) noexcept {
        if (g != &local)
            adopted().store(g, std::memory_order_release); // pairs with the acquire in get()
    }

private:
    static T& local() {
        static ProcessLifetime<T> instance;
        return *instance;
    }
    static std::atomic<Getter>& adopted() noexcept {
        static std::atomic<Getter> getter{nullptr};
        return getter;
    }
};

} // namespace sorvel
