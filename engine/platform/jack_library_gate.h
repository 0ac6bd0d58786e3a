#pragma once
// A gate for the calls into one loaded libjack. libjack keeps one shared view of a server for
// the whole library: a client that opens, fails to open or closes maps or unmaps it while any
// other thread's call into that libjack may be reading through it, which crashes that call (most
// often when the server dies as a client opens). Calls that cannot be put off (the audio
// library's, which carry their own bounded waits) share the gate, client opens and closes apart
// from calls through clients (see Use); a caller that may skip or retry its work (the MIDI
// bridge) takes it alone. JACK's process threads never take it. The process's own libjack has
// one gate; a private copy of libjack (each copy of the audio library has one) has its own.
//
// Every wait for the gate is bounded, since a user may stay inside libjack for good behind a
// server that stopped answering: a shared user then holds the gate until its call returns, and
// a call run alone (run_alone) that outlives its limit keeps the gate closed until it returns,
// so that no other thread meets libjack in the state that call left it. A waiter that gives up
// fails its call; stuck_text() names the server that did not answer.
#include "engine/platform/bounded_call.h"
#include "engine/platform/thread_annotations.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace sorvel {

// The gate as clang's thread-safety analysis names it: a tag with no state (the gate's state is
// the process-wide one behind JackLibraryGate::Shared). Code that may run only inside the gate
// says REQUIRES(jack_library_gate), or REQUIRES_SHARED for a shared use.
struct CAPABILITY("gate") JackLibraryGateCapability {};
inline constexpr JackLibraryGateCapability jack_library_gate{};

class JackLibraryGate {
public:
    // One gate's state. The process's own libjack (the one the engine links) has the gate every
    // static member below works on; a private copy of libjack, whose state is its own, has a
    // gate of its own (make_instance), which only its users share.
    struct Instance;
    // [control] A gate for a private copy of libjack; never freed.
    static Instance* make_instance();

    // The gate's state, shared by every loaded module's copy of the engine (ProcessSingleton):
    // a module loaded later adopts the first one's getter before it uses the gate.
    struct Shared;
    using SharedGetter = Shared& (*)();
    static SharedGetter local_shared_getter() noexcept;
    static void adopt_shared(SharedGetter getter) noexcept;
    // The use each thread holds, shared the same way (ProcessThreadLocal): a thread that entered
    // in one module's copy may have to leave in another's (leave_for_good from a stand-in a
    // library loaded by that module was pointed at).
    struct ThreadUse;
    using ThreadGetter = ThreadUse& (*)();
    static ThreadGetter local_thread_getter() noexcept;
    static void adopt_thread(ThreadGetter getter) noexcept;

    // What a shared user does inside libjack. A client open or close makes libjack close and
    // free every client the process still keeps of a server that died (an open does so even
    // when it fails): a call made through a client beside it may find its client freed under
    // it. A question (a bare call through a client that a running server answers at once, asked
    // to learn whether it runs) never runs beside an open or close. The audio library's calls
    // run beside both: PortAudio may keep such a call waiting on its own, for good, for a stream
    // that never starts, and no open may wait on it; they look at the server right before they
    // go in (JackServerWatch::CallCheck).
    enum class Use { ClientCalls, ClientOpens, Questions };

    // [any] Held while one of the calls that cannot be put off runs: any number of them at once,
    // but never a question beside an open or close. Waits at most `wait` while a user it cannot
    // run beside is inside libjack; check held(). The analysis takes the gate as held shared for
    // the whole scope (it cannot follow a failed entry), so a call into libjack in the scope
    // goes after a check of held(). `gate`: a private libjack's, or null for the process's own.
    class SCOPED_CAPABILITY SharedUse {
    public:
        SharedUse(std::chrono::milliseconds wait, Use use, Instance* gate = nullptr)
            ACQUIRE_SHARED(jack_library_gate);
        ~SharedUse() RELEASE();
        SharedUse(const SharedUse&) = delete;
        SharedUse& operator=(const SharedUse&) = delete;
        bool held() const noexcept { return held_; }

    private:
        bool held_;
    };

    // [any] Lets go of the SharedUse this thread holds, if any, for a thread that will never
    // return from its call (its SharedUse is then never destroyed). Not annotated: the use it
    // ends belongs to a scope the analysis sees as never left.
    static void leave_for_good() noexcept;

    // [control] Enters alone (waiting at most `wait` for the shared users to leave) and runs
    // `call` on a thread of its own (run_bounded) for at most `limit`. None when the gate could
    // not be entered: the call was not made. A call that has not returned by the end of `limit`
    // keeps the gate closed until it returns; `call` must own or outlive everything it touches.
    // `what` names the call for stuck_text ("a JACK MIDI port registration"). Throws
    // std::system_error when no thread can be started.
    [[nodiscard]] static std::optional<BoundedResult>
    run_alone(std::chrono::milliseconds wait, std::chrono::milliseconds limit, const char* what,
              std::function<int()> call) EXCLUDES(jack_library_gate);

    // [any] Empty unless a call run alone has held the gate for far longer than libjack takes
    // to answer (half a second); then a text naming the JACK server that did not answer and the
    // call that waits on it, for the errors of those who gave up waiting for the gate.
    static std::string stuck_text();

    // [any] Held alone; false when the shared users did not leave within `wait`: the caller
    // skips its libjack calls. For calls that return at once whatever the server does (the
    // harness's own checks); libjack calls that wait on a server go through run_alone.
    [[nodiscard]] static bool try_enter_alone(std::chrono::milliseconds wait)
        TRY_ACQUIRE(true, jack_library_gate);
    static void leave_alone() noexcept RELEASE(jack_library_gate);
};

} // namespace sorvel
