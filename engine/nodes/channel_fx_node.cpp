#include "engine/nodes/channel_fx_node.h"

#include <cstring>

namespace sorvel {

ChannelFxNode::ChannelFxNode() {
    num_inputs = 2;
    num_outputs = 2;
}

void ChannelFxNode::process(AudioBlock& block, std::uint64_t frames) {
    if (frames == 0)
        return;
    const bool silenced = this->silenced();
    line_.track_mute(silenced);
    if (silenced) {
        std::memset(block.samples, 0,
                    frames * static_cast<std::uint64_t>(block.channels) * sizeof(float));
        output_silent = true;
        return;
    }
    const bool drained = line_.run(block.samples, frames, input_silent);
    const bool silent = input_silent && drained;
    output_silent = chain_.walk(0, chain_.size(), block, frames, thread_buffers, silent);
}

bool ChannelFxNode::try_sleep(std::uint64_t frames) {
    const bool silenced = this->silenced();
    line_.track_mute(silenced);
    if (silenced)
        return true;
    if (line_.has_undrained_tail())
        return false;
    return chain_.all_may_sleep(frames);
}

} // namespace sorvel
