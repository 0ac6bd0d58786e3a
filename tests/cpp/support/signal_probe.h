#pragma once
// Measurements that tests assert on instead of stored dumps: level, pitch by zero crossings,
// and the position of a click.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace sorvel::test {

// One channel of an interleaved buffer, frames [first, last).
inline std::vector<float> channel_of(const std::vector<float>& interleaved, int channels,
                                     int channel, std::size_t first = 0,
                                     std::size_t last = static_cast<std::size_t>(-1)) {
    std::vector<float> out;
    const std::size_t frames = interleaved.size() / static_cast<std::size_t>(channels);
    for (std::size_t i = first; i < frames && i < last; ++i)
        out.push_back(interleaved[i * static_cast<std::size_t>(channels) + channel]);
    return out;
}

inline double rms(const std::vector<float>& x, std::size_t first = 0,
                  std::size_t last = static_cast<std::size_t>(-1)) {
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t i = first; i < x.size() && i < last; ++i, ++n)
        sum += static_cast<double>(x[i]) * x[i];
    return n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}

// Cycles per frame of a tone, from the first to the last of its sign changes (each placed by
// linear interpolation between the two samples around it).
inline double zero_crossing_frequency(const std::vector<float>& x) {
    double first = -1.0, last = -1.0;
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if ((x[i - 1] < 0.0f) == (x[i] < 0.0f))
            continue;
        const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
        if (crossings++ == 0)
            first = at;
        last = at;
    }
    return crossings > 1 ? static_cast<double>(crossings - 1) / 2.0 / (last - first) : 0.0;
}

// Frame of the largest step between neighbours: where a click landed.
inline std::int64_t click_frame(const std::vector<float>& x) {
    std::int64_t best = -1;
    float best_step = 0.0f;
    for (std::size_t i = 1; i < x.size(); ++i) {
        const float step = std::fabs(x[i] - x[i - 1]);
        if (step > best_step) {
            best_step = step;
            best = static_cast<std::int64_t>(i);
        }
    }
    return best;
}

// Interleaved sine, channel c at amplitude amp x (c odd ? -1 : 1).
inline std::vector<float> sine(std::size_t frames, int channels, double cycles_per_frame,
                               float amp = 0.5f) {
    std::vector<float> out(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            out[i * static_cast<std::size_t>(channels) + c] =
                (c % 2 ? -amp : amp) *
                static_cast<float>(std::sin(2.0 * std::numbers::pi * cycles_per_frame * i));
    return out;
}

} // namespace sorvel::test
