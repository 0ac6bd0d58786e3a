#pragma once
// An independent witness of what left the computer: captures the default render endpoint in
// shared loopback mode on a thread of its own and checks that a ruler of clicks arrives at its
// spacing (ContinuityDetector). Keeps counters and the first faults, never audio. Talks to no
// engine.
#include "engine/devices/loopback_continuity.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace sorvel {

class WindowsWasapiLoopbackMonitor {
public:
    WindowsWasapiLoopbackMonitor() = default;
    // [control] stop(), then the members go.
    ~WindowsWasapiLoopbackMonitor();
    WindowsWasapiLoopbackMonitor(const WindowsWasapiLoopbackMonitor&) = delete;
    WindowsWasapiLoopbackMonitor& operator=(const WindowsWasapiLoopbackMonitor&) = delete;

    // [control] Stops an earlier run, empties the report and starts capturing; returns once
    // capture runs (at most 10 s). std::invalid_argument "invalid WASAPI loopback ruler settings"
    // for bad settings (nothing changed); std::runtime_error with the run's error, or "WASAPI
    // loopback monitor start timed out", after joining a run that failed to start.
    void start(std::uint32_t click_interval_frames, std::uint32_t click_width_frames,
               std::uint32_t click_half_period_frames, double correlation_threshold,
               std::uint32_t interval_tolerance_frames);
    // [control] Asks the capture thread to end and joins it; nothing without a run. From the
    // capture thread itself it throws std::system_error (a thread cannot join itself).
    void stop();
    // [control] A copy of the report.
    WasapiLoopbackReport report() const;

private:
    void capture_main();
    void capture_run();
    void fail(const std::string& text);

    mutable std::mutex mutex_; // guards settings_ and report_
    std::condition_variable started_;
    std::thread thread_;
    std::atomic<bool> stop_requested_{false};
    RulerSettings settings_{0, 0, 0, 0.45, 32};
    WasapiLoopbackReport report_;
};

} // namespace sorvel
