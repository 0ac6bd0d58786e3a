#pragma once
// Internal state of WindowsMidiBackend, shared by the backend's sources only. Every member
// function runs on the owner thread [midi], except the watcher and message handlers (SDK
// threads) and what the public operations call under the state lock.
//
// Locks, in the only order they nest: the input lock may be taken alone or before nothing
// else; the state lock is never held while the input lock is taken or a native MIDI function
// is called; the inventory-delta queue's mutex is a leaf. The audio thread takes none of them.
#include "engine/common/spsc_ring.h"
#include "engine/midi/midi_input_records.h"
#include "engine/midi/midi_inventory_queue.h"
#include "engine/midi/midi_output_records.h"
#include "engine/midi/windows_midi_backend.h"
#include "engine/platform/sim/midi_services.h"
#include "engine/platform/sim/midi_winmm.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {

// The receiving side shared by every input source: the callback ring that one callback thread
// fills and the owner drains, and the source's counters. The counters the callback touches are
// atomic (relaxed: each is an independent count, read for statistics only); the rest belong to
// the owner thread and are read under the input lock.
template <class Packet>
struct MidiInputSource {
    static constexpr std::uint64_t kRingSlots = 1024;

    SpscRing<Packet, kRingSlots> ring;
    std::atomic<std::uint64_t> callback_packets{0};
    std::atomic<std::uint64_t> callback_drops{0};
    std::atomic<std::uint64_t> invalid_packets{0};
    std::atomic<std::uint64_t> panic_requests{0};
    std::atomic<std::uint32_t> maximum_depth{0};
    MidiTimestampMapper mapper;
    std::array<std::uint64_t, 32> notes_on{}; // bit channel * 128 + note
    std::uint64_t panic_requests_seen = 0;
    std::uint64_t realtime_bytes_filtered = 0;
    std::uint64_t sysex_packets = 0;

    // [any] On the source's callback thread: copies the packet into the ring; false (a drop and a
    // panic request counted) when it is full. Lock-free, allocation-free.
    bool push(const Packet& packet) noexcept {
        callback_packets.fetch_add(1, std::memory_order_relaxed);
        if (!ring.try_push(packet)) {
            callback_drops.fetch_add(1, std::memory_order_relaxed);
            panic_requests.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        const auto depth = static_cast<std::uint32_t>(ring.size());
        std::uint32_t seen = maximum_depth.load(std::memory_order_relaxed);
        while (depth > seen &&
               !maximum_depth.compare_exchange_weak(seen, depth, std::memory_order_relaxed))
            ;
        return true;
    }
    // [any, the source's callback] Packets lost before they reached this ring.
    void count_lost_and_panic(std::uint64_t packets) noexcept {
        callback_packets.fetch_add(packets, std::memory_order_relaxed);
        callback_drops.fetch_add(packets, std::memory_order_relaxed);
        panic_requests.fetch_add(1, std::memory_order_relaxed);
    }
    void count_invalid_and_panic() noexcept {
        invalid_packets.fetch_add(1, std::memory_order_relaxed);
        panic_requests.fetch_add(1, std::memory_order_relaxed);
    }
    bool any_note_on() const noexcept {
        for (std::uint64_t w : notes_on)
            if (w != 0)
                return true;
        return false;
    }
    // [midi] Tracks note on/off of channel events in the note-on bitmap.
    void track_note(const MidiInEvent& e) noexcept {
        const std::uint8_t type = e.status & 0xF0;
        if ((e.kind != 0 && e.kind != 1) || (type != 0x80 && type != 0x90))
            return;
        const unsigned bit = (e.status & 0x0Fu) * 128u + (e.data1 & 0x7Fu);
        const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
        if (type == 0x90 && e.data2 != 0)
            notes_on[bit / 64] |= mask;
        else
            notes_on[bit / 64] &= ~mask;
    }
    // [midi] Adds the source's counts to a statistics snapshot.
    void add_to(WindowsMidiQueueStats& s) const noexcept {
        s.callback_packets += callback_packets.load(std::memory_order_relaxed);
        s.callback_drops += callback_drops.load(std::memory_order_relaxed);
        s.invalid_packets += invalid_packets.load(std::memory_order_relaxed);
        s.panic_requests += panic_requests.load(std::memory_order_relaxed);
        s.timestamp_regressions += mapper.regressions;
        s.timestamp_future_clamps += mapper.future_clamps;
        s.realtime_bytes_filtered += realtime_bytes_filtered;
        s.sysex_packets += sysex_packets;
        s.maximum_callback_depth =
            std::max(s.maximum_callback_depth, maximum_depth.load(std::memory_order_relaxed));
    }
};

// One open WinMM input port (or the built-in test input, which has no handle). The buffers are
// returned to the port before the context dies.
struct WinmmInputContext : MidiInputSource<WinmmCallbackPacket> {
    static constexpr int kBufferCount = 4;
    static constexpr std::uint32_t kBufferBytes = 256;

    sim::MidiInHandle handle = nullptr;
    std::uint32_t device_index = 0;
    std::uint64_t unique_id = 0;
    std::array<std::array<char, kBufferBytes>, kBufferCount> buffers{};
    std::array<sim::MidiHeader, kBufferCount> headers{};
    // SysEx assembly, owner only.
    std::array<std::uint8_t, 6> sysex_pending{};
    std::uint8_t sysex_pending_count = 0;
    bool inside_sysex = false;
    bool sysex_continuation = false;
};

// One open MIDI Services input connection with the time base of its clock (in its mapper).
struct UmpConnectionContext : MidiInputSource<UmpCallbackPacket> {
    std::shared_ptr<sim::midi2::EndpointConnection> connection;
    std::array<std::uint64_t, 16> group_unique_ids{};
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
    // Set by an accepted output batch, cleared by the owner when its wait ends: the wait would
    // otherwise not see the inbox (under the output lock) and sleep out its period.
    bool output_wake = false;
    WindowsMidiRuntimeInfo runtime_status;
    std::vector<WindowsMidiEndpointInfo> published;
    std::vector<std::string> shutdown_trace;
    std::uint64_t inventory_revision = 0;
    std::uint64_t inventory_deltas_drained = 0;

    MidiInventoryDeltaQueue delta_queue; // its own mutex

    // Under the input lock.
    std::vector<std::unique_ptr<WinmmInputContext>> winmm_inputs;
    std::vector<std::unique_ptr<UmpConnectionContext>> ump_connections;

    std::unique_ptr<WinmmInputContext> test_input; // permanent; under the input lock

    // Input rings and counters (midi_input_path.cpp). Ring A: WinMM origin; ring B: MIDI
    // Services origin; the SysEx7 ring: UMP words. The owner is their only producer.
    static constexpr std::uint64_t kEngineRingSlots = 4096;
    SpscRing<MidiInEvent, kEngineRingSlots> ring_a;
    SpscRing<MidiInEvent, kEngineRingSlots> ring_b;
    SpscRing<std::uint32_t, kEngineRingSlots> sysex_ring;
    // Taken by compare-and-swap by whichever consumer pops ring A, so two pops never overlap.
    std::atomic<bool> ring_a_consumer{false};
    // Relaxed counters: independent counts, read for statistics only.
    std::atomic<std::uint64_t> delivered_packets{0};
    std::atomic<std::uint64_t> downstream_drops{0};
    WindowsMidiQueueStats closed_totals; // folded in from closed contexts; input lock
    std::atomic<std::uint64_t> pending_panic_requests{0};
    std::atomic<std::uint64_t> panic_deliveries{0};
    std::uint64_t drain_generation = 0; // under the state lock

    // Output (midi_output_path.cpp).
    MidiOutputState out;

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

    // ---- input path (midi_input_path.cpp) ----
    // Input lock held: pops the context's ring; deliver false discards every packet.
    std::uint64_t drain_winmm_inputs(WinmmInputContext& context, bool deliver);
    void drain_ump_inputs(std::uint64_t selected);
    bool push_sysex7(WinmmInputContext& context, std::uint8_t status, const std::uint8_t* bytes,
                     std::uint32_t count);
    // Owner's input step of every pass.
    void service_inputs(std::uint64_t selected);
    template <class Packet>
    void forward_panics(MidiInputSource<Packet>& source) noexcept;
    template <class Packet>
    void fold_closed(MidiInputSource<Packet>& source);
    WindowsMidiQueueStats queue_stats();
    void assemble_sysex(WinmmInputContext& context, const WinmmCallbackPacket& packet);
    void push_event(SpscRing<MidiInEvent, kEngineRingSlots>& ring, const MidiInEvent& e,
                    std::atomic<std::uint64_t>& panic_requests) noexcept;
    std::uint32_t test_input_time_ms() const noexcept;

    // ---- output path (midi_output_path.cpp) ----
    bool enqueue_ump(const std::vector<std::uint32_t>& words, std::uint64_t requested);
    // [any] Drops the inbox's packets of selections before `selection` (counted as
    // disconnected); takes the output lock.
    void drop_inbox_of_earlier_selections(std::uint32_t selection);
    void pump_output(const std::vector<WindowsMidiEndpointInfo>& list);
    void move_inbox_to_heap();
    void purge_vanished_destinations(const std::vector<WindowsMidiEndpointInfo>& list);
    // Sent: delivered, count it. Dropped: counted where it failed. Handed: queued on a timed
    // WinMM output, which reports later what became of it (take_output_report).
    enum class PacketFate { Sent, Dropped, Handed };
    PacketFate send_packet(const ScheduledUmpPacket& packet,
                           const std::vector<WindowsMidiEndpointInfo>& list);
    // [midi] Opens the WinMM output of the heap's first packet when another (or none) is
    // open: a timed output takes packets ahead of their time only once it is open, and one
    // opened when the first packet is due sends it, and those due while its port is made, late.
    // Tried once per packet at the head of the heap.
    void open_output_ahead(const std::vector<WindowsMidiEndpointInfo>& list);
    // [midi] How far ahead of its due time a packet may go to the open WinMM output, in
    // counter ticks (0 unless the output is timed).
    std::uint64_t output_lead_ticks() const;
    // [midi] Counts what the open timed WinMM output did with the packets it was handed.
    void take_output_report();
    bool send_to_midi_services(const ScheduledUmpPacket& packet,
                               const WindowsMidiEndpointInfo& record);
    bool open_winmm_output(const WindowsMidiEndpointInfo& record);
    void close_winmm_output();
    // [midi] Closes the open WinMM output when no record of the list still offers its
    // destination; the next packet for it opens it afresh once it is back.
    void close_vanished_winmm_output(const std::vector<WindowsMidiEndpointInfo>& list);
    // [midi] Closes the open WinMM output once it is no longer the selected destination (another
    // one or none was selected, or the engine that selected it ended): a JACK output's port then
    // leaves the server instead of staying registered for a selection that is over.
    void close_deselected_winmm_output();
    // [any] Whether the list has an available WinMM output with that id and device index.
    static bool lists_winmm_output(const std::vector<WindowsMidiEndpointInfo>& list,
                                   std::uint64_t unique_id, std::uint32_t device_index);
};

} // namespace sorvel
