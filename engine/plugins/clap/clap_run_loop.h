#pragma once
// The CLAP adapter of the editor run loop (editor_run_loop.h): the host's timer-support and
// posix-fd-support extensions, by which a CLAP editor on Linux gets its timers and its X
// connection's events, served while an editor session is open and only on the editor's UI
// thread, which calls the plug-in's on_timer and on_fd when it idles.
//
// Threads: as EditorRunLoop. The registrations, a descriptor's new flags and run_due on the UI
// thread of the open session (the plug-in's main thread while its gui is open); refused
// elsewhere, without a session, and once the session is stopped. Unregistration from any thread.
// The plug-in and its two extensions are set while no session is open.
// Ownership: the plug-in is the handler of every registration and holds nothing of the loop. The
// session is stopped before the plug-in's gui is destroyed (no call reaches a gui that goes) and
// closed, dropping what the plug-in left registered, before the plug-in itself goes.
#include "engine/plugins/abi/clap_ext.h"
#include "engine/plugins/editor_run_loop.h"

#include <atomic>
#include <cstddef>

namespace sorvel {

class ClapRunLoop final : private RunLoopHandlers {
public:
    // [control] `call_threw` is raised when on_timer or on_fd throws; the exception stops here.
    explicit ClapRunLoop(std::atomic<bool>& call_threw) noexcept;
    ClapRunLoop(const ClapRunLoop&) = delete;
    ClapRunLoop& operator=(const ClapRunLoop&) = delete;

    // [control, no session open] The plug-in the loop calls, with its timer and descriptor
    // extensions (either may be null: registrations of that kind are then refused).
    void set_plugin(const clap_plugin_t* plugin, const clap_plugin_timer_support_t* timers,
                    const clap_plugin_posix_fd_support_t* descriptors) noexcept;

    // [control, UI thread] An editor session opens on the calling thread.
    void open() { loop_.open(); }
    // [any] EditorRunLoop::stop and close.
    void stop() { loop_.stop(); }
    void close() { loop_.close(); }
    // [control, UI thread] Calls the plug-in for its due timers and ready descriptors
    // (EditorRunLoop::run_due); the number of calls made.
    int run_due() { return loop_.run_due(); }

    // ---- the host extensions' calls ----
    // [control, UI thread] A timer of the plug-in, every period_ms (0 is refused), whose id goes to
    // timer_id (CLAP_INVALID_ID when refused).
    bool register_timer(std::uint32_t period_ms, clap_id* timer_id);
    // [any] False for an id not registered (also one of an ended session).
    bool unregister_timer(clap_id timer_id);
    // [control, UI thread] A descriptor watched for the CLAP_POSIX_FD_* flags given; one
    // registration per descriptor (a second is refused: modify_fd changes one), unknown flags are
    // refused.
    bool register_fd(int fd, clap_posix_fd_flags_t flags);
    bool modify_fd(int fd, clap_posix_fd_flags_t flags);
    // [any] False for a descriptor not registered.
    bool unregister_fd(int fd);

    // [any] Registrations now held, for tests.
    std::size_t timer_count() const { return loop_.count(RunLoopKind::Timer); }
    std::size_t fd_count() const { return loop_.count(RunLoopKind::Descriptor); }

private:
    // The plug-in holds nothing of ours: no reference to take or let go.
    void hold(RunLoopKind, void*) noexcept override {}
    void let_go(RunLoopKind, void*) noexcept override {}
    void descriptor_ready(void* handler, int fd, std::uint32_t flags) override;
    void timer_due(void* handler, std::uint64_t id) override;

    std::atomic<bool>& call_threw_;
    const clap_plugin_t* plugin_ = nullptr;
    const clap_plugin_timer_support_t* timers_ = nullptr;
    const clap_plugin_posix_fd_support_t* descriptors_ = nullptr;
    EditorRunLoop loop_;
};

} // namespace sorvel
