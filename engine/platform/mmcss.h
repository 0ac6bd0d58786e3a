#pragma once
// The multimedia-class scheduler layer. Joining the "Pro Audio" task is always available on
// Linux; the priority raise behind it is SCHED_FIFO, best effort. A refused raise (EPERM) is
// not a registration failure: the thread runs at normal priority and reports what it has.
// A test hook simulates the scheduler library being absent, which drives the failure paths.
#include <cstdint>

namespace sorvel {

enum class MmcssPriority : int { Low = -1, Normal = 0, High = 1, Critical = 2 };

struct MmcssRegistration {
    bool registered = false;      // the task was joined (false only when the library is absent)
    bool priority_raised = false; // SCHED_FIFO was granted
    std::uint32_t task_index = 0; // index of the task, 0 for the first registration
    int scheduler_policy = 0;     // the policy the thread really has (SCHED_OTHER, SCHED_FIFO)
    int scheduler_priority = 0;   // the static priority the thread really has
    std::uintptr_t handle = 0;    // non-zero while registered
    int saved_policy = 0;         // what mmcss_revert restores
    int saved_priority = 0;
};

// [any] Joins the calling thread to the named task (e.g. "Pro Audio") and asks for the
// priority; restores nothing on failure because nothing is changed then.
MmcssRegistration mmcss_join_task(const char* task_name, MmcssPriority priority);

// [any] Leaves the task on the thread that joined it, restoring its scheduling policy.
// Returns true when a registration was reverted.
bool mmcss_revert(MmcssRegistration& registration) noexcept;

// [control] Test hook: when true, the library counts as absent and every join fails.
void mmcss_set_library_missing_for_test(bool missing) noexcept;
bool mmcss_library_missing() noexcept;

} // namespace sorvel
