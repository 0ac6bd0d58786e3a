/*
 * Carries MIDI records across the Python boundary in both directions. Outbound, a builder copies
 * one record into a dict, mostly through put_text, put_int and put_flag, so the dict keeps no
 * reference to the record. Inbound, a reader starts from a default-constructed record and lets
 * read_key overwrite the fields whose keys are present. Some test functions join the two halves:
 * caller dicts become records, the backend's logic runs on them, and a builder turns the outcome
 * back into a dict. No state is kept between calls, so the functions can be called in any order.
 */
#include "bindings/midi_dicts.h"

#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

// Insertion helpers: one per exported kind, so every key gets the type its table gives it.
void put_text(py::dict& d, const char* key, const std::string& text) {
    d[key] = py::str(text); // strict UTF-8: raises UnicodeDecodeError on invalid bytes
}
// The 64-bit unsigned parameter lets narrower unsigned fields share one helper: a group of 15 is
// widened and arrives as the Python int 15.
void put_int(py::dict& d, const char* key, std::uint64_t value) {
    d[key] = py::int_(value);
}
// A flag passed to put_int would also compile, because bool converts to an integer, but Python
// would then see 1 instead of True.
void put_flag(py::dict& d, const char* key, bool value) {
    d[key] = py::bool_(value);
}

// The dict reader: an absent key keeps the field's default; a present one converts with
// implicit conversions allowed, or raises pybind11's cast error.
template <class Value, class Field>
void read_key(const py::dict& d, const char* key, Field& field) {
    // The test comes first because reading a missing key through d[key] raises KeyError. A key
    // holding None counts as present: a bool field becomes False, while a string field raises the
    // cast error. The assignment follows the cast, so a failed conversion leaves the field as it
    // was.
    if (d.contains(key))
        field = py::cast<Value>(d[key]);
}

// Returns an owned reference in both branches, so the result stays valid independently of the
// borrowed list item.
py::dict as_dict(const py::handle& item) {
    if (py::isinstance<py::dict>(item))
        return py::reinterpret_borrow<py::dict>(item);
    // Builds a new dict as Python's dict(item) would: a list of pairs such as [("name", "A")]
    // becomes {"name": "A"}.
    return py::dict(py::reinterpret_borrow<py::object>(item)); // dict()'s own error propagates
}

// The standard 64-bit FNV-1a with bit 0 set: the test functions' id for an endpoint dict
// without `unique_id` (deliberately not the backend's own key hash).
std::uint64_t odd_fnv1a(const std::string& bytes) {
    // Input "a" hashes to 0xaf63dc4c8601ec8c and is returned as 0xaf63dc4c8601ec8d. An empty input
    // skips the loop and returns this starting value, which is already odd.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : bytes) {
        // Without the cast, a signed char of 0x80 or above would be sign-extended and flip the
        // upper 56 bits too, giving a different hash on platforms where char is signed.
        hash ^= static_cast<std::uint8_t>(c);
        // FNV-1a needs the XOR before the multiplication. The product wraps modulo 2^64, which is
        // well defined for unsigned integers.
        hash *= 0x100000001b3ull;
    }
    // The set bit keeps the id from being zero; two hashes that differ in bit 0 alone become the
    // same id.
    return hash | 1U;
}

} // namespace

// Serves both the live backend's info and the result of resolve_mode in the capability test, so a
// key added or renamed here changes both Python functions.
py::dict runtime_info_dict(const WindowsMidiRuntimeInfo& i) {
    py::dict d;
    put_text(d, "mode", i.mode);
    put_text(d, "reason", i.reason);
    put_text(d, "apartment", i.apartment);
    put_int(d, "owner_thread_id", i.owner_thread_id);
    put_int(d, "caller_thread_id", i.caller_thread_id);
    put_flag(d, "owner_is_mta", i.owner_is_mta);
    put_int(d, "windows_major", i.windows_major);
    put_int(d, "windows_minor", i.windows_minor);
    put_int(d, "windows_build", i.windows_build);
    put_flag(d, "windows_version_query_succeeded", i.windows_version_query_succeeded);
    put_flag(d, "supported_install_target", i.supported_install_target);
    put_flag(d, "windows_midi_services_supported_by_os", i.windows_midi_services_supported_by_os);
    put_flag(d, "windows_midi_services_installer_offer", i.windows_midi_services_installer_offer);
    put_flag(d, "winmm_available", i.winmm_available);
    put_flag(d, "service_installed", i.service_installed);
    put_flag(d, "sdk_initialized", i.sdk_initialized);
    put_flag(d, "bootstrapper_compatible", i.bootstrapper_compatible);
    put_flag(d, "service_available", i.service_available);
    put_text(d, "runtime_version", i.runtime_version);
    put_text(d, "compile_sdk_version", i.compile_sdk_version);
    put_text(d, "install_url", i.install_url);
    put_int(d, "modern_endpoint_count", i.modern_endpoint_count);
    put_int(d, "legacy_endpoint_count", i.legacy_endpoint_count);
    put_int(d, "legacy_only_endpoint_count", i.legacy_only_endpoint_count);
    put_int(d, "inventory_revision", i.inventory_revision);
    put_int(d, "inventory_delta_count", i.inventory_delta_count);
    put_int(d, "inventory_delta_drops", i.inventory_delta_drops);
    put_flag(d, "watcher_running", i.watcher_running);
    put_flag(d, "shutdown_complete", i.shutdown_complete);
    return d;
}

// dict_list receives this function by address, so it must keep taking one const reference and
// returning py::dict; even an extra defaulted parameter would break that call. The same holds for
// capture_dict and deduplicated_endpoint_dict.
py::dict endpoint_dict(const WindowsMidiEndpointInfo& e) {
    py::dict d;
    put_int(d, "unique_id", e.unique_id);
    put_text(d, "stable_key", e.stable_key);
    put_text(d, "name", e.name);
    put_text(d, "manufacturer", e.manufacturer);
    put_text(d, "backend", e.backend);
    put_text(d, "protocol", e.protocol);
    put_text(d, "transport", e.transport);
    put_text(d, "endpoint_device_id", e.endpoint_device_id);
    put_text(d, "device_interface_id", e.device_interface_id);
    put_text(d, "device_instance_id", e.device_instance_id);
    put_text(d, "hardware_id", e.hardware_id);
    put_text(d, "product_name", e.product_name);
    put_text(d, "user_name", e.user_name);
    put_text(d, "identity_strength", e.identity_strength);
    put_int(d, "group", e.group);
    put_flag(d, "input", e.input);
    put_flag(d, "output", e.output);
    put_flag(d, "available", e.available);
    put_flag(d, "selected", e.selected);
    put_flag(d, "identity_ambiguous", e.identity_ambiguous);
    return d;
}

// The burst functions fill their stats with the interpreter lock released and call this only after
// taking it back, since building a dict needs the lock.
py::dict queue_stats_dict(const WindowsMidiQueueStats& s) {
    py::dict d;
    put_int(d, "callback_packets", s.callback_packets);
    put_int(d, "delivered_packets", s.delivered_packets);
    put_int(d, "callback_drops", s.callback_drops);
    put_int(d, "downstream_drops", s.downstream_drops);
    put_int(d, "invalid_packets", s.invalid_packets);
    put_int(d, "panic_requests", s.panic_requests);
    put_int(d, "pending_panic_requests", s.pending_panic_requests);
    put_int(d, "panic_deliveries", s.panic_deliveries);
    put_int(d, "timestamp_regressions", s.timestamp_regressions);
    put_int(d, "timestamp_future_clamps", s.timestamp_future_clamps);
    put_int(d, "realtime_bytes_filtered", s.realtime_bytes_filtered);
    put_int(d, "sysex_packets", s.sysex_packets);
    put_int(d, "maximum_callback_depth", s.maximum_callback_depth);
    put_int(d, "callback_capacity", s.callback_capacity);
    put_flag(d, "callback_used_python", s.callback_used_python);
    put_flag(d, "callback_used_qt", s.callback_used_qt);
    put_flag(d, "callback_used_logging", s.callback_used_logging);
    put_flag(d, "callback_blocked", s.callback_blocked);
    put_flag(d, "callback_allocated", s.callback_allocated);
    return d;
}

py::dict output_stats_dict(const WindowsMidiOutputStats& s) {
    py::dict d;
    put_int(d, "enqueue_calls", s.enqueue_calls);
    put_int(d, "enqueued_packets", s.enqueued_packets);
    put_int(d, "sent_packets", s.sent_packets);
    put_int(d, "scheduled_packets", s.scheduled_packets);
    put_int(d, "queue_drops", s.queue_drops);
    put_int(d, "invalid_packets", s.invalid_packets);
    put_int(d, "disconnected_drops", s.disconnected_drops);
    put_int(d, "protocol_rejections", s.protocol_rejections);
    put_int(d, "native_send_failures", s.native_send_failures);
    put_int(d, "late_packets", s.late_packets);
    put_int(d, "capture_drops", s.capture_drops);
    put_int(d, "maximum_queue_depth", s.maximum_queue_depth);
    put_int(d, "queue_capacity", s.queue_capacity);
    put_int(d, "qpc_frequency", s.qpc_frequency);
    put_flag(d, "bounded", s.bounded);
    put_flag(d, "native_calls_owner_thread_only", s.native_calls_owner_thread_only);
    return d;
}

// The two qpc values are exported as raw integers, without conversion to seconds.
py::dict capture_dict(const CapturedUmpPacket& p) {
    py::dict d;
    put_int(d, "destination_unique_id", p.destination_unique_id);
    put_int(d, "due_qpc", p.due_qpc);
    put_int(d, "sent_qpc", p.sent_qpc);
    put_int(d, "sequence", p.sequence);
    py::list words;
    // The second bound keeps a word_count larger than the storage from reading past its end. With
    // room for the words, a word_count of 2 gives a list of two ints, and 0 gives an empty list
    // under a key that is still present.
    for (std::size_t n = 0; n < p.word_count && n < p.words.size(); ++n)
        words.append(py::int_(p.words[n]));
    d["words"] = words;
    py::list bytes;
    // Same double bound as for the words, with the length counted in bytes.
    for (std::size_t n = 0; n < p.midi1_length && n < p.midi1_bytes.size(); ++n)
        bytes.append(py::int_(p.midi1_bytes[n]));
    d["midi1_bytes"] = bytes;
    return d;
}

py::dict inventory_delta_dict(const InventoryDeltaBurstResult& r) {
    py::dict d;
    put_int(d, "published", r.published);
    put_int(d, "retained", r.retained);
    put_int(d, "drops", r.drops);
    put_int(d, "capacity", r.capacity);
    put_flag(d, "rescan_required_before_drain", r.rescan_required_before_drain);
    put_flag(d, "rescan_required_after_drain", r.rescan_required_after_drain);
    return d;
}

// Keeps the order of mapped_qpc, one int per element; an empty result still has the key, with an
// empty list.
py::dict timestamp_sequence_dict(const TimestampSequenceResult& r) {
    py::dict d;
    py::list mapped;
    for (const std::uint64_t qpc : r.mapped_qpc)
        mapped.append(py::int_(qpc));
    d["mapped_qpc"] = mapped;
    put_int(d, "regressions", r.regressions);
    put_int(d, "future_clamps", r.future_clamps);
    return d;
}

// Leaves out unique_id, which dedup_endpoints_from_list does not read either, and the endpoint and
// interface ids, which that reader accepts as input.
py::dict deduplicated_endpoint_dict(const WindowsMidiEndpointInfo& e) {
    py::dict d;
    put_text(d, "stable_key", e.stable_key);
    put_text(d, "device_instance_id", e.device_instance_id);
    put_text(d, "name", e.name);
    put_text(d, "backend", e.backend);
    put_flag(d, "input", e.input);
    put_flag(d, "output", e.output);
    put_flag(d, "available", e.available);
    put_flag(d, "selected", e.selected);
    put_int(d, "group", e.group);
    put_flag(d, "identity_ambiguous", e.identity_ambiguous);
    return d;
}

py::dict selection_dict(const MidiSelectionResolution& s) {
    py::dict d;
    put_int(d, "unique_id", s.unique_id);
    put_text(d, "stable_identity", s.stable_identity);
    put_flag(d, "all_inputs", s.all_inputs);
    put_flag(d, "connected", s.connected);
    put_flag(d, "identity_ambiguous", s.identity_ambiguous);
    return d;
}

// Keys not listed here are ignored without an error, so a misspelled key leaves its default in
// place. That includes legacy_endpoint_count, which runtime_info_dict exports.
WindowsMidiRuntimeState runtime_state_from_dict(const py::dict& d) {
    WindowsMidiRuntimeState s; // Windows 10.0.22000, version query succeeded, nothing else
    read_key<std::uint32_t>(d, "windows_major", s.windows_major);
    read_key<std::uint32_t>(d, "windows_minor", s.windows_minor);
    read_key<std::uint32_t>(d, "windows_build", s.windows_build);
    read_key<bool>(d, "windows_version_query_succeeded", s.windows_version_query_succeeded);
    read_key<bool>(d, "winmm_available", s.winmm_available);
    read_key<bool>(d, "service_installed", s.service_installed);
    read_key<bool>(d, "sdk_initialized", s.sdk_initialized);
    // A separate field from windows_version_query_succeeded above; setting one key does not affect
    // the other.
    read_key<bool>(d, "version_query_succeeded", s.version_query_succeeded);
    read_key<bool>(d, "bootstrapper_compatible", s.bootstrapper_compatible);
    read_key<bool>(d, "service_available", s.service_available);
    // The three version parts must fit 16 bits: 65535 is accepted, while 65536 raises the cast
    // error instead of wrapping to 0.
    read_key<std::uint16_t>(d, "runtime_major", s.runtime_major);
    read_key<std::uint16_t>(d, "runtime_minor", s.runtime_minor);
    read_key<std::uint16_t>(d, "runtime_patch", s.runtime_patch);
    read_key<std::uint32_t>(d, "modern_endpoint_count", s.modern_endpoint_count);
    read_key<std::uint32_t>(d, "legacy_only_endpoint_count", s.legacy_only_endpoint_count);
    read_key<std::string>(d, "failure_reason", s.failure_reason);
    return s;
}

// Gives one record per item, in list order. An item that fails to convert ends the call with its
// exception, and the records built so far are discarded.
std::vector<WindowsMidiEndpointInfo> dedup_endpoints_from_list(const py::list& items) {
    std::vector<WindowsMidiEndpointInfo> records;
    for (const py::handle item : items) {
        const py::dict d = as_dict(item);
        WindowsMidiEndpointInfo e;
        read_key<std::string>(d, "stable_key", e.stable_key);
        read_key<std::string>(d, "endpoint_device_id", e.endpoint_device_id);
        read_key<std::string>(d, "device_interface_id", e.device_interface_id);
        read_key<std::string>(d, "device_instance_id", e.device_instance_id);
        read_key<std::string>(d, "name", e.name);
        read_key<std::string>(d, "backend", e.backend);
        read_key<bool>(d, "input", e.input);
        read_key<bool>(d, "output", e.output);
        read_key<bool>(d, "available", e.available);
        read_key<bool>(d, "selected", e.selected);
        read_key<bool>(d, "identity_ambiguous", e.identity_ambiguous);
        // Accepts 0 to 255; 256 or -1 raises the cast error. No narrower range is checked here.
        read_key<std::uint8_t>(d, "group", e.group);
        records.push_back(std::move(e));
    }
    return records;
}

// Reads fewer keys than the de-duplication reader: output, selected, group and the device ids keep
// their defaults even when the caller supplies them.
std::vector<WindowsMidiEndpointInfo> selection_endpoints_from_list(const py::list& items) {
    std::vector<WindowsMidiEndpointInfo> records;
    for (const py::handle item : items) {
        const py::dict d = as_dict(item);
        WindowsMidiEndpointInfo e;
        read_key<std::string>(d, "stable_key", e.stable_key);
        read_key<std::string>(d, "name", e.name);
        read_key<std::string>(d, "backend", e.backend);
        // Must come after stable_key is read and before unique_id is: the hash is the fallback
        // that an explicit id replaces. With stable_key "a" the id is 0xaf63dc4c8601ec8d, but with
        // unique_id 7 as well it is 7. Records sharing a stable_key and giving no unique_id get
        // the same id.
        e.unique_id = odd_fnv1a(e.stable_key);
        read_key<std::uint64_t>(d, "unique_id", e.unique_id);
        read_key<bool>(d, "input", e.input);
        read_key<bool>(d, "available", e.available);
        read_key<bool>(d, "identity_ambiguous", e.identity_ambiguous);
        records.push_back(std::move(e));
    }
    return records;
}

} // namespace sorvel::bindings
