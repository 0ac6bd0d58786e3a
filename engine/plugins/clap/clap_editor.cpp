// The plug-in's embedded editor: an X11 child window given by its id. Every call runs on the
// thread that created the editor; calls from any other thread change nothing.
#include "engine/platform/thread.h"
#include "engine/platform/thread_handoff.h"
#include "engine/plugins/clap/clap_instance.h"
#include "engine/plugins/plugin_call.h"

#include <cstdio>

namespace sorvel {

bool ClapPluginInstance::editor_ready(bool need_created) const {
    if (!plugin_ || !gui_ || gui_closing_ || (need_created && !gui_created_))
        return false;
    // Relaxed: written on this thread when it is the gui's, and 0 or another's otherwise.
    const ThreadToken thread = gui_thread_.load(std::memory_order_relaxed);
    return thread == 0 || thread == current_thread_token();
}

void ClapPluginInstance::destroy_editor_call() {
    gui_destroying_ = true;
    if (gui_->destroy)
        call_plugin([&] { gui_->destroy(plugin_); });
    gui_destroying_ = false;
}

void ClapPluginInstance::end_editor_session(bool hide_first) {
    // From here on every editor call answers as without editor and no timer or descriptor of
    // the plug-in runs; the plug-in's gui goes once its calls on the stack have returned.
    gui_closing_ = true;
    run_loop_.stop();
    after_plugin_calls(this, [this, hide_first] {
        if (hide_first && gui_visible_) {
            if (gui_->hide)
                call_plugin([&] { gui_->hide(plugin_); });
            gui_visible_ = false;
            request_visibility(this, false);
        }
        destroy_editor_call();
        // Relaxed: the editor is gone; a late close notice has nothing left to refer to.
        closed_state_.store(0, std::memory_order_relaxed);
        clear_editor_state(); // the last touch: another thread may end the instance after it
    });
}

void ClapPluginInstance::clear_editor_state() {
    // What the plug-in left registered with the session goes with it.
    run_loop_.close();
    gui_created_ = false;
    gui_parented_ = false;
    gui_visible_ = false;
    gui_destroying_ = false;
    gui_closing_ = false;
    // Relaxed: see resize_editor; no resize runs here.
    host_resizing_.store(false, std::memory_order_relaxed);
    withdraw_this_thread_end(this);
    // Release: pairs with the acquire load in editor_thread; nothing of the editor is touched
    // after it.
    gui_thread_.store(0, std::memory_order_release);
}

void ClapPluginInstance::reread_resize_hints() {
    // Relaxed: the flag is raised by the plug-in's hints callback and carries no data; the
    // hints are read from the plug-in itself.
    if (!resize_hints_dirty_.exchange(false, std::memory_order_relaxed))
        return;
    if (!editor_ready(true))
        return;
    if (gui_->get_resize_hints) {
        clap_gui_resize_hints_t hints{};
        call_plugin([&] { gui_->get_resize_hints(plugin_, &hints); });
    }
}

bool ClapPluginInstance::create_editor() {
    editor_failure_.clear();
    if (plugin_ && gui_ && gui_closing_) {
        // The closed gui is still inside a call on this thread's stack: the plug-in makes no
        // second one before the first is destroyed.
        editor_failure_ = "the editor closed during a call of the plug-in is still ending; open "
                          "it again once that call has returned";
        return false;
    }
    if (!editor_ready(false))
        return false;
    if (gui_created_)
        return true;
    // The gui is this thread's from before its create: the plug-in's main-thread requests
    // meanwhile wait for this thread (serve_main_thread_requests).
    // Relaxed: read by other threads with acquire only to leave the gui alone; see gui_thread_.
    gui_thread_.store(current_thread_token(), std::memory_order_relaxed);
    // The plug-in's timers and descriptors run on this thread from its create on.
    run_loop_.open();
    if (!gui_->is_api_supported || !call_plugin(false, [&] {
            return gui_->is_api_supported(plugin_, CLAP_WINDOW_API_X11, false);
        })) {
        std::fprintf(stderr, "CLAP: embedded GUI API '%s' is not supported\n", CLAP_WINDOW_API_X11);
        editor_failure_ = "the plug-in does not offer an embedded X11 editor";
        clear_editor_state();
        return false;
    }
    if (!gui_->create ||
        !call_plugin(false, [&] { return gui_->create(plugin_, CLAP_WINDOW_API_X11, false); })) {
        std::fprintf(stderr, "CLAP: gui_create() failed\n");
        clear_editor_state();
        return false;
    }
    gui_created_ = true;
    gui_parented_ = false;
    gui_visible_ = false;
    // The gui ends with this thread at the latest: nothing but this thread may destroy it, and
    // a gui left to an ended thread would be left for good. Destroyed without the hide first:
    // the hide's notice would reach the application, and a thread's end may not enter Python.
    at_this_thread_end(this, [this] {
        if (editor_ready(true))
            end_editor_session(false);
    });
    // Relaxed: a fresh editor; nothing travels with either value.
    closed_state_.store(0, std::memory_order_relaxed);
    resize_hints_dirty_.store(false, std::memory_order_relaxed);
    if (gui_->get_resize_hints) {
        clap_gui_resize_hints_t hints{};
        call_plugin([&] { gui_->get_resize_hints(plugin_, &hints); });
    }
    return true;
}

bool ClapPluginInstance::attach_editor(std::uint64_t parent_window) {
    if (!editor_ready(false))
        return false;
    if (!gui_created_ && !create_editor())
        return false;
    if (gui_parented_)
        return true;
    gui_parented_ = true;
    editor_failure_.clear();
    // Relaxed: counted by host_gui_closed on this thread during the calls below.
    const std::uint32_t notices_before = closed_notices_.load(std::memory_order_relaxed);
    clap_window_t window{};
    window.api = CLAP_WINDOW_API_X11;
    window.x11 = static_cast<clap_xwnd>(parent_window);
    bool ok =
        gui_->set_parent && call_plugin(false, [&] { return gui_->set_parent(plugin_, &window); });
    if (!ok) {
        std::fprintf(stderr, "CLAP: gui_set_parent() failed\n");
    } else if (!gui_->show || !call_plugin(false, [&] { return gui_->show(plugin_); })) {
        std::fprintf(stderr, "CLAP: gui_show() failed\n");
        ok = false;
    }
    // Relaxed: as above.
    const bool closed_by_plugin = closed_notices_.load(std::memory_order_relaxed) != notices_before;
    if (closed_by_plugin)
        editor_failure_ = "the plug-in closed its editor while it opened";
    if (gui_closing_ || !gui_created_) {
        // The application closed the editor from a callback the plug-in made meanwhile: that
        // close ends the session, hiding what was shown.
        if (gui_closing_)
            gui_visible_ = ok;
        return false;
    }
    if (closed_by_plugin) {
        // The plug-in closed its window, or destroyed its gui, while it was shown: the open
        // failed, and the session ends (a destroyed gui is acknowledged with the destroy).
        gui_visible_ = false;
        end_editor_session(false);
        return false;
    }
    if (ok) {
        gui_visible_ = true;
        request_visibility(this, true);
        // The application may have closed the editor from inside its callback.
        return gui_created_ && gui_parented_ && !gui_closing_;
    }
    end_editor_session(false);
    return false;
}

void ClapPluginInstance::close_editor() {
    if (!editor_ready(true))
        return;
    end_editor_session(true);
}

bool ClapPluginInstance::set_editor_visible(bool visible) {
    if (!editor_ready(true))
        return false;
    if (visible == gui_visible_)
        return true;
    const auto call = visible ? gui_->show : gui_->hide;
    if (!call || !call_plugin(false, [&] { return call(plugin_); }))
        return false;
    gui_visible_ = visible;
    return true;
}

bool ClapPluginInstance::set_content_scale(double scale) {
    if (!editor_ready(true) || !(scale > 0.0) || !gui_->set_scale)
        return false;
    return call_plugin(false, [&] { return gui_->set_scale(plugin_, scale); });
}

bool ClapPluginInstance::editor_can_resize() {
    if (!editor_ready(true))
        return false;
    reread_resize_hints();
    return gui_->can_resize && call_plugin(false, [&] { return gui_->can_resize(plugin_); });
}

std::pair<std::uint32_t, std::uint32_t> ClapPluginInstance::editor_size() {
    if (!editor_ready(true) || !gui_->get_size)
        return {0, 0};
    std::uint32_t width = 0, height = 0;
    if (!call_plugin(false, [&] { return gui_->get_size(plugin_, &width, &height); }))
        return {0, 0};
    return {width, height};
}

std::pair<std::uint32_t, std::uint32_t> ClapPluginInstance::resize_editor(std::uint32_t width,
                                                                          std::uint32_t height) {
    if (!editor_ready(true))
        return {0, 0};
    const auto current = editor_size();
    reread_resize_hints();
    if (!gui_->can_resize || !call_plugin(false, [&] { return gui_->can_resize(plugin_); }) ||
        width == 0 || height == 0 || !gui_->adjust_size)
        return current;
    std::uint32_t w = width, h = height;
    if (!call_plugin(false, [&] { return gui_->adjust_size(plugin_, &w, &h); }) || w == 0 || h == 0)
        return current;
    ResizeCallback callback;
    {
        std::lock_guard<std::mutex> lock(editor_mutex_);
        callback = resize_callback_;
    }
    if (!callback || !callback(w, h))
        return current;
    // The application may have closed the editor from inside its callback: a destroyed gui
    // gets no size.
    if (!editor_ready(true) || !gui_parented_)
        return editor_size();
    // Relaxed: the flag only lets request_resize tell our own set-size's echo apart.
    host_resizing_.store(true, std::memory_order_relaxed);
    const bool ok =
        gui_->set_size && call_plugin(false, [&] { return gui_->set_size(plugin_, w, h); });
    host_resizing_.store(false, std::memory_order_relaxed);
    if (!ok)
        return current;
    return {w, h};
}

int ClapPluginInstance::run_editor_loop() {
    if (!editor_ready(true))
        return 0;
    return run_loop_.run_due();
}

void ClapPluginInstance::acknowledge_editor_closed() {
    if (!editor_ready(false))
        return;
    // Relaxed: pairs with nothing; the state is a value of its own (see host_gui_closed).
    const std::int32_t state = closed_state_.exchange(0, std::memory_order_relaxed);
    if (state == 0 || !gui_created_)
        return;
    gui_parented_ = false;
    gui_visible_ = false;
    if (state == 2 && !gui_destroying_)
        end_editor_session(false);
}

void ClapPluginInstance::set_resize_callback(ResizeCallback callback) {
    std::lock_guard<std::mutex> lock(editor_mutex_);
    resize_callback_ = std::move(callback);
}

void ClapPluginInstance::set_visibility_callback(VisibilityCallback callback) {
    std::lock_guard<std::mutex> lock(editor_mutex_);
    visibility_callback_ = std::move(callback);
}

void ClapPluginInstance::set_closed_callback(ClosedCallback callback) {
    std::lock_guard<std::mutex> lock(editor_mutex_);
    closed_callback_ = std::move(callback);
}

} // namespace sorvel
