#pragma once
// Records of the MIDI output path: scheduled and captured packets, the output statistics and
// the owner's output state. ump_to_midi1 is pure.
#include "engine/common/spsc_ring.h"
#include "engine/midi/midi_output_budget.h"
#include "engine/platform/sim/midi_winmm.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace sorvel {

// One packet waiting to be sent.
struct ScheduledUmpPacket {
    std::uint64_t destination = 0;            // endpoint unique id, or kMidiTestOutputId
    std::uint64_t destination_generation = 0; // the test destination's; 0 for real endpoints
    std::uint64_t due_qpc = 0;
    std::uint64_t sequence = 0; // acceptance order, from 1
    std::array<std::uint32_t, 4> words{};
    std::uint8_t word_count = 0;
    std::uint8_t future = 0;     // 1: the requested time lay after acceptance
    std::uint32_t selection = 0; // the output selection it was accepted under (the budget's)
};

// One packet delivered to the in-process test destination.
struct CapturedUmpPacket {
    std::uint64_t destination_unique_id = 0;
    std::uint64_t due_qpc = 0;
    std::uint64_t sent_qpc = 0;
    std::uint64_t sequence = 0;
    std::array<std::uint32_t, 4> words{};
    std::array<std::uint8_t, 3> midi1_bytes{};
    std::uint8_t word_count = 0;
    std::uint8_t midi1_length = 0;
};

// The output statistics snapshot (field order is the order callers report them in).
struct WindowsMidiOutputStats {
    std::uint64_t enqueue_calls = 0;
    std::uint64_t enqueued_packets = 0;
    std::uint64_t sent_packets = 0;
    std::uint64_t scheduled_packets = 0;
    std::uint64_t queue_drops = 0;
    std::uint64_t invalid_packets = 0;
    std::uint64_t disconnected_drops = 0;
    std::uint64_t protocol_rejections = 0;
    std::uint64_t native_send_failures = 0;
    std::uint64_t late_packets = 0;
    std::uint64_t capture_drops = 0;
    std::uint32_t maximum_queue_depth = 0;
    std::uint32_t queue_capacity = 4096;
    std::uint64_t qpc_frequency = 0;
    bool bounded = true;
    bool native_calls_owner_thread_only = true;
};

// Result of ump_to_midi1.
enum class Midi1Translation : std::uint8_t { Translated = 0, NotRepresentable = 1, Invalid = 2 };

// [any] The MIDI 1.0 bytes of a packet (length 0 unless translated). Real-time safe.
Midi1Translation ump_to_midi1(const std::uint32_t* words, std::uint32_t word_count,
                              std::array<std::uint8_t, 3>& bytes, std::uint8_t& length) noexcept;

// The backend's output side. Counters are atomic (relaxed: independent counts read one by one
// for statistics); the inbox is guarded by the output lock; the heap and the WinMM output
// belong to the owner thread; the capture ring is written by the owner under the state lock
// and read by one drain at a time. The budget counts the packets of the current output
// selection in the inbox and the heap; a new selection is started under the state lock.
struct MidiOutputState {
    static constexpr std::uint32_t kInboxSlots = 2048;
    static constexpr std::uint32_t kHeapSlots = 4096;
    static constexpr std::uint64_t kCaptureSlots = 4096;

    struct Counters {
        std::atomic<std::uint64_t> enqueue_calls{0}, enqueued_packets{0}, sent_packets{0},
            scheduled_packets{0}, queue_drops{0}, invalid_packets{0}, disconnected_drops{0},
            protocol_rejections{0}, native_send_failures{0}, late_packets{0}, capture_drops{0};
        std::atomic<std::uint32_t> maximum_queue_depth{0};
    } counters;

    std::mutex lock; // the output lock: the inbox only
    std::array<ScheduledUmpPacket, kInboxSlots> inbox{};
    std::uint32_t inbox_read = 0, inbox_write = 0, inbox_count = 0;

    std::array<ScheduledUmpPacket, kHeapSlots> heap{};
    std::uint32_t heap_size = 0;

    MidiOutputBudget budget;
    std::atomic<std::uint64_t> sequence{0};

    SpscRing<CapturedUmpPacket, kCaptureSlots> capture;

    sim::MidiOutHandle winmm_handle = nullptr;
    std::uint64_t winmm_unique_id = 0;
    std::uint32_t winmm_device_index = 0;
    std::uint64_t opened_ahead_for = 0; // sequence of the packet the owner last opened ahead for
};

} // namespace sorvel
