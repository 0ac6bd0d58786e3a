#include "engine/platform/thread_handoff.h"

#include "engine/platform/thread.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sorvel {

namespace {

struct Inbox {
    std::mutex mutex;
    std::vector<std::function<void()>> items; // under mutex
    // Raised with the items (release, under the mutex); pairs with the acquire load of the
    // owner's quick look, which then takes the mutex for the items themselves.
    std::atomic<bool> has_work{false};
    // What the owner ends as it ends, by key. The owner's alone: no lock.
    std::vector<std::pair<const void*, std::function<void()>>> duties;
};

// The inboxes by thread token. Never freed: threads may end (and hand work) while the process
// exits and static objects are destroyed.
struct Registry {
    std::mutex mutex;
    std::unordered_map<ThreadToken, Inbox*> inboxes; // under mutex
};

Registry& registry() {
    static Registry* const r = new Registry();
    return *r;
}

thread_local Inbox* t_inbox = nullptr;
thread_local bool t_running = false;

void run_items() noexcept {
    if (t_inbox == nullptr || t_running)
        return;
    // Acquire: pairs with the release store in hand_to_thread.
    if (!t_inbox->has_work.load(std::memory_order_acquire))
        return;
    t_running = true;
    for (;;) {
        std::vector<std::function<void()>> items;
        {
            const std::lock_guard<std::mutex> lock(t_inbox->mutex);
            items.swap(t_inbox->items);
            // Relaxed: under the mutex, which the next hand takes before raising it again.
            t_inbox->has_work.store(false, std::memory_order_relaxed);
        }
        if (items.empty())
            break;
        for (std::function<void()>& work : items) {
            try {
                work();
            } catch (...) {
                std::fputs("[sorvel] work handed to this thread failed with an exception; "
                           "dropped\n",
                           stderr);
            }
        }
    }
    t_running = false;
}

// Runs the duties one at a time, the last taken on first; a duty may withdraw or add others.
void run_duties() noexcept {
    while (t_inbox != nullptr && !t_inbox->duties.empty()) {
        std::function<void()> duty = std::move(t_inbox->duties.back().second);
        t_inbox->duties.pop_back();
        try {
            duty();
        } catch (...) {
            std::fputs("[sorvel] a thread's work at its end failed with an exception; dropped\n",
                       stderr);
        }
    }
}

// Made by the thread's first open_thread_inbox. At the thread's exit it runs the thread's
// duties while hands still reach it (work handed meanwhile runs here too), then takes the
// inbox out of the registry (no hand reaches it from then on) and runs what is left, on its
// own thread. The process's main thread ends with the process: its duties are left to the
// process's own exit.
struct InboxOwner {
    InboxOwner() {
        t_inbox = new Inbox();
        Registry& r = registry();
        const std::lock_guard<std::mutex> lock(r.mutex);
        r.inboxes[current_thread_token()] = t_inbox;
    }
    ~InboxOwner() {
        const bool main_thread = ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
        run_items();
        if (!main_thread)
            run_duties();
        run_items();
        {
            Registry& r = registry();
            const std::lock_guard<std::mutex> lock(r.mutex);
            r.inboxes.erase(current_thread_token());
        }
        run_items();
        if (!main_thread)
            run_duties();
        delete std::exchange(t_inbox, nullptr);
    }
    InboxOwner(const InboxOwner&) = delete;
    InboxOwner& operator=(const InboxOwner&) = delete;
};

} // namespace

void open_thread_inbox() {
    thread_local InboxOwner owner;
    (void)owner;
}

bool hand_to_thread(ThreadToken thread, std::function<void()>& work) {
    Registry& r = registry();
    // The registry's mutex is held while the work goes in: the owner's exit takes the inbox out
    // under it before freeing it.
    const std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.inboxes.find(thread);
    if (thread == 0 || it == r.inboxes.end())
        return false;
    Inbox& inbox = *it->second;
    const std::lock_guard<std::mutex> inbox_lock(inbox.mutex);
    inbox.items.push_back(std::move(work));
    // Release: pairs with the acquire load in run_items.
    inbox.has_work.store(true, std::memory_order_release);
    return true;
}

void run_work_handed_to_this_thread() noexcept {
    run_items();
}

void at_this_thread_end(const void* key, std::function<void()> work) {
    open_thread_inbox();
    withdraw_this_thread_end(key);
    t_inbox->duties.emplace_back(key, std::move(work));
}

void withdraw_this_thread_end(const void* key) noexcept {
    if (t_inbox == nullptr)
        return;
    auto& duties = t_inbox->duties;
    for (auto it = duties.begin(); it != duties.end(); ++it) {
        if (it->first == key) {
            duties.erase(it);
            return;
        }
    }
}

bool thread_takes_work(ThreadToken thread) {
    Registry& r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    return thread != 0 && r.inboxes.count(thread) != 0;
}

} // namespace sorvel
