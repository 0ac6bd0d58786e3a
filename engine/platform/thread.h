#pragma once
// Thread identity: OS thread ids, names and the engine's thread roles.
//
// Thread tags used in header comments across the engine:
//   [audio]   the device callback thread (or the offline renderer acting as it)
//   [worker]  a graph worker thread
//   [control] a Python or application thread
//   [loader]  a background loading thread (sampler file pool, recording writers)
//   [midi]    the MIDI owner thread (the one thread that calls the native MIDI functions)
//   [any]     any thread
// A state may follow the tag, e.g. [control, stream stopped].
#include <cstdint>
#include <string>

namespace sorvel {

// [any] The calling thread's OS id (gettid). Real-time safe.
std::uint32_t current_thread_id() noexcept;

// [any] Names the calling thread. The OS keeps at most 15 bytes (cut at a UTF-8 character
// boundary); the full name stays readable through current_thread_name(). Allocates.
void set_current_thread_name(const std::string& name);

// [any] The full name given by set_current_thread_name, or the OS name otherwise.
std::string current_thread_name();

// Roles let debug and test builds check the thread tags at entry points that matter.
enum class ThreadRole : std::uint8_t { Unknown, Control, Audio, GraphWorker, Render, Loader };

// [any] The calling thread's role; Unknown until set.
ThreadRole current_thread_role() noexcept;

// Sets the calling thread's role for the lifetime of the scope (nests). Real-time safe.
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

} // namespace sorvel

#if defined(SORVEL_THREAD_CHECKS)
#include <cassert>
// Checks an entry point's thread tag in debug and test builds.
#define SORVEL_ASSERT_NOT_REALTIME()                                                               \
    assert(!::sorvel::is_realtime_role(::sorvel::current_thread_role()) &&                         \
           "control-side call made from a real-time thread")
#else
#define SORVEL_ASSERT_NOT_REALTIME() ((void)0)
#endif
