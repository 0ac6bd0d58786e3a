#pragma once
// Users of the libjack gate for tests: one that holds it on the calling thread for a scope, and
// one that holds it on a thread of its own until the test lets it go, as another thread's
// libjack call (a client open, a call the audio library or the MIDI bridge makes) would.
#include "engine/platform/jack_library_gate.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace sorvel::test {

// Who is inside the gate: a shared user of one use, or a user alone.
enum class GateEntry { Calls, Opens, Questions, Alone };

// [any] Holds the gate as `entry` for its scope once it came in within `wait`; check held().
class InGate {
public:
    InGate(GateEntry entry, std::chrono::milliseconds wait) {
        if (entry == GateEntry::Alone)
            alone_ = JackLibraryGate::try_enter_alone(wait);
        else
            shared_.emplace(wait, use_of(entry));
    }
    ~InGate() {
        if (alone_)
            JackLibraryGate::leave_alone();
    }
    InGate(const InGate&) = delete;
    InGate& operator=(const InGate&) = delete;
    bool held() const { return alone_ || (shared_ && shared_->held()); }

private:
    static JackLibraryGate::Use use_of(GateEntry entry) {
        switch (entry) {
        case GateEntry::Opens:
            return JackLibraryGate::Use::ClientOpens;
        case GateEntry::Questions:
            return JackLibraryGate::Use::Questions;
        case GateEntry::Calls:
        case GateEntry::Alone:
            break;
        }
        return JackLibraryGate::Use::ClientCalls;
    }

    bool alone_ = false;
    std::optional<JackLibraryGate::SharedUse> shared_;
};

// [control] Holds the gate as `entry` on a thread of its own from construction (which returns
// once the thread is inside, or gave up after 5 s: check held()) until release().
class GateHolder {
public:
    explicit GateHolder(GateEntry entry) {
        std::promise<bool> entered;
        std::future<bool> in = entered.get_future();
        thread_ = std::thread(
            [entry, entered = std::move(entered), leave = leave_.get_future()]() mutable {
                const InGate gate(entry, std::chrono::seconds(5));
                entered.set_value(gate.held());
                leave.wait();
            });
        held_ = in.get();
    }
    ~GateHolder() { release(); }
    GateHolder(const GateHolder&) = delete;
    GateHolder& operator=(const GateHolder&) = delete;

    bool held() const { return held_; }
    // Lets go of the gate and returns once the thread has left it.
    void release() {
        if (!thread_.joinable())
            return;
        leave_.set_value();
        thread_.join();
    }

private:
    std::promise<void> leave_;
    std::thread thread_;
    bool held_ = false;
};

// A case of a table whose rows each keep the gate closed one way while the test asks something.
struct GateHolderCase : NamedCase {
    GateEntry holder;
};

} // namespace sorvel::test
