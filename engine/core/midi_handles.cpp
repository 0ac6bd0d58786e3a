#include "engine/core/midi_handles.h"

#include <algorithm>
#include <mutex>

namespace sorvel {

namespace {

struct BackendRegistry {
    std::mutex mutex;
    MidiBackendFactory factory;
    std::weak_ptr<EngineMidiBackend> live;
};

BackendRegistry& registry() {
    static BackendRegistry r;
    return r;
}

} // namespace

std::uint64_t InProcessMidiBackend::take_pending_panics() noexcept {
    // Relaxed: the counts carry no data; each panic is taken exactly once by the exchange.
    const std::uint64_t n = requested_panics_.exchange(0, std::memory_order_relaxed);
    if (n != 0)
        delivered_panics_.fetch_add(n, std::memory_order_relaxed);
    return n;
}

void InProcessMidiBackend::request_panic() noexcept {
    requested_panics_.fetch_add(1, std::memory_order_relaxed);
}

void install_midi_backend_factory(MidiBackendFactory factory) {
    BackendRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.factory = std::move(factory);
}

std::shared_ptr<EngineMidiBackend> acquire_midi_backend() {
    BackendRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (auto live = r.live.lock())
        return live;
    std::shared_ptr<EngineMidiBackend> made =
        r.factory ? r.factory() : std::make_shared<InProcessMidiBackend>();
    r.live = made;
    return made;
}

std::unique_ptr<MidiInputHandle> MidiInputHandle::create() {
    return std::unique_ptr<MidiInputHandle>(new MidiInputHandle(acquire_midi_backend()));
}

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

std::vector<MidiInEvent> MidiInputHandle::drain_events(std::uint64_t max) {
    std::vector<MidiInEvent> events;
    if (!backend_)
        return events;
    events.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(max, InProcessMidiBackend::kRingSlots)));
    MidiInEvent e;
    while (events.size() < max && backend_->pop_winmm_event(e))
        events.push_back(e);
    return events;
}

std::unique_ptr<MidiOutputHandle> MidiOutputHandle::create() {
    return std::unique_ptr<MidiOutputHandle>(new MidiOutputHandle(acquire_midi_backend()));
}

} // namespace sorvel
