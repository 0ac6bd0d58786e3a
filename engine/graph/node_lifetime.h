#pragma once
// A process-wide record of node destructions by address. A holder of a plain node pointer that
// may outlive the node (a Python reference to an engine-owned node) notes the address's mark
// when it receives the pointer and compares before each use: a different mark means the node
// was destroyed, and whatever lives at that address now (a new node the allocator placed
// there) is not the node it was given.
//
// A use hold pins a node for the length of one call: it is granted only while the address
// still carries the holder's mark, and a destroyer that asks first (begin_node_destruction)
// is refused while any hold stands. Granting and refusing happen under one mutex, so a use
// and a destruction on two threads are ordered: the use either finishes first or sees the
// destruction.
//
// Threads: nodes are destroyed on control threads only (never on the audio thread or a graph
// worker); the record is guarded by its own mutex, taken only there and by the calls below.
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

// [control] Pins the node against begin_node_destruction when its address still carries
// `mark`; false (nothing pinned) when the node was destroyed since. Holds count; each granted
// one ends with end_node_use. Allocates on an address's first hold; throws std::bad_alloc.
bool begin_node_use(const AudioNode* node, std::uint64_t mark);
// [control] Ends one hold granted by begin_node_use.
void end_node_use(const AudioNode* node) noexcept;

// [control] For a destroyer that can wait (a retire list): false while a use hold stands, else
// records the destruction at once (a new mark, so no hold is granted from here on) and the
// caller destroys the node.
bool begin_node_destruction(const AudioNode* node) noexcept;

} // namespace sorvel
