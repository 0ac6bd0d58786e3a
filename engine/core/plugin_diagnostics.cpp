// The drain of the plug-in nodes' pending real-time diagnostics.
#include "engine/core/audio_engine.h"
#include "engine/plugins/plugin_node.h"

namespace sorvel {

namespace {

// Holds the command drain off the node list for its lifetime, also while an exception leaves.
class StructureAccessHold {
public:
    explicit StructureAccessHold(AudioEngine& engine) : engine_(engine) {
        engine_.begin_structure_access();
    }
    ~StructureAccessHold() { engine_.end_structure_access(); }
    StructureAccessHold(const StructureAccessHold&) = delete;
    StructureAccessHold& operator=(const StructureAccessHold&) = delete;

private:
    AudioEngine& engine_;
};

} // namespace

std::vector<std::string> AudioEngine::consume_plugin_diagnostics() {
    std::vector<std::string> out;
    const StructureAccessHold hold(*this);
    for (const std::unique_ptr<PluginNode>& node : plugin_nodes()) {
        std::string text = node->consume_diagnostics();
        if (!text.empty())
            out.push_back(node->plugin_name() + ": " + text);
    }
    return out;
}

} // namespace sorvel
