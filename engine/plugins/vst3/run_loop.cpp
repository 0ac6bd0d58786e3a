#include "engine/plugins/vst3/run_loop.h"

#include "engine/platform/thread.h"
#include "engine/plugins/plugin_call.h"

#include <algorithm>
#include <poll.h>
#include <utility>

namespace sorvel {

using namespace vst3;

namespace {

// Takes every entry of handler out of entries (under the caller's lock); the ones taken.
template <class Entry, class Handler>
std::vector<Entry> take_entries(std::vector<Entry>& entries, Handler* handler) {
    const auto end = std::stable_partition(entries.begin(), entries.end(),
                                           [&](const Entry& e) { return e.handler != handler; });
    std::vector<Entry> taken(end, entries.end());
    entries.erase(end, entries.end());
    return taken;
}

// Lets go of the loop's references, outside its lock: a release may call back into the loop.
template <class Entry>
void release_entries(const std::vector<Entry>& entries) {
    for (const Entry& e : entries)
        e.handler->release();
}

// The entry registered as id, null when it is gone.
template <class Entry>
Entry* find_entry(std::vector<Entry>& entries, std::uint64_t id) {
    const auto it =
        std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
    return it == entries.end() ? nullptr : &*it;
}

// Calls a handler held by hold_event_handler or hold_timer, then lets go of that reference.
// The mark ends after the reference: teardown asked for inside runs once the handler is let go.
template <class Handler, class Call>
void call_held(Handler* handler, Call call) {
    struct Held {
        Handler* handler;
        ~Held() { handler->release(); }
    };
    const PluginCallMark mark;
    const Held held{handler};
    call(handler);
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
    if (!on_ui_thread())
        return kResultFalse;
    const std::lock_guard lock(mutex_);
    if (stopped_)
        return kResultFalse;
    handler->addRef();
    events_.push_back({next_id_++, handler, fd});
    return kResultOk;
}

tresult VST3RunLoop::unregisterEventHandler(IEventHandler* handler) {
    if (handler == nullptr)
        return kInvalidArgument;
    std::vector<EventEntry> taken;
    {
        const std::lock_guard lock(mutex_);
        taken = take_entries(events_, handler);
    }
    release_entries(taken);
    return taken.empty() ? kResultFalse : kResultOk;
}

tresult VST3RunLoop::registerTimer(ITimerHandler* handler, TimerInterval milliseconds) {
    if (handler == nullptr || milliseconds == 0)
        return kInvalidArgument;
    if (!on_ui_thread())
        return kResultFalse;
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::milliseconds(std::min<TimerInterval>(milliseconds, 86'400'000)));
    const std::lock_guard lock(mutex_);
    if (stopped_)
        return kResultFalse;
    handler->addRef();
    timers_.push_back({next_id_++, handler, interval, Clock::now() + interval});
    return kResultOk;
}

tresult VST3RunLoop::unregisterTimer(ITimerHandler* handler) {
    if (handler == nullptr)
        return kInvalidArgument;
    std::vector<TimerEntry> taken;
    {
        const std::lock_guard lock(mutex_);
        taken = take_entries(timers_, handler);
    }
    release_entries(taken);
    return taken.empty() ? kResultFalse : kResultOk;
}

IEventHandler* VST3RunLoop::hold_event_handler(std::uint64_t id) {
    const std::lock_guard lock(mutex_);
    const EventEntry* entry = stopped_ ? nullptr : find_entry(events_, id);
    if (entry == nullptr)
        return nullptr;
    // Under the lock: an unregistration on another thread cannot let go of it in between.
    entry->handler->addRef();
    return entry->handler;
}

ITimerHandler* VST3RunLoop::hold_timer(std::uint64_t id, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    TimerEntry* entry = stopped_ ? nullptr : find_entry(timers_, id);
    if (entry == nullptr)
        return nullptr;
    // The next run counts from now: a loop that was not driven for a while gives one call,
    // not a burst of the missed ones.
    entry->due = now + entry->interval;
    entry->handler->addRef(); // under the lock, as above
    return entry->handler;
}

int VST3RunLoop::run_ready_events() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    {
        const std::lock_guard lock(mutex_);
        for (const EventEntry& e : events_) {
            fds.push_back({e.fd, POLLIN, 0});
            ids.push_back(e.id);
        }
    }
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0)
        return 0;
    int calls = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        // Earlier handlers may have unregistered this one or closed the loop.
        IEventHandler* const handler = hold_event_handler(ids[i]);
        if (handler == nullptr)
            continue;
        call_held(handler, [fd = fds[i].fd](IEventHandler* h) { h->onFDIsSet(fd); });
        ++calls;
    }
    return calls;
}

int VST3RunLoop::run_due_timers() {
    const Clock::time_point now = Clock::now();
    std::vector<std::uint64_t> due;
    {
        const std::lock_guard lock(mutex_);
        for (const TimerEntry& t : timers_)
            if (t.due <= now)
                due.push_back(t.id);
    }
    int calls = 0;
    for (const std::uint64_t id : due) {
        ITimerHandler* const handler = hold_timer(id, now);
        if (handler == nullptr)
            continue;
        call_held(handler, [](ITimerHandler* h) { h->onTimer(); });
        ++calls;
    }
    return calls;
}

int VST3RunLoop::run_due() {
    if (!on_ui_thread())
        return 0;
    {
        const std::lock_guard lock(mutex_);
        if (stopped_)
            return 0;
    }
    // A handler may let go of the loop's last reference (the editor closed from inside).
    const ScopedReference<VST3RunLoop> self(this);
    const int calls = run_ready_events();
    return calls + run_due_timers();
}

void VST3RunLoop::stop() {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
}

void VST3RunLoop::close() {
    std::vector<EventEntry> events;
    std::vector<TimerEntry> timers;
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        events = std::exchange(events_, {});
        timers = std::exchange(timers_, {});
    }
    release_entries(events);
    release_entries(timers);
}

std::size_t VST3RunLoop::event_handler_count() const {
    const std::lock_guard lock(mutex_);
    return events_.size();
}

std::size_t VST3RunLoop::timer_count() const {
    const std::lock_guard lock(mutex_);
    return timers_.size();
}

} // namespace sorvel
