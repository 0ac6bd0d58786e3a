/*
 * Holds one watch pointer per thread, which nested scopes save and put back like a stack.
 */
#include "engine/common/block_wait_watch.h"

namespace sorvel {
namespace {

thread_local BlockWaitWatch* t_watch = nullptr;

} // namespace

BlockWaitWatch* current_block_wait_watch() noexcept {
    return t_watch;
}

ScopedBlockWaitWatch::ScopedBlockWaitWatch(BlockWaitWatch* watch) noexcept : previous_(t_watch) {
    t_watch = watch;
}

ScopedBlockWaitWatch::~ScopedBlockWaitWatch() {
    // Nested scopes must therefore end innermost first.
    t_watch = previous_;
}

} // namespace sorvel
