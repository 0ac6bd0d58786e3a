#pragma once
// A process-wide record of node destructions by address. A holder of a plain node pointer that
// may outlive the node (a Python reference to an engine-owned node) notes the address's mark
// when it receives the pointer and compares before each use: a different mark means the node
// was destroyed, and whatever lives at that address now (a new node the allocator placed
// there) is not the node it was given.
//
// Threads: nodes are destroyed on control threads only (never on the audio thread or a graph
// worker); the record is guarded by its own mutex, taken only there and by the lookup below.
// It keeps one entry per address a node ever occupied, so it grows with the distinct
// addresses, not with the number of nodes made.
#include <cstdint>

namespace sorvel {

class AudioNode;

// [control] Records that the node at this address is being destroyed. Called by the
// destructor.
void record_node_destruction(const AudioNode* node) noexcept;

// [control] The mark of the last destruction recorded at this address, 0 when there was none.
// Each destruction gets a new mark.
std::uint64_t node_destruction_mark(const AudioNode* node) noexcept;

} // namespace sorvel
