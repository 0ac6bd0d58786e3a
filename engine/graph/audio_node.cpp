/*
 * Fallback behaviour for nodes that override only process, plus the destruction record every node
 * leaves.
 */
#include "engine/graph/audio_node.h"

#include "engine/graph/node_lifetime.h"

namespace sorvel {

// Derived destructors have already finished here, so the recorder gets only the base part of the
// node.
AudioNode::~AudioNode() {
    record_node_destruction(this);
}

void AudioNode::set_sidechain_input(const float*, std::uint64_t, std::int32_t) {}

const float* AudioNode::aux_output(std::int32_t) const {
    return nullptr;
}

bool AudioNode::requires_callback_thread() const {
    return false;
}

SleepKind AudioNode::sleep_kind() const {
    return SleepKind::Never;
}

// Overriding sleep_kind alone therefore never skips a block.
bool AudioNode::try_sleep(std::uint64_t) {
    return false;
}

} // namespace sorvel
