#include "engine/plugins/clap/clap_run_loop.h"

namespace sorvel {

namespace {

static_assert(CLAP_POSIX_FD_READ == kRunLoopFdRead && CLAP_POSIX_FD_WRITE == kRunLoopFdWrite &&
                  CLAP_POSIX_FD_ERROR == kRunLoopFdError,
              "the loop's descriptor flags are CLAP's");

// Every registration's handler: the plug-in itself.
void* const kPlugin = nullptr;

// What a plug-in's on_timer or on_fd throws stops here and raises the fault flag.
template <class Call>
void guarded(std::atomic<bool>& fault, Call call) noexcept {
    try {
        call();
    } catch (...) {
        // Relaxed: a lone flag, taken by the instance's take_call_exception.
        fault.store(true, std::memory_order_relaxed);
    }
}

} // namespace

ClapRunLoop::ClapRunLoop(std::atomic<bool>& call_threw) noexcept
    : call_threw_(call_threw), loop_(*this) {}

void ClapRunLoop::set_plugin(const clap_plugin_t* plugin, const clap_plugin_timer_support_t* timers,
                             const clap_plugin_posix_fd_support_t* descriptors) noexcept {
    plugin_ = plugin;
    timers_ = timers != nullptr && timers->on_timer != nullptr ? timers : nullptr;
    descriptors_ = descriptors != nullptr && descriptors->on_fd != nullptr ? descriptors : nullptr;
}

// The loop takes a registration only on the UI thread of an open session, and the plug-in is set
// only while no session is open: once the loop has taken one, reading the plug-in and its
// extensions races with no change of them (a plug-in thread's call is refused before it reads).
bool ClapRunLoop::register_timer(std::uint32_t period_ms, clap_id* timer_id) {
    if (timer_id == nullptr)
        return false;
    *timer_id = CLAP_INVALID_ID;
    const EditorRunLoop::Id id = loop_.add_timer(kPlugin, period_ms);
    if (id == 0)
        return false;
    // Nothing to call, or past what a CLAP id holds.
    if (plugin_ == nullptr || timers_ == nullptr || id >= CLAP_INVALID_ID) {
        loop_.remove_timer(id);
        return false;
    }
    *timer_id = static_cast<clap_id>(id);
    return true;
}

bool ClapRunLoop::unregister_timer(clap_id timer_id) {
    return timer_id != CLAP_INVALID_ID && loop_.remove_timer(timer_id);
}

bool ClapRunLoop::register_fd(int fd, clap_posix_fd_flags_t flags) {
    if (loop_.watches(kPlugin, fd) || loop_.add_descriptor(kPlugin, fd, flags) == 0)
        return false;
    if (plugin_ == nullptr || descriptors_ == nullptr) { // nothing to call
        loop_.remove_descriptor(kPlugin, fd);
        return false;
    }
    return true;
}

bool ClapRunLoop::modify_fd(int fd, clap_posix_fd_flags_t flags) {
    return loop_.change_descriptor(kPlugin, fd, flags);
}

bool ClapRunLoop::unregister_fd(int fd) {
    return loop_.remove_descriptor(kPlugin, fd);
}

void ClapRunLoop::descriptor_ready(void*, int fd, std::uint32_t flags) {
    guarded(call_threw_, [&] { descriptors_->on_fd(plugin_, fd, flags); });
}

void ClapRunLoop::timer_due(void*, std::uint64_t id) {
    guarded(call_threw_, [&] { timers_->on_timer(plugin_, static_cast<clap_id>(id)); });
}

} // namespace sorvel
