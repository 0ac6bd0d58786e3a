#include "engine/common/render_gate.h"

#include "engine/platform/thread.h"

namespace sorvel {

void RenderGate::open(std::uint32_t render_thread) {
    const RuledLock lock(mutex_);
    render_thread_ = render_thread;
    // Release: pairs with the acquire load in admit and render_active.
    active_.store(true, std::memory_order_release);
}

bool RenderGate::try_open(std::uint32_t render_thread) {
    const RuledLock lock(mutex_);
    // Relaxed: written only under mutex_, which this thread holds.
    if (active_.load(std::memory_order_relaxed))
        return false;
    render_thread_ = render_thread;
    // Release: as in open.
    active_.store(true, std::memory_order_release);
    return true;
}

std::uint32_t RenderGate::render_thread() const {
    const RuledLock lock(mutex_);
    return render_thread_;
}

void RenderGate::close() {
    const RuledLock lock(mutex_);
    render_thread_ = 0;
    // Release: as in open.
    active_.store(false, std::memory_order_release);
}

bool RenderGate::admit(std::unique_lock<ControlMutex>& lock) const {
    lock = std::unique_lock<ControlMutex>(mutex_);
    // Acquire: pairs with the release store in open or close.
    const bool active = active_.load(std::memory_order_acquire);
    if (!active || (render_thread_ != 0 && render_thread_ == current_thread_id() &&
                    caller_code_depth_.load(std::memory_order_relaxed) == 0))
        return true;
    rejections_.fetch_add(1, std::memory_order_relaxed);
    return false;
}

} // namespace sorvel
