#pragma once
// Objects that several loaded modules share. Each Python extension module links its own copy of
// the core library, so a plain function-local static (or thread-local) would give every module
// its own instance; a module loaded later adopts the first module's getter instead, and from
// then on both reach the same object (the code is the same build, so the layouts agree).
#include "engine/platform/process_lifetime.h"

#include <atomic>

namespace sorvel {

// The getter a module shares or adopts; Local gives this module's own instance.
template <class T, T& (*Local)()>
class SharedAcrossModules {
public:
    using Getter = T& (*)();

    // [any] The shared instance: the adopted module's, or this module's own.
    static T& get() {
        // Acquire pairs with the release in adopt(): a getter seen here was stored complete.
        if (Getter g = adopted().load(std::memory_order_acquire))
            return g();
        return Local();
    }

    // [any] This module's own getter, for publishing to modules loaded later.
    static Getter local_getter() noexcept { return Local; }

    // [control] Use another module's instance from now on. Call before any thread of this
    // module uses get(); adopting one's own getter changes nothing.
    static void adopt(Getter g) noexcept {
        if (g != Local)
            adopted().store(g, std::memory_order_release); // pairs with the acquire in get()
    }

private:
    static std::atomic<Getter>& adopted() noexcept {
        static std::atomic<Getter> getter{nullptr};
        return getter;
    }
};

namespace detail {
// Built on first use and never destroyed (see ProcessLifetime): threads of any module may use
// it until the process ends.
template <class T>
T& process_lifetime_instance() {
    static ProcessLifetime<T> instance;
    return *instance;
}
} // namespace detail

// A process-wide object shared by every loaded module.
template <class T>
using ProcessSingleton = SharedAcrossModules<T, &detail::process_lifetime_instance<T>>;

} // namespace sorvel
