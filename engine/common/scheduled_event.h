#pragma once
// One time-stamped timeline event: a MIDI-style note or controller message for a track's
// instrument, a metronome click, a plug-in parameter change or a master-strip parameter
// change. A plain value record; the numbers of both enumerations are part of the interface.
#include <cstdint>

namespace sorvel {

enum class EventType : std::uint8_t {
    NoteOn = 0,            // data1 key, data2 velocity (0 acts as note-off)
    NoteOff = 1,           // data1 key, data2 release velocity
    CC = 2,                // data1 controller, data2 value
    ProgramChange = 3,     // data1 program
    TempoChange = 4,       // carried in lists; tempo itself lives in the tempo map
    MetronomeClick = 5,    // data1 non-zero: accented
    PluginParameter = 6,   // plugin_node_id, plugin_param_id, plugin_param_value
    PitchBend = 7,         // data2 * 128 + data1 - 8192
    ChannelAftertouch = 8, // data1 pressure
    MasterParameter = 9,   // plugin_param_id a MasterTarget, plugin_param_value the value
    PolyAftertouch = 10,   // data1 key, data2 pressure
    NoteExpression = 11,   // note_id, plugin_param_id expression type, value, data1 key
};

enum class MasterTarget : std::uint32_t {
    MasterGain = 0,
    WidthAmount = 1,
    WidthMidGainDb = 2,
    WidthSideGainDb = 3,
    WidthMonoMakerHz = 4,
};

// [any] The kinds that go to a track's instrument or sampler.
constexpr bool is_instrument_event(EventType type) noexcept {
    switch (type) {
    case EventType::NoteOn:
    case EventType::NoteOff:
    case EventType::CC:
    case EventType::ProgramChange:
    case EventType::PitchBend:
    case EventType::ChannelAftertouch:
    case EventType::PolyAftertouch:
    case EventType::NoteExpression:
        return true;
    default:
        return false;
    }
}

struct ScheduledEvent {
    EventType type = EventType::NoteOn;
    std::int64_t sample_position = 0; // absolute timeline position; the scheduler's sort key
    double beat_position = 0.0;       // carried for readers; never used for ordering
    std::uint8_t channel = 0;         // 0..15; selects the track when track_index < 0
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    std::int32_t track_index = -1; // -1: resolve through the channel
    std::uint32_t plugin_node_id = 0;
    std::uint32_t plugin_param_id = 0;
    float plugin_param_value = 0.0f;
    std::int32_t note_id = -1;       // -1: none
    std::uint8_t effect_channel = 0; // non-zero: for the track's effect sampler
};

} // namespace sorvel
