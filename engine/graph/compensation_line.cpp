#include "engine/graph/compensation_line.h"

#include <algorithm>
#include <limits>

namespace sorvel {

void CompensationLine::resize(std::uint64_t frames) {
    line_.resize(frames);
    delay_.store(0, std::memory_order_relaxed);
}

void CompensationLine::set_delay(std::uint64_t frames) noexcept {
    line_.set_delay(frames);
    delay_.store(static_cast<std::int32_t>(std::min<std::uint64_t>(
                     line_.delay(), std::numeric_limits<std::int32_t>::max())),
                 std::memory_order_relaxed);
}

bool CompensationLine::has_undrained_tail() const noexcept {
    return line_.delay() > 0 && line_.capacity() > 0 && line_.silent_frames_fed() < line_.delay();
}

bool CompensationLine::run(float* x, std::uint64_t frames, bool input_silent) noexcept {
    if (!input_silent) {
        line_.set_silent_frames_fed(0);
        line_.process_in_place(x, frames);
        return false;
    }
    if (!has_undrained_tail())
        return true;
    line_.process_in_place(x, frames);
    const std::uint64_t fed = line_.silent_frames_fed();
    line_.set_silent_frames_fed(frames > std::numeric_limits<std::uint64_t>::max() - fed
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : fed + frames);
    // This block's output still holds audio fed before the silence began (the silent run
    // before it was shorter than the delay), so it is not silent even when the run now covers
    // the delay.
    return false;
}

void CompensationLine::track_mute(bool muted) noexcept {
    if (was_muted_ && !muted) {
        line_.clear();
        line_.set_silent_frames_fed(line_.delay());
    }
    was_muted_ = muted;
}

} // namespace sorvel
