#pragma once
// Storage for a process-wide object that is never destroyed.
//
// Threads may run on while exit() (or the interpreter's end, which ends in exit()) runs the
// static destructors: threads inside engine calls that let go of the interpreter lock, the
// MIDI owner thread, a simulated device's render thread, helpers left running a library call
// on a server that stopped answering, and the threads libjack and PortAudio run for the
// engine's clients. None of them can be stopped for sure (a call into a paused server never
// returns), and the process ends a moment later anyway. So no process-wide object that such a
// thread may reach is destroyed: it lives here instead of in a plain static. It is built where a
// plain static would be (on first use as a function-local static, at load at namespace scope,
// with the same thread-safe initialisation), and its destructor never runs; what it owns stays
// reachable from static storage, so a leak checker sees nothing lost.
//
// The rule holds for the whole engine library: none of its objects registers a static
// destructor (a test reads the built objects for it).
#include <new>
#include <type_traits>
#include <utility>

namespace sorvel {

template <class T>
class ProcessLifetime {
public:
    // [any] Builds the object in place with `args`.
    template <class... Args>
    explicit ProcessLifetime(Args&&... args) {
        ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }
    ProcessLifetime(const ProcessLifetime&) = delete;
    ProcessLifetime& operator=(const ProcessLifetime&) = delete;

    // [any]
    T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
    const T& get() const noexcept { return *std::launder(reinterpret_cast<const T*>(storage_)); }
    T& operator*() noexcept { return get(); }
    const T& operator*() const noexcept { return get(); }
    T* operator->() noexcept { return &get(); }
    const T* operator->() const noexcept { return &get(); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

namespace process_lifetime_check {
struct Destroyed {
    ~Destroyed();
};
static_assert(std::is_trivially_destructible_v<ProcessLifetime<Destroyed>>,
              "a process-lifetime object must register no static destructor");
} // namespace process_lifetime_check

} // namespace sorvel
