#pragma once
// A plug-in node loaded and activated off the graph, waiting to be published or swapped in.
#include "engine/plugins/plugin_node.h"

#include <cstdint>
#include <memory>
#include <string>

namespace sorvel {

// Owns its node until publication or a swap takes it (the holder is then empty). Destroying a
// holder that still owns its node deactivates and deletes the node on the destroying thread.
struct PreparedPluginNode {
    std::unique_ptr<PluginNode> node;
    // The block size the node was prepared for, in frames.
    std::uint64_t prepared_block = 0;
    // The operation that made it; the name used in messages and for the control lock.
    std::string label;

    PreparedPluginNode() = default;
    PreparedPluginNode(std::unique_ptr<PluginNode> n, std::uint64_t block, std::string name)
        : node(std::move(n)), prepared_block(block), label(std::move(name)) {}
    PreparedPluginNode(const PreparedPluginNode&) = delete;
    PreparedPluginNode& operator=(const PreparedPluginNode&) = delete;
    // [control] Deactivates the node before it is deleted.
    ~PreparedPluginNode() {
        if (node)
            node->deactivate();
    }
    // [any] True while the holder owns a node.
    bool valid() const noexcept { return node != nullptr; }
};

} // namespace sorvel
