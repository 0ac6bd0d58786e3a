// The drain of the plug-in nodes' pending real-time diagnostics.
#include "engine/core/audio_engine.h"
#include "engine/core/structure_access_hold.h"
#include "engine/plugins/plugin_node.h"

namespace sorvel {

std::vector<std::string> AudioEngine::consume_plugin_diagnostics() {
    std::vector<std::string> out;
    const StructureRead read(*this);
    for (const std::unique_ptr<PluginNode>& node : plugin_nodes()) {
        std::string text = node->consume_diagnostics();
        if (!text.empty())
            out.push_back(node->plugin_name() + ": " + text);
    }
    return out;
}

} // namespace sorvel
