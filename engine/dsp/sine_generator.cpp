/*
 * Fills interleaved blocks with a sine by stepping a phase in radians; render loads frequency,
 * amplitude and phase once per block and stores the phase back at the end.
 */
#include "engine/dsp/sine_generator.h"

#include <cmath>
#include <numbers>

namespace sorvel {

SineGenerator::SineGenerator(float frequency, float amplitude) noexcept
    : frequency_(std::isfinite(frequency) ? frequency : kDefaultFrequency),
      amplitude_(std::isfinite(amplitude) ? amplitude : kDefaultAmplitude) {}

void SineGenerator::set_frequency(float hz) noexcept {
    // A stored NaN would spread through the step into the phase and the samples.
    if (std::isfinite(hz))
        frequency_.store(hz, std::memory_order_relaxed);
}

void SineGenerator::set_amplitude(float amplitude) noexcept {
    if (std::isfinite(amplitude))
        amplitude_.store(amplitude, std::memory_order_relaxed);
}

void SineGenerator::render(float* interleaved, std::uint64_t frames, std::uint32_t channels,
                           double sample_rate) noexcept {
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    // 440 Hz at 44100 gives about 0.0627 radians per frame, a cycle of roughly 100 frames.
    const double step = static_cast<double>(frequency()) * kTwoPi / sample_rate;
    const float amplitude = this->amplitude();
    double phase = this->phase();
    for (std::uint64_t f = 0; f < frames; ++f) {
        const float s = static_cast<float>(std::sin(phase)) * amplitude;
        float* frame = interleaved + f * channels;
        for (std::uint32_t c = 0; c < channels; ++c)
            frame[c] = s;
        phase += step;
    }
    // Reducing the phase once per block keeps sin's argument small, so precision does not fade
    // over a long run.
    phase = std::fmod(phase, kTwoPi);
    phase_.store(std::isfinite(phase) ? phase : 0.0, std::memory_order_relaxed);
}

} // namespace sorvel
