/*
 * Gives one owner thread control over the audio library and the system's endpoint list, and
 * carries device change notifications over to it. System callbacks may come on other threads; the
 * notification client turns each into a fixed-size record in a ring, and the owner later drains
 * the ring into readable entries. The backend checks the calling thread on its public calls.
 * Construction starts the library, then the enumerator, then the registration; shutdown
 * unregisters the client before it ends the library, and later queries for endpoints or
 * notifications come back empty.
 */
#include "engine/devices/audio_control_backend.h"

#include "engine/devices/audio_library.h"
#include "engine/devices/endpoint_notification_ring.h"
#include "engine/platform/sim/audio_system.h"
#include "engine/platform/text.h"
#include "engine/platform/thread.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace sorvel {

// The backend's endpoint notification client. The system holds references of its own while a
// callback runs, so the count is atomic and the last release deletes the object. Callbacks only
// fill a record on the stack and offer it: no allocation, no lock, never a failure.
class WindowsNotificationClient final : public sim::MmNotificationClient {
public:
    sim::Hresult query_interface(const sim::Guid& iid, void** out) override {
        if (!out)
            return sim::kEPointer;
        if (sim::same_guid(iid, sim::kIidUnknown) ||
            sim::same_guid(iid, sim::kIidMmNotificationClient)) {
            // The pointer handed out carries a reference of its own, which the receiver has to
            // release.
            add_ref();
            *out = this;
            return sim::kSOk;
        }
        *out = nullptr;
        return kENoInterface;
    }
    std::uint32_t add_ref() override {
        // Relaxed: taking a reference needs no ordering (the caller already holds one).
        return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    std::uint32_t release() override {
        // acq_rel: the last release sees every other holder's writes before deleting.
        const std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        // No member may be touched after the delete, which is why the count to return was copied
        // into a local first.
        if (left == 0)
            delete this;
        return left;
    }
    sim::Hresult on_device_state_changed(const char16_t* id, std::uint32_t state) override {
        // State, add, remove and property events have no flow, so they pass 2, which flow_text
        // reports as "unknown". Their role is 0 and reads as "console", so it means something only
        // for default changes.
        enqueue(1, id, 2, 0, state, 0);
        return sim::kSOk;
    }
    sim::Hresult on_device_added(const char16_t* id) override {
        enqueue(2, id, 2, 0, 0, 0);
        return sim::kSOk;
    }
    sim::Hresult on_device_removed(const char16_t* id) override {
        enqueue(3, id, 2, 0, 0, 0);
        return sim::kSOk;
    }
    sim::Hresult on_default_device_changed(sim::DataFlow flow, sim::Role role,
                                           const char16_t* id) override {
        // The enum values travel as plain numbers: flow_text reads 0 as render and 1 as capture.
        enqueue(4, id, static_cast<std::int32_t>(flow), static_cast<std::int32_t>(role), 0, 0);
        return sim::kSOk;
    }
    sim::Hresult on_property_value_changed(const char16_t* id, sim::PropertyKey key) override {
        enqueue(5, id, 2, 0, 0, key.property_id);
        return sim::kSOk;
    }

    // [any] Offers one record; a full ring drops it and counts the drop.
    void enqueue(std::int32_t kind, const char16_t* id, std::int32_t flow, std::int32_t role,
                 std::uint32_t state, std::uint32_t property_id) noexcept {
        EndpointNotificationRecord record;
        // Relaxed: the sequence only numbers records; the ring orders their contents.
        record.sequence = sequence_.fetch_add(1, std::memory_order_relaxed) + 1;
        record.kind = kind;
        record.flow = flow;
        record.role = role;
        record.state = state;
        record.property_id = property_id;
        record.callback_thread_id = current_thread_id();
        std::size_t n = 0;
        // A null id gives an empty text. A longer one is cut one unit short of the array, which
        // leaves room for the terminator.
        for (; id && id[n] != 0 && n < std::size(record.id) - 1; ++n)
            record.id[n] = id[n];
        record.id[n] = 0;
        // Relaxed: statistics, read as independent counts.
        callback_count_.fetch_add(1, std::memory_order_relaxed);
        last_callback_thread_id_.store(record.callback_thread_id, std::memory_order_relaxed);
        if (!ring_.push(record))
            dropped_count_.fetch_add(1, std::memory_order_relaxed);
    }

    bool take(EndpointNotificationRecord* record) noexcept { return ring_.pop(record); }

    WindowsNotificationStats stats() const noexcept {
        WindowsNotificationStats s;
        // The counters are loaded one after another while callbacks may be running, so they need
        // not describe the same instant.
        s.callback_count = callback_count_.load(std::memory_order_relaxed);
        s.dropped_count = dropped_count_.load(std::memory_order_relaxed);
        s.queued_count = ring_.queued();
        s.last_callback_thread_id = last_callback_thread_id_.load(std::memory_order_relaxed);
        return s;
    }

private:
    static constexpr sim::Hresult kENoInterface = static_cast<sim::Hresult>(0x80004002u);

    ~WindowsNotificationClient() = default; // through release() only

    // Starts at one for the creator. The backend's constructor owns that reference and gives it up
    // in shutdown() or when registration fails.
    std::atomic<std::uint32_t> refs_{1};
    EndpointNotificationRing ring_;
    std::atomic<std::uint64_t> sequence_{0};
    std::atomic<std::uint64_t> callback_count_{0};
    std::atomic<std::uint64_t> dropped_count_{0};
    std::atomic<std::uint32_t> last_callback_thread_id_{0};
};

namespace {

// The codes are those passed by the callbacks above and by inject_notification_for_test; a new
// kind has to be added in all three places.
const char* kind_text(std::int32_t code) {
    switch (code) {
    case 1:
        return "state";
    case 2:
        return "added";
    case 3:
        return "removed";
    case 4:
        return "default";
    case 5:
        return "property";
    default:
        return "unknown";
    }
}

const char* flow_text(std::int32_t code) {
    return code == 0 ? "render" : code == 1 ? "capture" : "unknown";
}

const char* role_text(std::int32_t code) {
    // Anything other than 1 or 2 reads as "console", including the 0 of events without a role.
    return code == 1 ? "multimedia" : code == 2 ? "communications" : "console";
}

constexpr sim::DataFlow kFlows[] = {sim::DataFlow::Render, sim::DataFlow::Capture};
constexpr sim::Role kRoles[] = {sim::Role::Console, sim::Role::Multimedia,
                                sim::Role::Communications};

// The default-role bits of each endpoint id (console 1, multimedia 2, communications 4).
std::map<std::string, unsigned> default_endpoint_roles(sim::AudioSystem& system) {
    std::map<std::string, unsigned> roles;
    for (const sim::DataFlow flow : kFlows) {
        for (const sim::Role role : kRoles) {
            // A failure skips only this pair of flow and role; the others are still asked for.
            if (sim::failed(system.enumerator_call(sim::EndpointCall::GetDefaultEndpoint)))
                continue;
            const std::string id = system.default_endpoint(flow, role);
            if (id.empty())
                continue; // no default for that role: the enumerator answers "not found"
            const std::string key =
                sim::failed(system.call(id, sim::EndpointCall::GetId)) ? std::string() : id;
            // One endpoint can be the default for several roles. Console and communications
            // together give 1 | 4 = 5.
            roles[key] |= 1u << static_cast<unsigned>(role);
        }
    }
    return roles;
}

} // namespace

// Acquires in steps, and each failure undoes the earlier steps by hand, because the destructor
// does not run for an object whose constructor throws.
WindowsAudioControlBackend::WindowsAudioControlBackend()
    : owner_thread_id_(current_thread_id()), holder_(std::make_unique<AudioLibraryHolder>()) {
    auto& system = sim::AudioSystem::instance();
    sim::Apartment apartment = sim::Apartment::None;
    // The apartment is only checked here, not entered: the calling thread must have joined the MTA
    // beforehand.
    if (sim::failed(system.apartment_type(owner_thread_id_, &apartment)) ||
        apartment != sim::Apartment::Mta)
        throw std::runtime_error("WindowsAudioControlBackend requires a COM MTA owner thread");
    auto& library = AudioLibrary::instance();
    if (const int code = library.initialize(*holder_); code != audio_error::kNoError)
        throw portaudio_error("initializing", code);
    // Set only once the library has started, so that shutdown() ends just what was begun.
    library_initialised_ = true;
    if (const sim::Hresult hr = system.enumerator_call(sim::EndpointCall::CreateEnumerator);
        sim::failed(hr)) {
        library.terminate(*holder_);
        library_initialised_ = false;
        throw std::runtime_error(hresult_failure_text("CoCreateInstance(MMDeviceEnumerator)", hr));
    }
    enumerator_ = &system;
    auto* client = new WindowsNotificationClient;
    if (const sim::Hresult hr = system.register_notification_client(client); sim::failed(hr)) {
        // Drops the creator's reference; the object goes away with it unless someone else still
        // holds one.
        client->release();
        enumerator_ = nullptr;
        library.terminate(*holder_);
        library_initialised_ = false;
        throw std::runtime_error(
            hresult_failure_text("IMMDeviceEnumerator::RegisterEndpointNotificationCallback", hr));
    }
    // Stored only after the registration succeeded, so a set client_ means a client that was
    // registered.
    client_ = client;
    registered_ = true;
}

WindowsAudioControlBackend::~WindowsAudioControlBackend() {
    if (current_thread_id() != owner_thread_id_) {
        // Off the owner nothing may be released: the registration keeps the client alive and
        // the holder keeps its initialisation.
        static_cast<void>(holder_.release());
        return;
    }
    // After an explicit shutdown() this second call finds no client and a cleared library flag, so
    // it does nothing more.
    try {
        shutdown();
    } catch (...) {
        // A destructor reports nothing; the failure texts were for an explicit shutdown().
    }
}

void WindowsAudioControlBackend::check_owner() const {
    // Read-only queries are checked as well as changes, since the members have no lock of their
    // own and depend on use from a single thread.
    if (owner_thread_id_ == 0 || current_thread_id() != owner_thread_id_)
        throw std::runtime_error("Windows audio control call crossed its owning thread");
}

std::string WindowsAudioControlBackend::apartment() const {
    check_owner();
    sim::Apartment apartment = sim::Apartment::None;
    if (sim::failed(sim::AudioSystem::instance().apartment_type(owner_thread_id_, &apartment)))
        return "unknown";
    // Any apartment other than the MTA is reported as "unknown", the same as a failed query.
    return apartment == sim::Apartment::Mta ? "MTA" : "unknown";
}

std::vector<AudioHostApiInfo> WindowsAudioControlBackend::host_apis() const {
    check_owner();
    return enumerate_host_apis();
}

std::vector<AudioDeviceInfo> WindowsAudioControlBackend::devices() const {
    check_owner();
    return enumerate_portaudio_devices(true);
}

std::vector<WindowsEndpointInfo> WindowsAudioControlBackend::endpoints() const {
    check_owner();
    std::vector<WindowsEndpointInfo> out;
    // After shutdown() the enumerator is gone, and the answer is an empty list and not an error.
    if (!enumerator_)
        return out;
    sim::AudioSystem& system = *enumerator_;
    const auto roles = default_endpoint_roles(system);
    // Failures that concern the whole list throw, while those of a single device below leave just
    // that field at its default, so one bad endpoint does not hide the others.
    if (const sim::Hresult hr = system.enumerator_call(sim::EndpointCall::EnumEndpoints);
        sim::failed(hr))
        throw std::runtime_error(
            hresult_failure_text("IMMDeviceEnumerator::EnumAudioEndpoints", hr));
    const std::vector<sim::EndpointSpec> collection = system.endpoints();
    if (const sim::Hresult hr = system.enumerator_call(sim::EndpointCall::GetCount);
        sim::failed(hr))
        throw std::runtime_error(hresult_failure_text("IMMDeviceCollection::GetCount", hr));
    out.reserve(collection.size());
    for (const sim::EndpointSpec& device : collection) {
        WindowsEndpointInfo info;
        if (!sim::failed(system.call(device.id, sim::EndpointCall::GetId)))
            info.stable_id = device.id;
        if (!sim::failed(system.call(device.id, sim::EndpointCall::GetState)))
            info.state = device.state;
        if (!sim::failed(system.call(device.id, sim::EndpointCall::QueryEndpoint)))
            info.flow = flow_text(static_cast<std::int32_t>(device.flow));
        info.friendly_name = device.name;
        // The mix query fills a full device record, from which only the format, period and error
        // fields are taken. A new one for each device keeps values from the previous endpoint out.
        AudioDeviceInfo scratch;
        endpoint_mix_info(device.id, scratch);
        info.mix_channels = scratch.mix_channels;
        info.mix_bits_per_sample = scratch.mix_bits_per_sample;
        info.mix_sample_rate = scratch.mix_sample_rate;
        info.default_period_100ns = scratch.default_period_100ns;
        info.minimum_period_100ns = scratch.minimum_period_100ns;
        info.native_error = scratch.native_error;
        // Matched by the id text. A mask of 5 sets the console and communications flags and leaves
        // multimedia unset.
        if (const auto it = roles.find(info.stable_id); it != roles.end()) {
            info.default_console = (it->second & 1u) != 0;
            info.default_multimedia = (it->second & 2u) != 0;
            info.default_communications = (it->second & 4u) != 0;
        }
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<WindowsDeviceNotification>
WindowsAudioControlBackend::drain_notifications(std::uint64_t maximum) {
    check_owner();
    std::vector<WindowsDeviceNotification> out;
    if (!client_ || maximum == 0)
        return out;
    // Bounds the work of one call. A request for 5000 returns at most 1024, and what is left stays
    // in the ring for the next call.
    maximum = std::min<std::uint64_t>(maximum, 1024);
    EndpointNotificationRecord record;
    // The size is tested before the take, because a record taken from the ring cannot be put back.
    while (out.size() < maximum && client_->take(&record)) {
        WindowsDeviceNotification n;
        n.sequence = record.sequence;
        n.kind = kind_text(record.kind);
        n.stable_id = utf8_from_wide(record.id);
        n.flow = flow_text(record.flow);
        n.role = role_text(record.role);
        n.state = record.state;
        n.property_id = record.property_id;
        n.callback_thread_id = record.callback_thread_id;
        out.push_back(std::move(n));
    }
    return out;
}

WindowsNotificationStats WindowsAudioControlBackend::notification_stats() const {
    check_owner();
    WindowsNotificationStats stats;
    // Without a client the counters keep their defaults, but the owner thread and the registered
    // flag are still filled in.
    if (client_)
        stats = client_->stats();
    stats.owner_thread_id = owner_thread_id_;
    stats.registered = registered_;
    return stats;
}

// Uses the same enqueue as the system callbacks, so an injected event gets a sequence number, adds
// to the counts and can be dropped by a full ring. The recorded callback thread is then the owner.
void WindowsAudioControlBackend::inject_notification_for_test(
    const std::string& kind, const std::string& stable_id, const std::string& flow,
    const std::string& role, std::uint32_t state, std::uint32_t property_id) {
    check_owner();
    if (!client_)
        throw std::runtime_error("Windows notification client is not active");
    const std::string k = lowercase_ascii(kind);
    std::int32_t code = 0;
    if (k == "state")
        code = 1;
    else if (k == "added")
        code = 2;
    else if (k == "removed")
        code = 3;
    else if (k == "default")
        code = 4;
    else if (k == "property")
        code = 5;
    else
        throw std::invalid_argument("unknown Windows notification kind");
    // An id whose UTF-16 form exceeds the record keeps its first 511 units.
    char16_t id[512] = {};
    if (!stable_id.empty()) {
        const std::u16string wide = utf8_to_wide(stable_id);
        std::copy_n(wide.begin(), std::min<std::size_t>(wide.size(), 511), id);
    }
    const std::string f = lowercase_ascii(flow);
    const std::string r = lowercase_ascii(role);
    // Only an unknown kind is refused. An unknown flow counts as render and an unknown role as
    // console, and letter case does not matter for ASCII.
    client_->enqueue(code, id, f == "capture" ? 1 : 0,
                     r == "multimedia" ? 1 : (r == "communications" ? 2 : 0), state, property_id);
}

// Can be called again: each part clears its own marker, so a second call has nothing left to undo.
void WindowsAudioControlBackend::shutdown() {
    check_owner();
    std::string unregister_error;
    if (client_) {
        sim::Hresult hr = sim::kSOk;
        if (registered_ && enumerator_) {
            // Comes before the release below: while the registration stands, the enumerator may
            // call into the client.
            hr = enumerator_->unregister_notification_client(client_);
            if (sim::failed(hr))
                unregister_error = hresult_failure_text(
                    "IMMDeviceEnumerator::UnregisterEndpointNotificationCallback", hr);
        }
        registered_ = false;
        WindowsNotificationClient* client = client_;
        // Cleared before the release, so the backend keeps no pointer to an object that may just
        // have been deleted.
        client_ = nullptr;
        if (!sim::failed(hr))
            client->release();
        // else: the enumerator may still call it, so it stays alive without an owner.
    }
    enumerator_ = nullptr;
    if (library_initialised_) {
        // Cleared before the call, so a failed termination is not tried again by the destructor.
        library_initialised_ = false;
        if (const int code = AudioLibrary::instance().terminate(*holder_);
            code != audio_error::kNoError)
            throw portaudio_error("terminating", code);
    }
    // Reported last, so that a failed unregistration does not keep the library from being ended.
    // If both fail, the termination error is the one thrown.
    if (!unregister_error.empty())
        throw std::runtime_error(unregister_error);
}

} // namespace sorvel
