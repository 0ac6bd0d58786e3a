/*
 * Raises the calling thread to SCHED_FIFO and later puts its earlier scheduling back. A join saves
 * the current policy and priority in the registration it returns, then tries the raise. The revert
 * applies them to whichever thread calls it, so it must run on the thread that joined.
 */
#include "engine/platform/mmcss.h"

#include <atomic>
#include <pthread.h>
#include <sched.h>

namespace sorvel {

namespace {
std::atomic<bool> g_library_missing{false};

// Real-time priorities sit in the middle of the FIFO range, below the kernel's own threads;
// "high" is one above "normal" like the scheduler classes it stands in for.
int fifo_priority_for(MmcssPriority p) {
    const int lo = sched_get_priority_min(SCHED_FIFO);
    const int hi = sched_get_priority_max(SCHED_FIFO);
    const int base = lo + (hi - lo) / 2;
    // With Linux's range of 1 to 99 the base is 50, and a priority value of 1 gives 55.
    const int value = base + static_cast<int>(p) * 5;
    return value < lo ? lo : (value > hi ? hi : value);
}

void read_policy(int& policy, int& priority) {
    sched_param sp{};
    if (pthread_getschedparam(pthread_self(), &policy, &sp) != 0) {
        policy = SCHED_OTHER;
        sp.sched_priority = 0;
    }
    priority = sp.sched_priority;
}
} // namespace

void mmcss_set_library_missing_for_test(bool missing) noexcept {
    g_library_missing.store(missing, std::memory_order_relaxed);
}

bool mmcss_library_missing() noexcept {
    return g_library_missing.load(std::memory_order_relaxed);
}

MmcssRegistration mmcss_join_task(const char* /*task_name*/, MmcssPriority priority) {
    MmcssRegistration r;
    if (mmcss_library_missing()) {
        read_policy(r.scheduler_policy, r.scheduler_priority);
        return r;
    }
    read_policy(r.saved_policy, r.saved_priority);
    // Set before the raise is tried: a thread refused real-time scheduling still counts as
    // registered, with priority_raised false.
    r.registered = true;
    r.handle = 1;
    sched_param sp{};
    sp.sched_priority = fifo_priority_for(priority);
    r.priority_raised = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
    read_policy(r.scheduler_policy, r.scheduler_priority);
    return r;
}

bool mmcss_revert(MmcssRegistration& registration) noexcept {
    if (registration.handle == 0)
        return false;
    if (registration.priority_raised) {
        sched_param sp{};
        sp.sched_priority = registration.saved_priority;
        pthread_setschedparam(pthread_self(), registration.saved_policy, &sp);
    }
    // Clearing the handle makes a second revert return false and leave the thread's scheduling
    // alone.
    registration.handle = 0;
    registration.registered = false;
    registration.priority_raised = false;
    return true;
}

} // namespace sorvel
