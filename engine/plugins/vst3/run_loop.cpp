#include "engine/plugins/vst3/run_loop.h"

#include "engine/platform/thread.h"
#include "engine/plugins/plugin_call.h"

#include <algorithm>
#include <poll.h>
#include <utility>

namespace sorvel {

using namespace vst3;

namespace {

// Takes every entry of handler out of entries, then releases them (a release may call back
// into the loop); kResultFalse when there was none.
template <class Entry, class Handler>
tresult remove_entries(std::vector<Entry>& entries, Handler* handler) {
    const auto end = std::stable_partition(entries.begin(), entries.end(),
                                           [&](const Entry& e) { return e.handler != handler; });
    const std::vector<Entry> removed(end, entries.end());
    entries.erase(end, entries.end());
    for (const Entry& e : removed)
        e.handler->release();
    return removed.empty() ? kResultFalse : kResultOk;
}

// The entry registered as id, null when it is gone.
template <class Entry>
Entry* find_entry(std::vector<Entry>& entries, std::uint64_t id) {
    const auto it =
        std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
    return it == entries.end() ? nullptr : &*it;
}

} // namespace

VST3RunLoop::VST3RunLoop() : ui_thread_id_(current_thread_id()) {}

VST3RunLoop::~VST3RunLoop() {
    close();
}

tresult VST3RunLoop::queryInterface(const TUID interface_id, void** obj) {
    return query_single<IRunLoop>(this, interface_id, obj, QueryCounting::AddReference);
}

uint32 VST3RunLoop::addRef() {
    return references_.add();
}

uint32 VST3RunLoop::release() {
    const uint32 left = references_.drop();
    if (left == 0)
        delete this;
    return left;
}

bool VST3RunLoop::on_ui_thread() const {
    return current_thread_id() == ui_thread_id_;
}

tresult VST3RunLoop::registerEventHandler(IEventHandler* handler, FileDescriptor fd) {
    if (handler == nullptr || fd < 0)
        return kInvalidArgument;
    if (stopped_ || !on_ui_thread())
        return kResultFalse;
    handler->addRef();
    events_.push_back({next_id_++, handler, fd});
    return kResultOk;
}

tresult VST3RunLoop::unregisterEventHandler(IEventHandler* handler) {
    if (handler == nullptr)
        return kInvalidArgument;
    if (!on_ui_thread())
        return kResultFalse;
    return remove_entries(events_, handler);
}

tresult VST3RunLoop::registerTimer(ITimerHandler* handler, TimerInterval milliseconds) {
    if (handler == nullptr || milliseconds == 0)
        return kInvalidArgument;
    if (stopped_ || !on_ui_thread())
        return kResultFalse;
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::milliseconds(std::min<TimerInterval>(milliseconds, 86'400'000)));
    handler->addRef();
    timers_.push_back({next_id_++, handler, interval, Clock::now() + interval});
    return kResultOk;
}

tresult VST3RunLoop::unregisterTimer(ITimerHandler* handler) {
    if (handler == nullptr)
        return kInvalidArgument;
    if (!on_ui_thread())
        return kResultFalse;
    return remove_entries(timers_, handler);
}

int VST3RunLoop::run_ready_events() {
    if (events_.empty())
        return 0;
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    for (const EventEntry& e : events_) {
        fds.push_back({e.fd, POLLIN, 0});
        ids.push_back(e.id);
    }
    if (::poll(fds.data(), fds.size(), 0) <= 0)
        return 0;
    int calls = 0;
    for (std::size_t i = 0; i < fds.size() && !stopped_; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        // Earlier handlers may have unregistered this one or closed the loop.
        const EventEntry* entry = find_entry(events_, ids[i]);
        if (entry == nullptr)
            continue;
        IEventHandler* const handler = entry->handler;
        // The mark ends after the reference: teardown asked for inside runs once the handler
        // is let go.
        const PluginCallMark call;
        const ScopedReference<IEventHandler> held(handler);
        handler->onFDIsSet(fds[i].fd);
        ++calls;
    }
    return calls;
}

int VST3RunLoop::run_due_timers() {
    const Clock::time_point now = Clock::now();
    std::vector<std::uint64_t> due;
    for (const TimerEntry& t : timers_)
        if (t.due <= now)
            due.push_back(t.id);
    int calls = 0;
    for (const std::uint64_t id : due) {
        TimerEntry* entry = stopped_ ? nullptr : find_entry(timers_, id);
        if (entry == nullptr)
            continue;
        // The next run counts from now: a loop that was not driven for a while gives one call,
        // not a burst of the missed ones.
        entry->due = now + entry->interval;
        ITimerHandler* const handler = entry->handler;
        const PluginCallMark call; // ends after the reference, as above
        const ScopedReference<ITimerHandler> held(handler);
        handler->onTimer();
        ++calls;
    }
    return calls;
}

int VST3RunLoop::run_due() {
    if (stopped_ || !on_ui_thread())
        return 0;
    // A handler may let go of the loop's last reference (the editor closed from inside).
    const ScopedReference<VST3RunLoop> self(this);
    const int calls = run_ready_events();
    return calls + run_due_timers();
}

void VST3RunLoop::stop() {
    stopped_ = true;
}

void VST3RunLoop::close() {
    stopped_ = true;
    // Taken out first, released after: a release may call back into the loop.
    const std::vector<EventEntry> events = std::exchange(events_, {});
    const std::vector<TimerEntry> timers = std::exchange(timers_, {});
    for (const EventEntry& e : events)
        e.handler->release();
    for (const TimerEntry& t : timers)
        t.handler->release();
}

} // namespace sorvel
