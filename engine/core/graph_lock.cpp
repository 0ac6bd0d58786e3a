// AudioEngine's graph lock: nesting depth, the waits of a window's first lock, the window
// records and the thread-local graph operations.
#include "engine/core/audio_engine.h"

#include "engine/platform/interpreter_rule.h"
#include "engine/platform/text.h"
#include "engine/platform/thread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace sorvel {

namespace {

constexpr std::array<const char*, kGraphLockReasonCount> kReasonNames = {
    "unspecified",    "device_reconfig",    "tempo_change",         "timeline_swap",
    "track_setup",    "sfz_load",           "plugin_insert",        "plugin_remove",
    "plugin_routing", "plugin_param_flush", "plugin_state_restore", "plugin_sandbox_block",
    "pdc_solve",      "recording_edge",     "offline_render",       "project_boundary",
    "routing_edit",   "preset_load",        "control_explicit",
};

constexpr auto kCallbackWait = std::chrono::milliseconds(500);
constexpr std::uint32_t kWorkerWaitMs = 500;

// Every open graph operation of the thread, innermost last; entries of all engines mix.
thread_local std::vector<GraphOperationScope> t_operations;

std::uint64_t steady_ns() noexcept {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::size_t reason_index(GraphLockReason reason) noexcept {
    return static_cast<std::size_t>(normalized_graph_lock_reason(reason));
}

} // namespace

GraphLockReason normalized_graph_lock_reason(GraphLockReason reason) noexcept {
    return static_cast<std::size_t>(reason) < kGraphLockReasonCount ? reason
                                                                    : GraphLockReason::Unspecified;
}

const char* graph_lock_reason_name(GraphLockReason reason) noexcept {
    return kReasonNames[reason_index(reason)];
}

// --- lock and unlock ----------------------------------------------------------------------

void AudioEngine::lock_audio_graph(GraphLockReason reason, std::string_view label) {
    const GraphLockReason r = normalized_graph_lock_reason(reason);
    std::string site = label.empty() ? std::string(graph_lock_reason_name(r))
                                     : utf8_prefix(label, kGraphLockTextBytes);
    std::uint64_t op_id = 0;
    std::string op_name;
    if (auto op = current_graph_operation()) {
        op_id = op->id;
        op_name = std::move(op->name);
    } else {
        op_id = graph_lock_.operation_counter.fetch_add(1, std::memory_order_relaxed) + 1;
        op_name = site;
    }

    bool waits_done = false;
    std::uint64_t window_seq = 0;
    {
        std::lock_guard lock(graph_lock_.mutex);
        GraphLockWindow& w = graph_lock_.open;
        const std::uint64_t bit = std::uint64_t{1} << static_cast<unsigned>(r);
        // Relaxed: the depth changes only under graph_lock_.mutex, which orders them.
        const std::int32_t depth = graph_lock_depth_.load(std::memory_order_relaxed);
        if (depth == 0) {
            graph_lock_.acquire_count.fetch_add(1, std::memory_order_relaxed);
            w.reason = r;
            graph_lock_.open_silence_callbacks_start = silence_callback_count();
            graph_lock_.open_silence_frames_start = silence_frame_count();
            graph_lock_.open_start_ns = steady_ns();
            w.operation_id = op_id;
            w.seq = graph_lock_window_count() + 1;
            w.operation_name = op_name;
            w.lock_site = site;
            w.sample_rate = sample_rate();
            w.callback_seq_start = callback_telemetry_count();
            w.nested_reason_mask = bit;
            w.acquisition_count = 1;
            w.participant_operation_ids.clear();
            w.participant_operation_names.clear();
            w.participant_lock_sites.clear();
            lock_window_operation_id_.store(op_id, std::memory_order_relaxed);
            lock_window_seq_.store(w.seq, std::memory_order_relaxed);
        } else {
            w.nested_reason_mask |= bit;
            ++w.acquisition_count;
            waits_done = graph_lock_.quiesced;
        }
        window_seq = w.seq;
        append_graph_lock_window(op_id, op_name, site, w.participant_operation_ids,
                                 w.participant_operation_names, w.participant_lock_sites);
        // Sequentially consistent: the callback sets in_block_ (seq_cst) before its one load of
        // the depth (seq_cst), and the wait below reads in_block_ after this store, so either
        // the callback sees the lock or the wait sees the block in progress.
        graph_lock_depth_.fetch_add(1, std::memory_order_seq_cst);
    }
    if (waits_done)
        return;
    // Outside the mutex: a nested lock on another thread is not held up by these waits; it
    // does its own until the window is quiet. A running stream may keep them up to their
    // bound (a device that stopped calling back), which no Python thread waits out.
    if (is_running() && has_stream()) {
        const EngineLockWait wait(EngineLock::GraphWait);
        wait_for_callbacks_and_workers();
    } else {
        wait_for_callbacks_and_workers();
    }
    std::lock_guard lock(graph_lock_.mutex);
    // Only for the window these waits were for: an unlock on another thread may have closed
    // it meanwhile.
    if (graph_lock_depth_.load(std::memory_order_relaxed) > 0 && graph_lock_.open.seq == window_seq)
        graph_lock_.quiesced = true;
}

bool AudioEngine::wait_for_two_callbacks() const noexcept {
    using Clock = std::chrono::steady_clock;
    if (!is_running() || !has_stream())
        return true;
    // Acquire: pairs with the callback's release increment at the end of each block, so what
    // the blocks wrote is visible once they are counted.
    const std::uint64_t start_epoch = callback_epoch_.load(std::memory_order_acquire);
    const auto start = Clock::now();
    while (callback_epoch_.load(std::memory_order_acquire) < start_epoch + 2) {
        if (Clock::now() - start >= kCallbackWait)
            return false;
        std::this_thread::yield();
    }
    return true;
}

void AudioEngine::wait_for_callbacks_and_workers() noexcept {
    using Clock = std::chrono::steady_clock;
    if (!wait_for_two_callbacks())
        device_events_.stream_died.store(true, std::memory_order_relaxed);
    if (!executor_.quiesce(kWorkerWaitMs))
        device_events_.stream_died.store(true, std::memory_order_relaxed);
    // A block that read the depth before the lock raised it may still run (a slow block, or
    // one the waits above gave up on); it and the workers it woke must be done before the
    // graph changes. A device that stopped calling back has no block in progress, so this
    // does not hold up a dead stream.
    const auto start = Clock::now();
    int reported_seconds = 0;
    // Sequentially consistent: pairs with the callback's seq_cst store of in_block_ before
    // its depth load (see lock_audio_graph).
    while (in_block_.load(std::memory_order_seq_cst) || !executor_.quiesce(0)) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
        if (seconds.count() > reported_seconds) {
            reported_seconds = static_cast<int>(seconds.count());
            std::fprintf(stderr, "AudioEngine: graph lock waiting for a block in progress (%d s)\n",
                         reported_seconds);
        }
        std::this_thread::yield();
    }
}

void AudioEngine::unlock_audio_graph() {
    // The final unlock may rebuild the plan and its chain, which control threads read under
    // the control mutex: it is taken first (before the lock's own mutex, the order
    // lock_audio_graph's callers keep), also by a thread that unlocks without holding it.
    const RuledLock control(control_mutex());
    std::lock_guard lock(graph_lock_.mutex);
    // Relaxed: depth changes only under graph_lock_.mutex.
    const std::int32_t depth = graph_lock_depth_.load(std::memory_order_relaxed);
    if (depth <= 0)
        return;
    if (depth == 1) {
        prepare_stale_plan();
        graph_lock_.quiesced = false;
    }
    // Sequentially consistent (release at least): pairs with the callback's load of the
    // depth, so the graph edits made under the lock happen before a block that sees 0.
    graph_lock_depth_.fetch_sub(1, std::memory_order_seq_cst);
    if (depth != 1)
        return;
    GraphLockWindow w = std::move(graph_lock_.open);
    w.silence_callbacks = silence_callback_count() - graph_lock_.open_silence_callbacks_start;
    w.silence_frames = silence_frame_count() - graph_lock_.open_silence_frames_start;
    const std::uint64_t now = steady_ns();
    w.held_ms = now > graph_lock_.open_start_ns
                    ? static_cast<double>(now - graph_lock_.open_start_ns) / 1000000.0
                    : 0.0;
    w.callback_seq_end = callback_telemetry_count();
    graph_lock_.open = GraphLockWindow{};
    lock_window_operation_id_.store(0, std::memory_order_relaxed);
    lock_window_seq_.store(0, std::memory_order_relaxed);
    finish_graph_lock_window(std::move(w));
}

void AudioEngine::prepare_stale_plan() noexcept {
    // The window is still open: no block runs.
    assert_no_drain();
    if (!graph_)
        return;
    const std::uint64_t floats = static_cast<std::uint64_t>(processing_channels()) *
                                 static_cast<std::uint64_t>(std::max(engine_block_frames(), 0));
    if (graph_->plan_ready(floats))
        return;
    try {
        graph_->prepare(floats, PlanRebuildSite::ControlThread);
    } catch (const std::exception& e) {
        // The window still closes: a lock left held would silence the stream for good. The
        // callback retries the rebuild at its safe point and counts the blocks it refuses.
        std::fprintf(stderr, "AudioEngine: plan rebuild at graph unlock failed: %s\n", e.what());
    }
}

AudioEngine::GraphLockScope::GraphLockScope(AudioEngine& engine, GraphLockReason reason,
                                            std::string_view label) NO_THREAD_SAFETY_ANALYSIS
    : engine_(engine) {
    engine_.lock_audio_graph(reason, label);
}

AudioEngine::GraphLockScope::~GraphLockScope() NO_THREAD_SAFETY_ANALYSIS {
    engine_.unlock_audio_graph();
}

void AudioEngine::lock_audio_graph_from_python(GraphLockReason reason, std::string_view label) {
    lock_audio_graph(reason, label);
    graph_lock_.python_locks.fetch_add(1, std::memory_order_relaxed);
}

bool AudioEngine::unlock_audio_graph_from_python() {
    // Relaxed: the count only gates which unlocks are honoured; the depth has its own mutex.
    std::uint64_t held = graph_lock_.python_locks.load(std::memory_order_relaxed);
    do {
        if (held == 0)
            return false;
    } while (
        !graph_lock_.python_locks.compare_exchange_weak(held, held - 1, std::memory_order_relaxed));
    unlock_audio_graph();
    return true;
}

// --- window records -----------------------------------------------------------------------

void AudioEngine::append_graph_lock_window(std::uint64_t id, const std::string& name,
                                           const std::string& label,
                                           std::vector<std::uint64_t>& ids,
                                           std::vector<std::string>& names,
                                           std::vector<std::string>& labels) {
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (ids[i] == id && names[i] == name && labels[i] == label)
            return;
    if (ids.size() >= kGraphLockMaxParticipants)
        return;
    ids.push_back(id);
    names.push_back(name);
    labels.push_back(label);
}

void AudioEngine::finish_graph_lock_window(GraphLockWindow window) {
    window.reason = normalized_graph_lock_reason(window.reason);
    const std::size_t r = reason_index(window.reason);
    graph_lock_.reason_windows[r].fetch_add(1, std::memory_order_relaxed);
    graph_lock_.reason_silence_callbacks[r].fetch_add(window.silence_callbacks,
                                                      std::memory_order_relaxed);
    window.seq = graph_lock_window_count_.fetch_add(1, std::memory_order_relaxed) + 1;
    std::lock_guard lock(graph_lock_.history_mutex);
    graph_lock_.history[window.seq % kGraphLockHistorySize] = std::move(window);
}

std::vector<GraphLockWindow> AudioEngine::get_graph_lock_windows(std::uint64_t since_seq) const {
    std::vector<GraphLockWindow> out;
    const std::uint64_t last = graph_lock_window_count();
    if (since_seq >= last)
        return out;
    const std::uint64_t oldest =
        last <= kGraphLockHistorySize ? 1 : last - kGraphLockHistorySize + 1;
    const std::uint64_t first = std::max(since_seq + 1, oldest);
    out.reserve(last - first + 1);
    std::lock_guard lock(graph_lock_.history_mutex);
    for (std::uint64_t i = first; i <= last; ++i) {
        const GraphLockWindow& w = graph_lock_.history[i % kGraphLockHistorySize];
        if (w.seq == i)
            out.push_back(w);
    }
    return out;
}

std::vector<GraphLockReasonStats> AudioEngine::get_graph_lock_reason_stats() const {
    std::vector<GraphLockReasonStats> out;
    for (std::size_t r = 0; r < kGraphLockReasonCount; ++r) {
        GraphLockReasonStats s;
        s.reason = static_cast<GraphLockReason>(r);
        s.windows = graph_lock_.reason_windows[r].load(std::memory_order_relaxed);
        s.silence_callbacks =
            graph_lock_.reason_silence_callbacks[r].load(std::memory_order_relaxed);
        if (s.windows != 0 || s.silence_callbacks != 0)
            out.push_back(s);
    }
    return out;
}

// --- graph operations ---------------------------------------------------------------------

std::uint64_t AudioEngine::begin_graph_operation(std::string_view name,
                                                 std::uint64_t correlation_id) {
    GraphOperationScope scope;
    scope.engine = this;
    if (auto open = current_graph_operation()) {
        scope.id = open->id;
        scope.name = std::move(open->name);
    } else {
        std::atomic<std::uint64_t>& counter = graph_lock_.operation_counter;
        if (correlation_id != 0) {
            scope.id = correlation_id;
            // Relaxed: the counter only has to stay at or above every id handed out.
            std::uint64_t seen = counter.load(std::memory_order_relaxed);
            while (seen < correlation_id && !counter.compare_exchange_weak(
                                                seen, correlation_id, std::memory_order_relaxed)) {
            }
        } else {
            scope.id = counter.fetch_add(1, std::memory_order_relaxed) + 1;
        }
        scope.name = name.empty() ? std::string("unnamed_graph_operation")
                                  : utf8_prefix(name, kGraphLockTextBytes);
    }
    t_operations.push_back(scope);
    return scope.id;
}

void AudioEngine::end_graph_operation(std::uint64_t id) noexcept {
    for (auto it = t_operations.rbegin(); it != t_operations.rend(); ++it) {
        if (it->engine == this && it->id == id) {
            t_operations.erase(std::next(it).base());
            return;
        }
    }
}

std::optional<GraphOperationScope> AudioEngine::current_graph_operation() const {
    for (auto it = t_operations.rbegin(); it != t_operations.rend(); ++it)
        if (it->engine == this)
            return *it;
    return std::nullopt;
}

} // namespace sorvel
