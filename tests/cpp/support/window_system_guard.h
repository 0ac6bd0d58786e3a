#pragma once
// Installs a window system for the scope of a test and restores the previous one after it.
#include "engine/platform/window.h"

namespace sorvel::test {

class WindowSystemGuard {
public:
    explicit WindowSystemGuard(WindowSystem& system)
        : previous_(set_window_system_for_test(&system)) {}
    ~WindowSystemGuard() { set_window_system_for_test(previous_); }
    WindowSystemGuard(const WindowSystemGuard&) = delete;
    WindowSystemGuard& operator=(const WindowSystemGuard&) = delete;

private:
    WindowSystem* previous_;
};

} // namespace sorvel::test
