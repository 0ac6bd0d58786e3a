#pragma once
// The engine's two MIDI handles and the backend seam they hold. The engine never reaches a
// MIDI backend directly: each handle keeps shared ownership of the process-wide backend, and
// once a handle has let go every operation answers as for an empty ring.
//
// The handles reach the backend through the EngineMidiBackend seam. The process uses the
// WindowsMidiBackend instance unless a factory is installed with install_midi_backend_factory;
// tests install InProcessMidiBackend: the two input rings and the panic counters with nothing
// behind them, fed through its inject calls.
//
// Threads: handles are created and destroyed by the engine while no block and no other call
// uses them; take_pending_panics and the two polls run on the audio thread (lock-free,
// allocation-free); drain_events runs on a control thread and pops the same ring as the
// audio thread, so the caller keeps the two apart.
#include "engine/common/midi_in_event.h"
#include "engine/common/spsc_ring.h"
#include "engine/midi/engine_midi_backend.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sorvel {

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

// [control] Makes the backend that the next acquisition creates. Null restores the process's
// WindowsMidiBackend instance.
using MidiBackendFactory = std::function<std::shared_ptr<EngineMidiBackend>()>;
void install_midi_backend_factory(MidiBackendFactory factory);

// [control] The process-wide backend: the live one while any holder keeps it, else a new one
// made by the installed factory (WindowsMidiBackend::instance when none is installed).
// Allocates; may start the MIDI owner thread.
std::shared_ptr<EngineMidiBackend> acquire_midi_backend();

// One input endpoint as the engine reports it.
struct MidiSourceInfo {
    std::uint64_t unique_id = 0;
    std::string stable_id;
    std::string name, manufacturer, backend, protocol, transport;
    std::string product_name, user_name, identity_strength;
    std::uint8_t group = 0;
    bool connected = false; // the input is part of the current selection
    bool available = false;
    bool identity_ambiguous = false;
};

// One output endpoint as the engine reports it.
struct MidiDestinationInfo {
    std::uint64_t unique_id = 0;
    std::string name, manufacturer;
};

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
    // [audio] Takes ring A for this block's intake; false while a drain holds it (the intake
    // then skips ring A for the block). Never waits. True without a backend.
    bool try_acquire_ring_a() noexcept;
    // [audio] Gives ring A back after the intake.
    void release_ring_a() noexcept;
    // [control] Pops ring A until max events are taken or it is empty; empty without a
    // backend. Holds ring A for the whole drain, yielding while the block intake holds it.
    // Reserves room for max events, at most one ring's worth, so that a huge max cannot
    // exhaust memory. Allocates.
    std::vector<MidiInEvent> drain_events(std::uint64_t max);
    // [control] Up to max SysEx7 words, oldest first; empty without a backend. Allocates.
    std::vector<std::uint32_t> drain_ump_input_sysex(std::uint64_t max);
    // [control] Input endpoints that are available, in list order; empty without a backend.
    std::vector<MidiSourceInfo> list_inputs() const;
    // [control] Selects an input (0 = all) and waits up to 2 s for the owner to apply it.
    void set_input(std::uint64_t unique_id);
    // [control] Selects an input by stable identity (empty = all); waits as set_input does.
    void set_input_identity(const std::string& identity);
    // [any] 0 / empty / 0 without a backend.
    std::uint64_t selected_input() const;
    std::string selected_input_identity() const;
    std::uint64_t inventory_revision() const;
    // [any] The built-in test input's id; the name is not used.
    std::uint64_t create_test_source(const std::string& name) const noexcept;
    // [control] Injects one channel message into the test input (two bytes for 0xC0-0xDF) and
    // waits up to 2 s for its drain; the outcome is not reported.
    void send_test_event(std::uint8_t status, std::uint8_t data1, std::uint8_t data2);
    // [control] Injects raw bytes when source_id is the test input's id; else nothing.
    void send_test_raw(std::uint64_t source_id, const std::vector<std::uint8_t>& bytes);

private:
    explicit MidiInputHandle(std::shared_ptr<EngineMidiBackend> backend)
        : backend_(std::move(backend)) {}

    std::shared_ptr<EngineMidiBackend> backend_;
};

class MidiOutputHandle {
public:
    // [control] A handle holding the process-wide backend.
    static std::unique_ptr<MidiOutputHandle> create();
    // [control] Removes the test destination when this handle created it, and selects no output
    // when the selection is still the one this handle made: an engine's selection ends with it,
    // and the output it opened is closed, its JACK port leaving the server.
    ~MidiOutputHandle();
    MidiOutputHandle(const MidiOutputHandle&) = delete;
    MidiOutputHandle& operator=(const MidiOutputHandle&) = delete;
    // [any]
    bool has_backend() const noexcept { return backend_ != nullptr; }

    // [control] Output endpoints that are available (the test destination's included while it
    // is active), in list order; empty without a backend.
    std::vector<MidiDestinationInfo> list_outputs() const;
    // [control] 0 selects none.
    void set_output(std::uint64_t unique_id);
    // [any] 0 without a backend.
    std::uint64_t selected_output() const;
    // [any] Whole-batch acceptance of UMP words; false without a backend.
    bool send_ump(const std::vector<std::uint32_t>& words);
    bool send_ump_at(const std::vector<std::uint32_t>& words, std::uint64_t qpc_time);
    // [any] False without a backend.
    bool ump_available() const;
    // [control] Activates the test destination; remembers that this handle created it.
    std::uint64_t create_ump_test_destination(const std::string& name);
    // [control] Removes the test destination only when this handle created it.
    void destroy_ump_test_destinations();
    // [control, one drain at a time] The captured packets' words in capture order.
    std::vector<std::uint32_t> drain_ump_test_capture();

private:
    explicit MidiOutputHandle(std::shared_ptr<EngineMidiBackend> backend)
        : backend_(std::move(backend)) {}

    std::shared_ptr<EngineMidiBackend> backend_;
    bool created_test_destination_ = false;
};

} // namespace sorvel
