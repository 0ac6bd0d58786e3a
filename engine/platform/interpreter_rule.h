#pragma once
// The rule between a host interpreter's lock (Python's, when the engine runs inside the module)
// and the engine locks that a thread without the interpreter lock may hold: the control mutex
// (which is also the render gate's), the audio library's mutex, the libjack gate, a sandbox
// host's mutex, and the graph lock's bounded wait for the device.
//
//   (a) A thread never waits for one of them while it holds the interpreter lock: the wait lets
//       the interpreter lock go (EngineLockWait). It is taken back once the thread is in no such
//       wait and holds no engine lock, so a thread never waits for the interpreter lock while it
//       holds an engine lock either: engine code under those locks needs no interpreter.
//   (b) A thread never enters the interpreter (a callback, the drop of an object) while it holds
//       one of them: the entry is deferred until the thread's last engine lock is let go
//       (defer_until_engine_locks_released), or the lock is let go around it.
//
// The engine knows nothing of the interpreter: the module installs InterpreterHooks at import.
// Without them (the C++ tests, a stand-alone host) no thread holds an interpreter lock and
// nothing is deferred. Every thread keeps a count of the engine locks it holds and of its waits
// (thread-local, no allocation or system call: real-time safe). Builds with
// SORVEL_THREAD_CHECKS also check both halves of the rule at every wait and entry and end the
// process at once, on stderr naming the lock and the wait or entry, when a path breaks it.
#include "engine/platform/thread_annotations.h"
#include "engine/platform/thread_handoff.h"

#include <cstddef>
#include <cstdint>

namespace sorvel {

enum class EngineLock : std::uint8_t { Control, Library, JackGate, SandboxHost, GraphWait };
inline constexpr std::size_t kEngineLockCount = 5;

// [any] "control mutex", "audio library mutex", ...
const char* engine_lock_name(EngineLock lock) noexcept;

struct InterpreterHooks {
    // [any] The calling thread holds the interpreter lock.
    bool (*held)() noexcept = nullptr;
    // [any, interpreter lock held] Lets it go; the token goes to restore.
    void* (*release)() noexcept = nullptr;
    // [any, no engine lock held] Takes it back with release's token. Once the interpreter is
    // ending it may instead stop the thread for good (it never returns then).
    void (*restore)(void* token) noexcept = nullptr;
    // [any, no engine lock held] Runs what the thread deferred while it held engine locks.
    void (*run_deferred)() noexcept = nullptr;
};

// [any] Installs the hooks, before any engine call that may meet the interpreter; hooks with no
// `held` remove them. Replacing them while other threads use the engine is not allowed.
void install_interpreter_hooks(const InterpreterHooks& hooks) noexcept;

// [any] True when hooks are installed and the calling thread holds the interpreter lock.
bool interpreter_held() noexcept;

// [any] Engine locks the calling thread holds now.
bool holds_engine_lock() noexcept;
// [any] How many: each recursion of a lock counts once.
std::uint32_t engine_lock_count() noexcept;

// [any] Bookkeeping of a ruled lock: taken (also recursively), let go. The last release of the
// thread's engine locks (outside any EngineLockWait) takes back the interpreter lock a wait let
// go, then runs what the thread deferred meanwhile, after the lock is already free. A lock taken
// inside a wait is noted before the wait's scope ends.
void note_engine_lock_taken(EngineLock lock) noexcept;
void note_engine_lock_released(EngineLock lock) noexcept;

// [any, engine lock held] Asks for the module's run_deferred once this thread's last engine
// lock is let go. The caller keeps what is to run; the engine keeps only the request.
void defer_until_engine_locks_released() noexcept;

// [any] Checks (in SORVEL_THREAD_CHECKS builds; nothing otherwise) that the calling thread may
// enter the interpreter: it holds no engine lock. `entry` names the entry ("editor visibility
// callback", "drop of a Python object").
void check_interpreter_entry(const char* entry) noexcept;

// [any] Checks (in SORVEL_THREAD_CHECKS builds) that the calling thread is not about to wait
// for `lock` holding the interpreter lock.
void check_engine_lock_wait(EngineLock lock) noexcept;

// [any] A wait for an engine lock: for its scope the calling thread does not hold the
// interpreter lock (let go if held). It is taken back when the scope ends if the thread then
// holds no engine lock, else when its last engine lock is let go. Waits inside it may block.
class EngineLockWait {
public:
    explicit EngineLockWait(EngineLock lock) noexcept;
    ~EngineLockWait();
    EngineLockWait(const EngineLockWait&) = delete;
    EngineLockWait& operator=(const EngineLockWait&) = delete;
};

// An engine lock that keeps the rule: a lock() that must wait lets the interpreter lock go for
// the wait, and the thread takes it back only once it has let this and every other engine lock
// go. try_lock never waits. Recursion is the underlying mutex's. A capability of the
// thread-safety analysis: state it guards is annotated with it, and RuledLock holds it for a
// scope.
template <class Mutex, EngineLock Id>
class CAPABILITY("mutex") RuledMutex {
public:
    void lock() ACQUIRE() {
        // A thread's entry into the engine (its first engine lock) runs the work other threads
        // handed it (thread_handoff.h); the audio thread only ever tries.
        if (!holds_engine_lock())
            run_work_handed_to_this_thread();
        if (try_lock())
            return;
        const EngineLockWait wait(Id);
        mutex_.lock();
        note_engine_lock_taken(Id);
    }
    bool try_lock() noexcept TRY_ACQUIRE(true) {
        if (!mutex_.try_lock())
            return false;
        note_engine_lock_taken(Id);
        return true;
    }
    void unlock() noexcept RELEASE() {
        mutex_.unlock();
        note_engine_lock_released(Id);
    }

private:
    Mutex mutex_;
};

// A RuledMutex held for a scope, as std::lock_guard holds it, but seen by the analysis.
template <class RuledMutexType>
class SCOPED_CAPABILITY RuledLock {
public:
    explicit RuledLock(RuledMutexType& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~RuledLock() RELEASE() { mutex_.unlock(); }
    RuledLock(const RuledLock&) = delete;
    RuledLock& operator=(const RuledLock&) = delete;

private:
    RuledMutexType& mutex_;
};

// How a RuledTryLock takes its mutex: waiting for it, or only trying (the audio thread).
enum class LockTake : std::uint8_t { Wait, Try };

// A RuledMutex held for a scope once take() returned true: a guard for callers that choose at
// run time whether they may wait. The analysis sees the mutex held only on take()'s true path.
template <class RuledMutexType>
class SCOPED_CAPABILITY RuledTryLock {
public:
    explicit RuledTryLock(RuledMutexType& mutex) EXCLUDES(mutex) : mutex_(mutex) {}
    // [any] Once per guard. Always true with LockTake::Wait.
    bool take(LockTake how) TRY_ACQUIRE(true) {
        if (how == LockTake::Try)
            held_ = mutex_.try_lock();
        else {
            mutex_.lock();
            held_ = true;
        }
        return held_;
    }
    ~RuledTryLock() RELEASE() {
        if (held_)
            mutex_.unlock();
    }
    RuledTryLock(const RuledTryLock&) = delete;
    RuledTryLock& operator=(const RuledTryLock&) = delete;

private:
    RuledMutexType& mutex_;
    bool held_ = false;
};

} // namespace sorvel
