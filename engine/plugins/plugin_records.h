#pragma once
// Plain records that the in-process plug-in back ends fill for the plug-in node: one audio
// bus of a hosted plug-in, one parameter's description. Independent copies, no ownership.
#include <cstdint>
#include <string>

namespace sorvel {

// One audio bus (VST 3) or audio port (CLAP) of a hosted plug-in.
struct PluginBusInfo {
    bool is_input = false;  // false: an output bus
    std::int32_t index = 0; // within its direction
    std::int32_t channels = 0;
    bool is_main = false;
    bool active = false; // the host feeds or reads it
    std::string name;
};

// One plug-in parameter's description and current value.
struct ParameterInfoResult {
    std::uint32_t id = 0;
    std::string title;
    std::string short_title;
    std::string units;
    std::int32_t step_count = 0;
    double default_normalized_value = 0.0;
    std::int32_t flags = 0;
    double min = 0.0;
    double max = 1.0;
    double plain_value = 0.0;
    std::string display_string;
};

} // namespace sorvel
