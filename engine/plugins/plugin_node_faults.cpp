// The plug-in node's fault state: why it bypassed itself, which of those causes hold in the
// mix and in a block, and the record an offline render reads of the blocks its plug-in left
// unprocessed.
#include "engine/plugins/plugin_node.h"

#include "engine/platform/thread.h"

namespace sorvel {

const char* PluginNode::fault_text(PluginFault cause) noexcept {
    switch (cause) {
    case PluginFault::None:
        return "";
    case PluginFault::OverBudget:
        return "auto-bypassed after exceeding the callback budget";
    case PluginFault::Exception:
        return "auto-bypassed after an exception in process()";
    case PluginFault::BufferGuard:
        return "auto-bypassed after a block its processing buffers could not hold";
    case PluginFault::OversizedBlock:
        return "dropped a block exceeding the activated max";
    case PluginFault::Forced:
        return "auto-bypassed by a test";
    case PluginFault::WorkerLost:
        return "its sandbox worker was lost";
    case PluginFault::SkippedBlock:
        return "its sandbox worker did not process a block";
    case PluginFault::NotLoaded:
        return "the plug-in is not loaded";
    case PluginFault::ProcessFailed:
        return "process() reported a failure";
    case PluginFault::Inactive:
        return "the plug-in is not active";
    }
    return "";
}

void PluginNode::clear_auto_bypass() noexcept {
    auto_bypass_.store(PluginFault::None, std::memory_order_relaxed);
    over_budget_blocks_ = 0;
    grace_blocks_ = kGraceBlocks;
}

void PluginNode::raise_auto_bypass(PluginFault cause) noexcept {
    // Relaxed: a lone value read at the next block or by a control thread's query.
    if (cause != PluginFault::OverBudget) {
        auto_bypass_.store(cause, std::memory_order_relaxed);
        return;
    }
    // The budget's trip runs on the processing thread while a control thread may raise a
    // fault (a lost worker): the exchange never replaces that fault.
    PluginFault none = PluginFault::None;
    auto_bypass_.compare_exchange_strong(none, cause, std::memory_order_relaxed);
}

bool PluginNode::auto_bypass_holds() const noexcept {
    const PluginFault cause = auto_bypass_cause();
    // Relaxed: a control-side flag, set and read around a render on control threads.
    return cause != PluginFault::None && (cause != PluginFault::OverBudget ||
                                          !offline_render_mode_.load(std::memory_order_relaxed));
}

bool PluginNode::auto_bypass_halts_block() const noexcept {
    const PluginFault cause = auto_bypass_cause();
    return cause != PluginFault::None &&
           (cause != PluginFault::OverBudget || caller_has_device_clock());
}

void PluginNode::note_block_failure(PluginFault cause) noexcept {
    if (cause == PluginFault::None || cause == PluginFault::OverBudget)
        return;
    // Relaxed: in a render the node runs on the rendering thread, which reads the record
    // between blocks; live, nothing reads it until a render clears it.
    if (block_failure_.load(std::memory_order_relaxed) == PluginFault::None)
        block_failure_.store(cause, std::memory_order_relaxed);
}

void PluginNode::fail_block(PluginFault cause) noexcept {
    raise_auto_bypass(cause);
    note_block_failure(cause);
}

void PluginNode::clear_block_failure() noexcept {
    // Relaxed: as in note_block_failure.
    block_failure_.store(PluginFault::None, std::memory_order_relaxed);
}

std::string PluginNode::block_failure_text() const {
    const PluginFault cause = block_failure();
    if (cause == PluginFault::WorkerLost) {
        const std::string reason = offline_reason();
        if (!reason.empty())
            return reason;
    }
    return fault_text(cause);
}

} // namespace sorvel
