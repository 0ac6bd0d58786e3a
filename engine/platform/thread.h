#pragma once
// Thread identity: OS thread ids, names and the engine's thread roles.
//
// The thread tags of header comments, the only ones the engine uses. A comment starts with
// one or more of them in brackets; a state may follow after a comma, e.g.
// [control, stream stopped] or [audio, worker, while holding the buffer].
//   [audio]   the thread that begins and ends a block: the device callback, or a thread
//             acting as it (the offline renderer, a test or benchmark block runner)
//   [worker]  a graph worker thread of the executor's pool
//   [node]    inside a node's processing (or a stage or line the node owns): whichever
//             [audio] or [worker] thread runs that node in the current block
//   [render]  the offline renderer's thread while it renders
//   [midi]    the MIDI owner thread
//   [control] a Python or application thread
//   [loader]  a background loading thread (sampler file pool, recording writers)
//   [midi]    the MIDI owner thread (the one thread that calls the native MIDI functions)
//   [any]     any thread
#include <cstdint>
#include <string>

namespace sorvel {

// [any] The calling thread's OS id (gettid). Real-time safe. The kernel gives an ended thread's
// id to a later thread: where a thread is named as the owner of something that may outlive it,
// use its token instead.
std::uint32_t current_thread_id() noexcept;

// A name for a thread that no other thread of the process carries, before or after it ends.
// 0 names no thread.
using ThreadToken = std::uint64_t;

// [any] The calling thread's token, drawn from a process-wide count at the thread's first
// call. Real-time safe (no allocation; one atomic increment per thread).
ThreadToken current_thread_token() noexcept;

// [any, test builds' seam] Makes current_thread_id() answer `id` on the calling thread from now
// on, as a thread given an ended thread's id by the kernel would. Nothing else changes.
void assume_thread_id_for_test(std::uint32_t id) noexcept;

// [any, at the start of a thread] Names the calling thread. The OS keeps at most 15 bytes (cut
// at a UTF-8 character boundary); the full name stays readable through current_thread_name().
// Every thread the engine starts names itself, so this also gives the thread an alternate
// signal stack (unmapped when it ends): a stack overflow on it still reaches the crash-dump
// handler. Allocates and maps memory; a failed mapping leaves the thread without one.
void set_current_thread_name(const std::string& name);

// [any] The full name given by set_current_thread_name, or the OS name otherwise.
std::string current_thread_name();

// Roles let debug and test builds check the thread tags at entry points that matter.
// Unknown counts as a control thread: Python and application threads never set a role.
enum class ThreadRole : std::uint8_t { Unknown, Control, Audio, GraphWorker, Render, Loader, Midi };

// [any] The calling thread's role; Unknown until set.
ThreadRole current_thread_role() noexcept;

// Sets the calling thread's role for the lifetime of the scope (nests). Every thread the engine
// owns or joins to a block sets one: the executor's workers, loader threads, the offline
// renderer and the test and benchmark block runners. Real-time safe.
class ScopedThreadRole {
public:
    explicit ScopedThreadRole(ThreadRole role) noexcept;
    ~ScopedThreadRole();
    ScopedThreadRole(const ScopedThreadRole&) = delete;
    ScopedThreadRole& operator=(const ScopedThreadRole&) = delete;

private:
    ThreadRole previous_;
};

// True when the calling thread runs audio-path code: the device callback, a graph worker or
// the offline renderer.
inline bool is_realtime_role(ThreadRole r) noexcept {
    return r == ThreadRole::Audio || r == ThreadRole::GraphWorker || r == ThreadRole::Render;
}

// [any] True when the calling thread processes blocks against a device's clock: the device
// callback or a graph worker. The offline renderer, a test block and a control thread's block
// have none, so nothing they process has a real-time deadline or budget. Real-time safe.
inline bool caller_has_device_clock() noexcept {
    const ThreadRole r = current_thread_role();
    return r == ThreadRole::Audio || r == ThreadRole::GraphWorker;
}

// The cancellation state and type a thread had before run_with_cancellation_held_off.
struct HeldCancellation {
    int state;
    int type;
};
// [any] See run_with_cancellation_held_off. Not noexcept: a cancellation unwinds out of them.
HeldCancellation hold_off_cancellation();
void give_back_cancellation(HeldCancellation held);

// [any, a thread of another library that may cancel it asynchronously, as libjack's] Runs `work`
// (which must not throw) with the thread's cancellation held off: deferred as well as disabled,
// since a cancellation signal already on its way when the state is disabled still acts on an
// asynchronous thread, wherever that thread then is. A cancellation that came meanwhile takes
// effect once `work` has returned, as the thread's own type is given back in this frame: never
// half-way through `work` or inside a destructor (unwinding there ends the process).
template <class Work>
void run_with_cancellation_held_off(Work&& work) {
    const HeldCancellation held = hold_off_cancellation();
    work();
    give_back_cancellation(held);
}

} // namespace sorvel

#if defined(SORVEL_THREAD_CHECKS)
#include <cassert>
// Checks, in debug and test builds, the tag of a control entry point that must never run on
// an audio-path thread (graph edits, loads, executor start and stop).
#define SORVEL_ASSERT_NOT_REALTIME()                                                               \
    assert(!::sorvel::is_realtime_role(::sorvel::current_thread_role()) &&                         \
           "control-side call made from a real-time thread")
#else
#define SORVEL_ASSERT_NOT_REALTIME() ((void)0)
#endif
