// The plug-in node's editor sessions: the owning UI thread, the session cap, the parent-window
// check and the render gate; the window work itself is the back end's editor.
#include "engine/graph/node_lifetime.h"
#include "engine/platform/thread.h"
#include "engine/platform/thread_handoff.h"
#include "engine/platform/window.h"
#include "engine/plugins/control_lock_let_go.h"
#include "engine/plugins/plugin_call.h"
#include "engine/plugins/plugin_node.h"

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

namespace sorvel {

namespace {

constexpr const char* kSessionLimitText =
    "native editor session limit reached for this plug-in; using the generic parameter editor "
    "prevents measured memory growth until the plug-in is reloaded";

constexpr const char* kClosedWhileOpeningText =
    "attach_editor_view failed: the editor was closed while it opened";

constexpr const char* kDestroyedWhileOpeningText =
    "attach_editor_view failed: the plug-in was destroyed while its editor opened";

// Gated editor operations throw when an offline render runs on another thread.
[[noreturn]] void throw_render_refusal(const char* op) {
    throw std::runtime_error(std::string("PluginNode::") + op +
                             " rejected: offline render in progress");
}

} // namespace

// One editor operation that calls into the plug-in. Teardown that a callback asks for while
// the plug-in's code runs waits for the operation's end (plugin_call.h). The window system's
// record of X errors raised on connections other than its own (a plug-in editor's) is read
// around it; the record cannot tell which thread's requests failed, so an error another
// editor raises meanwhile counts too.
class PluginNode::EditorCall {
public:
    EditorCall() : system_(window_system()), before_(system_.foreign_error_count()) {}
    // X errors raised since the operation began.
    std::uint64_t x_errors() const { return system_.foreign_error_count() - before_; }
    std::string last_x_error() const { return system_.last_foreign_error(); }

private:
    PluginTeardownScope teardown_;
    WindowSystem& system_;
    std::uint64_t before_;
};

bool PluginNode::finish_editor_call(const char* op, const EditorCall& call, bool succeeded,
                                    const char* fallback) {
    const std::uint64_t errors = call.x_errors();
    if (errors == 0) {
        if (!succeeded && fallback != nullptr)
            note_editor_failure(op, fallback);
        return succeeded;
    }
    const std::string text = call.last_x_error();
    {
        std::lock_guard<SpinLock> lock(text_lock_);
        editor_x_error_text_ = text;
    }
    // Relaxed: a lone count; the text travels under text_lock_.
    editor_x_errors_.fetch_add(errors, std::memory_order_relaxed);
    if (!succeeded) {
        PluginEditor* e = editor();
        const std::string why = e != nullptr ? e->failure() : std::string();
        set_error_texts(std::string(op) + " failed: " + (why.empty() ? text : why), nullptr);
        std::fprintf(stderr, "[sorvel] PluginNode::%s: %s\n", op, last_error().c_str());
    }
    return succeeded;
}

void PluginNode::note_editor_failure(const char* op, const char* fallback) {
    PluginEditor* e = editor();
    std::string why = e != nullptr ? e->failure() : std::string();
    if (why.empty())
        why = fallback;
    set_error_texts(std::string(op) + " failed: " + why, nullptr);
    std::fprintf(stderr, "[sorvel] PluginNode::%s: %s\n", op, last_error().c_str());
}

const char* PluginNode::without_editor_text() const noexcept {
    if (is_offline_placeholder())
        return "the plug-in is not loaded (an offline placeholder has no editor)";
    if (is_sandboxed())
        return "the plug-in runs in a sandbox, whose editor cannot be shown in this process";
    if (!backend_)
        return "no plug-in is loaded";
    return "the plug-in has no editor";
}

PluginEditor* PluginNode::editor() noexcept {
    if (!backend_ || is_sandboxed() || is_offline_placeholder())
        return nullptr;
    return backend_->editor();
}

bool PluginNode::off_owner_thread() {
    if (owner_ui_thread_ == 0 || owner_ui_thread_ == current_thread_token())
        return false;
    if (thread_takes_work(owner_ui_thread_))
        return true;
    // The owner has ended. Its end closed the editor it opened, unless it ran no code: then the
    // editor stays its, and no thread may touch it.
    PluginEditor* e = editor();
    if (e != nullptr && e->ui_thread() != 0)
        return true;
    editor_attached_ = false;
    owner_ui_thread_ = 0;
    return false;
}

bool PluginNode::editor_call_refused(const char* op) {
    if (!off_owner_thread())
        return false;
    set_error_texts(std::string(op) + " refused: editor lifecycle called off its owning UI thread",
                    nullptr);
    return true;
}

bool PluginNode::has_editor() {
    PluginEditor* e = editor();
    return e != nullptr && e->has_editor();
}

bool PluginNode::create_editor_view() {
    // This thread may own an editor from here on: other threads hand it editors to end.
    accept_ui_thread_work();
    std::unique_lock<ControlMutex> lock;
    if (!pass_render_gate(lock, "create_editor_view"))
        throw_render_refusal("create_editor_view");
    if (editor_call_refused("create_editor_view"))
        return false;
    // Asked again from a request the plug-in makes while its editor opens: that open goes on.
    if (editor_attached_ || editor_opening_thread_ == current_thread_token())
        return true;
    if (editor_session_limit_ > 0 && editor_sessions_opened_ >= editor_session_limit_) {
        set_error_texts(kSessionLimitText, nullptr);
        return false;
    }
    PluginEditor* e = editor();
    if (e == nullptr) {
        note_editor_failure("create_editor_view", without_editor_text());
        return false;
    }
    if (e->exists())
        return true;
    const ControlLockLetGo answering(lock);
    const EditorCall call;
    editor_opening_thread_ = current_thread_token();
    const bool created = e->create();
    editor_opening_thread_ = 0;
    if (!finish_editor_call("create_editor_view", call, created,
                            "the plug-in did not create its editor"))
        return false;
    owner_ui_thread_ = current_thread_token();
    return true;
}

bool PluginNode::attach_editor_view(NativeWindow parent, double content_scale) {
    std::unique_lock<ControlMutex> lock;
    if (!pass_render_gate(lock, "attach_editor_view"))
        throw_render_refusal("attach_editor_view");
    if (editor_call_refused("attach_editor_view"))
        return false;
    // Asked again from a request the plug-in makes while its editor opens: that open goes on.
    if (editor_attached_ || editor_opening_thread_ == current_thread_token())
        return true;
    if (!native_view_handle_valid(parent)) {
        set_error_texts("attach_editor_view refused: parent handle is not a valid host-owned HWND",
                        nullptr);
        std::fprintf(stderr, "[sorvel] PluginNode::attach_editor_view: %s\n", last_error().c_str());
        return false;
    }
    set_native_view_clips_to_bounds(parent);
    PluginEditor* e = editor();
    if (e == nullptr) {
        note_editor_failure("attach_editor_view", without_editor_text());
        return false;
    }
    // The plug-in's requests while it opens (a size, to be shown) get the application's
    // answer: the gate's mutex is let go around the callback. The caller keeps the node alive
    // meanwhile (a Python call holds it), and a close asked for waits for the attach's end.
    const ControlLockLetGo answering(lock);
    const PluginTeardownScope attaching;
    if (content_scale > 0.0)
        e->prepare_scale(content_scale);
    if (!e->exists() && !create_editor_view())
        return false;
    const std::uint32_t closes_before = editor_closes_;
    const std::uint64_t destructions_before = node_destruction_mark(this);
    const EditorCall call;
    editor_opening_thread_ = current_thread_token();
    const bool attached = e->attach(parent);
    editor_opening_thread_ = 0;
    if (!attached && editor_closes_ != closes_before) {
        // The application closed the editor from a callback the plug-in made while attaching
        // (a resize or visibility answer): that is why the attach failed, not an X error the
        // plug-in's framework raised and handled meanwhile, which is only counted.
        finish_editor_call("attach_editor_view", call, true);
        set_error_texts(kClosedWhileOpeningText, nullptr);
        owner_ui_thread_ = 0;
        return false;
    }
    if (editor() != e || node_destruction_mark(this) != destructions_before) {
        // The node was destroyed (or let go of its plug-in) from a callback the plug-in made
        // while attaching, on another thread while the application answered: the editor ends
        // with the plug-in, on this thread, once the calls that use the node have returned.
        finish_editor_call("attach_editor_view", call, true);
        set_error_texts(kDestroyedWhileOpeningText, nullptr);
        std::fprintf(stderr, "[sorvel] PluginNode::attach_editor_view: %s\n", last_error().c_str());
        owner_ui_thread_ = 0;
        return false;
    }
    if (!finish_editor_call("attach_editor_view", call, attached,
                            "the plug-in did not attach its editor")) {
        owner_ui_thread_ = 0;
        return false;
    }
    editor_attached_ = true;
    ++editor_sessions_opened_;
    return true;
}

bool PluginNode::open_editor(NativeWindow parent) {
    const PluginTeardownScope opening;
    if (!create_editor_view())
        return false;
    if (attach_editor_view(parent, 0.0))
        return true;
    if (PluginEditor* e = editor())
        e->discard_unattached();
    owner_ui_thread_ = 0;
    return false;
}

void PluginNode::close_editor() {
    std::unique_lock<ControlMutex> lock;
    if (!pass_render_gate(lock, "close_editor"))
        throw_render_refusal("close_editor");
    if (editor_call_refused("close_editor")) {
        std::fprintf(stderr, "[sorvel] PluginNode::close_editor: %s\n", last_error().c_str());
        return;
    }
    PluginEditor* e = editor();
    if (e != nullptr)
        e->close();
    ++editor_closes_;
    editor_opening_thread_ = 0; // a close ends an open in progress
    editor_resize_callback_ = nullptr;
    editor_visibility_callback_ = nullptr;
    editor_closed_callback_ = nullptr;
    if (e != nullptr) {
        e->set_resize_callback(nullptr);
        e->set_visibility_callback(nullptr);
        e->set_closed_callback(nullptr);
    }
    editor_attached_ = false;
    owner_ui_thread_ = 0;
}

void PluginNode::acknowledge_editor_closed() {
    run_ui_thread_work();
    if (editor_call_refused("acknowledge_editor_closed"))
        return;
    const PluginTeardownScope acknowledging;
    if (PluginEditor* e = editor())
        e->acknowledge_closed();
    editor_attached_ = false;
    owner_ui_thread_ = 0;
}

bool PluginNode::editor_can_resize() {
    run_ui_thread_work();
    const PluginTeardownScope asking;
    PluginEditor* e = editor();
    return !off_owner_thread() && e != nullptr && e->can_resize();
}

EditorSize PluginNode::editor_size() {
    run_ui_thread_work();
    const PluginTeardownScope asking;
    PluginEditor* e = editor();
    if (off_owner_thread() || e == nullptr)
        return {};
    return e->size();
}

EditorSize PluginNode::resize_editor(int width, int height) {
    run_ui_thread_work();
    const PluginTeardownScope resizing;
    PluginEditor* e = editor();
    if (off_owner_thread() || e == nullptr)
        return editor_size();
    return e->resize(width, height);
}

bool PluginNode::set_editor_content_scale(double scale) {
    run_ui_thread_work();
    if (!(scale > 0.0) || off_owner_thread())
        return false;
    PluginEditor* e = editor();
    if (e == nullptr)
        return false;
    const EditorCall call;
    return finish_editor_call("set_editor_content_scale", call, e->set_content_scale(scale));
}

bool PluginNode::set_editor_visible(bool visible) {
    run_ui_thread_work();
    if (editor_call_refused("set_editor_visible"))
        return false;
    PluginEditor* e = editor();
    if (e == nullptr)
        return true;
    const EditorCall call;
    return finish_editor_call("set_editor_visible", call, e->set_visible(visible));
}

void PluginNode::editor_idle() {
    run_ui_thread_work();
    // The node may be destroyed from a handler's callback: nothing of it is touched after the
    // plug-in's first call, and the back end goes when the scope ends.
    const PluginTeardownScope idling;
    PluginEditor* e = editor();
    if (off_owner_thread() || e == nullptr)
        return;
    PluginBackend* const backend = backend_.get();
    // The main-thread calls of a plug-in whose editor is this thread's wait for this thread.
    if (e->ui_thread() == current_thread_token())
        backend->serve_editor_thread_requests();
    e->idle();
}

void PluginNode::set_editor_resize_callback(EditorResizeCallback callback) {
    editor_resize_callback_ = std::move(callback);
    if (PluginEditor* e = editor())
        e->set_resize_callback(editor_resize_callback_);
}

void PluginNode::set_editor_visibility_callback(EditorVisibilityCallback callback) {
    editor_visibility_callback_ = std::move(callback);
    if (PluginEditor* e = editor())
        e->set_visibility_callback(editor_visibility_callback_);
}

void PluginNode::set_editor_closed_callback(EditorClosedCallback callback) {
    editor_closed_callback_ = std::move(callback);
    if (PluginEditor* e = editor())
        e->set_closed_callback(editor_closed_callback_);
}

bool PluginNode::call_editor_resize_callback(int width, int height) {
    return editor_resize_callback_(width, height); // std::bad_function_call when empty
}

} // namespace sorvel
