#pragma once
// Which track a note-routed timeline event is for.
#include "engine/common/scheduled_event.h"

#include <array>
#include <cstdint>

namespace sorvel {

// [any] The event's own track, or for an event without one the track its MIDI channel maps
// to; -1 when the channel is above 15 or unmapped, or the track is not below track_count.
inline std::int64_t resolve_event_track(const ScheduledEvent& event, std::uint64_t track_count,
                                        const std::array<std::int32_t, 16>& channel_map) noexcept {
    std::int64_t track = event.track_index;
    if (track < 0) {
        if (event.channel >= channel_map.size())
            return -1;
        track = channel_map[event.channel];
        if (track < 0)
            return -1;
    }
    return static_cast<std::uint64_t>(track) < track_count ? track : -1;
}

} // namespace sorvel
