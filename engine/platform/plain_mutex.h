#pragma once
// A std::mutex that clang's thread-safety analysis sees, for short locks outside the interpreter
// rule (held briefly, never around a call that may wait on another thread or process), and its
// scoped guard. Every other compiler sees a std::mutex and a lock guard. A
// std::condition_variable_any waits on the PlainMutex itself while a PlainLock holds it: the
// analysis then sees the mutex held across the wait, as it is on return.
#include "engine/platform/thread_annotations.h"

#include <mutex>

namespace sorvel {

class CAPABILITY("mutex") PlainMutex {
public:
    void lock() ACQUIRE() { mutex_.lock(); }
    bool try_lock() noexcept TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    void unlock() noexcept RELEASE() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// A PlainMutex held for a scope.
class SCOPED_CAPABILITY PlainLock {
public:
    explicit PlainLock(PlainMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~PlainLock() RELEASE() { mutex_.unlock(); }
    PlainLock(const PlainLock&) = delete;
    PlainLock& operator=(const PlainLock&) = delete;

private:
    PlainMutex& mutex_;
};

} // namespace sorvel
