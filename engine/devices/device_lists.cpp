/*
 * Turns the audio library's host API and device tables into plain records, and answers which host
 * API or device is the default. Device enumeration runs in two passes: the first maps each global
 * device index to its position within its host API, the second builds the records. When endpoint
 * details are asked for, WASAPI devices are also passed through endpoint_mix_info, which fills in
 * what the endpoint reports. A failed count aborts an enumeration with an exception, while a
 * failure on one endpoint is written into that device's record so the rest of the list survives.
 */
#include "engine/devices/device_lists.h"

#include "engine/devices/audio_library.h"
#include "engine/platform/sim/audio_system.h"

#include <cstdio>
#include <optional>

namespace sorvel {

// Fills `info` in place, field by field. Each query that fails leaves its own fields as the caller
// set them, so a partly filled record is a normal result.
void endpoint_mix_info(const std::string& endpoint_id, AudioDeviceInfo& info) {
    auto& system = sim::AudioSystem::instance();
    const std::optional<sim::EndpointSpec> endpoint = system.endpoint(endpoint_id);
    if (!endpoint)
        return; // no device: the record stays as it is
    if (!sim::failed(system.call(endpoint_id, sim::EndpointCall::GetId)))
        info.stable_id = endpoint->id;
    if (!sim::failed(system.call(endpoint_id, sim::EndpointCall::GetState)))
        info.endpoint_state = endpoint->state;
    if (!sim::failed(system.call(endpoint_id, sim::EndpointCall::QueryEndpoint)))
        info.endpoint_flow = endpoint->flow == sim::DataFlow::Render    ? "render"
                             : endpoint->flow == sim::DataFlow::Capture ? "capture"
                                                                        : "unknown";
    // The mix format and device period are both asked of the activated audio client, so a failure
    // here ends the function. The id, state and flow gathered above are kept.
    if (const sim::Hresult hr = system.call(endpoint_id, sim::EndpointCall::Activate);
        sim::failed(hr)) {
        info.native_error = hresult_failure_text("IMMDevice::Activate(IAudioClient)", hr);
        return;
    }
    // A failure here does not return: the device period is a separate query and may still succeed.
    if (const sim::Hresult hr = system.call(endpoint_id, sim::EndpointCall::GetMixFormat);
        sim::failed(hr)) {
        info.native_error = hresult_failure_text("IAudioClient::GetMixFormat", hr);
    } else {
        info.mix_channels = endpoint->mix_channels;
        info.mix_bits_per_sample = endpoint->mix_bits_per_sample;
        info.mix_sample_rate = static_cast<std::int32_t>(endpoint->mix_sample_rate);
    }
    if (const sim::Hresult hr = system.call(endpoint_id, sim::EndpointCall::GetDevicePeriod);
        sim::failed(hr)) {
        // The first error wins, so a mix format failure recorded above is not overwritten by this
        // later one.
        if (info.native_error.empty())
            info.native_error = hresult_failure_text("IAudioClient::GetDevicePeriod", hr);
    } else {
        info.default_period_100ns = endpoint->default_period_100ns;
        info.minimum_period_100ns = endpoint->minimum_period_100ns;
    }
}

std::vector<AudioHostApiInfo> enumerate_host_apis() {
    auto& library = AudioLibrary::instance();
    const int count = library.host_api_count();
    if (count < 0)
        throw portaudio_error("enumerating host APIs", count);
    // Negative error codes collapse to -1, which equals no loop index, so without a default no
    // entry is marked as one.
    const std::int32_t default_index = std::max(library.default_host_api(), -1);
    std::vector<AudioHostApiInfo> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Entries without a record are skipped, so a position in the result can differ from the
        // library's index. Use `info.index` to refer back to the library.
        const auto record = library.host_api_info(i);
        if (!record)
            continue;
        AudioHostApiInfo info;
        info.index = i;
        info.type_id = record->type_id;
        info.name = record->name;
        info.type = host_api_type_name(info.type_id, info.name);
        info.device_count = record->device_count;
        info.default_input_device = record->default_input_device;
        info.default_output_device = record->default_output_device;
        info.is_default = i == default_index;
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<AudioDeviceInfo> enumerate_devices() {
    return enumerate_portaudio_devices(false);
}

std::vector<AudioDeviceInfo> enumerate_portaudio_devices(bool endpoint_details) {
    auto& library = AudioLibrary::instance();
    const int count = library.device_count();
    if (count < 0)
        throw portaudio_error("enumerating devices", count);
    const int default_input = library.default_input_device();
    const int default_output = library.default_output_device();

    // Indexed by global device index; -1 means no host API claimed the device. If the host API
    // count is negative, the loop below does not run and every entry stays -1.
    std::vector<std::int32_t> backend_index(static_cast<std::size_t>(count), -1);
    const int api_count = library.host_api_count();
    for (int api = 0; api < api_count; ++api) {
        const auto record = library.host_api_info(api);
        if (!record)
            continue;
        for (int j = 0; j < record->device_count; ++j) {
            const int global = library.host_api_device_index_to_device_index(api, j);
            // The conversion result may be a negative error code or lie outside the table, so it
            // is checked before it is used as a subscript. For example, if device 0 of API 1 is
            // global device 2, backend_index[2] becomes 0.
            if (global >= 0 && global < count)
                backend_index[static_cast<std::size_t>(global)] = j;
        }
    }

    std::vector<AudioDeviceInfo> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int e = 0; e < count; ++e) {
        const auto record = library.device_info(e);
        if (!record)
            continue;
        AudioDeviceInfo info;
        info.index = e;
        info.name = record->name;
        info.max_input_channels = record->max_input_channels;
        info.max_output_channels = record->max_output_channels;
        info.default_sample_rate = record->default_sample_rate;
        info.is_default_input = e == default_input;
        info.is_default_output = e == default_output;
        info.host_api_index = record->host_api;
        info.backend_device_index = backend_index[static_cast<std::size_t>(e)];
        info.default_low_input_latency = record->default_low_input_latency;
        info.default_low_output_latency = record->default_low_output_latency;
        info.default_high_input_latency = record->default_high_input_latency;
        info.default_high_output_latency = record->default_high_output_latency;
        if (const auto api = library.host_api_info(record->host_api)) {
            info.host_api_type_id = api->type_id;
            info.host_api_name = api->name;
            info.host_api_type = host_api_type_name(api->type_id, api->name);
        } else {
            info.host_api_type = "unknown";
        }
        // The type was resolved just above, so a device whose host API record is absent is
        // "unknown" and skips this step.
        if (endpoint_details && info.host_api_type == "wasapi") {
            std::string endpoint_id;
            const int err = library.wasapi_device_endpoint(e, &endpoint_id);
            if (err != 0)
                info.native_error = "PaWasapi_GetIMMDevice failed (" + std::to_string(err) + ")";
            else
                endpoint_mix_info(endpoint_id, info);
            // Asked even when the endpoint lookup failed, since it needs only the device index. A
            // negative answer leaves the field untouched.
            if (const int role = library.wasapi_device_role(e); role >= 0)
                info.endpoint_form_factor = role;
        }
        out.push_back(std::move(info));
    }
    return out;
}

std::int32_t default_host_api() {
    const int index = AudioLibrary::instance().default_host_api();
    // Having no default is an ordinary answer here, reported as -1, whereas the two device lookups
    // below throw.
    return index < 0 ? -1 : index;
}

std::int32_t default_input_device() {
    const int index = AudioLibrary::instance().default_input_device();
    // Zero is a valid device index; only negative values mean there is no default.
    if (index < 0)
        throw std::runtime_error("No default input device available");
    return index;
}

std::int32_t default_output_device() {
    const int index = AudioLibrary::instance().default_output_device();
    if (index < 0)
        throw std::runtime_error("No default output device available");
    return index;
}

// The numeric id decides first; the name is searched only for ids not listed, such as 6. Keys are
// tried in order and the first match wins, so an unlisted id named "ASIO DirectSound" gives
// "asio".
std::string host_api_type_name(std::int32_t type_id, std::string_view name) {
    switch (type_id) {
    case 1:
        return "directsound";
    case 2:
        return "mme";
    case 3:
        return "asio";
    case 4:
        return "soundmanager";
    case 5:
        return "coreaudio";
    case 7:
        return "oss";
    case 8:
        return "alsa";
    case 9:
        return "openal";
    case 10:
        return "beos";
    case 11:
        return "wdmks";
    case 12:
        return "jack";
    case 13:
        return "wasapi";
    case 14:
        return "audioscience-hpi";
    default:
        break;
    }
    const std::string lower = lowercase_ascii(name);
    for (const auto& [key, type] :
         {std::pair{"wasapi", "wasapi"}, std::pair{"asio", "asio"}, std::pair{"wdm", "wdmks"},
          std::pair{"directsound", "directsound"}, std::pair{"mme", "mme"}})
        if (lower.find(key) != std::string::npos)
            return type;
    return "unknown";
}

// Changes only the bytes A to Z, independent of locale, so multi-byte UTF-8 characters pass
// through intact.
std::string lowercase_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string hresult_failure_text(std::string_view call, std::int32_t hr, HexDigits digits) {
    char hex[16];
    // The cast to unsigned shows a negative code as its 32-bit pattern: -2147467259 prints as
    // 80004005. That is at most eight digits plus the terminator, well within the buffer. Shorter
    // values are not zero-padded.
    std::snprintf(hex, sizeof hex, digits == HexDigits::Upper ? "%X" : "%x",
                  static_cast<std::uint32_t>(hr));
    return std::string(call) + " failed (HRESULT 0x" + hex + ")";
}

// Returns the exception instead of throwing it, so callers write `throw` themselves. The
// enumerators pass their negative count as the code.
std::runtime_error portaudio_error(std::string_view context, int code) {
    return std::runtime_error("PortAudio error " + std::string(context) + " (" +
                              std::to_string(code) +
                              "): " + AudioLibrary::instance().error_text(code));
}

} // namespace sorvel
