#pragma once
// Records and pure helpers of the MIDI input path: the callback packets, the per-source time
// base, UMP decoding and the input statistics. Nothing here locks or allocates, except the
// test helpers at the end, which build local objects and return lists.
#include "engine/common/midi_in_event.h"
#include "engine/midi/midi_endpoint_info.h"
#include "engine/platform/sim/midi_byte_stream.h"

#include <array>
#include <cstdint>
#include <vector>

namespace sorvel {

// One WinMM callback message, copied as it came.
struct WinmmCallbackPacket {
    std::uint32_t time_ms = 0;  // since the port's start
    std::uint16_t length = 0;   // valid bytes in data (0-256)
    std::uint8_t long_data = 0; // 1: the bytes come from a SysEx buffer
    std::uint8_t error = 0;     // 1: long error, or a buffer beyond 256 bytes
    std::array<std::uint8_t, 256> data{};
};

// One received Universal MIDI Packet.
struct UmpCallbackPacket {
    std::uint64_t timestamp = 0; // MIDI Services clock ticks
    std::uint64_t unique_id = 0; // endpoint record of this connection and the packet's group
    std::uint8_t group = 0;
    std::uint8_t word_count = 0; // 1-4
    std::array<std::uint32_t, 4> words{};
};

// The time base of one MIDI source and the state of its mapping onto the performance counter.
// Owned by whichever thread maps the source's stamps (the MIDI owner), never shared.
struct MidiTimestampMapper {
    std::uint64_t base_native = 0;
    std::uint64_t base_qpc = 0;
    std::uint64_t native_frequency = 0;
    std::uint64_t qpc_frequency = 0;
    std::uint64_t wrap_offset = 0;
    std::uint64_t last_native = 0;
    std::uint64_t last_qpc = 0;
    std::uint32_t last_native32 = 0;
    std::uint64_t regressions = 0;
    std::uint64_t future_clamps = 0;
    bool wraps_at_32_bits = false;
    bool has_last_native = false;
    bool has_last_qpc = false;
};

// The input statistics snapshot (field order is the order callers report them in).
struct WindowsMidiQueueStats {
    std::uint64_t callback_packets = 0;
    std::uint64_t delivered_packets = 0;
    std::uint64_t callback_drops = 0;
    std::uint64_t downstream_drops = 0;
    std::uint64_t invalid_packets = 0;
    std::uint64_t panic_requests = 0;
    std::uint64_t pending_panic_requests = 0;
    std::uint64_t panic_deliveries = 0;
    std::uint64_t timestamp_regressions = 0;
    std::uint64_t timestamp_future_clamps = 0;
    std::uint64_t realtime_bytes_filtered = 0;
    std::uint64_t sysex_packets = 0;
    std::uint32_t maximum_callback_depth = 0;
    std::uint32_t callback_capacity = 1023;
    bool callback_used_python = false;
    bool callback_used_qt = false;
    bool callback_used_logging = false;
    bool callback_blocked = false;
    bool callback_allocated = false;
};

// [any] Maps one native stamp onto the counter, updating the mapper's history and counts;
// false (a regression counted) when the stamp goes backwards or the time base is unusable.
// Real-time safe.
bool map_timestamp_to_qpc(MidiTimestampMapper& mapper, std::uint64_t native, std::uint64_t now,
                          std::uint64_t& out_qpc) noexcept;

// [any] Decodes a MIDI 1.0 (type 2) or MIDI 2.0 (type 4) channel-voice packet; false for
// anything else. Real-time safe.
bool decode_ump_packet(const std::uint32_t* words, std::uint32_t word_count,
                       std::uint64_t host_time, MidiInEvent& out) noexcept;

// [any] Bytes of a MIDI 1.0 message by its status byte: 0 below 0x80, 2 for 0xC0-0xDF, 0xF1
// and 0xF3, 3 for the other channel messages and 0xF2, 1 for the other system bytes.
constexpr std::uint32_t midi1_message_length(std::uint8_t status) noexcept {
    return static_cast<std::uint32_t>(sim::midi_message_length(status));
}

// [any] Packet size in words for a UMP message type (the top nibble of the first word).
std::uint32_t ump_words_for_type(std::uint32_t message_type) noexcept;

// ---- test helpers over local objects; [any], allocate ----

struct TimestampSequenceResult {
    std::vector<std::uint64_t> mapped_qpc;
    std::uint64_t regressions = 0;
    std::uint64_t future_clamps = 0;
};

// Fills a fresh WinMM-shaped (resp. UMP-shaped) callback ring that nothing drains.
WindowsMidiQueueStats winmm_callback_burst_for_test(std::uint64_t packets);
WindowsMidiQueueStats midi_services_callback_burst_for_test(std::uint64_t packets);
// Maps pairs of native stamps and arrival times through a fresh mapper based on the first pair.
TimestampSequenceResult
timestamp_sequence_for_test(const std::vector<std::uint64_t>& native_timestamps,
                            const std::vector<std::uint64_t>& arrival_qpc,
                            std::uint64_t native_frequency, std::uint64_t qpc_frequency,
                            bool wraps_at_32_bits);
// Splits words into packets (an incomplete last packet is left out) and decodes each.
std::vector<MidiInEvent> windows_midi_decode_ump_for_test(const std::vector<std::uint32_t>& words,
                                                          std::uint64_t host_time);

// [any]
inline std::uint64_t windows_midi_test_input_id() noexcept {
    return kMidiTestInputId;
}
inline std::uint64_t windows_midi_test_output_id() noexcept {
    return kMidiTestOutputId;
}

} // namespace sorvel
