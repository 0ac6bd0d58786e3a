#pragma once
// A per-thread object that several loaded modules share, the thread-local counterpart of
// ProcessSingleton. Each Python extension module links its own copy of the core library, and so
// its own thread-locals: a thread that names a state in one module's copy (the copy of the audio
// library its call runs in, say) and then reaches code of another module's copy (a stand-in a
// library loaded by that module was pointed at) would find that module's variable empty. A
// module loaded later adopts the first module's getter, and from then on every module reaches
// the first one's variable of the calling thread.
#include <atomic>

namespace sorvel {

template <class T>
class ProcessThreadLocal {
public:
    using Getter = T& (*)();

    // [any] The calling thread's instance: the adopted module's, or this module's own.
    static T& get() {
        // Acquire pairs with the release in adopt(): a getter seen here was stored complete.
        if (Getter g = adopted().load(std::memory_order_acquire))
            return g();
        return local();
    }

    // [any] This module's own getter, for publishing to modules loaded later.
    static Getter local_getter() noexcept { return &local; }

    // [control] Use another module's variable from now on. Call before any thread of this
    // module uses get(); adopting one's own getter changes nothing.
    static void adopt(Getter g) noexcept {
        if (g != &local)
            adopted().store(g, std::memory_order_release); // pairs with the acquire in get()
    }

private:
    static T& local() {
        thread_local T instance;
        return instance;
    }
    static std::atomic<Getter>& adopted() noexcept {
        static std::atomic<Getter> getter{nullptr};
        return getter;
    }
};

} // namespace sorvel
