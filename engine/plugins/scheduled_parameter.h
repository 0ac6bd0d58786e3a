#pragma once
// A plug-in parameter change from the timeline, applied at its offset in the block. Shared by the
// live callback's dispatch and the offline render pass.
#include "engine/common/scheduled_event.h"
#include "engine/plugins/plugin_node.h"

#include <cstdint>

namespace sorvel {

// [audio] No allocation; a back end that fails the change loses that change only.
inline void apply_scheduled_parameter(PluginNode& node, const ScheduledEvent& event,
                                      std::uint64_t offset) noexcept {
    try {
        node.set_parameter(event.plugin_param_id, static_cast<double>(event.plugin_param_value),
                           true, static_cast<std::int32_t>(offset));
    } catch (...) {
    }
}

} // namespace sorvel
