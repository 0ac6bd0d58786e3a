/*
 * Lets all input and output handles of the process share one MIDI backend. The handles own it
 * together, while a process-wide registry keeps only a weak reference, so a new backend is made
 * when a handle asks and none is alive. Handle calls are passed on to the backend, and give a
 * neutral result such as 0, false or an empty list when the handle has none. The registry also
 * remembers which output handle made the current selection, so that a closing handle undoes only
 * its own. Panic requests are counted in the backend until the audio block collects them.
 */
#include "engine/core/midi_handles.h"

#include "engine/midi/windows_midi_backend.h"
#include "engine/platform/process_lifetime.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace sorvel {

namespace {

struct BackendRegistry {
    std::mutex mutex;
    MidiBackendFactory factory;
    // Weak, so the registry does not keep the backend alive after the last handle has let go of
    // it.
    std::weak_ptr<EngineMidiBackend> live;
    // The output handle whose set_output made the process's output selection, or null (none
    // made one since, or it ended). Guarded by mutex; compared, never followed.
    const void* selector = nullptr;
};

// Never destroyed: engines on threads that outlive the static destructors still ask for it.
BackendRegistry& registry() {
    static ProcessLifetime<BackendRegistry> r;
    return *r;
}

} // namespace

std::uint64_t InProcessMidiBackend::take_pending_panics() noexcept {
    // Relaxed: the counts carry no data; each panic is taken exactly once by the exchange.
    const std::uint64_t n = requested_panics_.exchange(0, std::memory_order_relaxed);
    // The second atomic is touched only when something was pending. Three requests between two
    // calls return 3 and then 0.
    if (n != 0)
        delivered_panics_.fetch_add(n, std::memory_order_relaxed);
    return n;
}

// Only counts the request; nothing is silenced until the next take_pending_panics.
void InProcessMidiBackend::request_panic() noexcept {
    requested_panics_.fetch_add(1, std::memory_order_relaxed);
}

// Affects the next backend to be made. One that is still alive goes on being shared, and an empty
// factory selects the Windows backend.
void install_midi_backend_factory(MidiBackendFactory factory) {
    BackendRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.factory = std::move(factory);
}

// The mutex is held from the lookup until the new backend is stored, so two handles created at
// once cannot make two backends. The factory runs under this mutex and must not call back into
// this function or install_midi_backend_factory, which would lock it again.
std::shared_ptr<EngineMidiBackend> acquire_midi_backend() {
    BackendRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (auto live = r.live.lock())
        return live;
    std::shared_ptr<EngineMidiBackend> made =
        r.factory ? r.factory()
                  : std::shared_ptr<EngineMidiBackend>(WindowsMidiBackend::instance());
    // If the factory returned null, the next call finds nothing alive and tries again.
    r.live = made;
    return made;
}

std::unique_ptr<MidiInputHandle> MidiInputHandle::create() {
    return std::unique_ptr<MidiInputHandle>(new MidiInputHandle(acquire_midi_backend()));
}

// A backend already held is kept, so calling this again changes nothing.
void MidiInputHandle::reacquire_backend() {
    if (!backend_)
        backend_ = acquire_midi_backend();
}

std::uint64_t MidiInputHandle::take_pending_panics() noexcept {
    return backend_ ? backend_->take_pending_panics() : 0;
}

bool MidiInputHandle::poll_winmm_event(MidiInEvent& out) noexcept {
    return backend_ && backend_->pop_winmm_event(out);
}

bool MidiInputHandle::poll_ump_event(MidiInEvent& out) noexcept {
    return backend_ && backend_->pop_ump_event(out);
}

// Reports success without a backend: the intake then polls once, gets nothing, and its release
// does nothing.
bool MidiInputHandle::try_acquire_ring_a() noexcept {
    return !backend_ || backend_->try_acquire_ring_a();
}

void MidiInputHandle::release_ring_a() noexcept {
    if (backend_)
        backend_->release_ring_a();
}

// Empties up to max events from ring A for a control thread. It waits for the claim, so it must
// not run on the audio thread or on a thread that already holds the claim.
std::vector<MidiInEvent> MidiInputHandle::drain_events(std::uint64_t max) {
    std::vector<MidiInEvent> events;
    if (!backend_)
        return events;
    // The reserve is capped at the ring size, so a huge max does not ask for huge storage.
    events.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(max, InProcessMidiBackend::kRingSlots)));
    while (!backend_->try_acquire_ring_a())
        std::this_thread::yield(); // the block intake holds it for one block at most
    MidiInEvent e;
    while (events.size() < max && backend_->pop_winmm_event(e))
        events.push_back(e);
    backend_->release_ring_a();
    return events;
}

std::vector<std::uint32_t> MidiInputHandle::drain_ump_input_sysex(std::uint64_t max) {
    return backend_ ? backend_->drain_ump_input_sysex(max) : std::vector<std::uint32_t>{};
}

std::vector<MidiSourceInfo> MidiInputHandle::list_inputs() const {
    std::vector<MidiSourceInfo> list;
    if (!backend_)
        return list;
    for (const WindowsMidiEndpointInfo& r : backend_->endpoints()) {
        // Lists only endpoints that are inputs and available now; a selected input that has gone
        // away is therefore missing from the list.
        if (!r.input || !r.available)
            continue;
        MidiSourceInfo info;
        info.unique_id = r.unique_id;
        info.stable_id = r.stable_key;
        info.name = r.name;
        info.manufacturer = r.manufacturer;
        info.backend = r.backend;
        info.protocol = r.protocol;
        info.transport = r.transport;
        info.product_name = r.product_name;
        info.user_name = r.user_name;
        info.identity_strength = r.identity_strength;
        info.group = static_cast<std::uint8_t>(r.group);
        // Here connected means chosen as the input, not merely present.
        info.connected = r.selected;
        info.available = r.available;
        info.identity_ambiguous = r.identity_ambiguous;
        list.push_back(std::move(info));
    }
    return list;
}

void MidiInputHandle::set_input(std::uint64_t unique_id) {
    if (backend_)
        backend_->set_input(unique_id);
}

void MidiInputHandle::set_input_identity(const std::string& identity) {
    if (backend_)
        backend_->set_input_identity(identity);
}

std::uint64_t MidiInputHandle::selected_input() const {
    return backend_ ? backend_->selected_input() : 0;
}

std::string MidiInputHandle::selected_input_identity() const {
    return backend_ ? backend_->selected_input_identity() : std::string{};
}

std::uint64_t MidiInputHandle::inventory_revision() const {
    return backend_ ? backend_->inventory_revision() : 0;
}

// Creates nothing and ignores the name: each call returns the same fixed id, the only one
// send_test_raw accepts.
std::uint64_t MidiInputHandle::create_test_source(const std::string&) const noexcept {
    return kMidiTestInputId;
}

void MidiInputHandle::send_test_event(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
    if (!backend_)
        return;
    // Program change (0xC0 to 0xCF) and channel pressure (0xD0 to 0xDF) carry one data byte, so
    // data2 is left out. 0xC5 sends two bytes and 0x90 sends three.
    if (status >= 0xC0 && status <= 0xDF)
        backend_->inject_raw_for_test({status, data1});
    else
        backend_->inject_raw_for_test({status, data1, data2});
}

void MidiInputHandle::send_test_raw(std::uint64_t source_id,
                                    const std::vector<std::uint8_t>& bytes) {
    // Bytes for any other source id are ignored without an error.
    if (backend_ && source_id == kMidiTestInputId)
        backend_->inject_raw_for_test(bytes);
}

std::unique_ptr<MidiOutputHandle> MidiOutputHandle::create() {
    return std::unique_ptr<MidiOutputHandle>(new MidiOutputHandle(acquire_midi_backend()));
}

// Removes the test destinations if this handle made one, then clears the output selection if it is
// still this handle's.
MidiOutputHandle::~MidiOutputHandle() {
    if (backend_ && created_test_destination_)
        backend_->destroy_ump_test_destinations();
    if (!backend_)
        return;
    BackendRegistry& r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    // A later selection by another handle must survive. If A selects 5, B selects 7 and A then
    // ends, the selector is B and output 7 stays selected.
    if (r.selector != this)
        return;
    r.selector = nullptr;
    backend_->set_output(0); // asks nothing of the output itself: the owner closes it
}

std::vector<MidiDestinationInfo> MidiOutputHandle::list_outputs() const {
    std::vector<MidiDestinationInfo> list;
    if (!backend_)
        return list;
    for (const WindowsMidiEndpointInfo& r : backend_->endpoints())
        if (r.output && r.available)
            list.push_back({r.unique_id, r.name, r.manufacturer});
    return list;
}

// The backend's selection and the registry's selector change under one mutex, the same one the
// destructor takes, so a closing handle cannot clear a selection made at the same moment by
// another.
void MidiOutputHandle::set_output(std::uint64_t unique_id) {
    if (!backend_)
        return;
    BackendRegistry& r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    backend_->set_output(unique_id);
    // Selecting 0 means no output, so no handle is left as the owner of a selection.
    r.selector = unique_id != 0 ? this : nullptr;
}

std::uint64_t MidiOutputHandle::selected_output() const {
    return backend_ ? backend_->selected_output() : 0;
}

bool MidiOutputHandle::send_ump(const std::vector<std::uint32_t>& words) {
    return backend_ && backend_->send_ump(words);
}

bool MidiOutputHandle::send_ump_at(const std::vector<std::uint32_t>& words,
                                   std::uint64_t qpc_time) {
    return backend_ && backend_->send_ump_at(words, qpc_time);
}

bool MidiOutputHandle::ump_available() const {
    return backend_ && backend_->ump_available();
}

std::uint64_t MidiOutputHandle::create_ump_test_destination(const std::string& name) {
    if (!backend_)
        return 0;
    const std::uint64_t id = backend_->create_ump_test_destination(name);
    // An id of 0 means the creation failed, so there is nothing for this handle to remove later.
    created_test_destination_ = id != 0;
    return id;
}

void MidiOutputHandle::destroy_ump_test_destinations() {
    // The backend is shared, so a handle that created no test destination must not remove those of
    // another.
    if (!backend_ || !created_test_destination_)
        return;
    backend_->destroy_ump_test_destinations();
    // Reset so that the destructor does not ask for the removal a second time.
    created_test_destination_ = false;
}

std::vector<std::uint32_t> MidiOutputHandle::drain_ump_test_capture() {
    return backend_ ? backend_->drain_ump_test_capture_words() : std::vector<std::uint32_t>{};
}

} // namespace sorvel
