#pragma once
// State of the engine's live MIDI: per-track capture buffers, the visual ring for the user
// interface, the block intake's target lists and its counters. AudioEngine owns one and runs
// the intake (live_midi.cpp); this header holds the records and storage only.
#include "engine/common/spsc_ring.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace sorvel {

// One captured event of a track.
struct CapturedMidiEvent {
    std::int64_t sample_pos = 0; // timeline sample
    std::uint32_t value32 = 0;
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    std::uint8_t cycle = 0; // low byte of the loop-cycle counter at capture
    std::uint8_t kind = 0;
    std::uint8_t index2 = 0;
};

// One entry of the visual ring.
struct LiveCapturedMidiEvent {
    std::int32_t track_index = 0;
    std::int64_t sample_pos = 0;
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
};

struct LiveMidiState {
    static constexpr std::uint64_t kVisualSlots = 8192;
    static constexpr std::size_t kCaptureReserve = 4096;
    static constexpr std::size_t kEventsPerRing = 64;

    // Capture buffers: appended by the audio thread within their reserved capacity, read and
    // emptied by control threads under the graph lock only.
    std::vector<std::vector<CapturedMidiEvent>> capture;
    // Audio thread produces, drain_live_midi_events consumes.
    SpscRing<LiveCapturedMidiEvent, kVisualSlots> visual;
    // Rebuilt by every intake inside reserved storage (audio thread only).
    std::vector<std::uint32_t> monitor_targets;
    std::vector<std::uint32_t> capture_targets;
    std::uint64_t last_intake_ticks = 0; // audio thread only
    std::atomic<std::int64_t> capture_start_sample{0};

    // Relaxed counters: independent counts read for reports.
    std::atomic<std::uint64_t> events_seen{0};
    std::atomic<std::uint64_t> panics_applied{0};
    std::atomic<std::uint64_t> capture_events_dropped{0};
    std::atomic<std::uint64_t> live_events_dropped{0};

    LiveMidiState() {
        monitor_targets.reserve(64);
        capture_targets.reserve(64);
    }
};

} // namespace sorvel
