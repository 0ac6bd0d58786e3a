#pragma once
// The stretch-ratio limits shared by warp maps, the time stretcher and varispeed.
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace sorvel {

inline constexpr double kMinStretchRatio = 1.0 / 16.0;
inline constexpr double kMaxStretchRatio = 16.0;

// [any] A non-finite or non-positive ratio becomes 1.0, then the ratio is limited to the
// range from 1/16 to 16. Real-time safe.
inline double clamp_stretch_ratio(double ratio) noexcept {
    if (!std::isfinite(ratio) || ratio <= 0.0)
        return 1.0;
    return std::clamp(ratio, kMinStretchRatio, kMaxStretchRatio);
}

// [any] Frames a whole-buffer stretch or varispeed of frames input frames yields:
// llround(frames x clamp_stretch_ratio(ratio)), 0 when no frame is given.
inline std::int64_t stretch_output_frames(std::int64_t frames, double ratio) noexcept {
    if (frames <= 0)
        return 0;
    return std::max<std::int64_t>(
        std::llround(clamp_stretch_ratio(ratio) * static_cast<double>(frames)), 0);
}

} // namespace sorvel
