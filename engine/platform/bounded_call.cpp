#include "engine/platform/bounded_call.h"

#include "engine/platform/process_thread_local.h"
#include "engine/platform/thread.h"

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace sorvel {

namespace {

// Shared by the caller and the call's thread; the last of the two frees it.
struct BoundedJob {
    std::function<int()> call;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;      // guarded by mutex
    bool abandoned = false; // guarded by mutex
    bool claimed = false;   // guarded by mutex: see claim_bounded_result
    bool given_up = false;  // guarded by mutex: the caller stopped waiting
    int result = 0;         // guarded by mutex
};

} // namespace

struct BoundedCallThread {
    BoundedJob* job = nullptr; // the job the thread runs for run_bounded, if any
};

BoundedCallThreadGetter local_bounded_call_thread_getter() noexcept {
    return ProcessThreadLocal<BoundedCallThread>::local_getter();
}

void adopt_bounded_call_thread(BoundedCallThreadGetter getter) noexcept {
    ProcessThreadLocal<BoundedCallThread>::adopt(getter);
}

namespace {

BoundedJob*& job_of_thread() {
    return ProcessThreadLocal<BoundedCallThread>::get().job;
}

} // namespace

BoundedResult run_bounded(std::function<int()> call, std::chrono::milliseconds budget) {
    auto job = std::make_shared<BoundedJob>();
    job->call = std::move(call);
    std::thread([job] {
        set_current_thread_name("sorvel-lib-call");
        job_of_thread() = job.get();
        const int result = job->call();
        job_of_thread() = nullptr;
        std::lock_guard lock(job->mutex);
        job->result = result;
        job->done = true;
        job->done_cv.notify_all();
    }).detach();
    std::unique_lock lock(job->mutex);
    if (!job->done_cv.wait_for(lock, budget,
                               [&] { return job->done || job->abandoned || job->claimed; })) {
        job->given_up = true;
        return {};
    }
    // A claimed result is waited for to the call's end: the call did its slow part before the
    // claim.
    job->done_cv.wait(lock, [&] { return job->done || job->abandoned; });
    if (job->abandoned)
        return {std::nullopt, true};
    return {job->result, false};
}

bool claim_bounded_result() noexcept {
    BoundedJob* job = job_of_thread();
    if (!job)
        return true;
    std::lock_guard lock(job->mutex);
    if (job->given_up)
        return false;
    job->claimed = true;
    job->done_cv.notify_all();
    return true;
}

void abandon_bounded_call() noexcept {
    // Never cancelled from here on: a cancellation (another library's, ending a thread it made)
    // would unwind the thread through the noexcept frames of the call it abandons.
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    if (BoundedJob* job = job_of_thread()) {
        // The caller's reference keeps the job alive while it waits; this thread's own
        // reference (the thread function's) is never released, since the thread never returns.
        std::lock_guard lock(job->mutex);
        job->abandoned = true;
        job->done_cv.notify_all();
    }
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(24));
}

} // namespace sorvel
