#pragma once
// The engine's two MIDI handles and the backend seam they hold. The engine never reaches a
// MIDI backend directly: each handle keeps shared ownership of the process-wide backend, and
// once a handle has let go every operation answers as for an empty ring.
//
// EngineMidiBackend is the seam a full MIDI backend implements. Until one is installed with
// install_midi_backend_factory, the process uses InProcessMidiBackend: the two input rings
// and the panic counters with nothing behind them, fed by tests through its inject calls.
//
// Threads: handles are created and destroyed by the engine while no block and no other call
// uses them; take_pending_panics and the two polls run on the audio thread (lock-free,
// allocation-free); drain_events runs on a control thread and pops the same ring as the
// audio thread, so the caller keeps the two apart.
#include "engine/common/midi_in_event.h"
#include "engine/common/spsc_ring.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace sorvel {

class EngineMidiBackend {
public:
    virtual ~EngineMidiBackend() = default;
    // [audio] Takes the requested panics (input overflow, device loss) and counts them as
    // delivered. Lock-free.
    virtual std::uint64_t take_pending_panics() noexcept = 0;
    // [audio, one consumer at a time] One pop of ring A (byte-stream devices) or ring B
    // (packet devices); false when empty.
    virtual bool pop_winmm_event(MidiInEvent& out) noexcept = 0;
    virtual bool pop_ump_event(MidiInEvent& out) noexcept = 0;
};

// The stand-in backend: two 4096-entry input rings and the panic counters.
class InProcessMidiBackend final : public EngineMidiBackend {
public:
    static constexpr std::uint64_t kRingSlots = 4096;

    std::uint64_t take_pending_panics() noexcept override;
    bool pop_winmm_event(MidiInEvent& out) noexcept override { return ring_a_.try_pop(out); }
    bool pop_ump_event(MidiInEvent& out) noexcept override { return ring_b_.try_pop(out); }

    // [any, one injector at a time per ring] False when the ring is full.
    bool inject_winmm_event(const MidiInEvent& e) noexcept { return ring_a_.try_push(e); }
    bool inject_ump_event(const MidiInEvent& e) noexcept { return ring_b_.try_push(e); }
    // [any] Asks the next block intake for a panic.
    void request_panic() noexcept;
    // [any]
    std::uint64_t panics_delivered() const noexcept {
        return delivered_panics_.load(std::memory_order_relaxed);
    }

private:
    SpscRing<MidiInEvent, kRingSlots> ring_a_;
    SpscRing<MidiInEvent, kRingSlots> ring_b_;
    std::atomic<std::uint64_t> requested_panics_{0};
    std::atomic<std::uint64_t> delivered_panics_{0};
};

// [control] Makes the backend that the next acquisition creates. Null restores the stand-in.
using MidiBackendFactory = std::function<std::shared_ptr<EngineMidiBackend>()>;
void install_midi_backend_factory(MidiBackendFactory factory);

// [control] The process-wide backend: the live one while any holder keeps it, else a new one
// made by the installed factory (the stand-in when none is installed). Allocates.
std::shared_ptr<EngineMidiBackend> acquire_midi_backend();

class MidiInputHandle {
public:
    // [control] A handle holding the process-wide backend.
    static std::unique_ptr<MidiInputHandle> create();

    // [control] Drops the backend reference early; the handle stays and finds no backend.
    void release_backend() noexcept { backend_.reset(); }
    // [control] Takes the process-wide backend again when the handle holds none.
    void reacquire_backend();
    // [any]
    bool has_backend() const noexcept { return backend_ != nullptr; }
    EngineMidiBackend* backend() const noexcept { return backend_.get(); }

    // [audio] 0 without a backend.
    std::uint64_t take_pending_panics() noexcept;
    // [audio] False without a backend.
    bool poll_winmm_event(MidiInEvent& out) noexcept;
    bool poll_ump_event(MidiInEvent& out) noexcept;
    // [control] Pops ring A until max events are taken or it is empty; empty without a
    // backend. Reserves room for max events, at most one ring's worth, so that a huge max
    // cannot exhaust memory. Allocates.
    std::vector<MidiInEvent> drain_events(std::uint64_t max);

private:
    explicit MidiInputHandle(std::shared_ptr<EngineMidiBackend> backend)
        : backend_(std::move(backend)) {}

    std::shared_ptr<EngineMidiBackend> backend_;
};

class MidiOutputHandle {
public:
    // [control] A handle holding the process-wide backend.
    static std::unique_ptr<MidiOutputHandle> create();
    // [any]
    bool has_backend() const noexcept { return backend_ != nullptr; }

private:
    explicit MidiOutputHandle(std::shared_ptr<EngineMidiBackend> backend)
        : backend_(std::move(backend)) {}

    std::shared_ptr<EngineMidiBackend> backend_;
};

} // namespace sorvel
