/*
 * Mixes short decaying sine bursts into interleaved audio: schedule queues them, render sorts the
 * queue and starts each at its frame, and the oscillator state carries an unfinished burst into
 * the next block.
 */
#include "engine/dsp/click_generator.h"

#include <cmath>
#include <numbers>

namespace sorvel {

namespace {
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
constexpr float kClickRate = 44100.0f;
} // namespace

void ClickGenerator::schedule(std::uint64_t offset, bool accent) noexcept {
    if (pending_count_ >= kMaxPending)
        return;
    pending_[pending_count_++] = PendingClick{offset, accent, true};
}

void ClickGenerator::sort_pending() noexcept {
    // Insertion sort: stable, so clicks at the same offset keep their arrival order.
    for (int i = 1; i < pending_count_; ++i) {
        const PendingClick c = pending_[i];
        int j = i;
        while (j > 0 && pending_[j - 1].offset > c.offset) {
            pending_[j] = pending_[j - 1];
            --j;
        }
        pending_[j] = c;
    }
}

void ClickGenerator::render(float* x, std::uint64_t frames, std::int32_t channels, float volume,
                            bool enabled) noexcept {
    if (enabled) {
        sort_pending();
        int next = 0;
        for (std::uint64_t j = 0; j < frames; ++j) {
            // A click that falls due while another sounds restarts the one oscillator; at equal
            // offsets the last queued wins.
            while (next < pending_count_ && pending_[next].pending && pending_[next].offset <= j) {
                frequency_ = pending_[next].accent ? kAccentHz : kNormalHz;
                phase_ = 0.0f;
                remaining_ = length_ = kClickLength;
                pending_[next].pending = false;
                ++next;
            }
            if (remaining_ > 0) {
                const float s = std::sin(phase_);
                phase_ += frequency_ * kTwoPi / kClickRate;
                // One subtraction is enough, as the largest step, at 1200 Hz, is about 0.17
                // radians.
                if (phase_ > kTwoPi)
                    phase_ -= kTwoPi;
                // The exponent runs from 0 to almost -6, so the gain falls from 1 to about 0.0025
                // before the burst stops.
                const float e = std::exp(
                    -6.0f * (1.0f - static_cast<float>(remaining_) / static_cast<float>(length_)));
                --remaining_;
                const float v = e * s * volume;
                float* frame = x + j * static_cast<std::uint64_t>(channels);
                for (std::int32_t c = 0; c < channels; ++c)
                    frame[c] += v;
            }
        }
    }
    // Offsets count from this block's start, so a leftover entry would sound at the wrong frame
    // later.
    pending_count_ = 0;
}

} // namespace sorvel
