#pragma once
// An interleaved stereo delay line: graph edges use it for delay compensation, and nodes
// that compensate inside themselves (bus, insert host, latency test node) hold their own.
#include <cstdint>
#include <vector>

namespace sorvel {

class EdgeDelayLine {
public:
    // Capacity of every line attached to a graph edge, in frames.
    static constexpr std::uint64_t kEdgeCapacityFrames = 16384;

    // [control] Sets the capacity (2 floats per frame; floats already there are kept, added
    // ones are 0; 0 frames empties the ring). Delay, write index and silent frames become 0.
    // Allocates.
    void resize(std::uint64_t frames);

    // [node] Delay in frames, limited to the capacity. Does not clear.
    void set_delay(std::uint64_t frames) noexcept;

    // [node] Zeroes the ring, the write index and the silent-frame
    // count; capacity and delay stay. Real-time safe.
    void clear() noexcept;

    // [node] Delays 2 x frames interleaved floats in place. Nothing
    // happens while the delay or the capacity is 0. Real-time safe.
    void process_in_place(float* interleaved, std::uint64_t frames) noexcept;

    // [node] Delays source into destination (2 x frames floats each,
    // not overlapping); with delay or capacity 0 it copies. Real-time safe.
    void process(const float* source, float* destination, std::uint64_t frames) noexcept;

    // [node, or any thread while the line does not run] Readers and the silent-frame
    // count.
    std::uint64_t capacity() const noexcept { return capacity_; }
    std::uint64_t delay() const noexcept { return delay_; }
    std::uint64_t write_index() const noexcept { return write_; }

    // Silent frames fed: kept by nodes that drain their line while their input is silent.
    std::uint64_t silent_frames_fed() const noexcept { return silent_frames_; }
    void set_silent_frames_fed(std::uint64_t frames) noexcept { silent_frames_ = frames; }

private:
    template <class Io>
    void run(Io io, std::uint64_t frames) noexcept;

    std::vector<float> ring_;
    std::uint64_t capacity_ = 0;
    std::uint64_t silent_frames_ = 0;
    std::uint64_t delay_ = 0;
    std::uint64_t write_ = 0;
};

} // namespace sorvel
