#pragma once
// The rings a continuity capture fills from the device callback: channel 0 of every rendered
// frame (and of the device input when the capture wants it) as raw 32-bit sample patterns,
// with the write counter and the first and last telemetry sequences and probe frame seen.
//
// Ownership and threads: a control thread builds the rings, installs the tap while no block
// can use it and removes it the same way; the callback is the only writer while installed.
// Ring words and counters are relaxed atomics: readers take what was written, and the write
// counter tells how far (they order nothing else).
#include <atomic>
#include <cstdint>
#include <memory>

namespace sorvel {

struct ContinuityCaptureTap {
    std::unique_ptr<std::atomic<std::uint32_t>[]> output_ring;
    std::unique_ptr<std::atomic<std::uint32_t>[]> input_ring; // null: no input wanted
    std::uint64_t capacity = 0;                               // frames in each ring
    std::atomic<std::uint64_t> write_counter{0};
    std::atomic<std::uint64_t> first_seq{0};
    std::atomic<std::uint64_t> last_seq{0};
    std::atomic<std::int64_t> first_probe_frame{-1};
    std::atomic<bool> has_input{false};
};

} // namespace sorvel
