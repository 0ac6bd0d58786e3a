/*
 * Runs one capture thread that reads packets from the loopback of the default render endpoint and
 * feeds channel 0 to a ContinuityDetector. start() checks the settings, ends an earlier run,
 * clears the report and waits on started_ until the thread has set ready or an error. The two
 * sides share report_ and settings_ under mutex_, and the atomic stop flag. A failure on the
 * thread travels as an exception to capture_main, which keeps its text in the report; stop()
 * raises the flag and joins.
 */
#include "engine/devices/loopback_monitor.h"

#include "engine/devices/device_lists.h"
#include "engine/platform/sim/audio_system.h"
#include "engine/platform/thread.h"

#include <chrono>
#include <stdexcept>

namespace sorvel {

namespace {

// A failed Windows call of the capture run, carrying its failure text.
struct CaptureFailure : std::runtime_error {
    CaptureFailure(const char* call, sim::Hresult hr)
        : std::runtime_error(hresult_failure_text(call, hr, HexDigits::Upper)) {}
};

void check(const char* call, sim::Hresult hr) {
    if (sim::failed(hr))
        throw CaptureFailure(call, hr);
}

} // namespace

WindowsWasapiLoopbackMonitor::~WindowsWasapiLoopbackMonitor() {
    // A std::thread destroyed while joinable would terminate the program.
    stop();
}

void WindowsWasapiLoopbackMonitor::start(std::uint32_t click_interval_frames,
                                         std::uint32_t click_width_frames,
                                         std::uint32_t click_half_period_frames,
                                         double correlation_threshold,
                                         std::uint32_t interval_tolerance_frames) {
    const RulerSettings settings{click_interval_frames, click_width_frames,
                                 click_half_period_frames, correlation_threshold,
                                 interval_tolerance_frames};
    if (!ruler_settings_valid(settings))
        throw std::invalid_argument("invalid WASAPI loopback ruler settings");
    // The old thread must be gone first: it would write into the fresh report, and assigning to a
    // joinable std::thread terminates the program.
    stop();
    {
        std::lock_guard lock(mutex_);
        // Also clears ready and error, which the wait below tests; left over from an earlier run
        // they would end it at once.
        report_ = WasapiLoopbackReport{};
        settings_ = settings;
        // Relaxed: the thread is created after this store, which orders it.
        stop_requested_.store(false, std::memory_order_relaxed);
    }
    thread_ = std::thread([this] { capture_main(); });
    std::string error;
    bool ready = false;
    {
        std::unique_lock lock(mutex_);
        started_.wait_for(lock, std::chrono::seconds(10),
                          [&] { return report_.ready || !report_.error.empty(); });
        ready = report_.ready;
        // Copied out so that the mutex is free when stop() joins: the thread may need it to
        // finish, and holding it here would deadlock.
        error = report_.error;
    }
    // A run that became ready and failed before this look counts as a failed start.
    if (ready && error.empty())
        return;
    stop();
    throw std::runtime_error(error.empty() ? "WASAPI loopback monitor start timed out" : error);
}

void WindowsWasapiLoopbackMonitor::stop() {
    // Release pairs with the capture loop's acquire loads: it ends at its next check.
    stop_requested_.store(true, std::memory_order_release);
    // Not joinable after an earlier join, so a second stop() only sets the flag again; start()
    // clears it.
    if (thread_.joinable())
        thread_.join();
}

WasapiLoopbackReport WindowsWasapiLoopbackMonitor::report() const {
    std::lock_guard lock(mutex_);
    return report_;
}

void WindowsWasapiLoopbackMonitor::fail(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        // The first error wins. ready is left as it is, which is why start() looks at both.
        if (report_.error.empty())
            report_.error = text;
        report_.running = false;
    }
    started_.notify_all();
}

void WindowsWasapiLoopbackMonitor::capture_main() {
    set_current_thread_name("sorvel-loopback");
    auto& system = sim::AudioSystem::instance();
    const std::uint32_t tid = current_thread_id();
    // COM is set up per thread. A failed call needs no matching co_uninitialize, hence the return
    // before it.
    if (const sim::Hresult hr = system.co_initialize_multithreaded(tid); sim::failed(hr)) {
        fail(hresult_failure_text("CoInitializeEx", hr, HexDigits::Upper));
        return;
    }
    // An exception leaving a thread's function would terminate the program. The capture client is
    // a local of capture_run, so its reference is dropped before co_uninitialize.
    try {
        capture_run();
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("unknown WASAPI loopback monitor failure");
    }
    system.co_uninitialize(tid);
}

void WindowsWasapiLoopbackMonitor::capture_run() {
    auto& system = sim::AudioSystem::instance();
    check("CoCreateInstance(MMDeviceEnumerator)",
          system.enumerator_call(sim::EndpointCall::CreateEnumerator));
    check("GetDefaultAudioEndpoint", system.enumerator_call(sim::EndpointCall::GetDefaultEndpoint));
    const std::string endpoint_id =
        system.default_endpoint(sim::DataFlow::Render, sim::Role::Console);
    // An empty id is reported as if the call itself had found no endpoint.
    if (endpoint_id.empty())
        throw CaptureFailure("GetDefaultAudioEndpoint", sim::kENotFound);
    check("IMMDevice::GetId", system.call(endpoint_id, sim::EndpointCall::GetId));
    check("IMMDevice::Activate(IAudioClient)",
          system.call(endpoint_id, sim::EndpointCall::Activate));
    check("IAudioClient::GetMixFormat", system.call(endpoint_id, sim::EndpointCall::GetMixFormat));
    const auto spec = system.endpoint(endpoint_id);
    if (!spec)
        throw CaptureFailure("IAudioClient::GetMixFormat", sim::kAudclntEDeviceInvalidated);
    const sim::WaveFormatExtensible wave = sim::wave_format_of(sim::mix_format_of(*spec));

    // Accept the mix format.
    CaptureSampleFormat sample;
    const sim::WaveFormatEx& head = wave.format;
    sample.container_bits = head.bits_per_sample;
    sample.valid_bits = head.bits_per_sample;
    bool accepted = false;
    if (head.format_tag == sim::kWaveFormatIeeeFloat) {
        sample.ieee_float = accepted = true;
    } else if (head.format_tag == sim::kWaveFormatPcm) {
        accepted = true;
    } else if (head.format_tag == sim::kWaveFormatExtensible && head.extra_size >= 22) {
        // The extensible format can hold fewer valid bits than its container, such as 24 in 32,
        // and names its sample kind in sub_format. Its extra fields take 22 bytes, so a record
        // that announces fewer is not read as one.
        sample.valid_bits = wave.valid_bits_per_sample;
        if (sim::same_guid(wave.sub_format, sim::kSubtypeIeeeFloat))
            sample.ieee_float = accepted = true;
        else if (sim::same_guid(wave.sub_format, sim::kSubtypePcm))
            accepted = true;
    }
    if (!accepted || head.channels == 0 || head.block_align == 0 || head.bits_per_sample == 0)
        throw std::runtime_error("unsupported WASAPI render mix format");

    std::shared_ptr<sim::LoopbackCapture> client;
    check("IAudioClient::Initialize(loopback)", system.open_loopback(endpoint_id, &client));
    RulerSettings settings;
    {
        std::lock_guard lock(mutex_);
        settings = settings_;
    }
    // Built before the client starts, so a template that cannot be built fails the run before any
    // capture.
    ContinuityDetector detector(settings);
    check("IAudioClient::Start", client->start());
    {
        std::lock_guard lock(mutex_);
        report_.supported = report_.ready = report_.running = true;
        report_.endpoint_id = endpoint_id;
        report_.sample_rate = head.samples_per_sec;
        report_.channels = head.channels;
        report_.bits_per_sample = head.bits_per_sample;
        report_.ieee_float = sample.ieee_float;
    }
    started_.notify_all();

    std::uint64_t frame = 0;
    bool have_previous = false;
    std::uint64_t expected_position = 0;
    // Acquire pairs with the release store in stop().
    while (!stop_requested_.load(std::memory_order_acquire)) {
        std::uint32_t pending = 0;
        check("IAudioCaptureClient::GetNextPacketSize", client->get_next_packet_size(&pending));
        if (pending == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // Drains the queued packets before the stop flag is looked at again.
        while (pending != 0) {
            const std::uint8_t* data = nullptr;
            std::uint32_t frames = 0, flags = 0;
            std::uint64_t position = 0, qpc = 0;
            check("IAudioCaptureClient::GetBuffer",
                  client->get_buffer(&data, &frames, &flags, &position, &qpc));
            {
                // Held for the whole packet, because the detector writes into report_ sample by
                // sample; a copy taken by report() thus never shows half a packet.
                std::lock_guard lock(mutex_);
                ++report_.packet_count;
                if (flags & sim::kBufferFlagDataDiscontinuity)
                    ++report_.data_discontinuity_flags;
                if (flags & sim::kBufferFlagTimestampError)
                    ++report_.timestamp_error_flags;
                if (have_previous) {
                    // A packet should continue where the last one ended: with 960 expected,
                    // position 1440 adds a gap of 480 frames, and position 480 counts as a
                    // regression.
                    if (position < expected_position)
                        ++report_.device_position_regressions;
                    else
                        report_.device_position_gap_frames += position - expected_position;
                }
                have_previous = true;
                expected_position = position + frames;
                const bool silent = (flags & sim::kBufferFlagSilent) != 0;
                if (silent)
                    report_.silent_packet_frames += frames;
                for (std::uint32_t i = 0; i < frames; ++i) {
                    // The bytes of a packet flagged silent are not read; its frames are fed as
                    // zeros so that silent runs and frame numbers go on.
                    const double x =
                        silent || !data
                            ? 0.0
                            : loopback_sample(data + std::size_t{i} * head.block_align, sample);
                    // The frame number counts delivered samples, not device positions, so the
                    // detector sees consecutive numbers even across a gap.
                    detector.analyze_sample(x, frame + i, report_);
                }
                frame += frames;
                report_.capture_frames += frames;
            }
            // The packet's data may be read only until this call, so the samples are analysed
            // before it.
            check("IAudioCaptureClient::ReleaseBuffer", client->release_buffer(frames));
            check("IAudioCaptureClient::GetNextPacketSize", client->get_next_packet_size(&pending));
        }
    }
    const sim::Hresult stopped = client->stop();
    {
        std::lock_guard lock(mutex_);
        // Settles the open click and silent run whether or not the client's stop succeeded.
        detector.finish(report_);
        report_.running = false;
        if (!sim::failed(stopped))
            report_.stopped_cleanly = true;
        else if (report_.error.empty())
            report_.error = hresult_failure_text("IAudioClient::Stop", stopped, HexDigits::Upper);
    }
    started_.notify_all();
}

} // namespace sorvel
