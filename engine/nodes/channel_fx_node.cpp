/*
 * Delays a block and runs the inserts over the result, and decides when both can be skipped.
 */
#include "engine/nodes/channel_fx_node.h"

#include "engine/nodes/mixer_node.h"

namespace sorvel {

ChannelFxNode::ChannelFxNode() {
    num_inputs = 2;
    num_outputs = 2;
}

void ChannelFxNode::process(AudioBlock& block, std::uint64_t frames) {
    if (frames == 0)
        return;
    // Reported before the early return, so the line learns of muting as well as unmuting.
    line_.track_mute(silenced());
    if (silenced()) {
        zero_block(block, frames); // the inserts do not run, the line does not advance
        output_silent = true;
        return;
    }
    const bool drained = line_.run(block.samples, frames, input_silent);
    // The inserts are told of silence only once the delayed tail is out too.
    const bool silent = input_silent && drained;
    output_silent = chain_.walk(0, chain_.size(), block, frames, thread_buffers, silent);
}

bool ChannelFxNode::try_sleep(std::uint64_t frames) {
    line_.track_mute(silenced());
    if (silenced())
        return true;
    if (line_.has_undrained_tail())
        return false;
    return chain_.all_may_sleep(frames);
}

} // namespace sorvel
