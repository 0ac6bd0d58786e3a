#pragma once
// A process-wide record of node destructions by address. A holder of a plain node pointer that
// may outlive the node (a Python reference to an engine-owned node) notes the address's mark
// when it receives the pointer and compares before each use: a different mark means the node
// was destroyed, and whatever lives at that address now (a new node the allocator placed
// there) is not the node it was given.
//
// A use hold pins a node for the length of one call: it is granted only while the address
// still carries the holder's mark. An owner ends a node through retire_node, which records a
// new mark at once (no hold is granted from then on) and frees the node when no hold stands:
// at once, or on the thread that ends the last hold. So a node destroyed from inside a call
// that uses it (an argument's conversion, a callback of the node's own work) or on another
// thread stays valid until that call is done. Granting, ending and retiring happen under one
// mutex, so a use and a destruction on two threads are ordered.
//
// Threads: holds are taken and ended, and nodes retired and freed, on control threads only
// (never on the audio thread or a graph worker). The record is guarded by its own mutex, held
// only inside the calls below (never while a node is freed). It keeps one entry per address a
// node ever occupied, so it grows with the distinct addresses, not with the number of nodes
// made.
#include <cstdint>

namespace sorvel {

class AudioNode;

// [control] Frees a node that nothing uses any more (its owner's way: a plug-in is deactivated
// first). Called once per retired node, on the thread that retired it or ended its last hold.
using NodeRelease = void (*)(AudioNode* node) noexcept;

// The free of a retired node that fell to the thread ending its last use hold; empty
// otherwise. The thread runs it once, where it may block (a plug-in's deactivation).
class PendingNodeRelease {
public:
    PendingNodeRelease() noexcept = default;
    PendingNodeRelease(AudioNode* node, NodeRelease release) noexcept
        : node_(node), release_(release) {}
    explicit operator bool() const noexcept { return node_ != nullptr; }
    // [control] Frees the node; nothing when empty.
    void run() const noexcept {
        if (node_ != nullptr)
            release_(node_);
    }

private:
    AudioNode* node_ = nullptr;
    NodeRelease release_ = nullptr;
};

// [control] Records that the node at this address is being destroyed. Called by the
// destructor.
void record_node_destruction(const AudioNode* node) noexcept;

// [control] The mark of the last destruction recorded at this address, 0 when there was none.
// Each destruction gets a new mark.
std::uint64_t node_destruction_mark(const AudioNode* node) noexcept;

// [control] Pins the node against being freed when its address still carries `mark`; false
// (nothing pinned) when the node was destroyed or retired since. Holds count; each granted one
// ends with end_node_use. Allocates on an address's first hold; throws std::bad_alloc.
bool begin_node_use(const AudioNode* node, std::uint64_t mark);

// [control] Ends one hold granted by begin_node_use. When it was the last hold of a node
// retired meanwhile, the node's free falls to the caller: it runs the result (once), else the
// result is empty.
[[nodiscard]] PendingNodeRelease end_node_use(const AudioNode* node) noexcept;

// [control] Ends the node's life for its users: it gets a new mark, so no hold is granted from
// here on and every object noted with the old mark refuses use. `release` frees it now when no
// hold stands, else on the thread that ends the last hold. The caller has taken the node out
// of every structure that reaches it; until `release` runs, the node's state stays as the
// calls still using it leave it.
void retire_node(AudioNode* node, NodeRelease release) noexcept;

} // namespace sorvel
