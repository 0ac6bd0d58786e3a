#pragma once
// The metronome's click voice: up to 16 clicks queued for the next block at frame offsets, and
// one decaying-sine oscillator (1323 samples, 800 Hz or 1200 Hz for an accent). The oscillator
// step and the click length assume 44100 Hz whatever the stream's rate, so at other rates the
// click's pitch and length scale with the rate.
//
// Single-threaded: schedule and render run on the thread that renders the block, schedule
// before the graph runs. Nothing here allocates, locks or throws.
#include <array>
#include <cstdint>

namespace sorvel {

class ClickGenerator {
public:
    static constexpr int kMaxPending = 16;
    static constexpr std::int32_t kClickLength = 1323; // 30 ms at 44100 Hz
    static constexpr float kAccentHz = 1200.0f;
    static constexpr float kNormalHz = 800.0f;

    // [audio] Queues a click at `offset` frames into the next rendered block. A seventeenth
    // click within one block is dropped without notice.
    void schedule(std::uint64_t offset, bool accent) noexcept;

    // [audio] Adds the clicks to every channel of `frames` interleaved frames (when `enabled`)
    // and then forgets the queued clicks that did not start. Disabled, nothing is added and
    // a sounding click keeps its remaining samples for when it is enabled again.
    void render(float* interleaved, std::uint64_t frames, std::int32_t channels, float volume,
                bool enabled) noexcept;

    int pending_count() const noexcept { return pending_count_; }
    std::int32_t samples_remaining() const noexcept { return remaining_; }
    float frequency() const noexcept { return frequency_; }

private:
    struct PendingClick {
        std::uint64_t offset = 0;
        bool accent = false;
        bool pending = false;
    };

    void sort_pending() noexcept;

    std::array<PendingClick, kMaxPending> pending_{};
    int pending_count_ = 0;
    float phase_ = 0.0f; // radians
    float frequency_ = 0.0f;
    std::int32_t remaining_ = 0;
    std::int32_t length_ = kClickLength;
};

} // namespace sorvel
