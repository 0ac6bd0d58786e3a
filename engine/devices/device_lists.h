#pragma once
// Host-interface and device lists of the audio library, the naming of host-interface types and
// the failure texts of the device services. None of these initialise the library: they answer
// while some holder has it initialised and fail as described otherwise.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

struct AudioHostApiInfo {
    std::int32_t index = 0;
    std::int32_t type_id = 0;
    std::string type; // host_api_type_name of type_id and name
    std::string name;
    std::int32_t device_count = 0;
    std::int32_t default_input_device = -1;  // global index
    std::int32_t default_output_device = -1; // global index
    bool is_default = false;
};

struct AudioDeviceInfo {
    std::int32_t index = -1;
    std::string name;
    std::int32_t max_input_channels = 0;
    std::int32_t max_output_channels = 0;
    double default_sample_rate = 0.0;
    bool is_default_input = false;
    bool is_default_output = false;
    std::int32_t host_api_index = -1;
    std::int32_t host_api_type_id = 0;
    std::string host_api_type;
    std::string host_api_name;
    std::int32_t backend_device_index = -1;
    double default_low_input_latency = 0.0; // seconds
    double default_low_output_latency = 0.0;
    double default_high_input_latency = 0.0;
    double default_high_output_latency = 0.0;
    // Endpoint facts, filled only with endpoint details on a WASAPI device.
    std::string stable_id;
    std::uint32_t endpoint_state = 0;
    std::string endpoint_flow;
    std::int32_t endpoint_form_factor = -1;
    std::int32_t mix_channels = 0;
    std::int32_t mix_bits_per_sample = 0;
    std::int32_t mix_sample_rate = 0;
    std::int64_t default_period_100ns = 0;
    std::int64_t minimum_period_100ns = 0;
    std::string native_error;
};

// [any] The host interfaces in index order. Throws portaudio_error("enumerating host APIs")
// while the library is not initialised.
std::vector<AudioHostApiInfo> enumerate_host_apis();

// [any] The devices in global index order, endpoint facts left at their defaults. Throws
// portaudio_error("enumerating devices") while the library is not initialised.
std::vector<AudioDeviceInfo> enumerate_devices();

// [any] The same list; with `endpoint_details`, devices of the WASAPI host interface also get
// their endpoint facts (failures end up in native_error, never thrown).
std::vector<AudioDeviceInfo> enumerate_portaudio_devices(bool endpoint_details);

// [any] The default host-interface index, or -1 (also while not initialised). Never throws.
std::int32_t default_host_api();

// [any] The default device indices; std::runtime_error "No default input device available" /
// "No default output device available" when there is none.
std::int32_t default_input_device();
std::int32_t default_output_device();

// [any] The endpoint detail reader: fills the endpoint facts of `info` from the simulated
// endpoint with this id (an unknown id leaves the record unchanged). The first failure met is
// the one kept in native_error; none of them throws.
void endpoint_mix_info(const std::string& endpoint_id, AudioDeviceInfo& info);

// [any] The lower-case type name of a host interface (by type id, else from its name).
std::string host_api_type_name(std::int32_t type_id, std::string_view name);

// [any] Copy with ASCII capitals made small; other bytes unchanged.
std::string lowercase_ascii(std::string_view text);

enum class HexDigits : std::uint8_t { Lower, Upper };

// [any] "<call> failed (HRESULT 0x<hex>)", the HRESULT read unsigned, without leading zeros.
std::string hresult_failure_text(std::string_view call, std::int32_t hr,
                                 HexDigits digits = HexDigits::Lower);

// [any] A runtime error "PortAudio error <context> (<code>): <library text>".
std::runtime_error portaudio_error(std::string_view context, int code);

} // namespace sorvel
