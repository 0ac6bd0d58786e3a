#pragma once
// A test's own thread that is joined on every way out of the test: a failed ASSERT_* returns
// early, and a std::thread still joinable at that point ends the whole test binary
// ("terminate called without an active exception") instead of failing one test.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace sorvel::test {

class JoiningThread {
public:
    JoiningThread() = default;
    // Runs `body` on a new thread.
    template <class Body>
    explicit JoiningThread(Body&& body) : JoiningThread({}, std::forward<Body>(body)) {}
    // As above; `unblock` runs before the join of the destructor when the body has not
    // returned yet, so that a thread waiting on something the test would have done (a flag it
    // never set after an early return) ends.
    template <class Body>
    JoiningThread(std::function<void()> unblock, Body&& body) : unblock_(std::move(unblock)) {
        thread_ = std::thread([this, body = std::forward<Body>(body)]() mutable {
            body();
            const std::lock_guard lock(mutex_);
            finished_ = true;
            finished_cv_.notify_all();
        });
    }
    ~JoiningThread() {
        if (thread_.joinable() && unblock_ && !finished_within(std::chrono::milliseconds(0)))
            unblock_();
        join();
    }
    JoiningThread(const JoiningThread&) = delete;
    JoiningThread& operator=(const JoiningThread&) = delete;

    // [control] True once the body returned, waiting at most `limit` for it.
    bool finished_within(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return finished_cv_.wait_for(lock, limit, [this] { return finished_; });
    }
    void join() {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::function<void()> unblock_;
    std::mutex mutex_;
    std::condition_variable finished_cv_;
    bool finished_ = false;
    std::thread thread_; // last: started once the members it uses exist
};

} // namespace sorvel::test
