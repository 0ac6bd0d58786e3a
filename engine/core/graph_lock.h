#pragma once
// Records of the engine's graph lock: why a lock was taken, the forced-silence windows it
// opened (the last 64 kept), per-reason totals, and the thread-local graph operations that
// give every window a correlation id. The lock itself is AudioEngine::lock_audio_graph and
// unlock_audio_graph (graph_lock.cpp); the state it keeps between calls is GraphLockState.
//
// Threads: control threads lock, unlock, read the history and open operations; the audio
// thread reads only atomics (the depth, the open window's seq and operation id).
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

class AudioEngine;

enum class GraphLockReason : std::uint8_t {
    Unspecified = 0,
    DeviceReconfig = 1,
    TempoChange = 2,
    TimelineSwap = 3,
    TrackSetup = 4,
    SfzLoad = 5,
    PluginInsert = 6,
    PluginRemove = 7,
    PluginRouting = 8,
    PluginParamFlush = 9,
    PluginStateRestore = 10,
    PluginSandboxBlock = 11,
    PdcSolve = 12,
    RecordingEdge = 13,
    OfflineRender = 14,
    ProjectBoundary = 15,
    RoutingEdit = 16,
    PresetLoad = 17,
    ControlExplicit = 18,
};

inline constexpr std::size_t kGraphLockReasonCount = 19;
// Labels and operation names are cut to this many bytes, never inside a UTF-8 sequence.
inline constexpr std::size_t kGraphLockTextBytes = 160;
inline constexpr std::size_t kGraphLockHistorySize = 64;
inline constexpr std::size_t kGraphLockMaxParticipants = 16;

// [any] A reason the engine records: values above 18 become Unspecified.
GraphLockReason normalized_graph_lock_reason(GraphLockReason reason) noexcept;
// [any] The printable snake_case name ("pdc_solve"); "unspecified" for values above 18.
const char* graph_lock_reason_name(GraphLockReason reason) noexcept;

// One completed forced-silence window: from the outermost lock to the final unlock.
struct GraphLockWindow {
    std::uint64_t seq = 0; // 1 for the engine's first window
    GraphLockReason reason = GraphLockReason::Unspecified;
    std::uint64_t silence_callbacks = 0;
    std::uint64_t silence_frames = 0;
    double held_ms = 0.0;
    double sample_rate = 0.0;
    std::uint64_t callback_seq_start = 0;
    std::uint64_t callback_seq_end = 0;
    std::uint64_t operation_id = 0;
    std::string operation_name;
    std::string lock_site;
    std::uint64_t nested_reason_mask = 0;
    std::uint32_t acquisition_count = 0;
    std::vector<std::uint64_t> participant_operation_ids;
    std::vector<std::string> participant_operation_names;
    std::vector<std::string> participant_lock_sites;
};

struct GraphLockReasonStats {
    GraphLockReason reason = GraphLockReason::Unspecified;
    std::uint64_t windows = 0;
    std::uint64_t silence_callbacks = 0;
};

// One entry of a thread's stack of open graph operations (shared by all engines).
struct GraphOperationScope {
    const AudioEngine* engine = nullptr;
    std::uint64_t id = 0;
    std::string name;
};

// What the engine keeps for its graph lock besides the atomics the callback reads (the depth,
// the open window's seq and operation id, the window and silence counters).
struct GraphLockState {
    // Serialises the open window's fields and every depth change.
    std::mutex mutex;
    // The waits of the open window are done. Written under mutex, read under it.
    bool quiesced = false;
    // The open window; valid while the depth is above 0. Under mutex (the engine mirrors its
    // seq and operation id in atomics the callback's telemetry reads).
    GraphLockWindow open;
    std::uint64_t open_start_ns = 0;
    std::uint64_t open_silence_callbacks_start = 0;
    std::uint64_t open_silence_frames_start = 0;

    // Counters read without locks; relaxed, each is a statistic on its own.
    std::atomic<std::uint64_t> operation_counter{0}; // the last correlation id handed out
    std::atomic<std::uint64_t> acquire_count{0};     // outermost locks
    std::array<std::atomic<std::uint64_t>, kGraphLockReasonCount> reason_windows{};
    std::array<std::atomic<std::uint64_t>, kGraphLockReasonCount> reason_silence_callbacks{};
    // Locks taken through the Python entry and not yet released through it.
    std::atomic<std::uint64_t> python_locks{0};

    // Window seq lives in slot seq % 64.
    mutable std::mutex history_mutex;
    std::array<GraphLockWindow, kGraphLockHistorySize> history;
};

} // namespace sorvel
