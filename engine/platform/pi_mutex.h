#pragma once
// A mutex with priority inheritance: a real-time thread that waits for it lends its priority
// to the holder, so a short critical section shared with a control thread cannot be stretched
// by that thread being preempted. Stands in for a Win32 critical section on the audio path.
#include <pthread.h>

namespace sorvel {

class PriorityInheritanceMutex {
public:
    // [any] Falls back to a plain mutex where the protocol attribute is refused.
    PriorityInheritanceMutex() noexcept {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
        if (pthread_mutex_init(&mutex_, &attr) != 0)
            pthread_mutex_init(&mutex_, nullptr);
        pthread_mutexattr_destroy(&attr);
    }
    ~PriorityInheritanceMutex() { pthread_mutex_destroy(&mutex_); }
    PriorityInheritanceMutex(const PriorityInheritanceMutex&) = delete;
    PriorityInheritanceMutex& operator=(const PriorityInheritanceMutex&) = delete;

    // [any] Uncontended: no system call.
    void lock() noexcept { pthread_mutex_lock(&mutex_); }
    // [any]
    bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
    // [any]
    void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

} // namespace sorvel
