#pragma once
// The process-wide MIDI service. One backend exists at a time; it lives as long as some caller
// holds the shared reference that instance() hands out, and its owner thread is the only thread
// that calls the native MIDI functions (WinMM, the MIDI Services SDK, COM, SetupAPI).
#include "engine/midi/engine_midi_backend.h"
#include "engine/midi/midi_endpoint_info.h"
#include "engine/midi/midi_input_records.h"
#include "engine/midi/midi_output_records.h"
#include "engine/midi/midi_runtime.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sorvel {

class WindowsMidiBackend final : public EngineMidiBackend {
public:
    struct Impl;

    // [control] The live backend, or a new one: construction starts the owner thread and waits
    // for its first inventory within the start-up budget (3000 ms by default). Concurrent first
    // callers wait for the same backend; a backend still shutting down is waited for first.
    // Throws std::system_error when the owner thread cannot be started.
    static std::shared_ptr<WindowsMidiBackend> instance();

    // [control] Stops and joins the owner thread.
    ~WindowsMidiBackend() override;
    WindowsMidiBackend(const WindowsMidiBackend&) = delete;
    WindowsMidiBackend& operator=(const WindowsMidiBackend&) = delete;

    // [control] Stops the owner thread and waits for its shutdown; a stopped backend never
    // restarts. A second call only finds nothing to join.
    void shutdown();
    // [any] The completed shutdown steps, in order (copy).
    std::vector<std::string> shutdown_trace() const;

    // [any] Copy of the runtime status, with the caller's thread id.
    WindowsMidiRuntimeInfo runtime_info() const;
    // [any] True in the modes that use MIDI Services (2 and 3).
    bool ump_available() const override;
    // [any] The mode decision over a capability record; pure.
    static WindowsMidiRuntimeInfo resolve_mode(const WindowsMidiRuntimeState& state);

    // [any] Copy of the published endpoint list, plus the test destination's record while it
    // exists.
    std::vector<WindowsMidiEndpointInfo> endpoints() const override;
    // [any] Raised by every publication that changed a record in a field other than `selected`.
    std::uint64_t inventory_revision() const override;

    // [any] Resolves a stored input identity against an endpoint list; pure.
    static MidiSelectionResolution
    resolve_selection(const std::vector<WindowsMidiEndpointInfo>& endpoints,
                      const std::string& identity);

    // [control] Selects an input by unique id (0 = all) and waits up to 2 s until the owner has
    // reopened the WinMM inputs for it (not waiting once the owner has stopped).
    void set_input(std::uint64_t unique_id) override;
    // [control] Selects an input by stable identity (empty = all); waits as set_input does.
    void set_input_identity(const std::string& identity) override;
    // [any]
    std::uint64_t selected_input() const override;
    // [any]
    std::string selected_input_identity() const override;
    // [any] Selects the output (0 = none) and marks the output records; what was queued for the
    // previous selection (the same output too) is dropped and counted as disconnected, so the
    // whole queue is free at once. Does not wait.
    void set_output(std::uint64_t unique_id) override;
    // [any]
    std::uint64_t selected_output() const override;

    // ---- input ----
    // [audio, or the one consumer holding ring A] One lock-free pop of ring A (WinMM and the
    // test input); false when empty. Allocation-free.
    bool pop_winmm_event(MidiInEvent& out) noexcept override;
    // [audio] One lock-free pop of ring B (MIDI Services); false when empty.
    bool pop_ump_event(MidiInEvent& out) noexcept override;
    // [any] Ring A has one consumer at a time: a consumer takes it with try_acquire_ring_a
    // (false while another holds it; never waits) and gives it back with release_ring_a.
    bool try_acquire_ring_a() noexcept override;
    void release_ring_a() noexcept override;
    // [control] Pops up to max_words words of the SysEx7 ring, oldest first. Allocates.
    std::vector<std::uint32_t> drain_ump_input_sysex(std::uint64_t max_words) override;
    // [audio] Takes the panic requests forwarded since the last call and counts them delivered.
    std::uint64_t take_pending_panics() noexcept override;
    // [any] Input statistics; takes the input lock.
    WindowsMidiQueueStats queue_stats() const;

    // ---- output ----
    // [any] Accepts the whole batch of UMP words for sending now (resp. at a counter time) or
    // none of it; never waits for the owner. Takes the state and output locks.
    bool send_ump(const std::vector<std::uint32_t>& words) override;
    bool send_ump_at(const std::vector<std::uint32_t>& words, std::uint64_t qpc_time) override;
    // [any] The output counters, read one by one without a lock.
    WindowsMidiOutputStats output_stats() const;

    // ---- test endpoints ----
    // [control, one injector at a time] Injects bytes into the built-in test input and waits up
    // to 2 s until the owner drained them; false for 0 or more than 256 bytes, a full ring, a
    // stopped owner or a time-out.
    bool inject_raw_for_test(const std::vector<std::uint8_t>& bytes) override;
    // [control] Pushes `packets` note-ons into the test input at once, waits for their drain and
    // returns the input statistics.
    WindowsMidiQueueStats inject_burst_for_test(std::uint64_t packets);
    // [control] Activates (or renames) the UMP test destination; returns its id.
    std::uint64_t create_ump_test_destination(const std::string& name) override;
    // [control] Deactivates it; queued packets for it are dropped as disconnected.
    void destroy_ump_test_destinations() override;
    // [control, one drain at a time] Pops every captured packet, oldest first. Allocates.
    std::vector<CapturedUmpPacket> drain_ump_test_capture();
    // [control, one drain at a time] The same, as the packets' words in capture order.
    std::vector<std::uint32_t> drain_ump_test_capture_words() override;

private:
    explicit WindowsMidiBackend(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// [any] The output clock: the counter now (0 when unreadable) and its frequency (0 when
// unknown). Real-time safe.
std::uint64_t query_qpc_counter() noexcept;
std::uint64_t query_qpc_frequency() noexcept;

} // namespace sorvel
