#pragma once
// Callback telemetry: one cadence record per device callback in a ring of 4096 slots, read back
// by control threads without locks and without disturbing the writer.
//
// Threads: one writer (the device callback); any number of readers on control threads. The
// ring is a sequence lock per slot: the writer clears the slot's sequence, writes the fields
// and then sets the sequence; a reader keeps a copy only when the sequence it read before and
// after copying is the one it wanted, so a torn or overwritten record is never returned. Every
// field is stored as a relaxed 64-bit atomic word, so a racing reader reads whole words and
// ThreadSanitizer sees no data race. Nothing here locks; only the readers allocate.
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace sorvel {

// One callback's record as readers receive it.
struct CallbackTelemetry {
    std::uint64_t seq = 0; // from 1
    std::uint64_t steady_time_ns = 0;
    std::uint32_t frame_count = 0;
    double sample_rate = 0.0;
    double inter_arrival_us = 0.0;   // 0 when there is no previous record or no advance
    double expected_period_us = 0.0; // 0 when the rate is not positive
    std::uint64_t status_flags = 0;
    bool time_info_valid = false;
    double input_buffer_adc_time = 0.0;
    double current_time = 0.0;
    double output_buffer_dac_time = 0.0;
    bool graph_locked = false;
    std::uint64_t graph_window_seq = 0; // while locked
    std::uint64_t operation_id = 0;     // while locked
};

class CallbackTelemetryRing {
public:
    static constexpr std::uint64_t kSlots = 4096;

    // [audio, the one writer] Publishes the record under sequence count() + 1 (its own seq is
    // ignored) and returns that sequence. Wait-free, allocation-free.
    std::uint64_t write(const CallbackTelemetry& record) noexcept;

    // [any] The sequence of the last published record (0 before the first).
    std::uint64_t count() const noexcept { return count_.load(std::memory_order_acquire); }

    // [control] Appends to out, in sequence order, the records after since_seq that are still
    // in the ring (at most the last 4096); slots overwritten or being written meanwhile are
    // skipped, so the result may have gaps. Allocates.
    void read_since(std::uint64_t since_seq, std::vector<CallbackTelemetry>& out) const;

private:
    static constexpr std::size_t kWords = 13;
    struct Slot {
        std::atomic<std::uint64_t> seq{0};
        std::array<std::atomic<std::uint64_t>, kWords> words{};
    };

    // [control] One slot's copy; false when it no longer (or not yet) holds sequence s.
    bool read_slot(std::uint64_t s, CallbackTelemetry& out) const noexcept;

    std::array<Slot, kSlots> slots_{};
    std::atomic<std::uint64_t> count_{0};
};

} // namespace sorvel
