/*
 * Keeps a simulated set of audio endpoints under one mutex and answers device calls against it,
 * with injected results taking precedence over success. Set-up calls edit the endpoint list and
 * the defaults table and queue a notice while still holding the mutex, so notices are queued in
 * the order of the changes. Streams are held only as weak pointers: a change that costs a stream
 * its device collects strong references under the mutex and calls into the streams after releasing
 * it. Each endpoint's script queue and mix tap are shared objects, so streams and loopback clients
 * can go on using them after the endpoint is erased.
 */
#include "engine/platform/sim/audio_system.h"

#include "engine/platform/text.h"

#include <algorithm>
#include <cmath>

namespace sorvel::sim {

namespace {

// Row index into defaults_: capture is 1 and any other value is 0, including DataFlow::All.
// Callers therefore have to rule out anything but Render and Capture first, or it would silently
// land in the render row.
int flow_slot(DataFlow flow) {
    return flow == DataFlow::Capture ? 1 : 0;
}

// Guards the role index into defaults_. The unsigned cast lets one comparison cover both ends: a
// value of -1 becomes 4294967295 and fails like any role at or above kRoleCount.
bool known_role(Role role) {
    return static_cast<std::uint32_t>(role) < static_cast<std::uint32_t>(kRoleCount);
}

} // namespace

MixFormat mix_format_of(const EndpointSpec& spec) {
    MixFormat f;
    f.channels = spec.mix_channels;
    f.bits_per_sample = spec.mix_bits_per_sample;
    // Zero valid bits means the whole container is used: 32 container bits with 0 valid give 32,
    // while 32 with 24 valid stay 24.
    f.valid_bits = spec.mix_valid_bits ? spec.mix_valid_bits : spec.mix_bits_per_sample;
    // Float needs both the float sample kind and a 32-bit container, so a spec left at Float with
    // 16 bits is reported as integer.
    f.ieee_float = spec.mix_sample == MixSample::Float && spec.mix_bits_per_sample == 32;
    f.sample_rate = spec.mix_sample_rate;
    return f;
}

// Leaves streams_ alone, so streams still open keep counting in open_stream_count. If an endpoint
// is added again under the same id, they are found by that id and can still cause an in-use
// result.
void AudioSystem::reset() {
    std::lock_guard lock(mutex_);
    endpoints_.clear();
    for (auto& flow : defaults_)
        for (auto& id : flow)
            id.clear();
    injections_.clear();
    pacing_ = Pacing::RealTime;
    apartments_.clear();
    notifications_.drop_pending();
}

Hresult AudioSystem::add_endpoint(const EndpointSpec& spec) {
    if (spec.id.empty() || spec.mix_channels == 0 || spec.mix_sample_rate == 0 ||
        (spec.flow != DataFlow::Render && spec.flow != DataFlow::Capture))
        return kEInvalidArg;
    std::lock_guard lock(mutex_);
    if (find(spec.id))
        return kEInvalidArg;
    // May reallocate endpoints_, so no Endpoint pointer obtained from find may be kept across an
    // add.
    endpoints_.push_back(Endpoint{spec});
    endpoints_.back().tap = std::make_shared<MixTap>(mix_format_of(spec));
    post({EndpointChange::Added, utf8_to_wide(spec.id)});
    return kSOk;
}

bool AudioSystem::remove_endpoint(const std::string& id) {
    // Declared outside the locked block so that the strong references outlive it: the streams stay
    // alive until they have been told about the loss, without the mutex.
    std::vector<std::shared_ptr<WasapiStream>> lost;
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(endpoints_.begin(), endpoints_.end(),
                                     [&](const Endpoint& e) { return e.spec.id == id; });
        if (it == endpoints_.end())
            return false;
        // Copied before the erase below destroys the endpoint, because the loop over the roles
        // still needs it.
        const DataFlow flow = it->spec.flow;
        lost = streams_on(id);
        it->tap->invalidate();
        endpoints_.erase(it);
        post({EndpointChange::Removed, utf8_to_wide(id)});
        // One endpoint can be the default for several roles, so each role is checked and gets its
        // own notice, carrying an empty id. These follow the Removed notice in the queue.
        for (int role = 0; role < kRoleCount; ++role) {
            std::string& current = defaults_[flow_slot(flow)][role];
            if (current != id)
                continue;
            current.clear();
            post({EndpointChange::Default, {}, 0, flow, static_cast<Role>(role)});
        }
    }
    for (auto& stream : lost)
        stream->lose_device();
    return true;
}

bool AudioSystem::set_mix_format(const std::string& id, std::uint16_t channels, std::uint16_t bits,
                                 std::uint32_t sample_rate) {
    if (channels == 0 || bits == 0 || sample_rate == 0)
        return false;
    std::vector<std::shared_ptr<WasapiStream>> lost;
    {
        std::lock_guard lock(mutex_);
        Endpoint* endpoint = find(id);
        if (!endpoint)
            return false;
        endpoint->spec.mix_channels = channels;
        endpoint->spec.mix_bits_per_sample = bits;
        endpoint->spec.mix_sample_rate = sample_rate;
        endpoint->tap->change_format(mix_format_of(endpoint->spec));
        // Exclusive streams do not go through the shared mix, so they keep their device. The
        // others are moved out of the temporary list and told after the mutex is released.
        for (auto& stream : streams_on(id))
            if (!stream->config().exclusive)
                lost.push_back(std::move(stream));
        post({EndpointChange::Property, utf8_to_wide(id), 0, DataFlow::All, Role::Console,
              kPropertyDeviceFormat});
    }
    for (auto& stream : lost)
        stream->lose_device();
    return true;
}

bool AudioSystem::set_endpoint_state(const std::string& id, std::uint32_t state) {
    std::vector<std::shared_ptr<WasapiStream>> lost;
    {
        std::lock_guard lock(mutex_);
        Endpoint* endpoint = find(id);
        if (!endpoint)
            return false;
        // Only a real change is announced, and the comparison has to come before the new state is
        // stored. The loss handling below runs for any inactive state, even one that was already
        // set.
        if (endpoint->spec.state != state)
            post({EndpointChange::State, utf8_to_wide(id), state});
        endpoint->spec.state = state;
        if (state != kDeviceStateActive) {
            lost = streams_on(id);
            endpoint->tap->invalidate();
        }
    }
    // Outside the lock: a stepped stream reports itself finished on this thread.
    for (auto& stream : lost)
        stream->lose_device();
    return true;
}

// The endpoint has to exist and match the flow, but its state is not checked, so an inactive
// endpoint can be the default. Setting the id that is already stored succeeds without a notice.
bool AudioSystem::set_default_endpoint(DataFlow flow, Role role, const std::string& id) {
    if (!known_role(role) || (flow != DataFlow::Render && flow != DataFlow::Capture))
        return false;
    std::lock_guard lock(mutex_);
    if (!id.empty()) {
        const Endpoint* endpoint = find(id);
        if (!endpoint || endpoint->spec.flow != flow)
            return false;
    }
    std::string& current = defaults_[flow_slot(flow)][static_cast<int>(role)];
    if (current != id)
        post({EndpointChange::Default, utf8_to_wide(id), 0, flow, role});
    current = id;
    return true;
}

// The id is not looked up, so a failure can be set before its endpoint is added, and removing the
// endpoint does not clear it. A second injection for the same id and call replaces the first along
// with its remaining count; a count of 0 cancels it.
void AudioSystem::inject_failure(const std::string& id, EndpointCall call, Hresult hr, int count) {
    std::lock_guard lock(mutex_);
    if (count == 0)
        injections_.erase({id, call});
    else
        injections_[{id, call}] = Injection{hr, count};
}

void AudioSystem::clear_failures() {
    std::lock_guard lock(mutex_);
    injections_.clear();
}

void AudioSystem::set_pacing(Pacing pacing) {
    std::lock_guard lock(mutex_);
    pacing_ = pacing;
}

Pacing AudioSystem::pacing() const {
    std::lock_guard lock(mutex_);
    return pacing_;
}

bool AudioSystem::script_blocks(const std::string& id, const std::vector<BlockScript>& blocks) {
    // The queue is taken by shared pointer and filled after mutex_ is released, so the two mutexes
    // are never held together here, and the queue survives if the endpoint is removed in between.
    std::shared_ptr<ScriptQueue> queue;
    {
        std::lock_guard lock(mutex_);
        const Endpoint* endpoint = find(id);
        if (!endpoint)
            return false;
        queue = endpoint->scripts;
    }
    std::lock_guard lock(queue->mutex);
    queue->blocks.insert(queue->blocks.end(), blocks.begin(), blocks.end());
    return true;
}

// Blocks run on the calling thread without mutex_, so a device callback may call back into this
// class; mutex_ is not recursive and would deadlock otherwise. Every stepped stream runs, but only
// the first one's result is returned: if two streams run 3 and 5 blocks, the answer is 3.
int AudioSystem::step(const std::string& id, int blocks) {
    std::vector<std::shared_ptr<WasapiStream>> streams;
    {
        std::lock_guard lock(mutex_);
        streams = streams_on(id);
    }
    int first = -1;
    for (auto& stream : streams) {
        if (stream->pacing() != Pacing::Stepped)
            continue;
        const int ran = stream->step(blocks);
        if (first < 0)
            first = ran;
    }
    return first;
}

void AudioSystem::set_thread_apartment_for_test(std::uint32_t thread_id, Apartment apartment) {
    std::lock_guard lock(mutex_);
    apartments_[thread_id] = apartment;
}

// Takes no mutex_ on purpose: a client callback that reads endpoints needs that mutex, and waiting
// for it while holding the mutex would never end.
void AudioSystem::wait_notifications_delivered() {
    notifications_.wait_delivered();
}

Hresult AudioSystem::enumerator_call(EndpointCall call) {
    std::lock_guard lock(mutex_);
    return take_injection({}, call);
}

Hresult AudioSystem::co_initialize_multithreaded(std::uint32_t thread_id) {
    std::lock_guard lock(mutex_);
    if (const Hresult hr = take_injection({}, EndpointCall::CoInitialize); failed(hr))
        return hr;
    apartments_[thread_id] = Apartment::Mta;
    return kSOk;
}

// Forgets the thread instead of marking it None, so it reports Mta again afterwards. Entries are
// not counted: one call undoes any number of earlier initializations.
void AudioSystem::co_uninitialize(std::uint32_t thread_id) {
    std::lock_guard lock(mutex_);
    apartments_.erase(thread_id);
}

Hresult AudioSystem::apartment_type(std::uint32_t thread_id, Apartment* apartment) const {
    std::lock_guard lock(mutex_);
    const auto it = apartments_.find(thread_id);
    *apartment = it == apartments_.end() ? Apartment::Mta : it->second;
    return *apartment == Apartment::None ? kCoENotInitialized : kSOk;
}

Hresult AudioSystem::register_notification_client(MmNotificationClient* client) {
    if (const Hresult hr = enumerator_call(EndpointCall::RegisterNotification); failed(hr))
        return hr;
    return notifications_.add(client) ? kSOk : kEInvalidArg;
}

// enumerator_call releases mutex_ before the hub is asked to remove the client. Removal waits for
// a running callback, and that callback may itself need mutex_. An injected failure returns early
// and leaves the client registered.
Hresult AudioSystem::unregister_notification_client(MmNotificationClient* client) {
    if (const Hresult hr = enumerator_call(EndpointCall::UnregisterNotification); failed(hr))
        return hr;
    return notifications_.remove(client) ? kSOk : kEInvalidArg;
}

void AudioSystem::post(EndpointNotice notice) {
    notifications_.post(std::move(notice));
}

std::vector<EndpointSpec> AudioSystem::endpoints() const {
    std::lock_guard lock(mutex_);
    std::vector<EndpointSpec> out;
    out.reserve(endpoints_.size());
    for (const auto& endpoint : endpoints_)
        out.push_back(endpoint.spec);
    return out;
}

std::optional<EndpointSpec> AudioSystem::endpoint(const std::string& id) const {
    std::lock_guard lock(mutex_);
    if (const Endpoint* endpoint = find(id))
        return endpoint->spec;
    return std::nullopt;
}

std::string AudioSystem::default_endpoint(DataFlow flow, Role role) const {
    if (!known_role(role) || (flow != DataFlow::Render && flow != DataFlow::Capture))
        return {};
    std::lock_guard lock(mutex_);
    return defaults_[flow_slot(flow)][static_cast<int>(role)];
}

// The id is checked first, so a call on an unknown endpoint does not use up an injected failure.
Hresult AudioSystem::call(const std::string& id, EndpointCall call) {
    std::lock_guard lock(mutex_);
    if (!find(id))
        return kENotFound;
    return take_injection(id, call);
}

// Checks each named side, render first, then builds one stream for both. All of it happens under
// mutex_, so no other open can slip in between the in-use check and the registration in streams_.
// A failure on the capture side leaves any injection already taken for the render side consumed.
Hresult AudioSystem::open_stream(const StreamConfig& config,
                                 std::shared_ptr<WasapiStream>* stream) {
    if (!stream || !config.callback || config.sample_rate <= 0.0 ||
        (config.render_endpoint.empty() && config.capture_endpoint.empty()))
        return kEInvalidArg;
    std::lock_guard lock(mutex_);
    std::shared_ptr<ScriptQueue> scripts;
    std::shared_ptr<MixTap> tap;
    unsigned long host_frames = 0;
    for (const std::string* id : {&config.render_endpoint, &config.capture_endpoint}) {
        if (id->empty())
            continue;
        const Endpoint* endpoint = find(*id);
        if (!endpoint || endpoint->spec.state != kDeviceStateActive)
            return kAudclntEDeviceInvalidated;
        for (const auto& weak : streams_) {
            // Shared streams can coexist; a conflict needs exclusive use on at least one side. A
            // stream that has lost its device no longer blocks the endpoint, even while its owner
            // still holds it.
            const auto open = weak.lock();
            if (open && open->uses_endpoint(*id) && !open->device_lost() &&
                (config.exclusive || open->config().exclusive))
                return kAudclntEDeviceInUse;
        }
        for (EndpointCall call : {EndpointCall::Activate, EndpointCall::Initialize})
            if (const Hresult hr = take_injection(*id, call); failed(hr))
                return hr;
        // Converts the period from 100 ns units to frames, rounding up so that a buffer covers at
        // least one whole period: 100000 at 48000 Hz gives 480, and at 11025 Hz 110.25 becomes
        // 111.
        const auto period_frames = static_cast<unsigned long>(std::ceil(
            static_cast<double>(endpoint->spec.default_period_100ns) * config.sample_rate / 1e7));
        // Exclusive streams get the size they ask for; shared ones get at least one period. With a
        // 480-frame period, a request for 256 yields 256 in exclusive mode and 480 in shared mode,
        // and a request for 0 yields 480 in both.
        const unsigned long side_frames = config.exclusive && config.frames_per_buffer > 0
                                              ? config.frames_per_buffer
                                              : std::max(config.frames_per_buffer, period_frames);
        // Both sides run with a single block size, so the larger one wins.
        host_frames = std::max(host_frames, side_frames);
        if (!scripts)
            scripts = endpoint->scripts; // the render side's script when there is one
        // A stream with only a capture endpoint keeps a null tap, as it has nothing to play into a
        // mix.
        if (endpoint->spec.flow == DataFlow::Render)
            tap = endpoint->tap;
    }
    auto made = std::make_shared<WasapiStream>(config, pacing_, host_frames, scripts, tap);
    // Expired entries are dropped only here, so code that walks streams_ elsewhere has to expect
    // weak pointers that no longer lock.
    std::erase_if(streams_, [](const std::weak_ptr<WasapiStream>& w) { return w.expired(); });
    streams_.push_back(made);
    *stream = std::move(made);
    return kSOk;
}

// The client shares the endpoint's tap and receives the tap's format as it is at this moment.
Hresult AudioSystem::open_loopback(const std::string& id,
                                   std::shared_ptr<LoopbackCapture>* client) {
    std::lock_guard lock(mutex_);
    const Endpoint* endpoint = find(id);
    if (!endpoint || endpoint->spec.state != kDeviceStateActive)
        return kAudclntEDeviceInvalidated;
    if (endpoint->spec.flow != DataFlow::Render)
        return kEInvalidArg;
    for (EndpointCall call : {EndpointCall::Initialize, EndpointCall::GetService})
        if (const Hresult hr = take_injection(id, call); failed(hr))
            return hr;
    *client = std::make_shared<LoopbackCapture>(endpoint->tap, endpoint->tap->format(), id);
    return kSOk;
}

bool AudioSystem::play(const std::string& id, const float* frames, std::uint64_t count,
                       int channels) {
    // The shared pointer keeps the tap alive once mutex_ is released, so feeding frames does not
    // hold up other calls.
    std::shared_ptr<MixTap> tap;
    {
        std::lock_guard lock(mutex_);
        const Endpoint* endpoint = find(id);
        if (!endpoint)
            return false;
        tap = endpoint->tap;
    }
    tap->play(frames, count, channels);
    return true;
}

std::uint64_t AudioSystem::device_position(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const Endpoint* endpoint = find(id);
    return endpoint ? endpoint->tap->position() : 0;
}

std::uint64_t AudioSystem::worst_fill_delay_ns(const std::string& id) {
    std::vector<std::shared_ptr<WasapiStream>> streams;
    {
        std::lock_guard lock(mutex_);
        streams = streams_on(id);
    }
    std::uint64_t worst = 0;
    for (const auto& stream : streams)
        worst = std::max(worst, stream->worst_fill_delay_ns());
    return worst;
}

std::size_t AudioSystem::open_stream_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(streams_.begin(), streams_.end(),
                                                  [](const auto& w) { return !w.expired(); }));
}

// Needs mutex_ held by the caller. The pointer leads into endpoints_ and is good only until the
// mutex is released or an endpoint is added or erased.
AudioSystem::Endpoint* AudioSystem::find(const std::string& id) {
    for (auto& endpoint : endpoints_)
        if (endpoint.spec.id == id)
            return &endpoint;
    return nullptr;
}

const AudioSystem::Endpoint* AudioSystem::find(const std::string& id) const {
    for (const auto& endpoint : endpoints_)
        if (endpoint.spec.id == id)
            return &endpoint;
    return nullptr;
}

// Needs mutex_ held by the caller. The strong references it returns let callers drop the mutex and
// still use the streams; streams already destroyed are skipped.
std::vector<std::shared_ptr<WasapiStream>> AudioSystem::streams_on(const std::string& id) {
    std::vector<std::shared_ptr<WasapiStream>> out;
    for (const auto& weak : streams_)
        if (auto stream = weak.lock(); stream && stream->uses_endpoint(id))
            out.push_back(std::move(stream));
    return out;
}

// Needs mutex_ held by the caller. With a count of 2, the first call leaves 1 and the second
// reaches 0 and erases the entry, so the third gets kSOk. A negative count is never decremented
// and lasts until it is cleared.
Hresult AudioSystem::take_injection(const std::string& id, EndpointCall call) {
    const auto it = injections_.find({id, call});
    if (it == injections_.end())
        return kSOk;
    // Copied out first, because the erase below would leave the iterator dangling.
    const Hresult hr = it->second.hr;
    if (it->second.remaining > 0 && --it->second.remaining == 0)
        injections_.erase(it);
    return hr;
}

} // namespace sorvel::sim
