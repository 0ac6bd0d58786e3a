#pragma once
// Performance-counter time: one monotonic clock for the engine, MIDI time stamps and the
// simulated devices. Ticks are 100 ns (a 10 MHz counter on CLOCK_MONOTONIC).
#include <cstdint>

namespace sorvel {

inline constexpr std::uint64_t kQpcFrequency = 10'000'000;

// [any] Current counter value in ticks; 0 when the clock cannot be read. Real-time safe.
std::uint64_t qpc_now() noexcept;

// [any] Counter frequency in ticks per second; 0 when not available.
std::uint64_t qpc_frequency() noexcept;

// [any] The steady clock (CLOCK_MONOTONIC) in nanoseconds; 0 when it cannot be read.
// Real-time safe (read through the vDSO, no system call).
std::uint64_t steady_now_ns() noexcept;

// [any] 1,000,000 / frequency, computed once per process; 0.0 when the frequency is unknown.
double qpc_microseconds_per_tick() noexcept;

} // namespace sorvel
