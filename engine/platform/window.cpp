#include "engine/platform/window.h"

#include "engine/platform/process_lifetime.h"
#include "engine/platform/window_x11.h"

#include <atomic>
#include <mutex>

namespace sorvel {

namespace {

// No display: no window exists and none can be made.
class NoWindowSystem final : public WindowSystem {
public:
    bool is_own_window(NativeWindow) override { return false; }
    NativeWindow create_window(NativeWindow, int, int) override { return 0; }
    void destroy_window(NativeWindow) override {}
    bool resize_window(NativeWindow, int, int) override { return false; }
};

// Acquire/release: a system installed by a test is fully built before another thread uses it
// (the load pairs with the store in set_window_system_for_test).
std::atomic<WindowSystem*> g_installed{nullptr};

WindowSystem& default_window_system() {
    static std::once_flag once;
    static ProcessLifetime<std::unique_ptr<WindowSystem>> system;
    std::call_once(once, [] {
        *system = X11WindowSystem::open("");
        if (!*system)
            *system = std::make_unique<NoWindowSystem>();
    });
    return **system;
}

} // namespace

WindowSystem& window_system() {
    if (WindowSystem* installed = g_installed.load(std::memory_order_acquire))
        return *installed;
    return default_window_system();
}

WindowSystem* set_window_system_for_test(WindowSystem* system) {
    return g_installed.exchange(system, std::memory_order_acq_rel);
}

bool native_view_handle_valid(NativeWindow window) {
    return window != 0 && window_system().is_own_window(window);
}

bool set_native_view_clips_to_bounds(NativeWindow window) {
    return native_view_handle_valid(window);
}

} // namespace sorvel
