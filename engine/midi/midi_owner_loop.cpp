// The MIDI owner thread: start-up, service loop and ordered shutdown.
#include "engine/midi/midi_winmm_inventory.h"
#include "engine/midi/windows_midi_backend_impl.h"
#include "engine/platform/text.h"
#include "engine/platform/thread.h"

#include <chrono>

namespace sorvel {

namespace {

using Clock = std::chrono::steady_clock;
// Runs the MIDI owner thread from COM start-up to ordered shutdown, keeping the platform's MIDI
// objects on one thread. Start-up enumerates WinMM endpoints, tries to open a Windows MIDI
// Services session where the system supports it, publishes the merged list and only then sets
// started. Each pass of the loop snapshots the requests under state_mutex and does the device work
// outside that block: session restart or reconnection, input selection, input service, output
// pumping and, when due, a new scan and publication. Other threads ask for work by changing shared
// fields and signalling state_cv. Shutdown closes devices and session before the SDK, and the SDK
// before COM.
constexpr auto kServicePeriod = std::chrono::milliseconds(2);
// Without deltas the endpoints are enumerated again about every 250 ms. At 2 ms a wait, that is up
// to about 125 service passes between two scans.
constexpr auto kRescanPeriod = std::chrono::milliseconds(250);
constexpr auto kRestartPeriod = std::chrono::seconds(2);

// A failed COM call of the owner; deliberately not a std::exception, so the owner's failure
// report carries no message for it.
struct ComCallFailed {
    sim::HResult code = 0;
};

// Everything the owner keeps for its whole life, invisible to callers.
struct OwnerState {
    // The merged WinMM and Services list of the latest scan. It is passed to publish_inventory by
    // copy, so the owner can go on using it without state_mutex.
    std::vector<WindowsMidiEndpointInfo> working;
    WindowsMidiRuntimeState capability;
    std::unique_ptr<MidiSdkRuntimeInitializer> initializer;
    ModernSessionState modern;
    // Permits timed restart attempts. It stays false when the watcher was not running at the end
    // of start-up, and becomes true when a running session is lost later.
    bool restart = false;
    Clock::time_point rescan_deadline;
    Clock::time_point restart_deadline;
};

// Keeps the platform's MIDI system (on Linux the JACK client) attached while the owner runs.
struct MidiSystemAttachment {
    MidiSystemAttachment() { sim::midi_system_attach(); }
    ~MidiSystemAttachment() { sim::midi_system_detach(); }
    MidiSystemAttachment(const MidiSystemAttachment&) = delete;
    MidiSystemAttachment& operator=(const MidiSystemAttachment&) = delete;
};

void count_endpoints(OwnerState& o) {
    std::uint32_t modern = 0, legacy = 0;
    for (const auto& r : o.working) {
        // Services records count only while available; WinMM records count here whatever their
        // availability.
        if (r.backend == "WindowsMidiServices" && r.available)
            ++modern;
        if (r.backend == "WinMM")
            ++legacy;
    }
    o.capability.modern_endpoint_count = modern;
    o.capability.legacy_only_endpoint_count = legacy;
}

// Expects a freshly enumerated WinMM list in working, because the Services records are appended to
// whatever is there. Deduplication has to follow the insertion, as only then are both descriptions
// of a device in one list.
void append_services_records(OwnerState& o) {
    o.working.insert(o.working.end(), o.modern.endpoints.begin(), o.modern.endpoints.end());
    o.working = deduplicate_midi_endpoints(std::move(o.working));
}

} // namespace

void WindowsMidiBackend::Impl::owner_main() {
    // With the variable unset the delay is 0 and nothing sleeps. A delay here postpones everything
    // below, including the moment started becomes true.
    if (const std::uint32_t delay = read_test_env_ms("SORVEL_TEST_WINDOWS_MIDI_OWNER_DELAY_MS", 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));

    OwnerState o;
    o.modern.impl = this;
    const WindowsVersionInfo version = query_windows_version();
    o.capability.windows_major = version.major;
    o.capability.windows_minor = version.minor;
    o.capability.windows_build = version.build;
    o.capability.windows_version_query_succeeded = version.query_succeeded;

    // Only negative results are failures; zero and positive success codes continue.
    if (const sim::HResult hr = sim::co_initialize_multithreaded(); hr < 0)
        throw ComCallFailed{hr};
    const std::uint32_t owner_id = current_thread_id();
    // Held until owner_main returns, so all enumeration, opening and closing below happens while
    // attached.
    MidiSystemAttachment attachment;

    // Each status comes newly built from resolve_mode and replaces the published one whole, so
    // these fields must be filled in again before every publication.
    auto set_owner_fields = [&](WindowsMidiRuntimeInfo& status) {
        status.owner_thread_id = owner_id;
        status.owner_is_mta = true;
        status.apartment = "MTA";
        status.watcher_running = o.modern.watcher_running;
    };
    // Takes the session down from the inside out: connections, watcher, then the session they
    // belong to. It leaves failure_reason untouched, so a caller can set the text after the call.
    auto tear_down_session = [&] {
        disconnect_all(o.modern);
        stop_watcher(o.modern);
        close_session(o.modern);
        o.capability.service_available = false;
    };

    // ---- start-up ----
    o.working = enumerate_winmm_endpoints();
    o.capability.winmm_available = true;
    if (!version.windows_midi_services_supported_by_os) {
        o.capability.failure_reason = version.query_succeeded
                                          ? "Windows MIDI Services requires Windows 11"
                                          : "Windows version query failed";
    } else {
        o.initializer = std::make_unique<MidiSdkRuntimeInitializer>();
        probe_midi_services(o.capability, *o.initializer);
        if (o.capability.service_available) {
            try {
                start_session(o.modern);
                enrich_winmm_endpoints(o.working);
            } catch (const sim::MidiSdkError& e) {
                // A failure in either call above drops the whole session; the WinMM list already
                // in working is still published.
                tear_down_session();
                o.capability.failure_reason =
                    "MIDI Services session/watcher failed: " + wide_to_utf8(e.message);
            }
        }
    }
    append_services_records(o);
    count_endpoints(o);
    {
        WindowsMidiRuntimeInfo status = WindowsMidiBackend::resolve_mode(o.capability);
        set_owner_fields(status);
        publish_inventory(o.working, std::move(status));
    }
    {
        // Set after the first publication, so a thread that waits for started finds an inventory
        // in place.
        std::lock_guard lock(state_mutex);
        started = true;
    }
    state_cv.notify_all();
    o.rescan_deadline = Clock::now() + kRescanPeriod;
    o.restart_deadline = Clock::now() + kRestartPeriod;
    o.restart = o.modern.watcher_running;

    // ---- service loop ----
    for (;;) {
        std::uint64_t requested = 0;
        std::uint64_t applied = 0;
        std::uint64_t selection = 0;
        bool rescan = false;
        {
            std::unique_lock lock(state_mutex);
            // Returns early for a stop, an unapplied input selection, pending deltas or queued
            // output, and otherwise after about 2 ms, so inputs and due packets are served without
            // a signal.
            state_cv.wait_until(lock, Clock::now() + kServicePeriod, [&] {
                return stop_requested ||
                       requested_selection_generation != applied_selection_generation ||
                       delta_queue.rescan_required() || output_wake;
            });
            if (stop_requested)
                break;
            output_wake = false; // this pass moves what the inbox holds
            // The generations and the selected id are copied under one lock, so they belong
            // together for the rest of the pass.
            requested = requested_selection_generation;
            applied = applied_selection_generation;
            selection = selected_input;
            rescan = Clock::now() >= o.rescan_deadline;
        }

        bool endpoint_changed = false;
        bool watcher_stopped = false;
        if (delta_queue.rescan_required()) {
            const auto deltas = delta_queue.drain();
            {
                std::lock_guard lock(state_mutex);
                inventory_deltas_drained += deltas.size();
            }
            rescan = true;
            for (const auto& d : deltas) {
                // Kinds 1 to 3 cause the connections to be rebuilt and kind 5 a session restart.
                // Other kinds lead only to the new scan.
                endpoint_changed = endpoint_changed || (d.kind >= 1 && d.kind <= 3);
                watcher_stopped = watcher_stopped || d.kind == 5;
            }
        }

        bool restarted = false;
        // A stopped watcher restarts the session at once. A session already down is retried only
        // when restart is set, the SDK and bootstrapper are usable and the 2 second deadline has
        // passed. Without an initializer neither path runs.
        if (o.initializer &&
            (watcher_stopped ||
             (!o.capability.service_available && o.restart && o.capability.sdk_initialized &&
              o.capability.bootstrapper_compatible && Clock::now() >= o.restart_deadline))) {
            o.restart = true;
            tear_down_session();
            try {
                if (o.initializer->ensure_service_available()) {
                    start_session(o.modern);
                    // Set only after start_session returns, so an exception leaves the service
                    // marked unavailable.
                    o.capability.service_available = true;
                    o.capability.failure_reason.clear();
                } else {
                    o.capability.failure_reason = "Windows MIDI Services restart is pending";
                }
            } catch (const sim::MidiSdkError& e) {
                tear_down_session();
                o.capability.failure_reason =
                    "Windows MIDI Services restart failed: " + wide_to_utf8(e.message);
            }
            // Counted from the end of the attempt, so a slow attempt does not make the next one
            // due immediately.
            o.restart_deadline = Clock::now() + kRestartPeriod;
            rescan = true;
            restarted = true;
        }

        // Skipped after a restart attempt, which has already replaced or torn down the session
        // these connections would use.
        if (!restarted && endpoint_changed && o.capability.service_available) {
            try {
                disconnect_all(o.modern);
                o.modern.endpoints = create_modern_connections(*o.modern.session);
            } catch (const sim::MidiSdkError& e) {
                stop_watcher(o.modern);
                close_session(o.modern);
                o.capability.service_available = false;
                o.restart = true;
                o.capability.failure_reason =
                    "MIDI endpoint reconciliation failed: " + wide_to_utf8(e.message);
                o.restart_deadline = Clock::now() + kRestartPeriod;
            }
        }

        if (requested != applied) {
            open_winmm_inputs(o.working, selection);
            {
                std::lock_guard lock(state_mutex);
                // Stores the generation snapshotted for this pass, not the current one. If the
                // pass took 5 and a caller raises the request to 6 meanwhile, 5 is stored and the
                // next pass still sees 6 as unapplied.
                applied_selection_generation = requested;
            }
            state_cv.notify_all();
        }

        service_inputs(selection);
        pump_output(o.working);

        if (!rescan)
            continue;
        o.working = enumerate_winmm_endpoints();
        if (o.capability.service_available)
            enrich_winmm_endpoints(o.working);
        append_services_records(o);
        // Runs against the new list, so an open output whose device is gone is noticed in the same
        // pass.
        close_vanished_winmm_output(o.working);
        count_endpoints(o);
        o.rescan_deadline = Clock::now() + kRescanPeriod;
        WindowsMidiRuntimeInfo status = WindowsMidiBackend::resolve_mode(o.capability);
        set_owner_fields(status);
        const bool changed = publish_inventory(o.working, std::move(status));
        // Devices may have come or gone, so the inputs are opened again, but not before a first
        // selection was requested. The id is read anew because publish_inventory may have resolved
        // the identity to a different one.
        if (changed && requested != 0) {
            std::uint64_t current = 0;
            {
                std::lock_guard lock(state_mutex);
                current = selected_input;
            }
            open_winmm_inputs(o.working, current);
        }
    }

    // ---- shutdown ----
    {
        // Inputs and output close first, while the session, the SDK and COM are still up.
        std::lock_guard lock(input_mutex);
        close_winmm_inputs();
    }
    close_winmm_output();
    disconnect_all(o.modern);
    append_trace("connections-stopped");
    stop_watcher(o.modern);
    append_trace("watchers-stopped");
    close_session(o.modern);
    append_trace("session-closed");
    if (o.initializer) {
        o.initializer->shut_down();
        append_trace("sdk-redirection-shut-down");
    }
    sim::co_uninitialize();
    {
        // The final trace entry, the status and stopped change under one lock, so a thread that
        // sees stopped also sees the other two.
        std::lock_guard lock(state_mutex);
        shutdown_trace.emplace_back("mta-uninitialized");
        runtime_status.shutdown_complete = true;
        runtime_status.apartment = "stopped";
        stopped = true;
    }
    state_cv.notify_all();
}

} // namespace sorvel
