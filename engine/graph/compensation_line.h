#pragma once
// The compensation delay inside a bus or a channel insert point: a stereo delay line that
// keeps running while the input turns silent until everything inside it has come out, and
// that never replays old audio after the node was muted.
//
// Threads: resize on the control side while no block runs (allocates); set_delay from the
// engine (graph locked, or its command drain between blocks); run, the mute tracking and the
// queries on the thread that runs the node. The delay is mirrored in a relaxed atomic for
// control-thread readers.
#include "engine/graph/edge_delay_line.h"

#include <atomic>
#include <cstdint>

namespace sorvel {

class CompensationLine {
public:
    // [control, no block running] Capacity in frames; delay back to 0. Allocates.
    void resize(std::uint64_t frames);
    // [control, audio, graph locked or in the command drain between blocks] Delay in frames,
    // limited to the capacity; the ring is kept.
    void set_delay(std::uint64_t frames) noexcept;
    // [any] The delay in frames.
    std::int32_t delay() const noexcept { return delay_.load(std::memory_order_relaxed); }
    std::uint64_t capacity() const noexcept { return line_.capacity(); }

    // [node] Runs the block through the line. A silent input runs it only while a
    // tail is still inside, counting the silent frames. Returns drained: the input is silent
    // and the silent run before this block already covered the delay, so the block's output
    // is silence.
    bool run(float* interleaved_stereo, std::uint64_t frames, bool input_silent) noexcept;

    // [node] True while audio fed before the input turned silent is still inside.
    bool has_undrained_tail() const noexcept;

    // [node] Called at every process or sleep query with the node's mute state: at
    // the first call after a mute ends the ring is zeroed (delay and capacity kept) and
    // counted as drained, so the old contents never play.
    void track_mute(bool muted) noexcept;

private:
    EdgeDelayLine line_;
    std::atomic<std::int32_t> delay_{0}; // relaxed mirror of the line's delay
    bool was_muted_ = false;
};

} // namespace sorvel
