#pragma once
// Internal state of WindowsMidiBackend, shared by the backend's sources only. Every member
// function runs on the owner thread [midi], except the watcher and message handlers (SDK
// threads) and what the public operations call under the state lock.
//
// Locks, in the only order they nest: the input lock may be taken alone or before nothing
// else; the state lock is never held while the input lock is taken or a native MIDI function
// is called; the inventory-delta queue's mutex is a leaf. The audio thread takes none of them.
#include "engine/midi/midi_inventory_queue.h"
#include "engine/midi/windows_midi_backend.h"
#include "engine/platform/sim/midi_services.h"
#include "engine/platform/sim/midi_winmm.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {

// One open WinMM input port. The buffers are returned to the port before the context dies.
struct WinmmInputContext {
    static constexpr int kBufferCount = 4;
    static constexpr std::uint32_t kBufferBytes = 256;

    sim::MidiInHandle handle = nullptr;
    std::uint32_t device_index = 0;
    std::uint64_t unique_id = 0;
    std::array<std::array<char, kBufferBytes>, kBufferCount> buffers{};
    std::array<sim::MidiHeader, kBufferCount> headers{};
};

// One open MIDI Services input connection with the time base of its clock.
struct UmpConnectionContext {
    std::shared_ptr<sim::midi2::EndpointConnection> connection;
    std::array<std::uint64_t, 16> group_unique_ids{};
    std::uint64_t base_native = 0;
    std::uint64_t base_qpc = 0;
    std::uint64_t native_frequency = 0;
    std::uint64_t qpc_frequency = 0;
    std::uint64_t message_token = 0;
    bool subscribed = false;
};

// Registration tokens of the watcher handlers: Added, Removed, Updated, EnumerationCompleted,
// Stopped.
struct WatcherTokens {
    std::array<std::uint64_t, 5> tokens{};
    bool subscribed = false;
};

// The owner thread's MIDI Services session, kept for the owner's whole life.
struct ModernSessionState {
    std::shared_ptr<sim::midi2::MidiSession> session;
    std::shared_ptr<sim::midi2::EndpointWatcher> watcher;
    WindowsMidiBackend::Impl* impl = nullptr;
    WatcherTokens watcher_tokens;
    bool watcher_running = false;
    std::vector<WindowsMidiEndpointInfo> endpoints;
};

// [any] Reads a test override in milliseconds: only when SORVEL_DEVICE_FREE_TEST is exactly
// "1" and the variable holds a complete base-10 number of at most 10000; else the default.
std::uint32_t read_test_env_ms(const char* name, std::uint32_t fallback);

struct WindowsMidiBackend::Impl {
    Impl();
    ~Impl();

    std::thread owner;
    mutable std::mutex state_mutex;
    std::mutex input_mutex;
    std::condition_variable state_cv;

    // Under the state lock.
    bool started = false;
    bool stop_requested = false;
    bool stopped = false;
    std::uint64_t selected_input = 0;
    std::string selected_input_identity;
    std::uint64_t selected_output = 0;
    bool test_destination_active = false;
    std::string test_destination_name = "Sorvel UMP Sink";
    std::uint64_t test_destination_generation = 1;
    std::uint64_t requested_selection_generation = 0;
    std::uint64_t applied_selection_generation = 0;
    WindowsMidiRuntimeInfo runtime_status;
    std::vector<WindowsMidiEndpointInfo> published;
    std::vector<std::string> shutdown_trace;
    std::uint64_t inventory_revision = 0;
    std::uint64_t inventory_deltas_drained = 0;

    MidiInventoryDeltaQueue delta_queue; // its own mutex

    // Under the input lock.
    std::vector<std::unique_ptr<WinmmInputContext>> winmm_inputs;
    std::vector<std::unique_ptr<UmpConnectionContext>> ump_connections;

    std::int64_t counter_frequency = 0;
    std::int64_t counter_base = 0;

    // ---- owner thread (windows_midi_backend.cpp, midi_owner_loop.cpp) ----
    void owner_thread_entry();
    void owner_main();
    void request_shutdown();
    // Waits (state lock held by `lock`) until the applied selection generation reaches the
    // target or the owner has stopped; true when either happened in time.
    bool wait_for_selection(std::unique_lock<std::mutex>& lock, double seconds,
                            std::uint64_t target);
    void append_trace(const char* step);

    // ---- inventory (midi_publication.cpp) ----
    bool publish_inventory(std::vector<WindowsMidiEndpointInfo> list,
                           WindowsMidiRuntimeInfo status);

    // ---- MIDI Services session (midi_modern_session.cpp) ----
    void start_session(ModernSessionState& state);
    void subscribe_watcher(sim::midi2::EndpointWatcher& watcher, WatcherTokens& tokens);
    void stop_watcher(ModernSessionState& state);
    void close_session(ModernSessionState& state);
    void disconnect_all(ModernSessionState& state);
    void release_connections();
    std::vector<WindowsMidiEndpointInfo> create_modern_connections(sim::midi2::MidiSession& s);
    void enrich_winmm_endpoints(std::vector<WindowsMidiEndpointInfo>& list);
    static void clear_available_from(std::size_t first, std::vector<WindowsMidiEndpointInfo>& list);
    void on_watcher_added(const sim::midi2::WatcherEvent& event);
    void on_watcher_removed(const sim::midi2::WatcherEvent& event);
    void on_watcher_updated(const sim::midi2::WatcherEvent& event);
    void on_watcher_enumeration_completed(const sim::midi2::WatcherEvent& event);
    void on_watcher_stopped(const sim::midi2::WatcherEvent& event);
    void on_message_received(UmpConnectionContext* context, const sim::midi2::MidiMessage& m);

    // ---- WinMM inputs (midi_winmm_inputs.cpp) ----
    // Takes the input lock; closes every input, then opens the selected ones.
    void open_winmm_inputs(const std::vector<WindowsMidiEndpointInfo>& list,
                           std::uint64_t selected);
    // Input lock held by the caller.
    void close_winmm_inputs();
};

} // namespace sorvel
