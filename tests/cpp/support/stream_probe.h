#pragma once
// A device callback for tests: records frames, status flags and times of every block into a
// fixed array (no allocation on the callback thread) and counts finished notifications. Used by
// the C++ tests and, through _sorvel_sim, by pytest.
#include "engine/platform/audio_stream_callback.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace sorvel::test {

struct BlockRecord {
    unsigned long frames = 0;
    StreamCallbackFlags flags = 0;
    double current_time = 0.0;
    double output_dac_time = 0.0;
    double input_adc_time = 0.0;
};

class StreamProbe {
public:
    explicit StreamProbe(std::size_t capacity = 16384) : records_(capacity) {}

    // [audio] Records the block, writes silence, and returns kStreamComplete once `complete_after`
    // blocks have run (never when it is 0).
    static int callback(const void* /*input*/, void* output, unsigned long frames,
                        const StreamTimeInfo* time, StreamCallbackFlags flags, void* user) {
        auto* self = static_cast<StreamProbe*>(user);
        const std::uint64_t n = self->count_.load(std::memory_order_relaxed); // only writer
        if (n < self->records_.size()) {
            BlockRecord& r = self->records_[n];
            r.frames = frames;
            r.flags = flags;
            if (time) {
                r.current_time = time->current_time;
                r.output_dac_time = time->output_buffer_dac_time;
                r.input_adc_time = time->input_buffer_adc_time;
            }
        }
        if (output)
            std::memset(output, 0, frames * self->output_channels * sizeof(float));
        // Release pairs with the acquire in callbacks()/records(): the record is complete.
        self->count_.store(n + 1, std::memory_order_release);
        return self->complete_after != 0 && n + 1 >= self->complete_after ? kStreamComplete
                                                                          : kStreamContinue;
    }

    // [any] The stream-finished callback.
    static void finished(void* user) {
        static_cast<StreamProbe*>(user)->finished_.fetch_add(1, std::memory_order_release);
    }

    // [any]
    std::uint64_t callbacks() const { return count_.load(std::memory_order_acquire); }
    std::uint64_t finished_count() const { return finished_.load(std::memory_order_acquire); }

    // [control] Copies of the recorded blocks (at most the capacity).
    std::vector<BlockRecord> records() const {
        const std::uint64_t n = callbacks();
        return {records_.begin(),
                records_.begin() +
                    static_cast<std::ptrdiff_t>(n < records_.size() ? n : records_.size())};
    }

    // [control] Waits (bounded) until `predicate` holds; false on time-out.
    template <class Pred>
    static bool wait_until(Pred predicate, int timeout_ms) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!predicate()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    int output_channels = 2; // set before the stream starts
    std::uint64_t complete_after = 0;

private:
    std::vector<BlockRecord> records_;
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::uint64_t> finished_{0};
};

} // namespace sorvel::test
