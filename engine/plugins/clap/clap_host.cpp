/*
 * Builds the C records through which a plug-in calls back into the host, and finds the C++ object
 * behind each record again through its ctx or host_data pointer. A plug-in looks up a table by id
 * in host_get_extension and then calls the static functions in it. Notices such as a latency or
 * tail change only raise an atomic flag, which other code takes later. Resize, visibility and
 * close calls instead copy the application's callback under editor_mutex_ and run it at once on
 * the calling thread, after the lock is released. Timer and descriptor calls are passed on to the
 * editor's run loop.
 */
#include "engine/plugins/clap/clap_host.h"

#include "engine/plugins/clap/clap_instance.h"
#include "engine/plugins/plugin_call.h"
#include "engine/plugins/processing_thread.h"

#include <algorithm>
#include <cstring>

namespace sorvel {
namespace clap {

InputEventList::InputEventList(const clap_event_header_t* const* events,
                               std::uint32_t count) noexcept
    : events_(events), count_(count) {
    // The record points back at this very object, so it holds only at this address; a copy's
    // record would still lead to the source, hence the deleted copy operations.
    list_.ctx = this;
    // A lambda without captures converts to the plain C function pointer the record needs; that is
    // why the state has to come in through ctx.
    list_.size = [](const clap_input_events_t* list) -> std::uint32_t {
        return static_cast<const InputEventList*>(list->ctx)->count_;
    };
    list_.get = [](const clap_input_events_t* list,
                   std::uint32_t index) -> const clap_event_header_t* {
        const auto* self = static_cast<const InputEventList*>(list->ctx);
        // The index is unsigned, so one upper bound is enough. With a count of 2, index 2 gives
        // null; with a count of 0 the event array is never read.
        return index < self->count_ ? self->events_[index] : nullptr;
    };
}

const clap_output_events_t* discarding_output_events() noexcept {
    // The lambda uses no state, so ctx stays null and one static record serves every caller.
    // Returning true tells the plug-in that its event was taken.
    static const clap_output_events_t list = {
        nullptr, [](const clap_output_events_t*, const clap_event_header_t*) { return true; }};
    return &list;
}

// Writes go behind whatever the vector already holds; nothing is cleared here.
ByteOutputStream::ByteOutputStream(std::vector<std::uint8_t>& bytes) noexcept : bytes_(bytes) {
    stream_.ctx = this;
    stream_.write = [](const clap_ostream_t* stream, const void* buffer,
                       std::uint64_t size) -> std::int64_t {
        auto* self = static_cast<ByteOutputStream*>(stream->ctx);
        // Tested before the buffer, so an empty write with a null buffer succeeds with 0 instead
        // of failing.
        if (size == 0)
            return 0;
        // The count written is returned as a signed 64-bit number, so a size above INT64_MAX could
        // not be reported and would read as an error.
        if (!buffer || size > static_cast<std::uint64_t>(INT64_MAX))
            return -1;
        const auto* data = static_cast<const std::uint8_t*>(buffer);
        self->bytes_.insert(self->bytes_.end(), data, data + size);
        return static_cast<std::int64_t>(size);
    };
}

ByteInputStream::ByteInputStream(const std::uint8_t* bytes, std::uint64_t size) noexcept
    : bytes_(bytes), size_(size) {
    stream_.ctx = this;
    stream_.read = [](const clap_istream_t* stream, void* buffer,
                      std::uint64_t requested) -> std::int64_t {
        auto* self = static_cast<ByteInputStream*>(stream->ctx);
        // position_ grows by at most what is left, so it never passes size_ and the subtraction
        // cannot wrap. With 10 bytes, position 8 and 4 requested, n is 2; the next read finds
        // nothing left and returns 0, the end of the stream.
        const std::uint64_t n = std::min(self->size_ - self->position_, requested);
        if (n == 0)
            return 0;
        // An error leaves position_ where it was. At the end of the range the answer is already 0,
        // whatever the buffer.
        if (!buffer)
            return -1;
        std::memcpy(buffer, self->bytes_ + self->position_, n);
        self->position_ += n;
        return static_cast<std::int64_t>(n);
    };
}

bool same_id(const char* a, const char* b) noexcept {
    // Null equals nothing, not even another null, so a null id matches no extension in
    // host_get_extension.
    return a && b && std::strcmp(a, b) == 0;
}

} // namespace clap

namespace {

// These tables are filled by position, so the entries must keep the field order of the CLAP
// structs. They carry no instance data; one constant set serves all instances, and a pointer
// handed to a plug-in stays valid.
const clap_host_latency_t kHostLatency = {&ClapPluginInstance::host_latency_changed};
const clap_host_thread_check_t kHostThreadCheck = {&ClapPluginInstance::host_is_main_thread,
                                                   &ClapPluginInstance::host_is_audio_thread};
const clap_host_params_t kHostParams = {&ClapPluginInstance::host_params_rescan,
                                        &ClapPluginInstance::host_params_clear,
                                        &ClapPluginInstance::host_params_request_flush};
const clap_host_audio_ports_t kHostAudioPorts = {
    &ClapPluginInstance::host_audio_ports_flag_supported,
    &ClapPluginInstance::host_audio_ports_rescan};
const clap_host_tail_t kHostTail = {&ClapPluginInstance::host_tail_changed};
// The show and hide entries have the same signature, so swapping them would still compile.
const clap_host_gui_t kHostGui = {
    &ClapPluginInstance::host_gui_resize_hints_changed,
    &ClapPluginInstance::host_gui_request_resize,
    &ClapPluginInstance::host_gui_request_show,
    &ClapPluginInstance::host_gui_request_hide,
    &ClapPluginInstance::host_gui_closed,
};
const clap_host_timer_support_t kHostTimerSupport = {&ClapPluginInstance::host_register_timer,
                                                     &ClapPluginInstance::host_unregister_timer};
const clap_host_posix_fd_support_t kHostPosixFdSupport = {&ClapPluginInstance::host_register_fd,
                                                          &ClapPluginInstance::host_modify_fd,
                                                          &ClapPluginInstance::host_unregister_fd};

} // namespace

ClapPluginInstance* ClapPluginInstance::from_host(const clap_host_t* host) noexcept {
    // The cast from void* is unchecked: host_data must hold exactly a ClapPluginInstance pointer.
    // A null host or null host_data both come out as null, which callers test for.
    return host ? static_cast<ClapPluginInstance*>(host->host_data) : nullptr;
}

// The plug-in casts the untyped result to the struct its id stands for, so each id must stay
// paired with its own table. An unknown id gets null, which means the extension is not offered.
const void* ClapPluginInstance::host_get_extension(const clap_host_t* host, const char* id) {
    if (!from_host(host))
        return nullptr;
    if (clap::same_id(id, CLAP_EXT_LATENCY))
        return &kHostLatency;
    if (clap::same_id(id, CLAP_EXT_TAIL))
        return &kHostTail;
    if (clap::same_id(id, CLAP_EXT_GUI))
        return &kHostGui;
    if (clap::same_id(id, CLAP_EXT_THREAD_CHECK))
        return &kHostThreadCheck;
    if (clap::same_id(id, CLAP_EXT_PARAMS))
        return &kHostParams;
    if (clap::same_id(id, CLAP_EXT_AUDIO_PORTS))
        return &kHostAudioPorts;
    if (clap::same_id(id, CLAP_EXT_TIMER_SUPPORT))
        return &kHostTimerSupport;
    if (clap::same_id(id, CLAP_EXT_POSIX_FD_SUPPORT))
        return &kHostPosixFdSupport;
    return nullptr;
}

void ClapPluginInstance::host_request_nothing(const clap_host_t*) {}

// Requests made before the flag is taken merge into one, since it keeps no count.
void ClapPluginInstance::host_request_restart(const clap_host_t* host) {
    if (ClapPluginInstance* self = from_host(host))
        // Relaxed: a lone flag; the engine's poll restarts the plug-in on a control thread.
        self->restart_requested_.store(true, std::memory_order_relaxed);
}

void ClapPluginInstance::host_request_callback(const clap_host_t* host) {
    if (ClapPluginInstance* self = from_host(host))
        // Relaxed: a lone flag, taken by run_main_thread_callback's exchange.
        self->callback_requested_.store(true, std::memory_order_relaxed);
}

// The processing thread is the one in a block (or acting as it); the main thread is a
// control thread inside a call the host makes into the plug-in. A thread of the plug-in's
// own is neither.
bool ClapPluginInstance::host_is_main_thread(const clap_host_t*) {
    // The second test keeps the two answers apart: a thread that holds the mark while processing
    // counts as the audio thread only, so both checks are never true at once.
    return PluginCallMark::held() && !on_processing_thread();
}

bool ClapPluginInstance::host_is_audio_thread(const clap_host_t*) {
    return on_processing_thread();
}

// One bit can raise several flags: VALUES raises only the values flag, TEXT only the titles flag,
// INFO the titles and reread flags, and ALL all three. Nothing is lowered here, so successive
// rescans add up until the flags are taken.
void ClapPluginInstance::host_params_rescan(const clap_host_t* host,
                                            clap_param_rescan_flags flags) {
    ClapPluginInstance* self = from_host(host);
    if (!self)
        return;
    // Relaxed: lone flags for the node's change polls; the table is read again at the
    // plug-in's next activation or restart, on a control thread.
    if (flags & (CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_ALL))
        self->param_values_changed_.store(true, std::memory_order_relaxed);
    if (flags & (CLAP_PARAM_RESCAN_TEXT | CLAP_PARAM_RESCAN_INFO | CLAP_PARAM_RESCAN_ALL))
        self->param_titles_changed_.store(true, std::memory_order_relaxed);
    if (flags & (CLAP_PARAM_RESCAN_INFO | CLAP_PARAM_RESCAN_ALL))
        self->params_reread_.store(true, std::memory_order_relaxed);
}

// The host keeps no automation or modulation of its own for a parameter: nothing to clear.
void ClapPluginInstance::host_params_clear(const clap_host_t*, clap_id, clap_param_clear_flags) {}

void ClapPluginInstance::host_params_request_flush(const clap_host_t* host) {
    if (ClapPluginInstance* self = from_host(host))
        // Relaxed: a lone flag, taken by serve_main_thread_requests' exchange.
        self->flush_requested_.store(true, std::memory_order_relaxed);
}

bool ClapPluginInstance::host_audio_ports_flag_supported(const clap_host_t*, std::uint32_t flag) {
    constexpr std::uint32_t kAll =
        CLAP_AUDIO_PORTS_RESCAN_NAMES | CLAP_AUDIO_PORTS_RESCAN_FLAGS |
        CLAP_AUDIO_PORTS_RESCAN_CHANNEL_COUNT | CLAP_AUDIO_PORTS_RESCAN_PORT_TYPE |
        CLAP_AUDIO_PORTS_RESCAN_IN_PLACE_PAIR | CLAP_AUDIO_PORTS_RESCAN_LIST;
    // A combination passes only if every bit is known: NAMES with LIST is accepted, NAMES with a
    // bit outside kAll is refused, and so is 0.
    return flag != 0 && (flag & ~kAll) == 0;
}

// Which flags were given is not kept; any nonzero value leads to the same full reread.
void ClapPluginInstance::host_audio_ports_rescan(const clap_host_t* host, std::uint32_t flags) {
    if (ClapPluginInstance* self = from_host(host); self && flags != 0)
        // Relaxed: a lone flag; the engine's I/O poll reactivates the plug-in, which reads the
        // ports again.
        self->ports_changed_.store(true, std::memory_order_relaxed);
}

void ClapPluginInstance::host_latency_changed(const clap_host_t* host) {
    if (ClapPluginInstance* self = from_host(host))
        // Relaxed: a lone flag, taken by take_latency_changed's exchange.
        self->latency_changed_.store(true, std::memory_order_relaxed);
}

void ClapPluginInstance::host_tail_changed(const clap_host_t* host) {
    if (ClapPluginInstance* self = from_host(host))
        // Relaxed: a lone flag, taken by take_tail_changed's exchange.
        self->tail_changed_.store(true, std::memory_order_relaxed);
}

// A notice that arrives before or during the gui's create is dropped with no loss: create_editor
// lowers the flag just before it reads the hints itself.
void ClapPluginInstance::host_gui_resize_hints_changed(const clap_host_t* host) {
    if (ClapPluginInstance* self = from_host(host))
        // Relaxed: a lone flag, taken by the exchange in editor_can_resize or resize_editor.
        self->resize_hints_dirty_.store(true, std::memory_order_relaxed);
}

bool ClapPluginInstance::host_gui_request_resize(const clap_host_t* host, std::uint32_t width,
                                                 std::uint32_t height) {
    ClapPluginInstance* self = from_host(host);
    if (!self || width == 0 || height == 0)
        return false;
    // Relaxed: the flag only tells a plug-in's echo of our own set-size apart.
    if (self->host_resizing_.load(std::memory_order_relaxed))
        return true;
    // The callback is copied so that it runs without the lock. It may then call
    // set_resize_callback, which takes the same non-recursive mutex, and replacing the stored
    // callback does not destroy the running one.
    ResizeCallback callback;
    {
        std::lock_guard<std::mutex> lock(self->editor_mutex_);
        callback = self->resize_callback_;
    }
    // Without a callback the request is refused; otherwise the application's own answer goes back
    // to the plug-in.
    return callback ? callback(width, height) : false;
}

bool ClapPluginInstance::host_gui_request_show(const clap_host_t* host) {
    return request_visibility(from_host(host), true);
}

bool ClapPluginInstance::host_gui_request_hide(const clap_host_t* host) {
    return request_visibility(from_host(host), false);
}

// Also used by attach_editor and end_editor_session to report their own changes. True means that a
// callback was told, not that a window changed; gui_visible_ is left alone here.
bool ClapPluginInstance::request_visibility(ClapPluginInstance* self, bool visible) {
    if (!self)
        return false;
    VisibilityCallback callback;
    {
        std::lock_guard<std::mutex> lock(self->editor_mutex_);
        callback = self->visibility_callback_;
    }
    if (!callback)
        return false;
    callback(visible);
    return true;
}

// The order matters: the count and the state are updated before the callback runs, so an
// acknowledge_editor_closed made from inside it already finds the state. attach_editor compares
// the count before and after its calls to notice a close in between.
void ClapPluginInstance::host_gui_closed(const clap_host_t* host, bool was_destroyed) {
    ClapPluginInstance* self = from_host(host);
    if (!self)
        return;
    // Relaxed: see closed_notices_.
    self->closed_notices_.fetch_add(1, std::memory_order_relaxed);
    // 1 means the window closed but the gui still exists; 2 means the gui was destroyed, which
    // makes acknowledge_editor_closed end the session.
    const std::int32_t target = was_destroyed ? 2 : 1;
    // Relaxed: the state only rises here and is taken by acknowledge_editor_closed's exchange
    // on the editor thread; no other data travels with it.
    std::int32_t current = self->closed_state_.load(std::memory_order_relaxed);
    // A failed exchange reloads current, so the loop tests again against the newest value. If
    // another thread stored 1 while the target is 2, it retries and stores 2; if the state is
    // already 2 and the target is 1, it stops and 2 stays.
    while (current < target &&
           !self->closed_state_.compare_exchange_weak(current, target, std::memory_order_relaxed)) {
    }
    // Runs for every notice, even one that did not raise the state.
    ClosedCallback callback;
    {
        std::lock_guard<std::mutex> lock(self->editor_mutex_);
        callback = self->closed_callback_;
    }
    if (callback)
        callback();
}

// The editor's run loop (clap_run_loop.h) takes the plug-in's timers and descriptors on the gui's
// thread while its session is open, and their unregistration from anywhere.
bool ClapPluginInstance::host_register_timer(const clap_host_t* host, std::uint32_t period_ms,
                                             clap_id* timer_id) {
    ClapPluginInstance* self = from_host(host);
    if (!self) {
        // The id is made invalid on this failure, so a plug-in that ignores the result does not go
        // on with an unset value.
        if (timer_id)
            *timer_id = CLAP_INVALID_ID;
        return false;
    }
    return self->run_loop_.register_timer(period_ms, timer_id);
}

bool ClapPluginInstance::host_unregister_timer(const clap_host_t* host, clap_id timer_id) {
    ClapPluginInstance* self = from_host(host);
    // The null test comes first, so a call without an instance answers false and never reaches the
    // run loop; the descriptor calls below do the same.
    return self && self->run_loop_.unregister_timer(timer_id);
}

bool ClapPluginInstance::host_register_fd(const clap_host_t* host, int fd,
                                          clap_posix_fd_flags_t flags) {
    ClapPluginInstance* self = from_host(host);
    return self && self->run_loop_.register_fd(fd, flags);
}

bool ClapPluginInstance::host_modify_fd(const clap_host_t* host, int fd,
                                        clap_posix_fd_flags_t flags) {
    ClapPluginInstance* self = from_host(host);
    return self && self->run_loop_.modify_fd(fd, flags);
}

// Descriptors are named by their own number, so unlike timers no id is handed out on registration.
bool ClapPluginInstance::host_unregister_fd(const clap_host_t* host, int fd) {
    ClapPluginInstance* self = from_host(host);
    return self && self->run_loop_.unregister_fd(fd);
}

} // namespace sorvel
