/*
 * Accepts or refuses saved plug-in state by the node's flag, read afresh at each call.
 */
#include "engine/plugins/offline_placeholder_backend.h"

#include <utility>

namespace sorvel {

// State moves across whatever the flag says; the flag reference itself is not taken from
// `previous`.
OfflinePlaceholderBackend::OfflinePlaceholderBackend(const std::atomic<bool>& sandboxed,
                                                     OfflinePlaceholderBackend&& previous) noexcept
    : sandboxed_(sandboxed), component_state_(std::move(previous.component_state_)),
      controller_state_(std::move(previous.controller_state_)) {}

bool OfflinePlaceholderBackend::set_component_state(const std::vector<std::uint8_t>& bytes) {
    if (!sandboxed_.load(std::memory_order_relaxed))
        return false;
    component_state_ = bytes;
    return true;
}

bool OfflinePlaceholderBackend::set_controller_state(const std::vector<std::uint8_t>& bytes) {
    // A refusal leaves the earlier bytes in place.
    if (!sandboxed_.load(std::memory_order_relaxed))
        return false;
    // Replaces the whole state, so empty input clears it.
    controller_state_ = bytes;
    return true;
}

} // namespace sorvel
