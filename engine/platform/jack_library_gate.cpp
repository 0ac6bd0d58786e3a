#include "engine/platform/jack_library_gate.h"

#include "engine/platform/interpreter_rule.h"
#include "engine/platform/process_lifetime.h"
#include "engine/platform/process_singleton.h"
#include "engine/platform/process_thread_local.h"

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace sorvel {

namespace {

// A gate's state, guarded by its mutex. A sole use is not tied to a thread: a call run alone
// leaves the gate from its own thread, after its caller may have given up on it.
struct GateState {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0; // shared users of each use (see JackLibraryGate::Use)
    int opens = 0;
    int questions = 0;
    bool sole = false;
    // Set while a call run alone is inside: what it is, which server it waits on, and since
    // when.
    bool alone_call = false;
    std::string call_what, call_server;
    std::chrono::steady_clock::time_point call_since{};
};

} // namespace

struct JackLibraryGate::Instance : GateState {};

namespace {
using Gate = JackLibraryGate::Instance;
} // namespace

// The process's own libjack's gate, whichever loaded module's copy of the engine asks (see
// ProcessSingleton): that libjack is one library in the process whatever module calls it.
struct JackLibraryGate::Shared {
    Gate* gate = new Gate; // never destroyed: a call left running may leave it at exit
};

// Never destroyed, as the process's: a call left running in a private libjack may still hold or
// wait for its gate after the libjack's owner is gone. Each stays reachable for the process.
JackLibraryGate::Instance* JackLibraryGate::make_instance() {
    struct Made {
        std::mutex mutex;
        std::vector<std::unique_ptr<Instance>> gates; // guarded by mutex
    };
    static ProcessLifetime<Made> made;
    const std::lock_guard lock(made->mutex);
    return made->gates.emplace_back(std::make_unique<Instance>()).get();
}

JackLibraryGate::SharedGetter JackLibraryGate::local_shared_getter() noexcept {
    return ProcessSingleton<Shared>::local_getter();
}

void JackLibraryGate::adopt_shared(SharedGetter getter) noexcept {
    ProcessSingleton<Shared>::adopt(getter);
}

namespace {

Gate& process_gate() {
    return *ProcessSingleton<JackLibraryGate::Shared>::get().gate;
}

Gate& gate_or_process(Gate* gate) {
    return gate ? *gate : process_gate();
}

using Use = JackLibraryGate::Use;

// The shared use this thread holds, and of which gate, if any (one at a time: the calls that
// take it do not nest).
struct HeldUse {
    Use use;
    Gate* gate;
};

} // namespace

struct JackLibraryGate::ThreadUse {
    std::optional<HeldUse> held;
};

JackLibraryGate::ThreadGetter JackLibraryGate::local_thread_getter() noexcept {
    return ProcessThreadLocal<ThreadUse>::local_getter();
}

void JackLibraryGate::adopt_thread(ThreadGetter getter) noexcept {
    ProcessThreadLocal<ThreadUse>::adopt(getter);
}

namespace {

std::optional<HeldUse>& held_use() {
    return ProcessThreadLocal<JackLibraryGate::ThreadUse>::get().held;
}

int& users_of(Gate& g, Use use) {
    switch (use) {
    case Use::ClientOpens:
        return g.opens;
    case Use::Questions:
        return g.questions;
    case Use::ClientCalls:
        break;
    }
    return g.calls;
}

// The server that libjack's clients of this process connect to.
std::string default_server_name() {
    const char* name = std::getenv("JACK_DEFAULT_SERVER");
    return name && *name ? name : "default";
}

// A call run alone that holds the gate this long has not been answered: libjack's calls answer
// within milliseconds.
constexpr auto kStuckAfter = std::chrono::milliseconds(500);

void leave_sole() noexcept {
    Gate& g = process_gate();
    {
        std::lock_guard lock(g.mutex);
        g.sole = false;
        g.alone_call = false;
    }
    g.changed.notify_all();
}

// Waits for the gate to admit the caller (`admits`, checked under the gate's mutex) and
// takes it (`take`, which notes a use the calling thread holds as its engine lock). The
// interpreter lock is let go for a wait that blocks and taken back once the thread holds no
// engine lock: never while the gate's own mutex is held (a thread holding the interpreter lock
// may be asking for that mutex at the same moment), nor while the thread holds the gate.
template <class Admits, class Take>
bool enter_gate(Gate& g, std::chrono::milliseconds wait, Admits admits, Take take) {
    {
        std::lock_guard lock(g.mutex);
        if (admits(g)) {
            take(g);
            return true;
        }
    }
    const EngineLockWait waiting(EngineLock::JackGate);
    std::unique_lock lock(g.mutex);
    if (!g.changed.wait_for(lock, wait, [&] { return admits(g); }))
        return false;
    take(g);
    return true;
}

// A question never runs beside an open or close (see JackLibraryGate::Use); every other shared
// use runs beside any.
bool admits(const Gate& g, Use use) {
    if (g.sole)
        return false;
    switch (use) {
    case Use::ClientOpens:
        return g.questions == 0;
    case Use::Questions:
        return g.opens == 0;
    case Use::ClientCalls:
        break;
    }
    return true;
}

bool enter_shared(Gate& gate, std::chrono::milliseconds wait, Use use) {
    return enter_gate(
        gate, wait, [use](const Gate& g) { return admits(g, use); },
        [use](Gate& g) {
            ++users_of(g, use);
            note_engine_lock_taken(EngineLock::JackGate);
        });
}

// Who holds a sole use: the calling thread, or the thread of a call it runs (run_alone).
enum class SoleHolder { ThisThread, CallThread };

bool enter_alone(std::chrono::milliseconds wait, SoleHolder holder) {
    return enter_gate(
        process_gate(), wait,
        [](const Gate& g) { return !g.sole && g.calls == 0 && g.opens == 0 && g.questions == 0; },
        [holder](Gate& g) {
            g.sole = true;
            if (holder == SoleHolder::ThisThread)
                note_engine_lock_taken(EngineLock::JackGate);
        });
}

} // namespace

// The entries and exits below are outside the analysis: they take and let go of the gate in its
// process-wide state, which the tag the analysis names (jack_library_gate) stands for.
JackLibraryGate::SharedUse::SharedUse(std::chrono::milliseconds wait, Use use,
                                      Instance* gate) NO_THREAD_SAFETY_ANALYSIS {
    Gate& g = gate_or_process(gate);
    held_ = enter_shared(g, wait, use);
    if (!held_)
        return;
    held_use() = HeldUse{use, &g};
}

JackLibraryGate::SharedUse::~SharedUse() NO_THREAD_SAFETY_ANALYSIS {
    if (held_)
        leave_for_good();
}

void JackLibraryGate::leave_for_good() noexcept {
    std::optional<HeldUse>& held = held_use();
    if (!held)
        return;
    const Use use = held->use;
    Gate& g = *held->gate;
    held.reset();
    {
        std::lock_guard lock(g.mutex);
        --users_of(g, use);
    }
    g.changed.notify_all();
    note_engine_lock_released(EngineLock::JackGate);
}

bool JackLibraryGate::try_enter_alone(std::chrono::milliseconds wait) NO_THREAD_SAFETY_ANALYSIS {
    return enter_alone(wait, SoleHolder::ThisThread);
}

void JackLibraryGate::leave_alone() noexcept NO_THREAD_SAFETY_ANALYSIS {
    leave_sole();
    note_engine_lock_released(EngineLock::JackGate);
}

std::optional<BoundedResult> JackLibraryGate::run_alone(std::chrono::milliseconds wait,
                                                        std::chrono::milliseconds limit,
                                                        const char* what,
                                                        std::function<int()> call) {
    // The gate is the call's thread's from here, not this one's: no engine lock is noted here.
    if (!enter_alone(wait, SoleHolder::CallThread))
        return std::nullopt;
    {
        Gate& g = process_gate();
        std::lock_guard lock(g.mutex);
        g.alone_call = true;
        g.call_what = what;
        g.call_server = default_server_name();
        g.call_since = std::chrono::steady_clock::now();
    }
    // The call's thread leaves the gate when the call returns, in time or late.
    try {
        return run_bounded(
            [call = std::move(call)] {
                const int result = call();
                leave_sole();
                return result;
            },
            limit);
    } catch (...) {
        leave_sole(); // no thread: the call never ran
        throw;
    }
}

std::string JackLibraryGate::stuck_text() {
    Gate& g = process_gate();
    std::lock_guard lock(g.mutex);
    if (!g.alone_call || std::chrono::steady_clock::now() - g.call_since < kStuckAfter)
        return {};
    return "the JACK server '" + g.call_server + "' did not answer " + g.call_what +
           ", which keeps libjack closed until it does";
}

} // namespace sorvel
