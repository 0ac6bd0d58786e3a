#pragma once
// The critical-path profiler's records: one measured block, and the statistics over every
// measured block since arming.
#include <cstdint>

namespace sorvel {

struct CriticalPathSample {
    std::uint64_t sequence = 0; // blocks measured before this one
    float graph_us = 0.0f;      // begin of the block to the end of its final mix
    float total_us = 0.0f;      // sum of the node times
    float cp_us = 0.0f;         // the longest dependency path
    float ahead_us = 0.0f;      // node time not depending on live input
    float live_us = 0.0f;       // node time of live sources and their downstream
    std::int32_t nodes = 0;     // nodes finished
    std::int32_t flags = 0;     // bit 0: run by the parallel executor
};

inline constexpr std::int32_t kCriticalPathParallelFlag = 1;

struct CriticalPathReport {
    bool armed = false;
    bool est_sized = false; // per-slot arrays allocated
    std::uint64_t generation = 0;
    std::uint64_t blocks = 0;
    std::uint64_t skipped_blocks = 0;
    std::uint64_t aborted_blocks = 0;
    std::uint64_t parallel_blocks = 0;
    std::uint64_t live_source_count = 0;
    std::uint64_t live_only_slots = 0;
    std::uint64_t ahead_slots = 0;
    std::uint64_t classified_slots = 0;
    double clock_resolution_us = 0.0;
    double cp_mean_us = 0.0;
    double cp_max_us = 0.0;
    double cp_p50_us = 0.0;
    double cp_p90_us = 0.0;
    double cp_p99_us = 0.0;
    double cp_p999_us = 0.0;
    double total_mean_us = 0.0;
    double total_max_us = 0.0;
    double total_p50_us = 0.0;
    double total_p99_us = 0.0;
    double graph_mean_us = 0.0;
    double graph_max_us = 0.0;
    double graph_p50_us = 0.0;
    double graph_p99_us = 0.0;
    double ahead_mean_us = 0.0;
    double live_mean_us = 0.0;
    double histogram_bucket_us = 0.0;
    std::uint64_t cp_overflow_blocks = 0;
    std::uint64_t total_overflow_blocks = 0;
    std::uint64_t graph_overflow_blocks = 0;
    std::uint64_t trace_capacity = 0;
    std::uint64_t trace_count = 0;
    bool trace_full = false;
};

} // namespace sorvel
