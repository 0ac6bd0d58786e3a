#pragma once
// The engine's test tone: frequency, amplitude and a running phase. The engine writes it into
// every channel of a block while its tone is switched on; the phase carries over between
// blocks and returns to 0 only through reset.
//
// Control threads may change frequency and amplitude, or reset, while the audio thread
// renders; each field is a relaxed atomic, so a change takes effect at some frame of the
// current or the next block. Nothing here allocates, locks or throws.
#include <atomic>
#include <cstdint>

namespace sorvel {

class SineGenerator {
public:
    static constexpr float kDefaultFrequency = 440.0f;
    static constexpr float kDefaultAmplitude = 0.3f;

    // [control] Phase 0. A non-finite argument gives its default, as the setters would keep
    // the previous value.
    explicit SineGenerator(float frequency = kDefaultFrequency,
                           float amplitude = kDefaultAmplitude) noexcept;
    SineGenerator(const SineGenerator&) = delete;
    SineGenerator& operator=(const SineGenerator&) = delete;

    // [any] Hertz and linear peak level, stored unchecked except that a non-finite value is
    // ignored (the previous one stays).
    float frequency() const noexcept { return frequency_.load(std::memory_order_relaxed); }
    void set_frequency(float hz) noexcept;
    float amplitude() const noexcept { return amplitude_.load(std::memory_order_relaxed); }
    void set_amplitude(float amplitude) noexcept;
    // [any] Radians.
    double phase() const noexcept { return phase_.load(std::memory_order_relaxed); }
    // [any] Phase := 0.
    void reset() noexcept { phase_.store(0.0, std::memory_order_relaxed); }

    // [audio] Replaces every channel of `frames` interleaved frames with
    // float(sin(phase)) * amplitude, advancing the phase by 2 pi * frequency / sample_rate per
    // frame; after the block the phase is taken modulo 2 pi (and zeroed if it is not finite).
    void render(float* interleaved, std::uint64_t frames, std::uint32_t channels,
                double sample_rate) noexcept;

private:
    // All relaxed: independent values; no access pairs with another thread's.
    std::atomic<float> frequency_;
    std::atomic<float> amplitude_;
    std::atomic<double> phase_{0.0};
};

} // namespace sorvel
