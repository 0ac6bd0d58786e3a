/*
 * Counts open scopes per thread and answers from that count or the thread's role.
 */
#include "engine/plugins/processing_thread.h"

#include "engine/platform/thread.h"

namespace sorvel {
namespace {

// Open scopes of the calling thread.
thread_local int t_processing_depth = 0;

} // namespace

ProcessingThreadScope::ProcessingThreadScope() noexcept {
    ++t_processing_depth;
}

ProcessingThreadScope::~ProcessingThreadScope() {
    // Closing the inner of two scopes leaves 1, so the mark holds.
    --t_processing_depth;
}

bool on_processing_thread() noexcept {
    return t_processing_depth > 0 || is_realtime_role(current_thread_role());
}

} // namespace sorvel
