#include "engine/devices/jack_server_watch_faults.h"

#include <atomic>

namespace sorvel {

namespace {

// Relaxed: the flag is self-contained; nothing else is published with it.
std::atomic<bool> g_fail_activation{false};
constinit TestHold g_question_hold;

} // namespace

void JackServerWatchFaults::fail_next_activation() noexcept {
    g_fail_activation.store(true, std::memory_order_relaxed);
}

bool JackServerWatchFaults::take_activation_failure() noexcept {
    return g_fail_activation.load(std::memory_order_relaxed) &&
           g_fail_activation.exchange(false, std::memory_order_relaxed);
}

TestHold& JackServerWatchFaults::question_hold() noexcept {
    return g_question_hold;
}

} // namespace sorvel
