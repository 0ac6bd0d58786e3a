/*
 * Turns callback durations into a moving average, a recent maximum, a histogram and deadline
 * misses. Each update feeds all of them from one duration; a control thread copies the bins with
 * histogram() and gives that copy to histogram_percentile, so the percentile work stays off the
 * audio thread.
 */
#include "engine/core/audio_stats.h"

#include "engine/graph/graph_types.h"

#include <algorithm>
#include <cmath>

namespace sorvel {

double histogram_percentile(std::uint64_t total,
                            std::span<const std::uint64_t, kHistogramBins> bins,
                            double max_since_reset_us, double fraction) noexcept {
    if (total == 0)
        return 0.0;
    // Rounds up to a whole rank: 5 samples at fraction 0.5 give 2.5, so the third smallest is
    // wanted.
    const double wanted = std::ceil(static_cast<double>(total) * fraction);
    // A zero, negative or NaN fraction falls to rank 1, and one above 1 is held to total, which
    // keeps the cast in range.
    const std::uint64_t target =
        wanted >= 1.0 ? static_cast<std::uint64_t>(std::min(wanted, static_cast<double>(total)))
                      : 1;
    std::uint64_t sum = 0;
    for (std::size_t k = 0; k < kHistogramBins; ++k) {
        sum += bins[k];
        if (sum >= target)
            return k + 1 == kHistogramBins ? max_since_reset_us
                                           : static_cast<double>(k + 1) * kHistogramBinUs;
    }
    // Reached when the bins add up to less than the target, as with a total taken at another
    // moment.
    return max_since_reset_us;
}

std::size_t histogram_bin(double duration_us) noexcept {
    const double k = duration_us / kHistogramBinUs;
    // Written as a negation so that NaN, which fails every ordered comparison, lands in bin 0.
    if (!(k >= 1.0))
        return 0;
    // Must precede the cast, since converting a huge or infinite value to an integer is undefined.
    // Below the cap, 40 us gives 1.25 and so bin 1.
    if (k >= static_cast<double>(kHistogramBins - 1))
        return kHistogramBins - 1;
    return static_cast<std::size_t>(k);
}

void CallbackStatistics::update(double d, std::uint64_t frames, double sample_rate) noexcept {
    constexpr std::memory_order relaxed = std::memory_order_relaxed;
    const double avg = avg_us_.load(relaxed);
    // Starting from 0, a first callback of 1024 us moves the average to just 1 us, so it needs
    // thousands of callbacks to settle.
    avg_us_.store(avg + (d - avg) * (1.0 / 1024.0), relaxed);

    const std::uint32_t index = ring_index_.load(relaxed) % kDurationRingSize;
    ring_[index].store(d, relaxed);
    ring_index_.store(static_cast<std::uint32_t>((index + 1) % kDurationRingSize), relaxed);
    // The whole ring is scanned anew because the entry just overwritten may have been the maximum;
    // this is how the value can fall again.
    double ring_max = 0.0;
    for (const auto& entry : ring_)
        ring_max = std::max(ring_max, entry.load(relaxed));
    max_us_.store(ring_max, relaxed);

    bump_counter(bins_[histogram_bin(d)]);
    if (d > max_since_reset_us_.load(relaxed))
        max_since_reset_us_.store(d, relaxed);
    // 480 frames at 48000 Hz allow 10000 us; exactly 10000 is no miss. The rate check comes first
    // to avoid dividing by zero.
    if (sample_rate > 0.0 && d > static_cast<double>(frames) / sample_rate * 1'000'000.0)
        bump_counter(deadline_misses_);
}

void CallbackStatistics::count_xrun() noexcept {
    bump_counter(xruns_);
}

void CallbackStatistics::reset() noexcept {
    constexpr std::memory_order relaxed = std::memory_order_relaxed;
    avg_us_.store(0.0, relaxed);
    max_us_.store(0.0, relaxed);
    xruns_.store(0, relaxed);
    for (auto& entry : ring_)
        entry.store(0.0, relaxed);
    ring_index_.store(0, relaxed);
    for (auto& bin : bins_)
        bin.store(0, relaxed);
    max_since_reset_us_.store(0.0, relaxed);
    deadline_misses_.store(0, relaxed);
}

std::uint64_t
CallbackStatistics::histogram(std::span<std::uint64_t, kHistogramBins> out) const noexcept {
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < kHistogramBins; ++k) {
        out[k] = bins_[k].load(std::memory_order_relaxed);
        // Sums the copied values, not a second load, so total and out agree even while callbacks
        // run.
        total += out[k];
    }
    return total;
}

} // namespace sorvel
