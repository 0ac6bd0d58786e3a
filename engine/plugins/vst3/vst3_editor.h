#pragma once
// The VST 3 editor behind the node's editor seam: the edit controller's view, attached to an
// X11 parent window, the frame the view talks back to for new sizes, and the run loop the
// frame offers the view for its timers and file descriptors.
//
// Threads: every call on the UI thread that owns the session; the frame refuses resize
// requests from other threads itself. The editor ends on another thread only once ui_thread
// reads 0 there: a plug-in whose editor is open, or whose view's end still waits on its UI
// thread, is handed to that thread to end (plugin_call.h), since a view may lock its own
// message thread, the UI thread, in removed(). The run loop still takes unregistrations from
// any thread. Ownership: the
// editor holds one reference to the view and one to the frame while a session lasts; it must
// go before the instance does. Every call into the view is a marked plug-in call
// (plugin_call.h) holding a reference of its own for its length, and every callback into the
// application is followed by a check of what it may have closed, so the application may close
// the editor from inside any of its callbacks: the session ends for the host at once (no
// request reaches the application, no handler runs), and the view is removed and let go once
// the plug-in's calls on the stack have returned.
#include "engine/plugins/plugin_editor.h"
#include "engine/plugins/vst3/plug_frame.h"
#include "engine/plugins/vst3/vst3_instance.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace sorvel {

class Vst3Editor final : public PluginEditor {
public:
    explicit Vst3Editor(VST3PluginInstance& instance) noexcept : instance_(instance) {}
    // [control] Ends a session the application left open, and one still waiting for the
    // plug-in's calls to return: on the UI thread, or on any thread once ui_thread reads 0.
    ~Vst3Editor() override;

    bool has_editor() override { return instance_.has_editor(); }
    bool exists() const override { return view_ != nullptr; }
    // False while a closed session still waits to end: the plug-in gets no second view then.
    bool create() override;
    void prepare_scale(double scale) override;
    bool attach(NativeWindow parent) override;
    void close() override;
    void discard_unattached() override;
    bool can_resize() override;
    EditorSize size() override;
    // Only an attached view that can resize takes a new size; the application's callback is
    // told first, then the view gets it while the frame knows a resize is under way, so a view
    // that asks back from inside gets an answer without a second onSize. A callback that
    // closes the editor ends the resize there: the answer is then the current size.
    EditorSize resize(int width, int height) override;
    bool set_content_scale(double scale) override;
    ThreadToken ui_thread() const noexcept override {
        // Acquire: pairs with the release store at the end of the last session's end.
        return ui_thread_.load(std::memory_order_acquire);
    }
    std::string failure() const override { return failure_; }
    bool set_visible(bool) override { return true; } // a view has no visibility control
    // Runs the view's due timers and ready descriptors registered with the frame's run loop.
    void idle() override;
    void set_resize_callback(EditorResizeCallback callback) override {
        resize_callback_ = std::move(callback);
    }

    // [control, UI thread] For tests: the frame and run loop of the session, null without one.
    VST3RunLoop* run_loop() noexcept { return run_loop_; }
    VST3PlugFrame* frame() noexcept { return frame_; }

private:
    // What one session holds: the view, its frame and run loop (one reference each, the last
    // two null before attaching), and whether the view was attached.
    struct Session {
        vst3::IPlugView* view = nullptr;
        VST3PlugFrame* frame = nullptr;
        VST3RunLoop* run_loop = nullptr;
        bool attached = false;
    };

    bool scale_view(double scale);
    // Takes the session out of the editor, cut off at once: the frame serves no view and the
    // run loop runs nothing any more. Its end (end_session) waits for the plug-in's calls.
    void end_session_after_plugin_calls();
    // Removes the view when attached, lets go of the run loop's handlers, the frame and the
    // view.
    void end_session(const Session& session);
    // Calls the application's resize callback; false when there is none.
    bool tell_application(int width, int height);

    VST3PluginInstance& instance_;
    vst3::IPlugView* view_ = nullptr;
    VST3PlugFrame* frame_ = nullptr;
    VST3RunLoop* run_loop_ = nullptr; // counted; lives with the frame
    bool view_attached_ = false;
    int sessions_ending_ = 0; // taken out and waiting for end_session
    // The thread that made the view, from create to the end of the last session's end; cleared
    // as that end's last touch of the editor, since another thread may free it at once then.
    std::atomic<ThreadToken> ui_thread_{0};
    std::string failure_; // why the last create failed, when the plug-in was not asked
    EditorResizeCallback resize_callback_;
};

} // namespace sorvel
