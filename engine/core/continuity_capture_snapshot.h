#pragma once
// What a stopped continuity capture hands out: the retained frames, oldest first, and the
// probe configuration they were made with. A plain value; copies share nothing.
#include <cstdint>
#include <vector>

namespace sorvel {

struct ContinuityCaptureSnapshot {
    std::vector<float> internal_output; // channel 0 of each retained rendered frame
    std::vector<float> loopback_input;  // empty unless loopback_available
    double sample_rate = 0.0;
    std::uint64_t capacity_frames = 0;
    std::uint64_t total_frames = 0;
    std::uint64_t retained_start_frame = 0;
    std::uint64_t dropped_frames = 0;
    bool loopback_available = false;
    std::uint64_t callback_seq_start = 0;
    std::uint64_t callback_seq_end = 0;
    std::uint64_t probe_start_frame = 0;
    double tone_hz = 0.0;
    float tone_amplitude = 0.0F;
    std::uint32_t click_interval_frames = 0;
    float click_amplitude = 0.0F;
    std::uint32_t click_width_frames = 0;
    std::uint32_t click_half_period_frames = 0;
};

} // namespace sorvel
