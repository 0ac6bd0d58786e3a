#include "engine/platform/thread_handoff.h"

#include "engine/platform/thread.h"

#include <atomic>
#include <cstdio>
#include <mutex>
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
};

// The inboxes by thread id. Never freed: threads may end (and hand work) while the process
// exits and static objects are destroyed.
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::uint32_t, Inbox*> inboxes; // under mutex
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

// Made by the thread's first open_thread_inbox; at the thread's exit it takes the inbox out of
// the registry (no hand reaches it from then on) and runs what is left, on its own thread.
struct InboxOwner {
    InboxOwner() {
        t_inbox = new Inbox();
        Registry& r = registry();
        const std::lock_guard<std::mutex> lock(r.mutex);
        r.inboxes[current_thread_id()] = t_inbox;
    }
    ~InboxOwner() {
        {
            Registry& r = registry();
            const std::lock_guard<std::mutex> lock(r.mutex);
            r.inboxes.erase(current_thread_id());
        }
        run_items();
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

bool hand_to_thread(std::uint32_t thread, std::function<void()>& work) {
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

} // namespace sorvel
