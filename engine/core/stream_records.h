#pragma once
// The records of the engine's device stream: the arguments of a stream request, a prepared
// (validated and resolved) request, the answer of a probe, the outcome of an open or replace,
// and the device-event flags. Plain values, copied freely; the prepared request owns its
// WASAPI stream information through shared ownership, so its library parameter records must
// be re-pointed (point_host_api_info) after every copy or move before the library sees them.
#include "engine/devices/audio_library.h"
#include "engine/platform/sim/wasapi_records.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sorvel {

// The eleven arguments every stream request takes, with the Python defaults.
struct StreamRequestArgs {
    std::int32_t device_index = -1; // negative: the library's default output device
    double sample_rate = 44100.0;
    std::int32_t frames_per_buffer = 128;
    std::int32_t input_device_index = -1; // negative: automatic choice
    bool enable_input = false;
    std::int32_t requested_input_channels = 0; // 0: automatic
    std::int32_t requested_output_channels = 2;
    std::string mode = "auto";
    std::vector<std::int32_t> output_channel_map; // empty: identity
    std::vector<std::int32_t> input_channel_map;  // empty: identity
    bool allow_polling_fallback = false;
};

// Whether a request is supported and, when not, why; also what it resolved to.
struct StreamProbeResult {
    bool supported = false;
    std::string error_code;
    std::string error_message;
    std::int32_t portaudio_error = 0;
    std::int32_t requested_output_device = -1;
    std::int32_t requested_input_device = -1;
    std::int32_t output_device = -1;
    std::int32_t input_device = -1;
    double requested_sample_rate = 0.0;
    double device_sample_rate = 0.0;
    std::int32_t requested_frames_per_buffer = 0;
    std::int32_t output_channels = 0;
    std::int32_t input_channels = 0;
    std::int32_t output_stream_channels = 0;
    std::int32_t input_stream_channels = 0;
    std::vector<std::int32_t> output_channel_map;
    std::vector<std::int32_t> input_channel_map;
    std::string host_api_type;
    std::string host_api_name;
    std::string mode;
    std::uint32_t wasapi_flags = 0;
    bool event_driven = false;
    bool polling = false;
    bool auto_convert = false;
    bool exclusive = false;
    bool rate_negotiated = false;
    bool asio_enabled = false;
};

// The parameter fields of a request: what the engine keeps of the request its open stream was
// opened with.
struct StreamRequestParameters {
    std::int32_t output_device = -1;
    std::int32_t input_device = -1;
    double requested_sample_rate = 44100.0;
    // The rate the stream is opened with: the requested one, except where the device dictates
    // its own (a WASAPI shared endpoint's mix rate, a JACK server's rate).
    double device_sample_rate = 44100.0;
    std::int32_t frames_per_buffer = 256;
    bool input_enabled = false;
    std::int32_t input_channels = 0;         // mapped input channels
    std::int32_t output_channels = 2;        // mapped output channels
    std::int32_t input_stream_channels = 0;  // device input channels opened
    std::int32_t output_stream_channels = 2; // device output channels opened
    std::vector<std::int32_t> input_channel_map;
    std::vector<std::int32_t> output_channel_map;
    std::string mode = "auto";
    std::uint32_t wasapi_flags = 0;
    bool event_driven = false;
    bool polling = false;
    bool auto_convert = false;
    bool exclusive = false;
    bool allow_polling_fallback = false;
    std::string polling_reason;
};

struct PreparedStreamRequest : StreamRequestParameters {
    // The WASAPI stream information of both sides (output first), zero-filled when made.
    struct WindowsWasapiStorage {
        sim::WasapiStreamInfo output{};
        sim::WasapiStreamInfo input{};
    };

    AudioStreamParameters output_parameters{0, 0, 0, 0.0, nullptr};
    AudioStreamParameters input_parameters{0, 0, 0, 0.0, nullptr};
    bool has_input_parameters = false;
    StreamProbeResult probe;
    std::shared_ptr<WindowsWasapiStorage> wasapi_storage;

    // [control] Points the parameter records at this request's own WASAPI storage (none
    // without it), so a copied or moved request never hands the library a stale pointer.
    void point_host_api_info() noexcept {
        output_parameters.host_api_specific = wasapi_storage ? &wasapi_storage->output : nullptr;
        input_parameters.host_api_specific =
            wasapi_storage && has_input_parameters ? &wasapi_storage->input : nullptr;
    }
};

// The outcome of an open or replace, and the state of the current stream.
struct StreamOpenResult {
    bool success = false;
    bool is_open = false;
    bool is_running = false;
    bool used_parallel_open = false;
    bool previous_stream_preserved = false;
    bool previous_stream_restored = false;
    bool callback_geometry_pending = false;
    std::string error_code;
    std::string error_message;
    std::int32_t portaudio_error = 0;
    std::int32_t output_device = -1;
    std::int32_t input_device = -1;
    double requested_sample_rate = 0.0;
    double effective_sample_rate = 0.0;
    std::int32_t requested_frames_per_buffer = 0;
    std::int32_t effective_frames_per_buffer = 0;
    std::int32_t host_input_frames = 0;
    std::int32_t host_output_frames = 0;
    std::int32_t output_channels = 0;
    std::int32_t input_channels = 0;
    std::int32_t output_stream_channels = 0;
    std::int32_t input_stream_channels = 0;
    std::vector<std::int32_t> output_channel_map;
    std::vector<std::int32_t> input_channel_map;
    double input_latency_seconds = 0.0;
    double output_latency_seconds = 0.0;
    std::string host_api_type;
    std::string host_api_name;
    std::string mode;
    std::uint32_t wasapi_flags = 0;
    bool event_driven = false;
    bool polling = false;
    std::string polling_reason;
    bool auto_convert = false;
    bool exclusive = false;
    bool rate_negotiated = false;
    bool app_resampling_active = false; // never true in this system
    bool asio_enabled = false;
};

// [any] A result that describes the request: what its probe resolved and its backend mode;
// success, state, errors, the effective block and the host buffers left at their defaults.
inline StreamOpenResult result_of_request(const PreparedStreamRequest& request) {
    const StreamProbeResult& p = request.probe;
    StreamOpenResult r;
    r.output_device = p.output_device;
    r.input_device = p.input_device;
    r.requested_sample_rate = p.requested_sample_rate;
    r.effective_sample_rate = p.device_sample_rate;
    r.requested_frames_per_buffer = p.requested_frames_per_buffer;
    r.output_channels = p.output_channels;
    r.input_channels = p.input_channels;
    r.output_stream_channels = p.output_stream_channels;
    r.input_stream_channels = p.input_stream_channels;
    r.output_channel_map = p.output_channel_map;
    r.input_channel_map = p.input_channel_map;
    r.host_api_type = p.host_api_type;
    r.host_api_name = p.host_api_name;
    r.mode = p.mode;
    r.rate_negotiated = p.rate_negotiated;
    r.asio_enabled = p.asio_enabled;
    r.wasapi_flags = request.wasapi_flags;
    r.event_driven = request.event_driven;
    r.polling = request.polling;
    r.polling_reason = request.polling_reason;
    r.auto_convert = request.auto_convert;
    r.exclusive = request.exclusive;
    return r;
}

// A snapshot of the device-event flags.
struct DeviceEvents {
    bool stream_died = false;
    bool device_gone = false;
    bool default_output_changed = false;
    bool sample_rate_changed = false;
    double new_sample_rate = 0.0;
};

// The engine's live device-event flags. Any thread may set them; the application polls and
// clears them. Each field is an independent relaxed atomic: a snapshot reads them one after
// another and orders nothing else.
struct DeviceEventFlags {
    std::atomic<bool> stream_died{false};
    std::atomic<bool> device_gone{false};
    std::atomic<bool> default_output_changed{false};
    std::atomic<bool> sample_rate_changed{false};
    std::atomic<double> new_sample_rate{0.0};

    // [any]
    DeviceEvents snapshot() const noexcept {
        constexpr auto relaxed = std::memory_order_relaxed;
        return {stream_died.load(relaxed), device_gone.load(relaxed),
                default_output_changed.load(relaxed), sample_rate_changed.load(relaxed),
                new_sample_rate.load(relaxed)};
    }
    // [any] Every flag false and the rate 0.
    void clear() noexcept {
        constexpr auto relaxed = std::memory_order_relaxed;
        stream_died.store(false, relaxed);
        device_gone.store(false, relaxed);
        default_output_changed.store(false, relaxed);
        sample_rate_changed.store(false, relaxed);
        new_sample_rate.store(0.0, relaxed);
    }
};

} // namespace sorvel
