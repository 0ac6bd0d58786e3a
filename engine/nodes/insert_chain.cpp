/*
 * Runs a list of plug-in slots in place on one block, handing a silence flag from insert to
 * insert, and answers two questions about the list as a whole. Every loop is bounded by size(),
 * which is 0 without a lookup, so find never calls an empty std::function.
 */
#include "engine/nodes/insert_chain.h"

#include <algorithm>

namespace sorvel {

bool InsertChain::walk(std::size_t begin, std::size_t end, AudioBlock& block, std::uint64_t frames,
                       ThreadBuffers* buffers, bool silent) const {
    end = std::min(end, size());
    for (std::size_t i = begin; i < end; ++i) {
        const PluginSlot& slot = (*slots_)[i];
        if (slot.bypass)
            continue;
        InsertTarget* insert = find(slot.node_id);
        if (insert == nullptr)
            continue;
        insert->thread_buffers = buffers;
        insert->input_silent = silent;
        // A sleeping insert leaves the flag set, so the next one may sleep too; with sound at the
        // input, try_sleep is not even asked.
        if (silent && insert->try_sleep(frames)) {
            insert->output_silent = true;
            continue;
        }
        insert->process(block, frames);
        silent = insert->output_silent;
    }
    return silent;
}

bool InsertChain::requires_callback_thread() const {
    const std::size_t n = size();
    for (std::size_t i = 0; i < n; ++i)
        if (const InsertTarget* insert = find((*slots_)[i].node_id);
            insert != nullptr && insert->requires_callback_thread())
            return true;
    return false;
}

bool InsertChain::all_may_sleep(std::uint64_t frames) const {
    const std::size_t n = size();
    for (std::size_t i = 0; i < n; ++i) {
        const PluginSlot& slot = (*slots_)[i];
        if (slot.bypass)
            continue;
        // Asked as if the input were silent, whatever the block holds; an empty chain gives true.
        if (const InsertTarget* insert = find(slot.node_id);
            insert != nullptr && !insert->may_sleep(true, frames))
            return false;
    }
    return true;
}

} // namespace sorvel
