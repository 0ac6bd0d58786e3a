/*
 * Plays the operating system, COM and MIDI SDK side of a simulated machine from one configurable
 * store. Tests fill that store through the `sim_midi_` functions, and the query functions,
 * initializer objects, sessions and watchers answer from it under its mutex. The store keeps weak
 * references to connections and started watchers, so their users decide how long they live. A
 * delivered message runs the connection's handlers on the caller's thread, whereas an endpoint
 * change is queued to each running watcher and handled on that watcher's own thread. Handlers are
 * called after the store's mutex is released, so they can query the store again.
 */
#include "engine/platform/sim/midi_services.h"

#include "engine/platform/clock.h"
#include "engine/platform/process_lifetime.h"
#include "engine/platform/sim/midi_world_state.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace sorvel::sim {

namespace {

constexpr char16_t kServiceClass[] = u"{2BA15E4E-5417-4A66-85B8-2B2260EFBC84}";
constexpr char16_t kSdkClass[] = u"{c3263827-c3b0-bdbd-2500-ce63a3f3f2c3}";
constexpr char16_t kSdkInterface[] = u"{8087b303-d551-bce2-1ead-a2500d50c580}";

// Folds only A to Z, by adding 32 (u'A' is 65 and becomes 97, u'a'); other characters stay as they
// are. Ids and registry keys are compared through this, so two spellings that differ in ASCII case
// name the same thing.
std::u16string lower_ascii(std::u16string s) {
    for (auto& c : s)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c + 32);
    return s;
}

struct SdkFailure {
    std::uint32_t count = 0;
    std::u16string message;
};

class ConnectionImpl;
class WatcherImpl;

// `mutex` guards all the other fields. Where a connection's own mutex is needed as well, this one
// is taken first, as ConnectionImpl::open does; keep that order to avoid a deadlock.
struct Services {
    std::mutex mutex;
    SimMidiSystemConfig config;
    // These two counters are positions in the configured result lists, not mere statistics: each
    // picks the next answer, and resetting one restarts its list.
    std::size_t instances_created = 0;
    std::size_t ensure_calls = 0;
    std::vector<midi2::SimEndpointSpec> endpoints;
    // Weak, so that the store keeps no connection or watcher alive; expired entries are swept when
    // the lists are next read.
    std::vector<std::weak_ptr<ConnectionImpl>> connections;
    std::vector<std::weak_ptr<WatcherImpl>> watchers;
    std::uint64_t watchers_started = 0;
    // One slot per fail point, indexed by the enum's value; `Count` gives the size and is not
    // itself a valid index.
    std::array<SdkFailure, static_cast<std::size_t>(MidiSdkFailPoint::Count)> failures{};
};

// Never destroyed: the MIDI owner thread and the session's threads use it until the process ends.
Services& services() {
    static ProcessLifetime<Services> s;
    return *s;
}

// Uses up one injected failure of the point, if one is left. With a count of 2, the next two calls
// throw and the third returns. The message is copied out so that the throw happens after the mutex
// is released.
void throw_if_failing(MidiSdkFailPoint point) {
    Services& s = services();
    std::u16string message;
    {
        std::lock_guard lock(s.mutex);
        SdkFailure& f = s.failures[static_cast<std::size_t>(point)];
        if (f.count == 0)
            return;
        --f.count;
        message = f.message;
    }
    throw MidiSdkError{kEFail, message};
}

// The caller must hold `s.mutex`, and the pointer is good only while it does: adding or removing
// an endpoint can move the vector's elements.
const midi2::SimEndpointSpec* find_locked(Services& s, const std::u16string& id) {
    for (const auto& e : s.endpoints)
        if (lower_ascii(e.endpoint_device_id) == lower_ascii(id))
            return &e;
    return nullptr;
}

// The version result is fixed when the object is created, but the version numbers and the service
// results are read from the configuration at each call, so a later change of configuration shows
// through an object that already exists.
class RuntimeInitializer final : public MidiRuntimeInitializerObject {
public:
    explicit RuntimeInitializer(HResult version_result) : version_result_(version_result) {}
    HResult get_version(std::uint16_t* major, std::uint16_t* minor, std::uint16_t* patch) override {
        // A negative HRESULT is a failure; the three outputs are then left untouched.
        if (version_result_ < 0)
            return version_result_;
        const auto config = sim_midi_system();
        *major = config.runtime_major;
        *minor = config.runtime_minor;
        *patch = config.runtime_patch;
        return kSOk;
    }
    HResult ensure_service_available() override {
        Services& s = services();
        std::lock_guard lock(s.mutex);
        const auto& results = s.config.ensure_service_results;
        if (results.empty())
            return kSOk;
        // Walks the list and stays on its last entry: with results {A, B} the calls answer A, B, B
        // and so on. The position is shared by all initializer objects. An empty list has returned
        // above, which also keeps `size() - 1` from wrapping round.
        const std::size_t i = std::min(s.ensure_calls++, results.size() - 1);
        return results[i];
    }

private:
    HResult version_result_;
};

} // namespace

// ---- operating system -------------------------------------------------------------------

bool rtl_get_version_available() {
    return sim_midi_system().version_lookup_available;
}

std::int32_t rtl_get_version(OsVersionInfo* info) {
    // One copy of the configuration serves the whole call, so the status and the numbers belong
    // together even if another thread replaces the configuration meanwhile.
    const auto config = sim_midi_system();
    // The size is checked before the configured status, so a wrong size gives the parameter error
    // even on a machine set to fail with another status.
    if (!info || info->size != 276)
        return static_cast<std::int32_t>(0xC000000Du); // invalid parameter
    if (config.version_status != 0)
        return config.version_status;
    info->major = config.windows_major;
    info->minor = config.windows_minor;
    info->build = config.windows_build;
    return 0;
}

HResult co_initialize_multithreaded() {
    return sim_midi_system().co_initialize_result;
}

void co_uninitialize() {}

bool registry_open_classes_root(const std::u16string& subkey) {
    const auto config = sim_midi_system();
    const std::u16string key = lower_ascii(subkey);
    // Builds the full path down to InprocServer32. The whole key must match, so opening just the
    // CLSID\{...} part reports false.
    auto server_key = [](const char16_t* cls) {
        return lower_ascii(u"CLSID\\" + std::u16string(cls) + u"\\InprocServer32");
    };
    return (config.service_registered && key == server_key(kServiceClass)) ||
           (config.sdk_registered && key == server_key(kSdkClass));
}

HResult co_create_instance(const std::u16string& class_id, const std::u16string& interface_id,
                           std::unique_ptr<MidiRuntimeInitializerObject>& out) {
    // Cleared first, so that every failure return below leaves the caller with null.
    out.reset();
    Services& s = services();
    std::lock_guard lock(s.mutex);
    if (!s.config.sdk_registered || lower_ascii(class_id) != lower_ascii(kSdkClass))
        return kClassNotRegistered;
    if (lower_ascii(interface_id) != lower_ascii(kSdkInterface))
        return static_cast<HResult>(0x80004002u); // no such interface
    if (s.config.sdk_create_result < 0)
        return s.config.sdk_create_result;
    const auto& results = s.config.version_results;
    // The new object's own version answer, which does not make creation fail: it comes out in
    // get_version. With {kSOk, kEFail} the first object reports its version, and the second and
    // all later ones fail to.
    const HResult version =
        results.empty() ? kSOk : results[std::min(s.instances_created, results.size() - 1)];
    // Counted only once creation has succeeded, so a refused attempt uses up no entry of
    // `version_results`.
    ++s.instances_created;
    out = std::make_unique<RuntimeInitializer>(version);
    return kSOk;
}

void sim_midi_set_system(const SimMidiSystemConfig& config) {
    Services& s = services();
    std::lock_guard lock(s.mutex);
    s.config = config;
    // Both result lists start again from their first entry; otherwise the new configuration would
    // be entered at the position the old one had reached.
    s.instances_created = 0;
    s.ensure_calls = 0;
}

SimMidiSystemConfig sim_midi_system() {
    Services& s = services();
    std::lock_guard lock(s.mutex);
    return s.config;
}

void sim_midi_set_ensure_service_results(std::vector<HResult> results) {
    Services& s = services();
    std::lock_guard lock(s.mutex);
    s.config.ensure_service_results = std::move(results);
    // Only the service list restarts; the position in `version_results` is kept.
    s.ensure_calls = 0;
}

// ---- SDK ------------------------------------------------------------------------------------

namespace midi2 {

std::u16string EndpointInformation::name() const {
    if (spec_.fail_name)
        throw MidiSdkError{kEFail, u"endpoint name unavailable"};
    return spec_.name;
}

TransportInfo EndpointInformation::transport_info() const {
    if (spec_.fail_transport_info)
        throw MidiSdkError{kEFail, u"transport information unavailable"};
    return spec_.transport;
}

std::vector<FunctionBlock> EndpointInformation::function_blocks() const {
    if (spec_.fail_function_blocks)
        throw MidiSdkError{kEFail, u"function blocks unavailable"};
    return spec_.function_blocks;
}

// The associations come from the snapshot, but the indexes are looked up now, so they follow a
// port that has moved. An association whose token has no position in the asked direction is left
// out, so the result can be shorter than the list or empty.
std::vector<WinmmPortEntry> EndpointInformation::associated_winmm_ports(bool output,
                                                                        int flags) const {
    (void)flags;
    std::vector<WinmmPortEntry> out;
    const auto dir = output ? MidiPortDirection::Output : MidiPortDirection::Input;
    for (const auto& a : spec_.winmm_ports)
        if (auto pos = sim_midi_port_position(a.port, dir))
            out.push_back({pos->device_id, a.group_index});
    return out;
}

std::vector<EndpointInformation> find_all_endpoints(int include, int sort) {
    (void)include;
    (void)sort;
    throw_if_failing(MidiSdkFailPoint::FindAll);
    Services& s = services();
    std::lock_guard lock(s.mutex);
    std::vector<EndpointInformation> out;
    for (const auto& e : s.endpoints)
        out.emplace_back(e);
    return out;
}

std::optional<EndpointInformation> find_endpoint_for_winmm_port(std::uint32_t winmm_index,
                                                                bool output) {
    throw_if_failing(MidiSdkFailPoint::WinmmLookup);
    const auto dir = output ? MidiPortDirection::Output : MidiPortDirection::Input;
    // The index is turned into a token before the store's mutex is taken, because associations are
    // kept by token and not by index.
    const SimPortToken token = sim_midi_token_at(dir, winmm_index);
    // Without this return, an association left at its default port of 0 would match an index that
    // has no port.
    if (token == 0)
        return std::nullopt;
    Services& s = services();
    std::lock_guard lock(s.mutex);
    // If several endpoints name the same port, the first in store order is returned, as a copy.
    for (const auto& e : s.endpoints)
        for (const auto& a : e.winmm_ports)
            if (a.port == token)
                return EndpointInformation(e);
    return std::nullopt;
}

std::vector<std::u16string> find_endpoint_ids_by_winmm_name(const std::u16string& name,
                                                            bool output) {
    // Pairs are copied out under the mutex and the port lookups follow without it, so the names
    // and positions are those of the lookup, not of the copy.
    std::vector<std::pair<std::u16string, SimPortToken>> candidates;
    {
        Services& s = services();
        std::lock_guard lock(s.mutex);
        for (const auto& e : s.endpoints)
            for (const auto& a : e.winmm_ports)
                candidates.emplace_back(e.endpoint_device_id, a.port);
    }
    const auto dir = output ? MidiPortDirection::Output : MidiPortDirection::Input;
    std::vector<std::u16string> out;
    for (const auto& [id, token] : candidates) {
        auto pos = sim_midi_port_position(token, dir);
        // The name must match exactly, case included. An endpoint with two matching ports is
        // listed once, at the place of its first match.
        if (pos && pos->name == name && std::find(out.begin(), out.end(), id) == out.end())
            out.push_back(id);
    }
    return out;
}

std::uint64_t midi_clock_now() {
    return qpc_now();
}

std::uint64_t midi_clock_frequency() {
    return qpc_frequency();
}

} // namespace midi2

namespace {

// `mutex_` guards the handlers and the open flag. Messages reach a connection through
// sim_midi_services_deliver, which finds it by id in the store's weak list.
class ConnectionImpl final : public midi2::EndpointConnection {
public:
    explicit ConnectionImpl(std::u16string id) : id_(std::move(id)) {}

    std::uint64_t add_message_received(Handler handler) override {
        std::lock_guard lock(mutex_);
        handlers_[next_token_] = std::move(handler);
        // Tokens start at 1 and are not reused, so 0 never names a handler and an old token cannot
        // remove a newer one.
        return next_token_++;
    }
    void remove_message_received(std::uint64_t token) override {
        // Waits for a delivery in progress, because deliver() holds the same mutex while it calls
        // handlers. That is why a removed handler is not called once this returns.
        std::lock_guard lock(mutex_);
        handlers_.erase(token);
    }
    bool open() override {
        Services& s = services();
        std::lock_guard world_lock(s.mutex);
        // The endpoint is looked up again here, so a connection created earlier fails to open if
        // its endpoint has since been removed or replaced by one that does not open.
        const auto* e = find_locked(s, id_);
        if (!e || e->connection != midi2::SimEndpointSpec::Connection::Opens)
            return false;
        std::lock_guard lock(mutex_);
        open_ = true;
        return true;
    }
    // Reports success or failure without passing the words on: true needs an open connection and a
    // count from 1 to 4.
    bool send_words(std::uint64_t, const std::uint32_t*, std::uint32_t count) override {
        std::lock_guard lock(mutex_);
        return open_ && count >= 1 && count <= 4;
    }

    bool matches(const std::u16string& id) const { return lower_ascii(id) == lower_ascii(id_); }
    bool is_open() {
        std::lock_guard lock(mutex_);
        return open_;
    }
    // Handlers run on the delivering thread, one message at a time per connection.
    void deliver(const midi2::MidiMessage& message) {
        // Held across the handler calls, and not recursive: a handler that adds or removes
        // handlers on this same connection, or sends on it, would deadlock.
        std::lock_guard lock(mutex_);
        if (!open_)
            return;
        for (auto& [token, handler] : handlers_)
            handler(message);
    }

private:
    std::u16string id_;
    std::mutex mutex_;
    std::map<std::uint64_t, Handler> handlers_;
    std::uint64_t next_token_ = 1;
    bool open_ = false;
};

class SessionImpl final : public midi2::MidiSession {
public:
    std::shared_ptr<midi2::EndpointConnection>
    create_endpoint_connection(const std::u16string& id) override {
        Services& s = services();
        std::lock_guard lock(s.mutex);
        const auto* e = find_locked(s, id);
        // NotCreated fails here with null, while OpenFails still yields a connection, whose open()
        // then returns false.
        if (closed_ || !e || e->connection == midi2::SimEndpointSpec::Connection::NotCreated)
            return nullptr;
        // Takes the id as the store spells it, not as the caller wrote it.
        auto c = std::make_shared<ConnectionImpl>(e->endpoint_device_id);
        s.connections.push_back(c);
        return c;
    }
    void close() override { closed_ = true; }

private:
    bool closed_ = false;
};

// Events pass from post() through `queue_` to run(), which is the watcher's own thread. start()
// calls shared_from_this(), so the object must be owned by a shared_ptr, as
// create_endpoint_watcher makes it.
class WatcherImpl final : public midi2::EndpointWatcher,
                          public std::enable_shared_from_this<WatcherImpl> {
public:
    ~WatcherImpl() override { stop(); }

    std::uint64_t add_handler(midi2::WatcherEventKind kind, Handler handler) override {
        throw_if_failing(MidiSdkFailPoint::WatcherSubscribe);
        std::lock_guard lock(mutex_);
        handlers_[next_token_] = {kind, std::move(handler)};
        return next_token_++;
    }
    void remove_handler(std::uint64_t token) override {
        std::lock_guard lock(mutex_);
        handlers_.erase(token);
    }
    void start() override {
        // Thrown before anything changes, so a watcher whose start failed is not registered and
        // can be started again.
        throw_if_failing(MidiSdkFailPoint::WatcherStart);
        std::vector<midi2::SimEndpointSpec> existing;
        {
            Services& s = services();
            std::lock_guard lock(s.mutex);
            existing = s.endpoints;
            s.watchers.push_back(shared_from_this());
            ++s.watchers_started;
        }
        std::lock_guard lock(mutex_);
        if (running_)
            return;
        running_ = true;
        // A started watcher first reports every endpoint present, then the end of that pass.
        for (auto& e : existing)
            queue_.push_back({midi2::WatcherEventKind::Added, midi2::EndpointInformation(e),
                              e.endpoint_device_id, false});
        queue_.push_back({midi2::WatcherEventKind::EnumerationCompleted, {}, {}, false});
        // The thread is created while `mutex_` is held, and run() first takes that mutex, so it
        // begins with the whole initial queue in place. For two endpoints that is Added, Added,
        // EnumerationCompleted.
        thread_ = std::thread([this] { run(); });
    }
    void stop() override {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex so that run() cannot miss the wake-up between testing its
            // condition and going to sleep. The flag is never cleared: a stopped watcher delivers
            // nothing more, even if start() is called again.
            stopping_ = true;
        }
        wake_.notify_all();
        // Joined without `mutex_`, which run() needs in order to see the flag and return. The id
        // check is there because a thread cannot join itself.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
            thread_.join();
    }

    void post(midi2::WatcherEvent event) {
        {
            std::lock_guard lock(mutex_);
            // Events for a watcher not yet started or already stopping are dropped, not kept for
            // later.
            if (stopping_ || !running_)
                return;
            queue_.push_back(std::move(event));
        }
        wake_.notify_all();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Tested before the queue, so stop() discards events still waiting; only the handlers
            // of the event in hand are finished.
            if (stopping_)
                return;
            midi2::WatcherEvent event = std::move(queue_.front());
            queue_.pop_front();
            // Handlers are picked when the event is taken from the queue, not when it was posted,
            // and are copied so that they run without the mutex. They may therefore add or remove
            // handlers; one removed after the copy was made still receives this event.
            std::vector<Handler> targets;
            for (auto& [token, h] : handlers_)
                if (h.first == event.kind)
                    targets.push_back(h.second);
            const bool last = event.kind == midi2::WatcherEventKind::Stopped;
            lock.unlock();
            for (auto& handler : targets)
                handler(event);
            lock.lock();
            if (last) {
                // Stopped is the last event delivered. The thread then sleeps until stop(), and
                // whatever is posted meanwhile stays in the queue unseen.
                queue_.clear();
                wake_.wait(lock, [&] { return stopping_; });
                return;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::uint64_t, std::pair<midi2::WatcherEventKind, Handler>> handlers_;
    std::uint64_t next_token_ = 1;
    std::deque<midi2::WatcherEvent> queue_;
    bool stopping_ = false;
    bool running_ = false; // started; read by post() instead of the thread object, which
                           // stop() changes without the mutex when it joins
    std::thread thread_;
};

// Returns owning pointers so that callers can post after the store's mutex is released, with no
// watcher destroyed under them. If the caller ends up holding the last reference, the watcher's
// destructor, and its join, run on the caller's thread.
std::vector<std::shared_ptr<WatcherImpl>> live_watchers() {
    Services& s = services();
    std::lock_guard lock(s.mutex);
    std::vector<std::shared_ptr<WatcherImpl>> out;
    std::erase_if(s.watchers, [](const auto& w) { return w.expired(); });
    for (auto& w : s.watchers)
        if (auto p = w.lock())
            out.push_back(std::move(p));
    return out;
}

} // namespace

namespace midi2 {

std::shared_ptr<MidiSession> create_session(const std::u16string& name) {
    (void)name;
    throw_if_failing(MidiSdkFailPoint::SessionCreate);
    return std::make_shared<SessionImpl>();
}

std::shared_ptr<EndpointWatcher> create_endpoint_watcher() {
    throw_if_failing(MidiSdkFailPoint::WatcherCreate);
    return std::make_shared<WatcherImpl>();
}

} // namespace midi2

void sim_midi_services_put_endpoint(const midi2::SimEndpointSpec& spec) {
    bool replaced = false;
    {
        Services& s = services();
        std::lock_guard lock(s.mutex);
        // Ids are unique but for ASCII case, so at most one entry matches; it keeps its place in
        // the list and takes the new spelling of the id.
        for (auto& e : s.endpoints)
            if (lower_ascii(e.endpoint_device_id) == lower_ascii(spec.endpoint_device_id)) {
                e = spec;
                replaced = true;
            }
        if (!replaced)
            s.endpoints.push_back(spec);
    }
    // Posted after the store has changed, so a handler that queries the endpoints finds the new
    // state. Updated carries only the id, and its handler must look up the information itself;
    // Added brings a snapshot.
    for (auto& w : live_watchers()) {
        if (replaced)
            w->post({midi2::WatcherEventKind::Updated, {}, spec.endpoint_device_id, false});
        else
            w->post({midi2::WatcherEventKind::Added, midi2::EndpointInformation(spec),
                     spec.endpoint_device_id, false});
    }
}

bool sim_midi_services_remove_endpoint(const std::u16string& endpoint_device_id) {
    {
        Services& s = services();
        std::lock_guard lock(s.mutex);
        const auto n = std::erase_if(s.endpoints, [&](const auto& e) {
            return lower_ascii(e.endpoint_device_id) == lower_ascii(endpoint_device_id);
        });
        if (n == 0)
            return false;
    }
    // The event carries the id as the caller wrote it, which may differ in case from the one
    // reported by Added, so handlers should compare without regard to ASCII case. An unknown id
    // has returned false above and posts nothing.
    for (auto& w : live_watchers())
        w->post({midi2::WatcherEventKind::Removed, {}, endpoint_device_id, false});
    return true;
}

// Stopped goes to the end of each queue, so events posted earlier are still delivered before it.
void sim_midi_services_stop_watchers() {
    for (auto& w : live_watchers())
        w->post({midi2::WatcherEventKind::Stopped, {}, {}, false});
}

namespace {
// Returns the living connections of an id in creation order, whether open or not, and sweeps
// expired entries. The owning pointers let callers use a connection's mutex and handlers without
// holding the store's mutex.
std::vector<std::shared_ptr<ConnectionImpl>> connections_of(const std::u16string& id) {
    Services& s = services();
    std::lock_guard lock(s.mutex);
    std::erase_if(s.connections, [](const auto& c) { return c.expired(); });
    std::vector<std::shared_ptr<ConnectionImpl>> out;
    for (auto& weak : s.connections)
        if (auto c = weak.lock(); c && c->matches(id))
            out.push_back(std::move(c));
    return out;
}
} // namespace

bool sim_midi_services_deliver(const std::u16string& endpoint_device_id,
                               const midi2::MidiMessage& message) {
    auto targets = connections_of(endpoint_device_id);
    for (auto& c : targets)
        c->deliver(message);
    // True says that a connection to the id exists; one that is not open counts here too, though
    // its deliver() passes nothing to the handlers.
    return !targets.empty();
}

std::uint32_t sim_midi_services_connection_count(const std::u16string& endpoint_device_id) {
    std::uint32_t n = 0;
    for (auto& c : connections_of(endpoint_device_id))
        n += c->is_open() ? 1 : 0;
    return n;
}

std::uint64_t sim_midi_services_watchers_started() {
    Services& s = services();
    std::lock_guard lock(s.mutex);
    return s.watchers_started;
}

// Connections, watchers and the count of started watchers are kept, and no Removed events are
// posted. A test that counts watcher starts across a reset must therefore compare with an earlier
// reading.
void sim_midi_services_reset() {
    Services& s = services();
    std::lock_guard lock(s.mutex);
    s.config = SimMidiSystemConfig{};
    s.instances_created = 0;
    s.ensure_calls = 0;
    s.endpoints.clear();
    s.failures = {};
}

void sim_midi_sdk_fail(MidiSdkFailPoint point, std::uint32_t count, std::u16string message) {
    Services& s = services();
    std::lock_guard lock(s.mutex);
    // Replaces what was armed at the point instead of adding to it: 3 followed by 1 leaves one
    // failure, and 0 disarms the point.
    s.failures[static_cast<std::size_t>(point)] = {count, std::move(message)};
}

} // namespace sorvel::sim
