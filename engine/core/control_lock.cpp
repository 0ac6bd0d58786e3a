// AudioEngine's control lock with the offline-render gate, render sessions and the registry of
// active renders.
#include "engine/core/audio_engine.h"

#include "engine/nodes/sfizz_node.h"
#include "engine/platform/thread.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace sorvel {

// A refused Reject call throws, while a refused Defer call still returns a guard, so callers must
// test proceed() before changing anything.
ControlLockGuard AudioEngine::acquire_control_lock(std::string_view name, ControlLockMode mode) {
    std::unique_lock<ControlMutex> lock;
    const bool proceed = render_gate_.admit(lock);
    if (!proceed) {
        const std::string op(name);
        std::fprintf(stderr, "AudioEngine: %s %s — offline render in progress\n", op.c_str(),
                     mode == ControlLockMode::Reject ? "rejected" : "deferred");
        if (mode == ControlLockMode::Reject)
            throw std::runtime_error("AudioEngine::" + op +
                                     " rejected: offline render in progress (cancel or wait for "
                                     "the render, then retry)");
        return ControlLockGuard(std::move(lock), false);
    }
    // Reached only by admitted callers; a refused operation destroys no retired nodes.
    reap_retired_nodes();
    return ControlLockGuard(std::move(lock), true);
}

bool AudioEngine::begin_offline_render() {
    const RuledLock lock(control_mutex());
    // Opening the gate comes first, so a refused render leaves the live effect tails untouched.
    if (!render_gate_.try_open(current_thread_id()))
        return false;
    // Send effects start the render from silence, not from the live tails.
    if (sfizz_node_)
        sfizz_node_->request_effects_reset();
    for (const auto& sampler : track_samplers_)
        if (sampler)
            sampler->request_effects_reset();
    for (const auto& sampler : track_effect_samplers_)
        if (sampler)
            sampler->request_effects_reset();
    return true;
}

void AudioEngine::end_offline_render() {
    // Pairs with a begin_offline_render that returned true; a refused one opened nothing to close.
    render_gate_.close();
}

// The list stores a bare pointer and takes no ownership, so the render must be unregistered before
// it is destroyed. Null is ignored.
void AudioEngine::register_active_render(ActiveRender* render) {
    if (!render)
        return;
    std::lock_guard lock(active_renders_mutex_);
    active_renders_.push_back(render);
}

void AudioEngine::unregister_active_render(ActiveRender* render) {
    std::lock_guard lock(active_renders_mutex_);
    // Removes every entry equal to the pointer; one that was never registered changes nothing.
    active_renders_.erase(std::remove(active_renders_.begin(), active_renders_.end(), render),
                          active_renders_.end());
}

void AudioEngine::cancel_active_renders() {
    // Held across all the cancel calls, so another thread's unregister_active_render waits and no
    // render leaves the list while it is being cancelled. The control mutex is not taken here, so
    // cancelling does not wait for a structural operation.
    std::lock_guard lock(active_renders_mutex_);
    for (ActiveRender* render : active_renders_)
        render->cancel();
}

} // namespace sorvel
