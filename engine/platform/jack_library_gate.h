#pragma once
// One gate for the process's calls into libjack. libjack keeps one shared view of a server for
// the whole process: a client that opens, fails to open or closes maps or unmaps it while any
// other thread's libjack call may be reading through it, which crashes that call (most often
// when the server dies as a client opens). Calls that cannot be put off (the audio library's,
// which carry their own bounded waits) share the gate; a caller that may skip or retry its work
// (the MIDI bridge) takes it alone, for a bounded wait. JACK's process threads never take it.
#include <chrono>
#include <shared_mutex>

namespace sorvel {

class JackLibraryGate {
public:
    // [any] Held while one of the calls that cannot be put off runs: any number of them at
    // once. Blocks while a sole user is inside libjack.
    class SharedUse {
    public:
        SharedUse();
        ~SharedUse();
        SharedUse(const SharedUse&) = delete;
        SharedUse& operator=(const SharedUse&) = delete;
    };

    // [any] Lets go of the SharedUse this thread holds, if any, for a thread that will never
    // return from its call (its SharedUse is then never destroyed).
    static void leave_for_good() noexcept;

    // [any] Held alone; false when the shared users did not leave within `wait`: the caller
    // skips its libjack calls. A sole user never waits longer, since a shared user may stay
    // inside libjack for good (a call behind a server that stopped answering).
    [[nodiscard]] static bool try_enter_alone(std::chrono::milliseconds wait);
    static void leave_alone() noexcept;

    // [any] A sole use for the scope; check held().
    class SoleUse {
    public:
        explicit SoleUse(std::chrono::milliseconds wait) : held_(try_enter_alone(wait)) {}
        ~SoleUse() {
            if (held_)
                leave_alone();
        }
        SoleUse(const SoleUse&) = delete;
        SoleUse& operator=(const SoleUse&) = delete;
        bool held() const noexcept { return held_; }

    private:
        bool held_;
    };

private:
    static std::shared_timed_mutex& mutex();
};

} // namespace sorvel
