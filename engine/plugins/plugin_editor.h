#pragma once
// The seam between PluginNode and a plug-in's own editor window. The node keeps what every
// editor session shares (the owning UI thread, the session cap, the parent-window check, the
// render gate and the application's callbacks); an editor does the format's window work:
// a VST 3 view with its frame, or a CLAP gui.
//
// Threads: every call runs on the UI thread that owns the session (the node checks it).
// Ownership: the back end owns its editor; the editor never outlives the plug-in.
#include "engine/platform/thread.h"
#include "engine/platform/window.h"

#include <cstdint>
#include <functional>
#include <string>

namespace sorvel {

struct EditorSize {
    int width = 0;
    int height = 0;
};

// The application's answers to an editor: whether a size is accepted, that the editor was
// shown or hidden, and that the plug-in closed its window itself.
using EditorResizeCallback = std::function<bool(int width, int height)>;
using EditorVisibilityCallback = std::function<void(bool visible)>;
using EditorClosedCallback = std::function<void()>;

class PluginEditor {
public:
    PluginEditor() = default;
    virtual ~PluginEditor() = default;
    PluginEditor(const PluginEditor&) = delete;
    PluginEditor& operator=(const PluginEditor&) = delete;

    // [control] The plug-in offers an editor at all.
    virtual bool has_editor() = 0;
    // [control, UI thread] Makes the editor (true when one exists afterwards). Attaching may
    // follow on this thread only.
    virtual bool create() = 0;
    // [control, UI thread] An editor made by create and not yet closed, that attaching may use
    // without making another; false when the format always asks create again.
    virtual bool exists() const { return false; }
    // [control, UI thread] The content scale given before attaching; the answer is the
    // plug-in's and goes unused.
    virtual void prepare_scale(double scale) = 0;
    // [control, UI thread] Shows the editor inside the parent; a failure undoes the session
    // completely (the next create starts afresh).
    virtual bool attach(NativeWindow parent) = 0;
    // [control, UI thread] Ends the session; nothing when there is none.
    virtual void close() = 0;
    // [control, UI thread] Drops a made but unattached editor after a failed open.
    virtual void discard_unattached() {}
    // [control, UI thread] The plug-in closed its window itself; the application agreed.
    virtual void acknowledge_closed() {}
    virtual bool can_resize() = 0;
    virtual EditorSize size() = 0;
    // The size applied; the current size when the editor cannot take the request.
    virtual EditorSize resize(int width, int height) = 0;
    virtual bool set_content_scale(double scale) = 0;
    // A view without visibility control answers true.
    virtual bool set_visible(bool visible) = 0;
    // [control, UI thread] Gives the editor's own event handling its turn: runs what it
    // registered with the host and is due now, without waiting. Nothing for an editor that
    // runs its own.
    virtual void idle() {}
    // [any] The UI thread the editor belongs to: the thread that made it, while a session is
    // open or its end still waits to run there; 0 otherwise. Once another thread reads 0
    // (acquire) nothing of the editor runs on its UI thread any more, so the editor may end
    // there; otherwise only its UI thread may end it.
    virtual ThreadToken ui_thread() const noexcept { return 0; }
    // [control, UI thread] Why the last create or attach failed, when the editor knows more than
    // the plug-in's answer (empty otherwise).
    virtual std::string failure() const { return {}; }
    // [control] Copies of the application's callables; empty ones switch the answer off.
    virtual void set_resize_callback(EditorResizeCallback) {}
    virtual void set_visibility_callback(EditorVisibilityCallback) {}
    virtual void set_closed_callback(EditorClosedCallback) {}
};

} // namespace sorvel
