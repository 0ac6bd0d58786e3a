#include "engine/plugins/control_lock_let_go.h"

#include "engine/platform/interpreter_rule.h"

namespace sorvel {

namespace {

thread_local ControlLockLetGo* t_innermost = nullptr;
thread_local int t_windows = 0; // windows open on this thread

} // namespace

ControlLockLetGo::ControlLockLetGo(ControlMutex* held) noexcept : held_(held), outer_(t_innermost) {
    t_innermost = this;
}

ControlLockLetGo::~ControlLockLetGo() {
    t_innermost = outer_;
}

// The mutex of every open scope that still holds it, let go for the window's lifetime and taken
// back in the order the scopes took it (outermost first) when it ends.
class LetGoWindow {
public:
    LetGoWindow() noexcept : id_(++t_windows) {}
    ~LetGoWindow() {
        take_back(t_innermost);
        --t_windows;
    }
    LetGoWindow(const LetGoWindow&) = delete;
    LetGoWindow& operator=(const LetGoWindow&) = delete;

    // Recursions of the control mutex the open scopes hold.
    static std::uint32_t held_by_scopes() noexcept {
        std::uint32_t held = 0;
        for (const ControlLockLetGo* s = t_innermost; s != nullptr; s = s->outer_)
            held += s->held_ != nullptr && s->let_go_by_ == 0 ? 1 : 0;
        return held;
    }
    // Not analysed: the mutexes are reached through the scope chain at run time, each one a
    // recursion that the scope's opener holds and gets back before its scope ends.
    void let_go() noexcept NO_THREAD_SAFETY_ANALYSIS {
        for (ControlLockLetGo* s = t_innermost; s != nullptr; s = s->outer_) {
            if (s->held_ == nullptr || s->let_go_by_ != 0)
                continue;
            s->let_go_by_ = id_;
            s->held_->unlock();
        }
    }

private:
    void take_back(ControlLockLetGo* scope) NO_THREAD_SAFETY_ANALYSIS {
        if (scope == nullptr)
            return;
        take_back(scope->outer_);
        if (scope->let_go_by_ == id_) {
            scope->held_->lock();
            scope->let_go_by_ = 0;
        }
    }
    const int id_;
};

bool run_with_control_lock_let_go(const std::function<void()>& callback) {
    if (!holds_engine_lock()) {
        callback();
        return true;
    }
    // Only when nothing else stays held: a lock of an outer call that opened no scope must not
    // be let go, nor freed for a moment that another thread could use.
    if (engine_lock_count() != LetGoWindow::held_by_scopes())
        return false;
    LetGoWindow window;
    window.let_go();
    callback();
    return true;
}

} // namespace sorvel
