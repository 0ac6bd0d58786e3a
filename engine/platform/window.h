#pragma once
// Native windows that host plug-in editors. A handle is an X11 window id (0: none). The
// engine never makes windows for the application; it only checks the parent windows it is
// given and, for tests and tools, makes plain windows of its own.
//
// Threads: every call runs on the UI thread that owns the editor session (or a test thread);
// the X11 implementation serialises its own connection, so other threads are safe too.
#include <cstdint>
#include <memory>
#include <string>

namespace sorvel {

using NativeWindow = std::uint64_t;

class WindowSystem {
public:
    WindowSystem() = default;
    virtual ~WindowSystem() = default;
    WindowSystem(const WindowSystem&) = delete;
    WindowSystem& operator=(const WindowSystem&) = delete;

    // [any] True for an existing window made by this process.
    virtual bool is_own_window(NativeWindow window) = 0;
    // [control] A plain mapped window of that size, a child of parent or top-level when parent
    // is 0; 0 when none can be made.
    virtual NativeWindow create_window(NativeWindow parent, int width, int height) = 0;
    // [control] Destroys a window this layer made; other handles are ignored.
    virtual void destroy_window(NativeWindow window) = 0;
    // [control] False for a window that does not exist or a size below 1.
    virtual bool resize_window(NativeWindow window, int width, int height) = 0;
    // [control] Pushes queued requests to the display and waits until it processed them.
    virtual void sync() {}
    // [any] Protocol errors raised on the process's other connections to the display (a
    // plug-in editor's own) and recorded instead of ending the process: how many so far, and
    // a description of the last one naming the error and the request. An error reaches the
    // record when its connection next reads from the display, so it is counted around a call
    // that made the request and synced.
    virtual std::uint64_t foreign_error_count() { return 0; }
    virtual std::string last_foreign_error() { return {}; }
};

// [any] The process's window system: the one a test installed, else an X11 connection to
// the display named by DISPLAY, opened on first use, else one without windows (every handle
// invalid, nothing can be made).
WindowSystem& window_system();

// [control] Makes `system` the process's window system until it is replaced; null restores
// the default. The caller keeps it alive meanwhile. Returns the previous one installed (null
// for the default).
WindowSystem* set_window_system_for_test(WindowSystem* system);

// [any] True when the handle is not 0 and names an existing window made by this process.
bool native_view_handle_valid(NativeWindow window);

// [any] X11 children never draw outside their parent, so there is no clipping style to add:
// the answer is the handle's validity.
bool set_native_view_clips_to_bounds(NativeWindow window);

} // namespace sorvel
