#include "engine/devices/bounded_call.h"

#include "engine/platform/thread.h"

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
    bool done = false; // guarded by mutex
    int result = 0;    // guarded by mutex
};

} // namespace

std::optional<int> run_bounded(std::function<int()> call, std::chrono::milliseconds budget) {
    auto job = std::make_shared<BoundedJob>();
    job->call = std::move(call);
    std::thread([job] {
        set_current_thread_name("sorvel-lib-call");
        const int result = job->call();
        std::lock_guard lock(job->mutex);
        job->result = result;
        job->done = true;
        job->done_cv.notify_all();
    }).detach();
    std::unique_lock lock(job->mutex);
    if (!job->done_cv.wait_for(lock, budget, [&] { return job->done; }))
        return std::nullopt;
    return job->result;
}

} // namespace sorvel
