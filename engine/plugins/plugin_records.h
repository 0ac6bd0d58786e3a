#pragma once
// Records the in-process plug-in back ends fill for the node: one audio bus of a hosted
// plug-in and one parameter's description. Plain values, copied freely.
#include <cstdint>
#include <string>

namespace sorvel {

struct PluginBusInfo {
    bool is_input = false;
    std::int32_t index = 0;
    std::int32_t channels = 0; // the negotiated count where known
    bool is_main = false;
    bool active = false;
    std::string name; // ASCII
};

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
