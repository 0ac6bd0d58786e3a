#pragma once
// The simulated Windows audio system: audio endpoints (id, name, flow, state, form factor,
// shared-mode mix format, device periods), default endpoints per role, failures injected per
// endpoint call, and the WASAPI streams opened on them.
//
// One instance per process. Tests build the world through the set-up calls, the device
// services read it through the endpoint calls, and the audio-library facade opens streams on
// it. Changes made through the set-up calls reach registered notification clients, in order,
// on the notification thread. Every member takes the system's own mutex for its duration (never
// across a device callback); streams run without it.
#include "engine/platform/process_singleton.h"
#include "engine/platform/sim/endpoint_notifications.h"
#include "engine/platform/sim/mix_tap.h"
#include "engine/platform/sim/wasapi_records.h"
#include "engine/platform/sim/wasapi_stream.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sorvel::sim {

enum class MixSample : std::uint8_t { Float, Integer };

struct EndpointSpec {
    std::string id;   // endpoint id, UTF-8
    std::string name; // friendly name
    DataFlow flow = DataFlow::Render;
    std::uint32_t state = kDeviceStateActive;
    FormFactor form_factor = FormFactor::Speakers;
    std::uint16_t mix_channels = 2;
    std::uint16_t mix_bits_per_sample = 32;  // container bits; 32-bit float mix
    std::uint16_t mix_valid_bits = 0;        // 0: all container bits
    MixSample mix_sample = MixSample::Float; // float only with 32-bit containers
    std::uint32_t mix_sample_rate = 48000;
    std::int64_t default_period_100ns = 100'000; // 10 ms
    std::int64_t minimum_period_100ns = 30'000;  // 3 ms
    std::vector<std::uint32_t> exclusive_rates{44100, 48000, 96000};
};

// The endpoint calls whose result a test can inject.
enum class EndpointCall : std::uint8_t {
    GetId,
    GetState,
    QueryEndpoint, // IMMEndpoint and its data flow
    Activate,      // an audio client on the endpoint
    GetMixFormat,
    GetDevicePeriod,
    IsFormatSupported,
    Initialize, // opening a stream or a loopback client
    Start,
    // Loopback capture calls.
    GetService,
    GetNextPacketSize,
    GetBuffer,
    ReleaseBuffer,
    Stop,
    // Calls of the device enumerator, injected with an empty endpoint id.
    CreateEnumerator,
    RegisterNotification,
    UnregisterNotification,
    EnumEndpoints,
    GetCount,
    GetDefaultEndpoint,
    CoInitialize, // a thread entering the multithreaded apartment
};

// [any] The mix format an endpoint's audio client reports.
MixFormat mix_format_of(const EndpointSpec& spec);

// The COM apartment a thread is in. Threads that never entered one count as members of the
// process's implicit multithreaded apartment (the MIDI owner thread creates it); a test can put a
// thread in a single-threaded apartment or in none.
enum class Apartment : std::uint8_t { Mta, Sta, None };
inline constexpr Hresult kCoENotInitialized = static_cast<Hresult>(0x800401F0u);

class AudioSystem {
public:
    // [any] The process's audio system (shared with modules loaded later, see ProcessSingleton).
    static AudioSystem& instance() { return ProcessSingleton<AudioSystem>::get(); }

    // ---- world set-up (tests) ---------------------------------------------------------------
    // [control] Removes every endpoint, default, injected failure and script, and returns to
    // real-time pacing. Streams already open keep running on what they hold.
    void reset();
    // [control] Adds an endpoint; E_INVALIDARG for an empty or duplicate id or a zero-channel
    // or zero-rate mix format.
    Hresult add_endpoint(const EndpointSpec& spec);
    // [control] Removes an endpoint (clearing the defaults that name it); its streams lose their
    // device. False for an unknown id.
    bool remove_endpoint(const std::string& id);
    // [control] Changes an endpoint's shared-mode mix format; shared streams on it lose their
    // device, as Windows invalidates them. False for an unknown id or a zero channel count or
    // rate.
    bool set_mix_format(const std::string& id, std::uint16_t channels, std::uint16_t bits,
                        std::uint32_t sample_rate);
    // [control] Sets an endpoint's state bits; any state but active loses the streams on it.
    // False for an unknown id.
    bool set_endpoint_state(const std::string& id, std::uint32_t state);
    // [control] The endpoint is unplugged: its state becomes "unplugged" and every stream on it
    // stops calling back and reports itself finished.
    bool unplug(const std::string& id) { return set_endpoint_state(id, kDeviceStateUnplugged); }
    // [control] The default endpoint of a flow for a role; an empty id clears it. False for an
    // unknown id or an endpoint of the other flow.
    bool set_default_endpoint(DataFlow flow, Role role, const std::string& id);
    // [control] Every call of that kind on that endpoint fails with `hr`, `count` times
    // (negative: until cleared).
    void inject_failure(const std::string& id, EndpointCall call, Hresult hr, int count = -1);
    void clear_failures();
    // [control] Pacing of streams opened from now on.
    void set_pacing(Pacing pacing);
    Pacing pacing() const;
    // [control] Appends blocks to the script of the endpoint's streams (future ones too).
    bool script_blocks(const std::string& id, const std::vector<BlockScript>& blocks);
    // [control] Runs up to `blocks` blocks on each stepped stream of the endpoint, on the
    // calling thread; returns the blocks run by the first such stream, or -1 when none is open.
    int step(const std::string& id, int blocks);

    // [control] The apartment a thread reports from now on.
    void set_thread_apartment_for_test(std::uint32_t thread_id, Apartment apartment);
    // [any] Returns once every change made before the call reached the notification clients.
    void wait_notifications_delivered();

    // ---- endpoint calls (device services) ---------------------------------------------------
    // [any] Copies of the endpoints in the order they were added.
    std::vector<EndpointSpec> endpoints() const;
    // [any] One endpoint without injected failures, or none for an unknown id.
    std::optional<EndpointSpec> endpoint(const std::string& id) const;
    // [any] The default endpoint id of a flow for a role, or empty text.
    std::string default_endpoint(DataFlow flow, Role role) const;
    // [any] The result of one endpoint call: an injected failure (consumed), E_NOTFOUND for an
    // unknown id, otherwise S_OK.
    Hresult call(const std::string& id, EndpointCall call);
    // [any] The result of one device-enumerator call: an injected failure (consumed) or S_OK.
    Hresult enumerator_call(EndpointCall call);
    // [any] The thread enters / leaves the multithreaded apartment (CoInitializeEx and
    // CoUninitialize); entering answers an injected CoInitialize failure.
    Hresult co_initialize_multithreaded(std::uint32_t thread_id);
    void co_uninitialize(std::uint32_t thread_id);
    // [any] The calling thread's apartment; CO_E_NOTINITIALIZED when it is in none.
    Hresult apartment_type(std::uint32_t thread_id, Apartment* apartment) const;
    // [any] Registers / unregisters an endpoint notification client (the enumerator's
    // RegisterEndpointNotificationCallback and its counterpart): an injected failure, or
    // E_INVALIDARG for a null, already registered or unknown client. Unregistering returns once
    // no callback into the client runs.
    Hresult register_notification_client(MmNotificationClient* client);
    Hresult unregister_notification_client(MmNotificationClient* client);

    // ---- streams (the audio library's WASAPI host interface) --------------------------------
    // [control] Opens a stream on the endpoints named in the config; an unknown or inactive
    // endpoint gives AUDCLNT_E_DEVICE_INVALIDATED, an endpoint used exclusively (or used at all
    // when exclusive use is asked) AUDCLNT_E_DEVICE_IN_USE, an injected Activate or Initialize
    // failure that failure.
    Hresult open_stream(const StreamConfig& config, std::shared_ptr<WasapiStream>* stream);
    // [control] A loopback audio client on a render endpoint, initialised with its mix format
    // and stopped: AUDCLNT_E_DEVICE_INVALIDATED for an unknown or inactive endpoint,
    // E_INVALIDARG for a capture endpoint, or an injected Activate or Initialize failure.
    Hresult open_loopback(const std::string& id, std::shared_ptr<LoopbackCapture>* client);
    // [control] Test hook: the render endpoint plays these interleaved frames as if a stream
    // had rendered them. False for an unknown id.
    bool play(const std::string& id, const float* frames, std::uint64_t count, int channels);
    // [any] Frames the endpoint has played (its device clock); 0 for an unknown id.
    std::uint64_t device_position(const std::string& id) const;
    // [control] Test hook: the worst fill delay (WasapiStream::worst_fill_delay_ns) of the open
    // streams on the endpoint; 0 when none ran paced.
    std::uint64_t worst_fill_delay_ns(const std::string& id);
    // [any] Streams opened and not yet destroyed.
    std::size_t open_stream_count() const;

private:
    struct Endpoint {
        EndpointSpec spec;
        std::shared_ptr<ScriptQueue> scripts = std::make_shared<ScriptQueue>();
        std::shared_ptr<MixTap> tap;
    };
    struct Injection {
        Hresult hr;
        int remaining; // negative: until cleared
    };

    Endpoint* find(const std::string& id);
    void post(EndpointNotice notice);
    const Endpoint* find(const std::string& id) const;
    std::vector<std::shared_ptr<WasapiStream>> streams_on(const std::string& id);
    Hresult take_injection(const std::string& id, EndpointCall call);

    mutable std::mutex mutex_;
    std::vector<Endpoint> endpoints_;
    std::string defaults_[2][kRoleCount]; // [flow][role]
    std::map<std::pair<std::string, EndpointCall>, Injection> injections_;
    Pacing pacing_ = Pacing::RealTime;
    std::vector<std::weak_ptr<WasapiStream>> streams_;
    std::map<std::uint32_t, Apartment> apartments_; // threads a test moved
    NotificationHub notifications_;                 // last: its thread stops first
};

} // namespace sorvel::sim
