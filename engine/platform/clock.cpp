/*
 * Converts CLOCK_MONOTONIC readings to ticks or nanoseconds from one origin, so the two differ
 * only in scale and rounding.
 */
#include "engine/platform/clock.h"

#include <ctime>

namespace sorvel {

std::uint64_t qpc_now() noexcept {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    // Rounds down to whole ticks: 2 s and 350 ns give 20,000,000 + 3.
    return static_cast<std::uint64_t>(ts.tv_sec) * kQpcFrequency +
           static_cast<std::uint64_t>(ts.tv_nsec) / 100u;
}

std::uint64_t steady_now_ns() noexcept {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t qpc_frequency() noexcept {
    timespec res{};
    // Only the call's success matters; the resolution it reports is ignored.
    return clock_getres(CLOCK_MONOTONIC, &res) == 0 ? kQpcFrequency : 0;
}

double qpc_microseconds_per_tick() noexcept {
    // A function-local static gives the thread-safe one-time initialisation.
    static const double us_per_tick = [] {
        const std::uint64_t f = qpc_frequency();
        // 10 MHz gives 0.1; a failed first probe leaves 0.0 for good.
        return f > 0 ? 1'000'000.0 / static_cast<double>(f) : 0.0;
    }();
    return us_per_tick;
}

} // namespace sorvel
