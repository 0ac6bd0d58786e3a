// The audio-library facade after a stream was set aside or a call into PortAudio was given up
// on: calls run with a bounded wait and counted while they are left running, set-aside streams
// closed once their server answers again, and the records that must outlive everything.
#include "engine/devices/audio_library_portaudio.h"
#include "engine/platform/jack_library_gate.h"
#include "engine/platform/process_thread_local.h"
#include "engine/platform/thread.h"

#include <dlfcn.h>
#include <unwind.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace sorvel {

namespace {

// What a call into a copy gives back when the libjack gate stayed closed, and when it failed one
// of the copy's own checks (run_checked): not PortAudio results.
constexpr int kGateStayedClosed = std::numeric_limits<int>::min();
constexpr int kCheckFailed = std::numeric_limits<int>::min() + 1;
// How long libjack's notification thread waits for PortAudio's handler of its client's shutdown.
constexpr auto kShutdownHandlerBudget = std::chrono::milliseconds(500);

} // namespace

struct AudioLibrary::CallThread {
    PortAudioInstance* copy_in_call = nullptr;
    const char* call_cause = nullptr;
    std::string no_answer; // the text of note_no_answer's cause
    // The region of the stack a failed check of `guarded_copy` may be unwound to (run_checked):
    // the frame of the run_checked that runs PortAudio, or null outside one.
    PortAudioInstance* guarded_copy = nullptr;
    std::uintptr_t guard_frame = 0;
    // Set by failed_library_check as it throws to the guard, cleared by the guard that catches.
    bool check_failed = false;
};

AudioLibrary::CallThreadGetter AudioLibrary::local_call_thread_getter() noexcept {
    return ProcessThreadLocal<CallThread>::local_getter();
}

void AudioLibrary::adopt_call_thread(CallThreadGetter getter) noexcept {
    ProcessThreadLocal<CallThread>::adopt(getter);
}

namespace {

AudioLibrary::CallThread& this_thread_call() {
    return ProcessThreadLocal<AudioLibrary::CallThread>::get();
}

// Names the copy for the length of one call on the thread that makes it.
class CopyCallScope {
public:
    explicit CopyCallScope(PortAudioInstance* copy) noexcept {
        this_thread_call().copy_in_call = copy;
    }
    ~CopyCallScope() { this_thread_call().copy_in_call = nullptr; }
    CopyCallScope(const CopyCallScope&) = delete;
    CopyCallScope& operator=(const CopyCallScope&) = delete;
};

// Marks the thread's stack region that a failed check of `pa` may be unwound to, for a scope.
class CheckGuardScope {
public:
    CheckGuardScope(AudioLibrary::CallThread& thread, PortAudioInstance& pa,
                    const void* frame) noexcept
        : thread_(thread), copy_(thread.guarded_copy), frame_(thread.guard_frame) {
        thread.guarded_copy = &pa;
        thread.guard_frame = reinterpret_cast<std::uintptr_t>(frame);
    }
    ~CheckGuardScope() {
        thread_.guarded_copy = copy_;
        thread_.guard_frame = frame_;
    }
    CheckGuardScope(const CheckGuardScope&) = delete;
    CheckGuardScope& operator=(const CheckGuardScope&) = delete;

private:
    AudioLibrary::CallThread& thread_;
    PortAudioInstance* copy_;
    std::uintptr_t frame_;
};

// What failed_library_check throws to the guard. Caught by catch (...) and the thread's flag:
// the engine's code is loaded more than once in a process (a test module beside the product
// module), and a check failing in a copy loaded by one may be caught by the other's guard, which
// could not name this type.
struct CheckFailure {};

// [a thread running a call of `pa`] Runs `call` (PortAudio, through the call site's own frames)
// in a guarded region: a check of the copy that fails inside it is unwound to here
// (failed_library_check) and answered kCheckFailed, after which the thread goes on as from any
// call. With `fail_first`, a test's request, the check fails as the call goes in. Not inlined:
// its frame is the guard's mark on the stack.
[[gnu::noinline]] int run_checked(PortAudioInstance& pa, const std::function<int()>& call,
                                  bool fail_first) {
    AudioLibrary::CallThread& thread = this_thread_call();
    const CheckGuardScope guard(thread, pa, __builtin_frame_address(0));
    try {
        if (fail_first)
            portaudio_side::failed_library_check("a check failed on a test's request", __FILE__,
                                                 __LINE__, "run_checked");
        return call();
    } catch (...) {
        if (!thread.check_failed)
            throw; // a cancellation's unwinding, or anything else, goes on
        thread.check_failed = false;
        return kCheckFailed;
    }
}

// The walk of the stack from a failed check up to the guard's frame (see failed_library_check).
struct WalkToGuard {
    std::uintptr_t guard_frame = 0;
    const void* libjack = nullptr; // where the copy's libjack is loaded
    bool reached = false;
};

_Unwind_Reason_Code walk_to_guard(_Unwind_Context* context, void* walk_arg) {
    auto& walk = *static_cast<WalkToGuard*>(walk_arg);
    // The guard's own frame begins above the address its frame pointer holds; every frame it
    // called lies below.
    if (_Unwind_GetCFA(context) > walk.guard_frame) {
        walk.reached = true;
        return _URC_END_OF_STACK; // ends the walk
    }
    int before_instruction = 0;
    const std::uintptr_t ip = _Unwind_GetIPInfo(context, &before_instruction);
    Dl_info object{};
    const auto* at = reinterpret_cast<const void*>(ip - (before_instruction ? 0 : 1));
    if (::dladdr(at, &object) != 0 && object.dli_fbase == walk.libjack)
        return _URC_END_OF_STACK; // refused: a frame of libjack's lies in between
    return _URC_NO_REASON;
}

// Whether an exception thrown here reaches the thread's guard through frames that may be unwound:
// each has unwind information (the walk reaches the guard) and none is libjack's.
bool unwinds_to_guard(const AudioLibrary::CallThread& thread) {
    WalkToGuard walk;
    walk.guard_frame = thread.guard_frame;
    Dl_info libjack{};
    if (::dladdr(reinterpret_cast<const void*>(thread.guarded_copy->jack->jack_client_close),
                 &libjack) == 0)
        return false;
    walk.libjack = libjack.dli_fbase;
    _Unwind_Backtrace(&walk_to_guard, &walk);
    return walk.reached;
}

} // namespace

PortAudioInstance* portaudio_side::copy_in_call() noexcept {
    return this_thread_call().copy_in_call;
}

// A failed check is unwound to the guard of the call that made it (run_checked) where that is
// sound, and otherwise parks its thread, as it always did. Unwinding through PortAudio's frames:
// PortAudio is C, built with unwind tables (the default on x86-64, and the walk below finds them
// or the thread parks) and with no cleanups in them, so the exception passes through its frames
// and runs none of its code; the engine's frames in between (the call site's, std::function's)
// run their destructors as usual. What PortAudio was doing stays half done (its locks held, its
// state torn), which is why its copy is never called again: the failed check is counted first,
// gone() reads it, and the copy's state goes with its code once it is given back. A frame of
// libjack in between is refused: libjack is C++ whose frames hold locks and state of their own
// that an unwinding would release or tear behind its back, and which the copy's release (the
// close of its clients) still goes through. So are a thread with no guard (libjack's own
// threads, which run PortAudio's callbacks) and a stack the walk cannot follow up to the guard:
// those threads park for good, the copy's code on their stacks (abandoned_calls), as before.
[[noreturn]] void portaudio_side::failed_library_check(const char* assertion, const char* file,
                                                       unsigned line, const char* function) {
    std::fprintf(stderr,
                 "AudioLibrary: the audio library's check '%s' failed (%s:%u, %s); the call is "
                 "abandoned and that copy of the library is not used again\n",
                 assertion, file, line, function);
    AudioLibrary::CallThread& thread = this_thread_call();
    // Counted before the call is taken off the running calls (by the thread that ends its run, or
    // below), so that the copy never reads as idle and whole in between. Release: pairs with the
    // acquire loads in gone().
    if (PortAudioInstance* pa = thread.guarded_copy ? thread.guarded_copy : thread.copy_in_call)
        pa->failed_checks.fetch_add(1, std::memory_order_release);
    if (thread.guarded_copy && unwinds_to_guard(thread)) {
        thread.check_failed = true;
        throw CheckFailure{};
    }
    std::fprintf(stderr, "AudioLibrary: the call that failed the check cannot be unwound to "
                         "where it was made; its thread is parked for good\n");
    // The call runs no more: it parks here, its copy's code on its stack (never unloaded, see
    // abandoned_calls). Release: pairs with the acquire loads in busy() and retire_copy.
    if (PortAudioInstance* pa = thread.copy_in_call) {
        pa->abandoned_calls.fetch_add(1, std::memory_order_release);
        pa->calls_left_running.fetch_sub(1, std::memory_order_release);
    }
    JackLibraryGate::leave_for_good(); // the call never returns to let go of it
    abandon_bounded_call();
}

namespace {

// [libjack's notification thread, cancellation held off] Runs PortAudio's handler of the copy's
// client's shutdown, if PortAudio has not withdrawn it.
void relay_to_library(PortAudioInstance& instance) {
    PortAudioInstance* pa = &instance;
    // PortAudio's handler is withdrawn as PortAudio lets its client go (see relay_mutex).
    const std::lock_guard relaying(pa->relay_mutex);
    // Acquire pairs with the release stores made before the relay was handed to libjack.
    void (*handler)(void*) = pa->library_on_shutdown.load(std::memory_order_acquire);
    if (!handler)
        return;
    void* arg = pa->library_on_shutdown_arg.load(std::memory_order_acquire);
    // Relaxed: set by the test hook on the thread that runs this relay.
    const bool fail_check = pa->fail_shutdown_check.exchange(false, std::memory_order_relaxed);
    // PortAudio's handler checks its state with assertions, which a server that died in the
    // middle of its work can fail; a failed check is unwound to the handler's guard, or, where
    // it cannot be, parks the thread that runs it for good. libjack cancels the thread of a
    // client it closes (at the next client open once the server died), and the cancellation of
    // a thread parked there ends the process. So the handler runs on a thread of its own, which
    // libjack never sees, for a bounded wait. The run is counted until the handler returns or
    // its failed check is unwound (one parked or given up on keeps the copy's code loaded for
    // good). Release decrement: pairs with the acquire load before the copy's code is unloaded.
    pa->handlers_running.fetch_add(1, std::memory_order_relaxed);
    const auto run = [pa, handler, arg, fail_check] {
        static_cast<void>(run_checked(
            *pa,
            [handler, arg] {
                handler(arg);
                return 0;
            },
            fail_check));
        pa->handlers_running.fetch_sub(1, std::memory_order_release);
        return 0;
    };
    try {
        static_cast<void>(run_bounded(run, kShutdownHandlerBudget));
    } catch (const std::system_error&) {
        run(); // no thread to be had: on libjack's thread, as before the relay
    }
}

} // namespace

void portaudio_side::relay_client_shutdown(void* copy) {
    auto* pa = static_cast<PortAudioInstance*>(copy);
    pa->client_dropped.store(true, std::memory_order_release); // pairs with gone()
    // libjack may cancel the thread it runs this on (the engine's clients keep it deferred, see
    // jack_thread_cancellation.h; a client of another libjack need not); one cancelled while it
    // starts the handler's thread or allocates would free what that thread is about to use, or
    // leave the heap half changed.
    run_with_cancellation_held_off([pa] { relay_to_library(*pa); });
}

void portaudio_side::withdraw_library_handler(PortAudioInstance& pa) {
    const std::lock_guard relaying(pa.relay_mutex);
    // Relaxed: the mutex orders it with the relay's load.
    pa.library_on_shutdown.store(nullptr, std::memory_order_relaxed);
}

TestHold& portaudio_side::copy_call_hold() noexcept {
    static TestHold hold;
    return hold;
}

void portaudio_side::note_call_cause(const char* cause) noexcept {
    this_thread_call().call_cause = cause;
}

const char* portaudio_side::last_call_cause() noexcept {
    return this_thread_call().call_cause;
}

std::string portaudio_side::no_answer_text(const char* then) {
    const char* name = std::getenv("JACK_DEFAULT_SERVER");
    return std::string("the JACK server '") + (name && *name ? name : "default") +
           "' did not answer in time (it is paused or overloaded); " + then;
}

void portaudio_side::note_no_answer() {
    AudioLibrary::CallThread& call = this_thread_call();
    call.no_answer = no_answer_text("the call was given up");
    call.call_cause = call.no_answer.c_str();
}

void portaudio_side::keep_for_the_process(std::shared_ptr<void> record) {
    static auto* kept = new std::vector<std::shared_ptr<void>>;
    kept->push_back(std::move(record));
}

BoundedResult portaudio_side::call_in_copy(PortAudioInstance& pa, std::chrono::milliseconds budget,
                                           Reach reach, std::function<int()> call,
                                           JackLibraryGate::Use use) {
    pa.calls_left_running.fetch_add(1, std::memory_order_relaxed);
    BoundedResult done;
    try {
        done = run_bounded(
            [copy = &pa, budget, reach, use, check = pa.watch.call_check(),
             call = std::move(call)] {
                // The copy's JACK client opens and closes inside such calls, never beside a
                // question (see JackLibraryGate::Use). The wait for the gate
                // ends well inside the caller's: a gate kept closed by a call stuck on its
                // server fails this call without leaving it running.
                int result = kGateStayedClosed;
                {
                    const CopyCallScope in_copy(copy);
                    const JackLibraryGate::SharedUse gate(budget / 2, use, copy->jack->gate);
                    // A client its server shut down fails PortAudio's checks on every use.
                    // Acquire pairs with the release store in relay_client_shutdown.
                    const bool goes_in =
                        gate.held() && (reach == Reach::CopyOnly ||
                                        (!check.server_gone() &&
                                         !copy->client_dropped.load(std::memory_order_acquire)));
                    if (goes_in)
                        portaudio_side::copy_call_hold().pass();
                    // Relaxed: a test's flag, set before the call is made.
                    const bool fail_first =
                        goes_in && reach == Reach::JackClient &&
                        copy->fail_next_check.load(std::memory_order_relaxed) &&
                        copy->fail_next_check.exchange(false, std::memory_order_relaxed);
                    if (gate.held())
                        result =
                            goes_in ? run_checked(*copy, call, fail_first) : kServerGoneBeforeCall;
                }
                // Pairs with the acquire load in PortAudioInstance::busy.
                copy->calls_left_running.fetch_sub(1, std::memory_order_release);
                return result;
            },
            budget);
    } catch (...) {
        pa.calls_left_running.fetch_sub(1, std::memory_order_relaxed); // the call never ran
        throw;
    }
    // The copy failed its own checks part-way through the call (the call unwound, or its thread
    // parked): its state is unknown.
    if (done.abandoned || (done.returned() && *done.value == kCheckFailed)) {
        pa.broken = true;
        return {std::nullopt, true};
    }
    // A call never made for want of the gate is answered as one that did not return in time:
    // its caller keeps what the call would have ended (a stream set aside, say).
    if (done.returned() && *done.value == kGateStayedClosed)
        return {};
    return done;
}

bool portaudio_side::tidy_set_aside_streams(AudioLibrary::State& s, PortAudioInstance& pa,
                                            std::chrono::milliseconds answer_budget) {
    auto of_copy = [&pa](const std::unique_ptr<AudioStream>& stream) {
        return stream->instance == &pa;
    };
    const AudioLibrary::State::StreamList& aside = s.aside_under_facade();
    if (std::none_of(aside.begin(), aside.end(), of_copy))
        return true;
    // A call left running must end first. Nothing of a copy whose server is gone is called again
    // with a JACK stream, and a paused server would hold the close: its answer is asked once, for
    // the first JACK stream. A stream of another host interface needs neither
    // (PortAudioInstance::serves_other_host_apis).
    if (pa.busy())
        return false;
    std::optional<bool> server_answers;
    auto closable = [&pa, &server_answers, answer_budget](const AudioStream& stream) {
        if (reach_of(stream) != Reach::JackClient)
            return pa.serves_other_host_apis();
        if (!server_answers)
            server_answers = !pa.gone() && pa.watch.confirm_alive(answer_budget);
        return *server_answers;
    };
    // Takes a record out of the list (the list lock keeps readers without the facade mutex off
    // it meanwhile), keeping it for the process when the library may still reach it.
    auto take_out = [&s](AudioLibrary::State::StreamList::const_iterator at, bool keep)
                        REQUIRES(s.mutex) {
                            const PlainLock list(s.list_mutex);
                            AudioLibrary::State::StreamList& change = s.aside_to_change();
                            const auto it = change.begin() + (at - change.cbegin());
                            if (keep)
                                keep_for_the_process(std::move(*it));
                            return change.erase(it);
                        };
    bool all_closed = true;
    for (auto it = aside.begin(); it != aside.end();) {
        if (!of_copy(*it)) {
            ++it;
            continue;
        }
        AudioStream& stream = **it;
        // A block still running inside its engine keeps the record (callbacks_running reads it
        // until the block returns); a later tidy closes it. Sequentially consistent: pairs with
        // the trampoline's increment (TrampolineScope).
        if (stream.in_trampoline.load(std::memory_order_seq_cst) != 0 || !closable(stream)) {
            all_closed = false;
            ++it;
            continue;
        }
        // Acquire pairs with the release store of a close left running (busy() is false now).
        if (!stream.closed_late.load(std::memory_order_acquire)) {
            const BoundedResult done = call_in_copy(
                pa, call_budget(stream), reach_of(stream),
                [close = pa.Pa_CloseStream, ps = stream.pa_stream] { return close(ps); });
            if (!done.returned())
                return false; // still set aside; the copy is busy or broken now
            if (*done.value != paNoError) {
                // Not closed for certain: the library may still reach the record.
                it = take_out(it, true);
                continue;
            }
        }
        // The library has closed the stream and calls its trampolines no more.
        it = take_out(it, false);
    }
    return all_closed;
}

const char* portaudio_side::unusable_reason(const AudioLibrary::State& s,
                                            const PortAudioInstance& pa) {
    if (pa.watch.lost())
        return "the JACK server was lost; the audio library reconnects once every stream is "
               "closed";
    if (pa.client_dropped.load(std::memory_order_acquire)) // see relay_client_shutdown
        return "the JACK server was lost to the audio library: it shut down the library's "
               "client; the audio library reconnects once every stream is closed";
    if (pa.broken)
        return "the audio library lost its JACK connection; it reconnects once every stream is "
               "closed";
    const AudioLibrary::State::StreamList& aside = s.aside_under_facade();
    const bool set_aside_left = std::any_of(
        aside.begin(), aside.end(), [&pa](const auto& stream) { return stream->instance == &pa; });
    if (pa.busy() || set_aside_left || pa.watch.waiting_for_answer())
        return kStoppedAnswering;
    return nullptr;
}

} // namespace sorvel
