#pragma once
// The one text for a plug-in that kept its processing mode when asked to switch it, whether it
// runs in process or in a sandbox worker. [any]; allocates.
#include <string>

namespace sorvel {

// "the plug-in refused the switch to offline render mode", or to realtime render mode.
inline std::string refused_mode_switch_text(bool offline) {
    return std::string("the plug-in refused the switch to ") + (offline ? "offline" : "realtime") +
           " render mode";
}

} // namespace sorvel
