/*
 * Resamples interleaved audio by summing nearby input frames under a windowed sinc kernel. The
 * span form of varispeed builds the kernel table once, then calls the interpolator for each output
 * frame and channel, while the vector form sizes the result and delegates to it. No state survives
 * a call.
 */
#include "engine/dsp/sinc_resampler.h"

#include "engine/dsp/windowed_sinc.h"

#include <algorithm>
#include <cmath>

namespace sorvel {

SincTable build_sinc_table() noexcept {
    SincTable table{};
    for (std::size_t i = 0; i < kSincTableSize; ++i)
        table[i] = static_cast<float>(
            kaiser_windowed_sinc(static_cast<double>(i) / kSincStepsPerZeroCrossing,
                                 kSincZeroCrossings, kSincKaiserBeta));
    return table;
}

float sinc_interpolate(const SincTable& table, const float* samples, std::int64_t frames,
                       int channels, int channel, double position, double ratio) noexcept {
    if (samples == nullptr || frames <= 0 || channels <= 0 || channel < 0 || channel >= channels)
        return 0.0f;
    // NaN would pass through the max and min below, which then return 0 and frames - 1, and reach
    // the cast of h to int, which is undefined for NaN.
    if (!std::isfinite(position))
        return 0.0f;
    const double r = clamp_stretch_ratio(ratio);
    const double bandwidth = r > 1.0 ? 1.0 / r : 1.0;
    // At a read step of 2 the bandwidth is 0.5, so taps reach 32 frames each way and one frame
    // spans 32 table steps instead of 64.
    const double reach = kSincZeroCrossings / bandwidth;
    // Bounds are worked out in double so that a far-away position never overflows the cast.
    const double first = std::max(0.0, std::ceil(position - reach));
    const double last = std::min(static_cast<double>(frames - 1), std::floor(position + reach));
    if (first > last)
        return 0.0f;
    const double scale = bandwidth * kSincStepsPerZeroCrossing;
    double sum = 0.0;
    double weight_sum = 0.0;
    for (auto i = static_cast<std::int64_t>(first), end = static_cast<std::int64_t>(last); i <= end;
         ++i) {
        const double h = std::fabs(position - static_cast<double>(i)) * scale;
        const auto j = static_cast<int>(h);
        if (j >= kSincTableReadLimit)
            continue;
        const double weight = table[j] + (table[j + 1] - table[j]) * (h - j);
        sum += weight * samples[i * channels + channel];
        weight_sum += weight;
    }
    // Dividing by the weights actually used keeps the gain at 1 where the buffer edge cuts taps
    // off, and cancels the larger sum of a widened kernel.
    return weight_sum > 1e-9 ? static_cast<float>(sum / weight_sum) : 0.0f;
}

bool varispeed_interleaved(std::span<const float> samples, int channels, double ratio,
                           std::span<float> out) {
    if (channels <= 0)
        return false;
    const double r = clamp_stretch_ratio(ratio);
    const auto frames =
        static_cast<std::int64_t>(samples.size() / static_cast<std::size_t>(channels));
    const std::int64_t out_frames = stretch_output_frames(frames, ratio);
    if (out_frames <= 0 ||
        out.size() != static_cast<std::size_t>(out_frames) * static_cast<std::size_t>(channels))
        return false;
    const SincTable table = build_sinc_table();
    // A ratio of 2 reads every half frame; a ratio of 0.5 reads every second frame and, passed on
    // as the read step, widens the kernel. Positions are multiplied out from i, so rounding errors
    // do not accumulate.
    const double step = 1.0 / r;
    for (std::int64_t i = 0; i < out_frames; ++i)
        for (int c = 0; c < channels; ++c)
            out[static_cast<std::size_t>(i * channels + c)] = sinc_interpolate(
                table, samples.data(), frames, channels, c, static_cast<double>(i) * step, step);
    return true;
}

std::vector<float> varispeed_interleaved(const std::vector<float>& samples, int channels,
                                         double ratio) {
    if (channels <= 0)
        return {};
    const std::int64_t out_frames = stretch_output_frames(
        static_cast<std::int64_t>(samples.size() / static_cast<std::size_t>(channels)), ratio);
    std::vector<float> out(static_cast<std::size_t>(out_frames) *
                           static_cast<std::size_t>(channels));
    if (!varispeed_interleaved(samples, channels, ratio, out))
        return {};
    return out;
}

} // namespace sorvel
