#pragma once
// Nodes the audio thread takes out of the engine's structures but must not free: an intrusive
// lock-free stack linked through AudioNode::retired_next. Pushing neither allocates nor
// frees; a control thread takes the whole stack at once and frees the nodes there.
//
// Threads: push from any thread (the command drain on the audio thread in practice);
// take_all from control threads. Since take_all only ever swaps the whole list out, a node is
// never popped alone and the ABA problem cannot arise.
#include "engine/graph/audio_node.h"

#include <atomic>

namespace sorvel {

class RetiredNodeStack {
public:
    // [any] The stack takes the node; it must be in no graph and no list any more.
    void push(AudioNode* node) noexcept {
        if (!node)
            return;
        // Relaxed load: the compare-and-swap below re-checks the head.
        AudioNode* head = head_.load(std::memory_order_relaxed);
        do {
            node->retired_next = head;
            // Release pairs with the acquire exchange in take_all: the link and everything the
            // pusher did to the node are visible to the thread that frees it.
        } while (!head_.compare_exchange_weak(head, node, std::memory_order_release,
                                              std::memory_order_relaxed));
    }

    // [control] The whole list, newest first (null when empty); the caller owns the nodes.
    AudioNode* take_all() noexcept {
        // Acquire pairs with the release compare-and-swap in push.
        return head_.exchange(nullptr, std::memory_order_acquire);
    }

    // [any] True when nothing waits (a snapshot).
    bool empty() const noexcept { return head_.load(std::memory_order_relaxed) == nullptr; }

private:
    std::atomic<AudioNode*> head_{nullptr};
};

} // namespace sorvel
