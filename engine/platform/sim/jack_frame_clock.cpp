#include "engine/platform/sim/jack_frame_clock.h"

#include <algorithm>
#include <cmath>

namespace sorvel::sim {

std::uint64_t JackFrameClock::observe(std::uint32_t first_frame, std::uint32_t frames,
                                      std::uint64_t now_ns, double sample_rate) noexcept {
    const double ns_per_frame = 1e9 / std::max(sample_rate, 1.0);
    // The latest the cycle's first frame can lie: its period ended by now.
    const double bound = static_cast<double>(now_ns) - static_cast<double>(frames) * ns_per_frame;
    // Frames move on modulo 2^32; a step back or a jump of more than a day is a new server.
    const auto step = static_cast<std::int32_t>(first_frame - first_);
    const bool fresh = !started_ || step < 0 || ns_per_frame != ns_per_frame_ ||
                       static_cast<double>(step) * ns_per_frame > 86400e9;
    std::uint64_t missed = 0;
    if (fresh) {
        started_ = true;
        bounds_count_ = 0;
        bounds_next_ = 0;
    } else {
        if (frames_ > 0 && static_cast<std::uint32_t>(step) > frames_)
            missed = (static_cast<std::uint32_t>(step) - frames_ + frames_ / 2) / frames_;
        const double moved = static_cast<double>(step) * ns_per_frame;
        for (std::uint32_t i = 0; i < bounds_count_; ++i)
            bounds_[i] += moved;
    }
    first_ = first_frame;
    frames_ = frames;
    ns_per_frame_ = ns_per_frame;
    bounds_[bounds_next_] = bound;
    bounds_next_ = (bounds_next_ + 1) % kWindowCycles;
    bounds_count_ = std::min(bounds_count_ + 1, kWindowCycles);
    first_ns_ = *std::min_element(bounds_.begin(), bounds_.begin() + bounds_count_);
    return missed;
}

std::uint64_t JackFrameClock::time_of(std::int64_t offset) const noexcept {
    const double t = first_ns_ + static_cast<double>(offset) * ns_per_frame_;
    return t > 0.0 ? static_cast<std::uint64_t>(std::llround(t)) : 0;
}

JackFrameClock::Placement JackFrameClock::place(std::uint64_t due_ns) const noexcept {
    if (due_ns == 0 || ns_per_frame_ <= 0.0)
        return {};
    // A hair of slack, so that the time of a frame maps back to that frame.
    const double offset = (static_cast<double>(due_ns) - first_ns_) / ns_per_frame_ + 1e-6;
    if (offset < 0.0)
        return {Placement::Kind::Late, 0};
    if (offset >= static_cast<double>(frames_))
        return {Placement::Kind::Later, 0};
    return {Placement::Kind::AtFrame, static_cast<std::uint32_t>(offset)};
}

} // namespace sorvel::sim
