#pragma once
// The Windows side of the simulated MIDI world beyond WinMM: the version query, the COM
// apartment of a thread, the registry probe of COM classes, the MIDI Services App SDK runtime
// initializer, and a MIDI Services-shaped SDK (endpoint information, session, connections,
// clock and endpoint watcher). What a test configures here is what the MIDI backend finds.
//
// SDK calls report failures by throwing MidiSdkError, as the Windows Runtime projection
// throws its error type; it deliberately does not derive from std::exception.
#include "engine/platform/sim/hresult.h"
#include "engine/platform/sim/midi_world.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvel::sim {

using HResult = Hresult;
inline constexpr HResult kClassNotRegistered = static_cast<HResult>(0x80040154u);

// ---- operating system -------------------------------------------------------------------

struct OsVersionInfo {
    std::uint32_t size = 0; // must be 276 on entry
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
};

// [any] Whether the version function can be looked up in the loaded system library.
bool rtl_get_version_available();
// [any] 0 on success; fills the numbers when `info->size` is 276.
std::int32_t rtl_get_version(OsVersionInfo* info);

// [any] Enters the multi-threaded apartment on the calling thread; a failure HRESULT when the
// simulation is told to refuse. co_uninitialize leaves it.
HResult co_initialize_multithreaded();
void co_uninitialize();

// [any] Whether HKEY_CLASSES_ROOT\<subkey> opens (64-bit view, query access).
bool registry_open_classes_root(const std::u16string& subkey);

// The App SDK runtime initializer COM object.
// Every member is [any].
class MidiRuntimeInitializerObject {
public:
    virtual ~MidiRuntimeInitializerObject() = default;
    virtual HResult get_version(std::uint16_t* major, std::uint16_t* minor,
                                std::uint16_t* patch) = 0;
    virtual HResult ensure_service_available() = 0;
};

// [any] CoCreateInstance of the class for the interface (in-process server); kSOk with an
// object, or a failure HRESULT and null.
HResult co_create_instance(const std::u16string& class_id, const std::u16string& interface_id,
                           std::unique_ptr<MidiRuntimeInitializerObject>& out);

// What the simulated machine offers. Defaults: Windows 11 (10.0.26100) without Windows MIDI
// Services, the machine of a Linux user whose real MIDI comes through WinMM-shaped JACK ports.
struct SimMidiSystemConfig {
    std::uint32_t windows_major = 10;
    std::uint32_t windows_minor = 0;
    std::uint32_t windows_build = 26100;
    bool version_lookup_available = true;
    std::int32_t version_status = 0;
    HResult co_initialize_result = kSOk;
    bool service_registered = false;
    bool sdk_registered = false;
    HResult sdk_create_result = kSOk;
    // Per created instance, in creation order: the version answer of that instance (the held
    // object is the first, the short-lived probe instance the second).
    std::vector<HResult> version_results = {kSOk, kSOk};
    std::uint16_t runtime_major = 1;
    std::uint16_t runtime_minor = 0;
    std::uint16_t runtime_patch = 17;
    std::vector<HResult> ensure_service_results = {kSOk}; // the last one repeats
};

// [any] Replaces the machine's configuration (affects later calls only).
void sim_midi_set_system(const SimMidiSystemConfig& config);
SimMidiSystemConfig sim_midi_system();
// [any] Failure HRESULTs answered by ensure_service_available from now on (the last repeats).
void sim_midi_set_ensure_service_results(std::vector<HResult> results);

// ---- MIDI Services SDK --------------------------------------------------------------------

struct MidiSdkError {
    HResult code = kEFail;
    std::u16string message;
};

namespace midi2 {

struct FunctionBlock {
    bool active = true;
    std::uint8_t first_group = 0;
    std::uint8_t group_count = 1;
    std::uint8_t direction = 3; // 1 output (from the system), 2 input (to the system), 3 both
    std::u16string name;
};

struct GroupTerminalBlock {
    std::uint8_t first_group = 0;
    std::uint8_t group_count = 1;
    std::uint8_t direction = 3;
    std::uint8_t protocol = 0; // 0 unknown, 0x01/0x02 MIDI 1.0, 0x11/0x12 MIDI 2.0
    std::u16string name;
};

struct TransportInfo {
    std::u16string product_name;
    std::u16string manufacturer_name;
    std::u16string transport_name;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
};

// An endpoint's association with a WinMM port, by the port's hook token, so that it follows
// the port across re-plugs (its WinMM index then changes).
struct WinmmAssociation {
    SimPortToken port = 0;
    std::uint8_t group_index = 0;
};

struct SimEndpointSpec {
    std::u16string endpoint_device_id;
    std::u16string device_instance_id;
    std::u16string name;
    TransportInfo transport;
    std::u16string user_name;
    std::uint8_t native_data_format = 0; // 0 unknown, 1 MIDI 1.0, 2 MIDI 2.0
    std::vector<FunctionBlock> function_blocks;
    std::vector<GroupTerminalBlock> group_terminal_blocks;
    std::vector<WinmmAssociation> winmm_ports;
    // Injected failures of this endpoint's reads and connection.
    bool fail_name = false;
    bool fail_transport_info = false;
    bool fail_function_blocks = false;
    enum class Connection : std::uint8_t {
        Opens,
        OpenFails,
        NotCreated
    } connection = Connection::Opens;
};

struct WinmmPortEntry {
    std::uint32_t winmm_index = 0;
    std::uint8_t group_index = 0;
};

// Endpoint information as the SDK hands it out: a snapshot whose reads may throw. Every member
// is [any].
class EndpointInformation {
public:
    explicit EndpointInformation(SimEndpointSpec spec) : spec_(std::move(spec)) {}
    std::u16string endpoint_device_id() const { return spec_.endpoint_device_id; }
    std::u16string device_instance_id() const { return spec_.device_instance_id; }
    std::u16string name() const;
    TransportInfo transport_info() const;
    std::u16string user_name() const { return spec_.user_name; }
    std::uint8_t native_data_format() const { return spec_.native_data_format; }
    std::vector<FunctionBlock> function_blocks() const;
    std::vector<GroupTerminalBlock> group_terminal_blocks() const {
        return spec_.group_terminal_blocks;
    }
    // The WinMM ports of a direction associated with the endpoint, with their current index.
    std::vector<WinmmPortEntry> associated_winmm_ports(bool output, int flags) const;

private:
    SimEndpointSpec spec_;
};

// [any] The static endpoint query (find-all with the given include and sort arguments).
std::vector<EndpointInformation> find_all_endpoints(int include, int sort);
// [any] The endpoint associated with a WinMM port of a direction, if any.
std::optional<EndpointInformation> find_endpoint_for_winmm_port(std::uint32_t winmm_index,
                                                                bool output);
// [any] Endpoint device ids whose associated WinMM port of the direction has this name.
std::vector<std::u16string> find_endpoint_ids_by_winmm_name(const std::u16string& name,
                                                            bool output);

struct MidiMessage {
    std::uint64_t timestamp = 0;
    std::uint32_t words[4] = {};
    std::uint32_t word_count = 0;
};

// A connection to one endpoint. Every member is [any]; message handlers run on the delivering
// thread, one message at a time, and a handler removed is never called afterwards.
class EndpointConnection {
public:
    using Handler = std::function<void(const MidiMessage&)>;
    virtual ~EndpointConnection() = default;
    virtual std::uint64_t add_message_received(Handler handler) = 0;
    virtual void remove_message_received(std::uint64_t token) = 0;
    virtual bool open() = 0;
    // Sends words (1-4) at a MIDI clock time stamp (0 = now); false when the send failed.
    virtual bool send_words(std::uint64_t timestamp, const std::uint32_t* words,
                            std::uint32_t count) = 0;
};

// Every member is [any].
class MidiSession {
public:
    virtual ~MidiSession() = default;
    // Null when the endpoint does not exist or refuses the connection.
    virtual std::shared_ptr<EndpointConnection>
    create_endpoint_connection(const std::u16string& endpoint_device_id) = 0;
    virtual void close() = 0;
};

// [any] The session factory; throws MidiSdkError on an injected failure.
std::shared_ptr<MidiSession> create_session(const std::u16string& name);

// [any] The MIDI clock.
std::uint64_t midi_clock_now();
std::uint64_t midi_clock_frequency();

enum class WatcherEventKind : std::uint8_t {
    Added,
    Removed,
    Updated,
    EnumerationCompleted,
    Stopped
};

struct WatcherEvent {
    WatcherEventKind kind = WatcherEventKind::Added;
    std::optional<EndpointInformation> added; // Added only
    std::u16string id;                        // Removed and Updated
    bool fail_id_read = false;                // reading the id or the information throws
};

// Delivers its events on a thread of its own, in order. Every member is [any]; stop() must not
// be called from a handler.
class EndpointWatcher {
public:
    using Handler = std::function<void(const WatcherEvent&)>;
    virtual ~EndpointWatcher() = default;
    // Throws MidiSdkError on an injected failure.
    virtual std::uint64_t add_handler(WatcherEventKind kind, Handler handler) = 0;
    virtual void remove_handler(std::uint64_t token) = 0;
    virtual void start() = 0;
    // Stops event delivery and waits for a handler in progress.
    virtual void stop() = 0;
};

// [any] The watcher factory; throws MidiSdkError on an injected failure.
std::shared_ptr<EndpointWatcher> create_endpoint_watcher();

} // namespace midi2

// ---- test hooks of the MIDI Services world -----------------------------------------------

// [any] Adds or replaces (same endpoint device id) an endpoint; running watchers see Added or
// Updated.
void sim_midi_services_put_endpoint(const midi2::SimEndpointSpec& spec);
// [any] Removes an endpoint; running watchers see Removed.
bool sim_midi_services_remove_endpoint(const std::u16string& endpoint_device_id);
// [any] Running watchers report Stopped and stop.
void sim_midi_services_stop_watchers();
// [any] Delivers one packet to every open connection of the endpoint.
bool sim_midi_services_deliver(const std::u16string& endpoint_device_id,
                               const midi2::MidiMessage& message);
// [any] Number of open connections of the endpoint.
std::uint32_t sim_midi_services_connection_count(const std::u16string& endpoint_device_id);
// [any] How many endpoint watchers have been started so far (a restarted session starts one).
std::uint64_t sim_midi_services_watchers_started();
// [any] Removes every endpoint and resets the machine configuration and the SDK failures.
void sim_midi_services_reset();

enum class MidiSdkFailPoint : std::uint8_t {
    SessionCreate,
    WatcherCreate,
    WatcherSubscribe,
    WatcherStart,
    FindAll,
    WinmmLookup,
    Count
};
// [any] The next `count` calls at the point throw MidiSdkError with the message.
void sim_midi_sdk_fail(MidiSdkFailPoint point, std::uint32_t count, std::u16string message);

} // namespace sorvel::sim
