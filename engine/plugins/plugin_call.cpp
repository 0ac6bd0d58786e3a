#include "engine/plugins/plugin_call.h"

#include "engine/platform/thread_handoff.h"

#include <cstdio>
#include <deque>
#include <utility>

namespace sorvel {

namespace {

struct QueuedWork {
    const void* owner;
    std::function<void()> work;
};

// The calling thread's marks and scopes, and its queued work. Plain values (the queue behind
// a pointer made on first use), so that the audio thread's marks never construct anything.
thread_local int t_marks = 0;
thread_local int t_scopes = 0;
thread_local std::deque<QueuedWork>* t_queue = nullptr;
thread_local bool t_running = false;

void run(QueuedWork& item) noexcept {
    try {
        item.work();
    } catch (...) {
        std::fputs("[sorvel] plug-in teardown failed with an exception; dropped\n", stderr);
    }
}

// Runs the queue in order until it is empty, also what the work queues meanwhile; the queue
// goes with its last item. A nested call (work whose own plug-in call ends) leaves the items
// to the loop already running.
void run_queue() noexcept {
    if (t_running)
        return;
    t_running = true;
    while (t_queue != nullptr && !t_queue->empty()) {
        QueuedWork item = std::move(t_queue->front());
        t_queue->pop_front();
        run(item);
    }
    delete std::exchange(t_queue, nullptr);
    t_running = false;
}

void run_queue_when_outside() noexcept {
    if (t_marks == 0 && t_scopes == 0 && t_queue != nullptr)
        run_queue();
}

} // namespace

PluginCallMark::PluginCallMark() noexcept {
    ++t_marks;
}

PluginCallMark::~PluginCallMark() {
    --t_marks;
    run_queue_when_outside();
}

bool PluginCallMark::held() noexcept {
    return t_marks > 0;
}

PluginTeardownScope::PluginTeardownScope() noexcept {
    ++t_scopes;
}

PluginTeardownScope::~PluginTeardownScope() {
    --t_scopes;
    run_queue_when_outside();
}

bool plugin_teardown_waits() noexcept {
    return t_marks > 0 || t_scopes > 0;
}

void after_plugin_calls(const void* owner, std::function<void()> work) {
    if (!plugin_teardown_waits() && !t_running) {
        QueuedWork now{owner, std::move(work)};
        run(now);
        return;
    }
    if (t_queue == nullptr)
        t_queue = new std::deque<QueuedWork>();
    t_queue->push_back({owner, std::move(work)});
}

void finish_plugin_work_of(const void* owner) {
    if (t_queue == nullptr)
        return;
    std::deque<QueuedWork> mine;
    for (auto it = t_queue->begin(); it != t_queue->end();) {
        if (it->owner == owner) {
            mine.push_back(std::move(*it));
            it = t_queue->erase(it);
        } else {
            ++it;
        }
    }
    for (QueuedWork& item : mine)
        run(item);
}

bool hand_to_ui_thread(ThreadToken ui_thread, const void* owner, std::function<void()> work) {
    std::function<void()> handed = [owner, work = std::move(work)]() mutable {
        after_plugin_calls(owner, std::move(work));
    };
    return hand_to_thread(ui_thread, handed);
}

void accept_ui_thread_work() {
    open_thread_inbox();
}

void run_ui_thread_work() noexcept {
    run_work_handed_to_this_thread();
}

} // namespace sorvel
