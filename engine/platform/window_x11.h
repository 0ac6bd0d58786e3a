#pragma once
// The X11 window system: one connection of its own to a display.
//
// Threads: [any]; one mutex serialises the connection. Opening the first one installs a
// process-wide X error handler that records an error and returns (Xlib's default handler
// would print it and end the process, also for an error of a plug-in editor's own
// connection). Errors raised by the requests of this layer (a window that vanished) are
// caught by it while the mutex is held and turned into false answers; errors of every other
// connection go to the record that foreign_error_count and last_foreign_error read.
#include "engine/platform/window.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace sorvel {

class X11WindowSystem final : public WindowSystem {
public:
    // [control] Null when the display cannot be opened (empty name: DISPLAY).
    static std::unique_ptr<X11WindowSystem> open(const std::string& display_name);
    ~X11WindowSystem() override;

    // Exists, and was made through this layer or by another X connection of this process, as
    // the server reports the process of the client that made it (X-Resource client ids). A
    // window another process made, inside one of ours or claiming our process id in a
    // property, is not ours; without that extension only this layer's windows are.
    bool is_own_window(NativeWindow window) override;
    NativeWindow create_window(NativeWindow parent, int width, int height) override;
    void destroy_window(NativeWindow window) override;
    bool resize_window(NativeWindow window, int width, int height) override;
    void sync() override;
    std::uint64_t foreign_error_count() override;
    std::string last_foreign_error() override;

private:
    explicit X11WindowSystem(void* display) : display_(display) {}
    bool exists_locked(NativeWindow window);
    bool made_by_this_process_locked(NativeWindow window);

    void* display_; // Display*, kept opaque so that no engine header includes Xlib
    std::mutex mutex_;
    std::set<NativeWindow> made_;
};

} // namespace sorvel
