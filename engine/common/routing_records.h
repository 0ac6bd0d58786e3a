#pragma once
// Records of the engine's mix plan that the application reads as copies: one output routing
// (a track strip or a bus into a bus) and one send from a track strip to a bus.
#include <cstdint>

namespace sorvel {

struct RoutingEntry {
    std::int32_t source_id = 0; // track index, or bus id when is_bus_source
    std::int32_t dest_id = 0;   // bus id
    bool is_bus_source = false;
};

struct BusSend {
    std::int32_t strip_index = 0;
    std::int32_t bus_id = 0;
    float level = 0.0f; // linear; at or below 0 the send is removed
    bool pre_fader = false;
};

} // namespace sorvel
