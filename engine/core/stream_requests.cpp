// Stream requests: validation and resolution of the eleven request arguments into a prepared
// request, and the probe that reports it. Nothing here throws for a refused request, opens a
// stream or changes the engine; the library's tables are read through the device facade.
#include "engine/core/audio_engine.h"

#include "engine/devices/device_lists.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace sorvel {
namespace {

// Bounds the requested counts of both directions and the length of a resolved channel map. The
// refusal texts spell out 1..64 and 0..64, so they must change together with this value.
constexpr int kMaxStreamChannels = 64;
// The largest block accepted, inclusive: 65536 passes and 65537 is refused. The refusal text
// repeats the number.
constexpr std::int32_t kMaxFramesPerBuffer = 65536;
constexpr double kRateTolerance = 0.5;

// Compares with a tolerance, so small rounding in a reported rate does not count as another rate:
// 48000 and 48000.5 are the same, 44100 and 48000 differ.
bool rates_differ(double a, double b) noexcept {
    return std::fabs(a - b) > kRateTolerance;
}

// Lower case, "_" as "-", then the aliases; other texts pass unchanged.
std::string normalise_mode(std::string_view mode) {
    // Case and separators are folded before the aliases are compared, so "WASAPI_Shared" becomes
    // "wasapi-shared" and "Default" becomes "auto".
    std::string out = lowercase_ascii(mode);
    for (char& c : out)
        if (c == '_')
            c = '-';
    if (out.empty() || out == "default")
        return "auto";
    if (out == "wasapi" || out == "shared")
        return "wasapi-shared";
    if (out == "exclusive")
        return "wasapi-exclusive";
    // An unknown text is not refused here. It reaches the host-interface policy in
    // prepare_stream_request, which matches it against the modes the device accepts.
    return out;
}

// The number of device channels to open so that the highest mapped one exists: {0, 1} gives 2, {2,
// 3} gives 4 although only two channels are mapped. An empty map gives 0. Callers pass maps that
// validate_channel_map accepted, so the addition stays small.
std::int32_t largest_plus_one(const std::vector<std::int32_t>& map) noexcept {
    std::int32_t top = -1;
    for (std::int32_t c : map)
        top = std::max(top, c);
    return top + 1;
}

} // namespace

// Turns a PortAudio error number into the stable text used as a probe's error code when the format
// check fails. Numbers without a case, such as -9989, fall to the general "portaudio_error".
const char* AudioEngine::stream_error_name(int error) noexcept {
    switch (error) {
    case 0:
        return "none";
    case -10000:
        return "not_initialized";
    case -9999:
        return "host_error";
    case -9998:
        return "unsupported_channel_count";
    case -9997:
        return "unsupported_sample_rate";
    case -9996:
        return "invalid_device";
    case -9995:
        return "invalid_stream_flags";
    case -9994:
        return "unsupported_sample_format";
    case -9993:
        return "incompatible_devices";
    case -9992:
        return "insufficient_memory";
    case -9991:
        return "buffer_too_large";
    case -9990:
        return "buffer_too_small";
    case -9987:
        return "timed_out";
    case -9985:
        return "device_unavailable";
    case -9984:
        return "incompatible_host_api_stream_info";
    case -9983:
        return "stream_stopped";
    case -9982:
        return "stream_running";
    case -9981:
        return "input_overflow";
    case -9980:
        return "output_underflow";
    case -9979:
        return "host_api_not_found";
    case -9978:
        return "invalid_host_api";
    case -9977:
        return "callback_stream_read_forbidden";
    case -9976:
        return "callback_stream_write_forbidden";
    case -9975:
        return "output_only_stream";
    case -9974:
        return "input_only_stream";
    case -9973:
        return "incompatible_stream_host_api";
    case -9972:
        return "bad_buffer";
    default:
        return "portaudio_error";
    }
}

// The identity map: 3 gives {0, 1, 2}. A count of zero or less gives an empty map, which
// validate_channel_map then refuses.
std::vector<std::int32_t> AudioEngine::sequential_channel_map(std::int32_t count) {
    std::vector<std::int32_t> map;
    for (std::int32_t i = 0; i < count; ++i)
        map.push_back(i);
    return map;
}

// Fills one side's WASAPI record from an already normalised mode. Any text other than
// "wasapi-exclusive" yields a Shared record.
void AudioEngine::fill_wasapi_stream_info(std::string_view mode,
                                          sim::WasapiStreamInfo& info) noexcept {
    // Zeroing first leaves every field not set below at zero, whatever the record held before.
    std::memset(&info, 0, sizeof info);
    info.size = sizeof(sim::WasapiStreamInfo);
    info.host_api_type = sim::kWasapiHostApiType;
    info.version = 1;
    // This flag tells the library to honour the thread_priority field set below. Exclusive is
    // added with an OR so that the flag survives it.
    info.flags = sim::kWasapiThreadPriority;
    if (mode == "wasapi-exclusive")
        info.flags |= sim::kWasapiExclusive;
    info.thread_priority = sim::kWasapiThreadPriorityProAudio;
    info.stream_category = sim::kWasapiStreamCategoryMedia;
}

// Records a refusal in the probe only. The fields resolved so far stay, so a refused probe still
// shows how far the request got. The caller must return the request itself.
void AudioEngine::set_request_error(PreparedStreamRequest& request, std::string_view code,
                                    std::string_view message, int error) {
    request.probe.supported = false;
    request.probe.error_code = code;
    request.probe.error_message = message;
    request.probe.portaudio_error = error;
}

// Resolves one side's map and checks it against the device. On false the refusal is already
// recorded in the request, so the caller just returns it. The resolved vector is written even then
// and must not be used.
bool AudioEngine::validate_channel_map(PreparedStreamRequest& request,
                                       const std::vector<std::int32_t>& map,
                                       std::int32_t requested_count,
                                       std::int32_t device_max_channels, const char* direction,
                                       std::vector<std::int32_t>& resolved) const {
    const std::string side(direction);
    // An empty map means the first requested_count channels, so a count of 2 gives {0, 1}.
    resolved = map.empty() ? sequential_channel_map(requested_count) : map;
    // The length limit matters for input: with an automatic count the caller takes the count from
    // the map itself, so a map of 65 entries passes the earlier count check and is stopped here.
    if (resolved.empty() || resolved.size() > static_cast<std::size_t>(kMaxStreamChannels)) {
        set_request_error(request, "invalid_channel_map",
                          side + " channel map is empty or too large",
                          audio_error::kInvalidChannelCount);
        return false;
    }
    // Applies to a given map only, as an identity map has the right length by construction. A map
    // {2, 3} with a requested count of 1 is refused.
    if (!map.empty() && map.size() != static_cast<std::size_t>(requested_count)) {
        set_request_error(request, "channel_map_count_mismatch",
                          side + " channel map length differs from the requested channel count",
                          audio_error::kInvalidChannelCount);
        return false;
    }
    // One mark for each device channel. The clamp keeps a negative channel count from turning into
    // a huge size.
    std::vector<bool> used(static_cast<std::size_t>(std::max(device_max_channels, 0)), false);
    for (std::int32_t c : resolved) {
        // The range tests come first because they guard the index into used. With 4 device
        // channels, {0, 4} fails on range and {1, 1} fails at its second entry. An identity map is
        // tested too: {0, 1} fails on a mono device.
        if (c < 0 || c >= device_max_channels || used[static_cast<std::size_t>(c)]) {
            set_request_error(request, "invalid_channel_map",
                              side + " channel map is out of range or contains duplicates",
                              audio_error::kInvalidChannelCount);
            return false;
        }
        used[static_cast<std::size_t>(c)] = true;
    }
    return true;
}

// Reads a Shared endpoint's mix format and hands back its rate. mix_rate is written only on
// success; on false the refusal is already recorded in the request.
bool AudioEngine::check_wasapi_mix_format(PreparedStreamRequest& request, std::int32_t device,
                                          std::int32_t stream_channels, const char* direction,
                                          double& mix_rate) const {
    const std::string side(direction);
    unsigned char buffer[44] = {};
    const int copied =
        AudioLibrary::instance().wasapi_device_mix_format(buffer, sizeof buffer, device);
    // The result does double duty: a negative value is a library error, any other is the number of
    // bytes copied.
    if (copied < 0) {
        set_request_error(
            request, "wasapi_mix_format_failed",
            "Could not query the " + side + " WASAPI mix format: " + error_text(copied), copied);
        return false;
    }
    // With fewer bytes than the header, the zeroed rest of the buffer would be read as real format
    // fields.
    if (copied < static_cast<int>(sizeof(sim::WaveFormatEx))) {
        set_request_error(request, "wasapi_mix_format_invalid",
                          side + " WASAPI mix format was truncated", 0);
        return false;
    }
    sim::WaveFormatEx format;
    // Copied out because a byte buffer carries no alignment guarantee for the structure.
    std::memcpy(&format, buffer, sizeof format);
    // stream_channels is the highest mapped channel plus one, so a map {2, 3} needs a mix format
    // of at least 4 channels. A zero rate is refused with the same code, since the stream could
    // not be opened at it.
    if (format.samples_per_sec == 0 || format.channels < stream_channels) {
        set_request_error(request, "wasapi_mix_format_incompatible",
                          side + " channel map exceeds the Shared mix format",
                          audio_error::kInvalidChannelCount);
        return false;
    }
    mix_rate = format.samples_per_sec;
    return true;
}

// Asks the library whether the prepared parameters work and returns 0 if they do. It takes the
// request by non-const reference because the host pointers are set again just before the library
// reads them. A null input means output only, and the rate is the resolved device rate, not the
// requested one.
int AudioEngine::check_format_supported(PreparedStreamRequest& request) const {
    request.point_host_api_info();
    return library_->is_format_supported(request.has_input_parameters ? &request.input_parameters
                                                                      : nullptr,
                                         &request.output_parameters, request.device_sample_rate);
}

// Works in stages, each relying on the one before: arguments, output device, host mode, output
// map, input side, WASAPI records and rate, then the library's own check. Each refusal returns
// early with probe.supported false, so callers must test that before using the request.
AudioEngine::PreparedStreamRequest
AudioEngine::prepare_stream_request(const StreamRequestArgs& args) const {
    PreparedStreamRequest r;
    StreamProbeResult& probe = r.probe;
    // The requested values are stored before any check, so every refusal still reports what was
    // asked for.
    probe.requested_output_device = args.device_index;
    probe.requested_input_device = args.input_device_index;
    probe.requested_sample_rate = args.sample_rate;
    probe.requested_frames_per_buffer = args.frames_per_buffer;
    probe.asio_enabled = false; // no ASIO in this build
    r.allow_polling_fallback = args.allow_polling_fallback;

    // Records the refusal and returns a copy of the request as it stands. An error of 0 means that
    // the refusal has no matching library error number.
    auto refuse = [&r](std::string_view code, std::string_view message, int error) {
        set_request_error(r, code, message, error);
        return r;
    };
    if (!is_initialized())
        return refuse("not_initialized", "Engine not initialized", audio_error::kNotInitialized);
    // The finite test is needed as well as the sign test: a NaN compares false with everything and
    // would pass the second one.
    if (!std::isfinite(args.sample_rate) || args.sample_rate <= 0.0)
        return refuse("invalid_sample_rate", "Sample rate must be positive and finite",
                      audio_error::kInvalidSampleRate);
    if (args.frames_per_buffer < 1 || args.frames_per_buffer > kMaxFramesPerBuffer)
        return refuse("invalid_buffer_size", "Buffer size must be in 1..65536 frames", 0);
    if (args.requested_output_channels < 1 || args.requested_output_channels > kMaxStreamChannels)
        return refuse("invalid_output_channel_count",
                      "Requested output channel count must be in 1..64",
                      audio_error::kInvalidChannelCount);
    // Zero is allowed here, unlike for output, because it asks for an automatic count.
    if (args.requested_input_channels < 0 || args.requested_input_channels > kMaxStreamChannels)
        return refuse("invalid_input_channel_count",
                      "Requested input channel count must be in 0..64",
                      audio_error::kInvalidChannelCount);
    if (!args.enable_input && !args.input_channel_map.empty())
        return refuse("input_map_without_input",
                      "An input channel map requires input to be enabled",
                      audio_error::kInvalidChannelCount);

    const AudioLibrary& library = AudioLibrary::instance();
    // The library's default may itself be negative when there is no output device, so the check
    // below looks at the resolved index.
    const std::int32_t output_device =
        args.device_index < 0 ? library.default_output_device() : args.device_index;
    if (output_device < 0)
        return refuse("no_output_device", "No output device available",
                      audio_error::kInvalidDevice);
    const std::optional<AudioDeviceRecord> out_info = library.device_info(output_device);
    if (!out_info)
        return refuse("invalid_device", "Output device index is invalid",
                      audio_error::kInvalidDevice);
    // The host interface record decides the allowed modes below and also supplies the default
    // input device.
    const std::optional<AudioHostApiRecord> api = library.host_api_info(out_info->host_api);
    if (!api)
        return refuse("invalid_host_api", "Output device has no host API metadata",
                      audio_error::kInvalidHostApi);
    const std::string host_type = host_api_type_name(api->type_id, api->name);
    const std::string& host_name = api->name;

    // Host-interface policy. WASAPI and ASIO as on Windows; on Linux also JACK (opened at the
    // server's rate, negotiated as a shared endpoint is) and ALSA, which take only their own
    // mode (or auto); every other host interface is refused.
    std::string mode = normalise_mode(args.mode);
    if (host_type == "wasapi") {
        // Auto settles on Shared, so Exclusive is entered only when the request names it.
        if (mode == "auto")
            mode = "wasapi-shared";
        if (mode != "wasapi-shared" && mode != "wasapi-exclusive")
            return refuse("backend_mode_mismatch",
                          "A WASAPI endpoint requires Shared or Exclusive mode", 0);
    } else if (host_type == "asio") {
        if (mode == "auto")
            return refuse("explicit_asio_required",
                          "Auto never enters ASIO; select the licensed driver explicitly", 0);
        if (mode == "asio")
            return refuse("asio_not_compiled", "ASIO is absent from this product build", -9979);
        return refuse("backend_mode_mismatch", "An ASIO device requires ASIO mode", 0);
    } else if (host_type == "jack" || host_type == "alsa") {
        // Auto takes the host's own name, so from here on the stored mode is a concrete one for
        // every accepted host type.
        if (mode == "auto")
            mode = host_type;
        if (mode != host_type)
            return refuse("backend_mode_mismatch",
                          host_type == "jack" ? "A JACK device requires Auto or JACK mode"
                                              : "An ALSA device requires Auto or ALSA mode",
                          0);
    } else {
        return refuse("unsupported_windows_backend",
                      "Only WASAPI and capability-gated ASIO are product audio modes", 0);
    }

    std::vector<std::int32_t> out_map;
    if (!validate_channel_map(r, args.output_channel_map, args.requested_output_channels,
                              out_info->max_output_channels, "output", out_map))
        return r;
    r.output_device = output_device;
    r.requested_sample_rate = args.sample_rate;
    r.device_sample_rate = args.sample_rate;
    r.frames_per_buffer = args.frames_per_buffer;
    r.output_channels = static_cast<std::int32_t>(out_map.size());
    // For a map {2, 3} the request has 2 output channels but opens 4 device channels.
    r.output_stream_channels = largest_plus_one(out_map);
    r.output_channel_map = out_map;
    r.mode = mode;
    // The host pointer starts null and is set later for WASAPI only; JACK and ALSA keep it null.
    r.output_parameters = {output_device, r.output_stream_channels, kSampleFormatFloat32,
                           out_info->default_low_output_latency, nullptr};
    // Mirrored into the probe now rather than at the end, so a refusal on the input side still
    // reports the resolved output.
    probe.output_device = output_device;
    probe.output_channels = r.output_channels;
    probe.output_stream_channels = r.output_stream_channels;
    probe.output_channel_map = out_map;
    probe.host_api_type = host_type;
    probe.host_api_name = host_name;
    probe.mode = mode;

    if (args.enable_input) {
        std::int32_t input_device = args.input_device_index;
        // A negative index first tries the default input of the output's host interface, then the
        // lowest-numbered device on that interface with an input channel.
        if (input_device < 0)
            input_device = api->default_input_device;
        if (input_device < 0) {
            const int count = library.device_count();
            for (int d = 0; d < count && input_device < 0; ++d) {
                const auto info = library.device_info(d);
                if (info && info->host_api == out_info->host_api && info->max_input_channels > 0)
                    input_device = d;
            }
        }
        if (input_device < 0)
            return refuse("no_input_device", "No compatible input endpoint is available",
                          audio_error::kInvalidDevice);
        // Also covers an index given by the caller, which may name no device or one without
        // inputs.
        const std::optional<AudioDeviceRecord> in_info = library.device_info(input_device);
        if (!in_info || in_info->max_input_channels < 1)
            return refuse("no_input_device", "No compatible input endpoint is available",
                          audio_error::kInvalidDevice);
        // One PortAudio stream cannot join devices of two host interfaces. Only the scan above
        // guarantees a match, so the resolved device is compared here.
        if (in_info->host_api != out_info->host_api)
            return refuse("incompatible_host_apis",
                          "Input and output endpoints belong to different host APIs",
                          audio_error::kBadIODeviceCombination);
        std::int32_t count = args.requested_input_channels;
        // An automatic count follows the map if there is one: {0, 1, 2} gives 3. Otherwise it is
        // at most stereo, so a mono device gives 1.
        if (count <= 0)
            count = !args.input_channel_map.empty()
                        ? static_cast<std::int32_t>(args.input_channel_map.size())
                        : std::min(2, in_info->max_input_channels);
        std::vector<std::int32_t> in_map;
        if (!validate_channel_map(r, args.input_channel_map, count, in_info->max_input_channels,
                                  "input", in_map))
            return r;
        r.has_input_parameters = true;
        r.input_enabled = true;
        r.input_device = input_device;
        r.input_channels = static_cast<std::int32_t>(in_map.size());
        r.input_stream_channels = largest_plus_one(in_map);
        r.input_channel_map = in_map;
        r.input_parameters = {input_device, r.input_stream_channels, kSampleFormatFloat32,
                              in_info->default_low_input_latency, nullptr};
        probe.input_device = input_device;
        probe.input_channels = r.input_channels;
        probe.input_stream_channels = r.input_stream_channels;
        probe.input_channel_map = in_map;
    }

    if (host_type == "wasapi") {
        // Held on the heap through shared ownership, so the records keep their address when the
        // request is copied or moved.
        r.wasapi_storage = std::make_shared<PreparedStreamRequest::WindowsWasapiStorage>();
        fill_wasapi_stream_info(mode, r.wasapi_storage->output);
        if (r.has_input_parameters)
            fill_wasapi_stream_info(mode, r.wasapi_storage->input);
        // Must follow the storage and has_input_parameters, since the input pointer is set only
        // when both are present.
        r.point_host_api_info();
        // Both sides are filled from the same mode, so the output's flags stand for the whole
        // stream.
        r.wasapi_flags = r.wasapi_storage->output.flags;
        r.event_driven = true;
        r.exclusive = mode == "wasapi-exclusive";
        r.auto_convert = false;
        r.polling = false;
        // Only Shared takes its rate from the endpoint. Exclusive keeps the requested rate and
        // leaves the verdict to the library's format check.
        if (mode == "wasapi-shared") {
            double output_rate = 0.0;
            if (!check_wasapi_mix_format(r, r.output_device, r.output_stream_channels, "output",
                                         output_rate))
                return r;
            if (r.has_input_parameters) {
                double input_rate = 0.0;
                if (!check_wasapi_mix_format(r, r.input_device, r.input_stream_channels, "input",
                                             input_rate))
                    return r;
                // A stream has a single rate and auto conversion is off, so an output at 48000 and
                // an input at 44100 cannot be opened together.
                if (rates_differ(output_rate, input_rate))
                    return refuse("wasapi_shared_mix_rate_mismatch",
                                  "Separate Shared input/output endpoints have different mix "
                                  "rates; automatic system conversion is disabled",
                                  audio_error::kBadIODeviceCombination);
            }
            // A request for 44100 on an endpoint mixing at 48000 goes on at 48000 and is reported
            // below as negotiated.
            r.device_sample_rate = output_rate;
        }
    } else if (host_type == "jack" && out_info->default_sample_rate > 0.0) {
        // A JACK client runs at the server's rate, which the device reports as its own.
        r.device_sample_rate = out_info->default_sample_rate;
    }

    // Copied only once the rate is settled, so a probe refused earlier reports a device rate of 0.
    probe.device_sample_rate = r.device_sample_rate;
    probe.wasapi_flags = r.wasapi_flags;
    probe.event_driven = r.event_driven;
    probe.polling = r.polling;
    probe.auto_convert = r.auto_convert;
    probe.exclusive = r.exclusive;
    probe.rate_negotiated = rates_differ(r.requested_sample_rate, r.device_sample_rate);

    // Comes last because it needs the final parameters, host records and rate. The library's error
    // number is kept beside its name and text.
    if (const int err = check_format_supported(r); err != 0)
        return refuse(stream_error_name(err), error_text(err), err);

    probe.supported = true;
    probe.error_code = "none";
    probe.portaudio_error = 0;
    return r;
}

// Runs the full preparation and keeps only its report, so a probe gives its answer by the same
// rules as a prepared request.
StreamProbeResult AudioEngine::probe_stream(const StreamRequestArgs& args) const {
    return prepare_stream_request(args).probe;
}

} // namespace sorvel
