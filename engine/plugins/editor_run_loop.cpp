/*
 * Serves timers and polled descriptors for registered handlers, on the thread that opened the
 * session. run_due takes ids in a snapshot under the mutex, then looks each id up again just
 * before its call and calls the handler with the mutex free, so a handler may add, change or
 * remove registrations, or stop the loop, from inside its call. An entry owns one hold on its
 * handler, and a running call owns another. open must come before registrations are taken; stop
 * ends calls but keeps the entries, and close drops them.
 */
#include "engine/plugins/editor_run_loop.h"

#include "engine/platform/thread.h"
#include "engine/plugins/plugin_call.h"

#include <algorithm>
#include <poll.h>
#include <utility>

namespace sorvel {

namespace {

// The entry registered as id, null when it is gone (under the caller's lock).
template <class Entry>
Entry* find_entry(std::vector<Entry>& entries, std::uint64_t id) {
    // The pointer is into the vector, so it holds only until the lock is released or the vector
    // changes.
    const auto it =
        std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
    return it == entries.end() ? nullptr : &*it;
}

// What poll reported, as the flags a descriptor's registration watches for.
std::uint32_t ready_flags(short revents) {
    std::uint32_t flags = 0;
    // A hang-up counts as readable, so POLLHUP alone gives kRunLoopFdRead and an entry watching
    // only for writes gets no call for it. POLLNVAL maps to no flag.
    if ((revents & (POLLIN | POLLHUP)) != 0)
        flags |= kRunLoopFdRead;
    if ((revents & POLLOUT) != 0)
        flags |= kRunLoopFdWrite;
    if ((revents & POLLERR) != 0)
        flags |= kRunLoopFdError;
    return flags;
}

short poll_events(std::uint32_t flags) {
    short events = 0;
    if ((flags & kRunLoopFdRead) != 0)
        events |= POLLIN;
    if ((flags & kRunLoopFdWrite) != 0)
        events |= POLLOUT;
    return events; // errors and hang-ups are reported whatever is asked
}

} // namespace

EditorRunLoop::EditorRunLoop(RunLoopHandlers& handlers) noexcept : handlers_(handlers) {}

EditorRunLoop::~EditorRunLoop() {
    // Lets go of what is still registered, so the handlers object must outlive the loop.
    close();
}

void EditorRunLoop::open() {
    close(); // nothing of an earlier session stays
    const PlainLock lock(mutex_);
    ui_thread_ = current_thread_token();
    stopped_ = false;
}

bool EditorRunLoop::on_ui_thread() const {
    // The caller holds the mutex. close leaves ui_thread_ as it was, so after a session it is
    // stopped_ that refuses.
    return ui_thread_ != 0 && current_thread_token() == ui_thread_;
}

bool EditorRunLoop::takes_registrations() const {
    return !stopped_ && on_ui_thread();
}

EditorRunLoop::Id EditorRunLoop::add(std::vector<Entry>& entries, RunLoopKind kind, Entry entry) {
    // The counter runs on across sessions, so an id kept from an earlier one does not match a
    // newer entry.
    entry.id = next_id_++;
    handlers_.hold(kind, entry.handler);
    entries.push_back(entry);
    return entry.id;
}

EditorRunLoop::Id EditorRunLoop::add_descriptor(void* handler, int fd, std::uint32_t flags) {
    // Flags of 0 pass: the entry is kept but gets no calls until change_descriptor gives it some.
    if (fd < 0 || (flags & ~kRunLoopFdAll) != 0)
        return 0;
    const PlainLock lock(mutex_);
    if (!takes_registrations())
        return 0;
    return add(descriptors_, RunLoopKind::Descriptor, {0, handler, fd, flags, {}, {}});
}

EditorRunLoop::Id EditorRunLoop::add_timer(void* handler, std::uint32_t milliseconds) {
    if (milliseconds == 0)
        return 0;
    // Capped before the conversion to clock ticks. The first run comes one whole interval after
    // registration, not at once.
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::milliseconds(std::min(milliseconds, kLongestIntervalMs)));
    const PlainLock lock(mutex_);
    if (!takes_registrations())
        return 0;
    return add(timers_, RunLoopKind::Timer, {0, handler, -1, 0, interval, Clock::now() + interval});
}

bool EditorRunLoop::change_descriptor(void* handler, int fd, std::uint32_t flags) {
    if ((flags & ~kRunLoopFdAll) != 0)
        return false;
    const PlainLock lock(mutex_);
    if (!takes_registrations())
        return false;
    bool found = false;
    // No early exit: add_descriptor accepts the same handler and descriptor twice, and every such
    // entry gets the new flags.
    for (Entry& e : descriptors_)
        if (e.handler == handler && e.fd == fd) {
            e.flags = flags;
            found = true;
        }
    return found;
}

bool EditorRunLoop::watches(void* handler, int fd) const {
    const PlainLock lock(mutex_);
    return std::any_of(descriptors_.begin(), descriptors_.end(),
                       [&](const Entry& e) { return e.handler == handler && e.fd == fd; });
}

template <class Take>
bool EditorRunLoop::remove(RunLoopKind kind, Take take) {
    // Takes no account of the thread or of stopped_, so removal also works from other threads and
    // after stop.
    std::vector<Entry> taken;
    {
        const PlainLock lock(mutex_);
        std::vector<Entry>& entries = kind == RunLoopKind::Timer ? timers_ : descriptors_;
        // Kept entries move to the front in their order: removing id 2 from 1, 2, 3 leaves 1, 3
        // and puts 2 in the tail that is taken.
        const auto end = std::stable_partition(entries.begin(), entries.end(),
                                               [&](const Entry& e) { return !take(e); });
        taken.assign(end, entries.end());
        entries.erase(end, entries.end());
    }
    // Outside the lock: letting go may call back into the loop.
    for (const Entry& e : taken)
        handlers_.let_go(kind, e.handler);
    return !taken.empty();
}

bool EditorRunLoop::remove_handler(RunLoopKind kind, void* handler) {
    return remove(kind, [&](const Entry& e) { return e.handler == handler; });
}

bool EditorRunLoop::remove_descriptor(void* handler, int fd) {
    return remove(RunLoopKind::Descriptor,
                  [&](const Entry& e) { return e.handler == handler && e.fd == fd; });
}

bool EditorRunLoop::remove_timer(Id id) {
    return id != 0 && remove(RunLoopKind::Timer, [&](const Entry& e) { return e.id == id; });
}

bool EditorRunLoop::hold_descriptor(Id id, std::uint32_t ready, void*& handler,
                                    std::uint32_t& flags) {
    const PlainLock lock(mutex_);
    const Entry* entry = stopped_ ? nullptr : find_entry(descriptors_, id);
    // Its flags may have changed since the poll, also to nothing of what is ready.
    if (entry == nullptr || (ready & entry->flags) == 0)
        return false;
    // Under the lock: a removal on another thread cannot let go of it in between.
    handlers_.hold(RunLoopKind::Descriptor, entry->handler);
    handler = entry->handler;
    // Only what is watched is passed on: read and error ready on an entry watching for read gives
    // read alone.
    flags = ready & entry->flags;
    return true;
}

// `now` is the start of the pass: a 20 ms timer due at 120 and served in a pass begun at 175 is
// next due at 195, with one call made.
bool EditorRunLoop::hold_timer(Id id, Clock::time_point now, void*& handler) {
    const PlainLock lock(mutex_);
    Entry* entry = stopped_ ? nullptr : find_entry(timers_, id);
    if (entry == nullptr)
        return false;
    // The next run counts from now: a loop that was not driven for a while gives one call, not
    // a burst of the missed ones.
    entry->due = now + entry->interval;
    handlers_.hold(RunLoopKind::Timer, entry->handler); // under the lock, as above
    handler = entry->handler;
    return true;
}

template <class Call>
void EditorRunLoop::call_held(RunLoopKind kind, void* handler, Call call) {
    // The mark ends after the reference: teardown asked for inside runs once the handler is let
    // go.
    struct Held {
        RunLoopHandlers& handlers;
        RunLoopKind kind;
        void* handler;
        // Runs also when the call throws, so the reference is not left behind.
        ~Held() { handlers.let_go(kind, handler); }
    };
    const PluginCallMark mark;
    const Held held{handlers_, kind, handler};
    call();
}

int EditorRunLoop::run_ready_descriptors() {
    std::vector<pollfd> fds;
    std::vector<Id> ids;
    {
        const PlainLock lock(mutex_);
        for (const Entry& e : descriptors_) {
            // fds and ids are filled in step: the same index in both means the same entry.
            fds.push_back({e.fd, poll_events(e.flags), 0});
            ids.push_back(e.id);
        }
    }
    // A timeout of 0 never blocks the UI thread. A failed poll counts as nothing ready, and the
    // next run polls again.
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0)
        return 0;
    int calls = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        const std::uint32_t ready = ready_flags(fds[i].revents);
        void* handler = nullptr;
        std::uint32_t flags = 0;
        // Earlier handlers may have removed this one, changed what it watches, or stopped the
        // loop.
        if (ready == 0 || !hold_descriptor(ids[i], ready, handler, flags))
            continue;
        // The snapshot's descriptor is still the entry's own, since change_descriptor alters flags
        // only.
        const int fd = fds[i].fd;
        call_held(RunLoopKind::Descriptor, handler,
                  [&] { handlers_.descriptor_ready(handler, fd, flags); });
        ++calls;
    }
    return calls;
}

int EditorRunLoop::run_due_timers() {
    // Read once for the whole pass, so a timer that a handler adds meanwhile waits for a later
    // run.
    const Clock::time_point now = Clock::now();
    std::vector<Id> due;
    {
        const PlainLock lock(mutex_);
        for (const Entry& t : timers_)
            if (t.due <= now)
                due.push_back(t.id);
    }
    int calls = 0;
    for (const Id id : due) {
        void* handler = nullptr;
        // False when an earlier handler in this pass removed the timer or stopped the loop.
        if (!hold_timer(id, now, handler))
            continue;
        call_held(RunLoopKind::Timer, handler, [&] { handlers_.timer_due(handler, id); });
        ++calls;
    }
    return calls;
}

int EditorRunLoop::run_due() {
    {
        // Released before the passes, which take the mutex themselves. A stop made by a
        // descriptor's handler also keeps the timers from running, as hold_timer checks stopped_
        // again.
        const PlainLock lock(mutex_);
        if (stopped_ || !on_ui_thread())
            return 0;
    }
    const int calls = run_ready_descriptors();
    return calls + run_due_timers();
}

void EditorRunLoop::stop() {
    const PlainLock lock(mutex_);
    // Does not wait for a call already running; entries and their holds stay until removal or
    // close.
    stopped_ = true;
}

void EditorRunLoop::close() {
    std::vector<Entry> descriptors;
    std::vector<Entry> timers;
    {
        const PlainLock lock(mutex_);
        stopped_ = true;
        // Emptied under the lock, so a second close or a removal on another thread finds nothing
        // and each hold is let go once. A handler now being called keeps the hold of call_held.
        descriptors = std::exchange(descriptors_, {});
        timers = std::exchange(timers_, {});
    }
    for (const Entry& e : descriptors)
        handlers_.let_go(RunLoopKind::Descriptor, e.handler);
    for (const Entry& e : timers)
        handlers_.let_go(RunLoopKind::Timer, e.handler);
}

std::size_t EditorRunLoop::count(RunLoopKind kind) const {
    const PlainLock lock(mutex_);
    // Entries still count after stop, until they are removed or the loop is closed.
    return kind == RunLoopKind::Timer ? timers_.size() : descriptors_.size();
}

} // namespace sorvel
