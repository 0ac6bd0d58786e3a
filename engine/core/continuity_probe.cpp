/*
 * Generates a repeatable mono signal, a sine plus short decaying clicks, and copies it to every
 * channel. Phase and frame index are loaded once per block and stored back at its end, so
 * consecutive blocks join without a jump. Rendering relies on sanitised settings, because
 * click_value divides by the interval, width and half period and checks none of them for zero.
 */
#include "engine/core/continuity_probe.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sorvel {

ContinuityProbeSettings sanitize_probe_settings(const ContinuityProbeSettings& r) noexcept {
    ContinuityProbeSettings s;
    s.tone_hz = std::isfinite(r.tone_hz) ? std::max(r.tone_hz, 1.0) : 997.0;
    // With clicks capped at 0.5, the sum peaks at 0.95 and stays below full scale.
    s.tone_amplitude =
        std::isfinite(r.tone_amplitude) ? std::clamp(r.tone_amplitude, 0.0f, 0.45f) : 0.18f;
    s.click_interval_frames = std::max<std::uint32_t>(64, r.click_interval_frames);
    s.click_amplitude =
        std::isfinite(r.click_amplitude) ? std::clamp(r.click_amplitude, 0.0f, 0.5f) : 0.45f;
    // Uses the interval already raised above: a requested interval of 10 and width of 100 give 64
    // and 16.
    s.click_width_frames = std::min<std::uint32_t>(
        s.click_interval_frames / 4, std::max<std::uint32_t>(2, r.click_width_frames));
    // Half the width is the ceiling, so every click changes sign at least once.
    s.click_half_period_frames =
        std::min<std::uint32_t>(std::max<std::uint32_t>(1, s.click_width_frames / 2),
                                std::max<std::uint32_t>(1, r.click_half_period_frames));
    return s;
}

void ContinuityProbe::reset() noexcept {
    phase_.store(0.0, std::memory_order_relaxed);
    frame_index_.store(0, std::memory_order_relaxed);
}

double ContinuityProbe::click_value(const ContinuityProbeSettings& s,
                                    std::uint64_t index) noexcept {
    const std::uint64_t k = index % s.click_interval_frames;
    if (k >= s.click_width_frames)
        return 0.0f;
    // Linear decay from full amplitude: width 16, amplitude 0.45 and half period 1 give 0.45 at k
    // = 0, about -0.42 at k = 1 and 0 from k = 16.
    double click = (1.0 - static_cast<double>(k) / static_cast<double>(s.click_width_frames)) *
                   static_cast<double>(s.click_amplitude);
    if ((k / s.click_half_period_frames) % 2 == 1)
        click = -click;
    return click;
}

void ContinuityProbe::render(float* samples, std::uint64_t frames, std::int32_t channels,
                             double sample_rate) noexcept {
    constexpr double two_pi = 2.0 * std::numbers::pi;
    const ContinuityProbeSettings& s = settings_;
    const double step = sample_rate > 0.0 ? s.tone_hz * two_pi / sample_rate : 0.0;
    double phase = phase_.load(std::memory_order_relaxed);
    std::uint64_t index = frame_index_.load(std::memory_order_relaxed);
    const auto stride = static_cast<std::uint64_t>(std::max(channels, 0));
    for (std::uint64_t f = 0; f < frames; ++f) {
        const auto value =
            static_cast<float>(std::sin(phase) * s.tone_amplitude + click_value(s, index));
        std::fill_n(samples + f * stride, stride, value);
        phase += step;
        // A tone above the sample rate steps more than one turn per frame, so a single subtraction
        // would not be enough.
        if (phase >= two_pi)
            phase = std::fmod(phase, two_pi);
        ++index;
    }
    phase_.store(phase, std::memory_order_relaxed);
    frame_index_.store(index, std::memory_order_relaxed);
}

} // namespace sorvel
