#pragma once
// What an insert chain needs of an insert: a graph node that the host runs inline on its own
// block, plus the side-effect-free sleep question the host asks before it lets a whole chain
// sleep. The plug-in node implements it; the chain never sees the plug-in node itself.
#include "engine/graph/audio_node.h"

#include <cstdint>

namespace sorvel {

class InsertTarget : public AudioNode {
public:
    // [node] Whether a silent block could be skipped; no side effects. Real-time safe.
    virtual bool may_sleep(bool input_silent, std::uint64_t frames) const noexcept = 0;
};

} // namespace sorvel
