/*
 * Delays interleaved stereo audio through a ring buffer that keeps only a write position; each
 * call derives the read position from it. Both process calls share one loop and differ only in
 * where input and output lie. resize must come before set_delay, since it resets the delay to 0
 * and sets the capacity that limits it.
 */
#include "engine/graph/edge_delay_line.h"

#include <algorithm>
#include <cstring>

namespace sorvel {

void EdgeDelayLine::resize(std::uint64_t frames) {
    if (frames > 0) {
        ring_.resize(2 * frames, 0.0f);
    } else {
        ring_.clear();
        ring_.shrink_to_fit();
    }
    capacity_ = frames;
    silent_frames_ = 0;
    delay_ = 0;
    write_ = 0;
}

void EdgeDelayLine::set_delay(std::uint64_t frames) noexcept {
    delay_ = std::min(frames, capacity_);
}

void EdgeDelayLine::clear() noexcept {
    std::fill(ring_.begin(), ring_.end(), 0.0f);
    write_ = 0;
    silent_frames_ = 0;
}

// Frame by frame: a delay shorter than the block reads frames written earlier in the same
// call, and a delay equal to the capacity reads each slot just before overwriting it.
template <class Io>
void EdgeDelayLine::run(Io io, std::uint64_t frames) noexcept {
    float* ring = ring_.data();
    std::uint64_t write = write_;
    // Adding the capacity first keeps the unsigned subtraction from wrapping: capacity 8, write 2
    // and delay 3 give read 7. The callers return early on capacity 0, which would divide by zero
    // here.
    std::uint64_t read = (write + capacity_ - delay_) % capacity_;
    for (std::uint64_t f = 0; f < frames; ++f) {
        const float left = ring[2 * read];
        const float right = ring[2 * read + 1];
        // Stores the input before the output is written, because in place both are the same
        // buffer.
        io(f, ring + 2 * write);
        io.out[2 * f] = left;
        io.out[2 * f + 1] = right;
        if (++write == capacity_)
            write = 0;
        if (++read == capacity_)
            read = 0;
    }
    write_ = write;
}

namespace {

struct LineIo {
    const float* in;
    float* out;
    void operator()(std::uint64_t f, float* slot) const noexcept {
        slot[0] = in[2 * f];
        slot[1] = in[2 * f + 1];
    }
};

} // namespace

void EdgeDelayLine::process_in_place(float* interleaved, std::uint64_t frames) noexcept {
    if (delay_ == 0 || capacity_ == 0)
        return;
    run(LineIo{interleaved, interleaved}, frames);
}

void EdgeDelayLine::process(const float* source, float* destination,
                            std::uint64_t frames) noexcept {
    if (delay_ == 0 || capacity_ == 0) {
        std::memcpy(destination, source, 2 * frames * sizeof(float));
        return;
    }
    run(LineIo{source, destination}, frames);
}

} // namespace sorvel
