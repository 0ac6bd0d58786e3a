#pragma once
// The process-wide MIDI service. One backend exists at a time; it lives as long as some caller
// holds the shared reference that instance() hands out, and its owner thread is the only thread
// that calls the native MIDI functions (WinMM, the MIDI Services SDK, COM, SetupAPI).
#include "engine/midi/midi_endpoint_info.h"
#include "engine/midi/midi_runtime.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sorvel {

class WindowsMidiBackend {
public:
    struct Impl;

    // [control] The live backend, or a new one: construction starts the owner thread and waits
    // for its first inventory within the start-up budget (3000 ms by default). Concurrent first
    // callers wait for the same backend; a backend still shutting down is waited for first.
    // Throws std::system_error when the owner thread cannot be started.
    static std::shared_ptr<WindowsMidiBackend> instance();

    // [control] Stops and joins the owner thread.
    ~WindowsMidiBackend();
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
    bool ump_available() const;
    // [any] The mode decision over a capability record; pure.
    static WindowsMidiRuntimeInfo resolve_mode(const WindowsMidiRuntimeState& state);

    // [any] Copy of the published endpoint list, plus the test destination's record while it
    // exists.
    std::vector<WindowsMidiEndpointInfo> endpoints() const;
    // [any] Raised by every publication that changed a record in a field other than `selected`.
    std::uint64_t inventory_revision() const;

    // [any] Resolves a stored input identity against an endpoint list; pure.
    static MidiSelectionResolution
    resolve_selection(const std::vector<WindowsMidiEndpointInfo>& endpoints,
                      const std::string& identity);

    // [control] Selects an input by unique id (0 = all) and waits up to 2 s until the owner has
    // reopened the WinMM inputs for it (not waiting once the owner has stopped).
    void set_input(std::uint64_t unique_id);
    // [control] Selects an input by stable identity (empty = all); waits as set_input does.
    void set_input_identity(const std::string& identity);
    // [any]
    std::uint64_t selected_input() const;
    // [any]
    std::string selected_input_identity() const;
    // [any] Selects the output (0 = none) and marks the output records; does not wait.
    void set_output(std::uint64_t unique_id);
    // [any]
    std::uint64_t selected_output() const;

private:
    explicit WindowsMidiBackend(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace sorvel
