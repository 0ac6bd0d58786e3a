#pragma once
// The engine's side of one sandboxed plug-in: it creates the shared region and the work file
// in a private directory, starts the worker process, reads its start-up lines and then
// carries audio blocks and control commands across the region. The first failed exchange
// latches the host failed, kills the worker and closes the region; a host never restarts a
// worker (the node makes a new host for every load).
//
// Threads: one mutex serialises every exchange. A control thread takes it and may wait for as
// long as its command's time-out; the audio thread (any thread with a device clock) only
// tries it, and when a control command holds it the block goes without its exchange (nothing
// sent, nothing latched). On the audio thread every exchange uses the caller's audio deadline,
// and a hung worker is killed without waiting for it to end; shutdown (control) reaps it. A
// thread without a device clock (the offline renderer) takes the mutex as a control thread
// does; a block of such a thread that runs for a job that can be stopped (its BlockWaitWatch)
// lets the mutex go for the moments its watch runs the caller's interrupt check, the block
// marked in flight meanwhile so that no other block starts. Fields the node reads without the mutex
// are atomics, or texts that change only inside start; last_error sits behind a spin lock.
//
// Owed answers: a block whose job is stopped while the worker still works on it is given up
// without ending the worker; its answer is owed. So is the answer to a switch back to realtime
// processing asked while a block is owed (the stopped job's clean-up, which must not wait for
// the block). Every later exchange first collects what is owed (drops it), before it writes a
// field of the region, so a late answer is never read as its own: a control thread waits for it
// until the limit the owed request had (then, and only then, the worker is handled as hung); the
// audio thread never waits for it: while it is owed, the audio thread's exchanges are skipped
// as for a busy mutex, and once its limit has passed the worker is handled as hung there. Shutdown
// needs nothing collected: the worker answers in order, and quit comes after the owed requests.
//
// Failure: nothing throws out of an exchange; an operation answers false, empty or 0.0 and
// keeps the reason in last_error. Failures of control commands build texts (allocate); a
// failed exchange records its text in place, so a block that fails allocates nothing. A state
// transfer or an offline-mode switch that fails without breaking the link (too large, refused,
// inconsistent) also says why in last_error, without latching; the next such command clears
// that text.
#include "engine/common/fixed_text.h"
#include "engine/common/spin_lock.h"
#include "engine/platform/interpreter_rule.h"
#include "engine/sandbox/sandbox_protocol.h"
#include "engine/timeline/host_transport_snapshot.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace sorvel {

class BlockWaitWatch;

// Time limits of the exchanges, in seconds. The defaults are the product's; tests shorten
// them through set_sandbox_time_limits_for_test before they make a host.
struct SandboxTimeLimits {
    double control = 5.0;
    double reconfigure = 30.0;
    // A state command whose plug-in call may take long (a sampler may load its samples while
    // it restores): this much, and as much again per 256 MiB of state.
    double state = 30.0;
    double kill_wait = 2.0;
    double quit_wait = 5.0;
    double startup_cap = 0.0; // > 0: no start waits longer, whatever its caller asked
};

// [control] The limits that hosts made from now on use.
void set_sandbox_time_limits_for_test(const SandboxTimeLimits& limits);
SandboxTimeLimits sandbox_time_limits();

// [any] "<step> failed (errno N)" and, when the system has a text for it, ": <text>".
std::string format_win32_error(const char* step, int error_code);

class PluginSandboxHost {
public:
    static constexpr std::int64_t kMaxStateBytes = sandbox::kMaxStateBytes;
    static constexpr std::int32_t kKillExitCode = 0x53564819;
    // Room for the longest text a failed exchange records (a step, an errno and its text).
    static constexpr std::size_t kInPlaceErrorCapacity = 512;
    // Parameters whose audio-thread edits can wait at once for a busy mutex; more are lost.
    static constexpr std::size_t kMaxDeferredEdits = 64;

    // [control]
    PluginSandboxHost();
    // [control] Shuts the worker down (quit, then kill) and reaps it.
    ~PluginSandboxHost();
    PluginSandboxHost(const PluginSandboxHost&) = delete;
    PluginSandboxHost& operator=(const PluginSandboxHost&) = delete;

    // [control, before the node is published] Region, work file, worker, ready line. False
    // with last_error set (and the host closed) on failure; false without change when a
    // region is already open. An empty project folder starts `executable --plugin-host
    // <work file>`, else the interpreter bootstrap.
    bool start(const std::string& module_path, const std::string& uid, std::int32_t capacity,
               const std::string& worker_executable, const std::string& project_folder,
               double startup_timeout_s);

    // [any] Positive pid and a process that has not ended.
    bool is_worker_running() const noexcept;

    // [any] True when the calling thread processes blocks against a device's clock (the device
    // callback, a graph worker): its exchanges keep the audio deadline and only try the mutex.
    // The offline renderer, a test block and a control thread's block have no deadline: they
    // wait for a slow block within the control limit, which still finds a hung worker.
    static bool caller_has_device_clock() noexcept;

    // [audio, control] One block of interleaved stereo in place, within timeout_s (0: the
    // control limit). False without request for a null buffer, 0 or more than capacity frames,
    // a failed host, or (audio thread) a busy mutex or an answer still owed; false with the
    // block unchanged when the plug-in threw (take_process_exception) or the worker answered
    // that its plug-in did not process the block (take_block_status), and when the block's job
    // was stopped before its answer came (the answer is then owed, the link kept).
    bool process_block(float* interleaved, std::int32_t frames, double timeout_s) noexcept
        EXCLUDES(mutex_);
    // [audio, control] Commands 12, 8 and 7 and 1; on the audio thread with timeout_s, which
    // the audio caller passes as its block deadline; a control caller passes 0 for the
    // control limit.
    bool set_process_context(const HostTransportSnapshot& snapshot, double timeout_s) noexcept
        EXCLUDES(mutex_);
    bool query_latency_tail(std::int32_t& latency, std::int64_t& tail, double timeout_s) noexcept
        EXCLUDES(mutex_);
    bool flush_parameters(double timeout_s) noexcept EXCLUDES(mutex_);
    // On the audio thread, an edit that finds a control exchange holding the mutex is kept
    // (the latest value per parameter, up to kMaxDeferredEdits) and sent at the start of the
    // next audio exchange that takes it (a block, a flush or an edit), at offset 0; true then.
    bool set_parameter(std::int32_t index, double value, std::int32_t sample_offset,
                       double timeout_s) noexcept EXCLUDES(mutex_);

    // [control] The remaining commands, with the control limit (reconfigure: its own).
    double get_parameter(std::int32_t index) noexcept EXCLUDES(mutex_);
    // [control] A whole state of up to kMaxStateBytes, in parts when it exceeds the payload
    // area (each part with the control limit). The plug-in's own call gets the state limit,
    // scaled by the state's size (a read by the largest state this host has carried). Empty
    // or false, with
    // last_error saying why, when the state cannot cross whole: a part of one is never
    // returned or handed to the plug-in.
    std::vector<std::uint8_t> get_component_state();
    std::vector<std::uint8_t> get_controller_state();
    bool set_component_state(const std::vector<std::uint8_t>& bytes);
    bool set_controller_state(const std::vector<std::uint8_t>& bytes);
    bool reconfigure(double sample_rate, std::int32_t block_frames, std::int32_t& latency,
                     std::int64_t& tail) EXCLUDES(mutex_);
    // A switch the worker does not carry out while the link holds leaves the cause in
    // last_error: the plug-in's refusal, its exception, or a worker that did not take the
    // command. A switch asked while a block's answer is owed and not yet there is sent without
    // waiting (its answer owed in turn, its refusal not heard) and answers true with the
    // latency and tail last known.
    bool set_offline_mode(bool offline, std::int32_t& latency, std::int64_t& tail) EXCLUDES(mutex_);
    std::string negotiated_arrangement() EXCLUDES(mutex_);
    // [control] Quit, wait, kill if needed, close everything. Safe to call again.
    void shutdown() EXCLUDES(mutex_);

    // ---- state read by the node [any] ----
    bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
    std::string last_error() const;
    // The same text into a fixed buffer (cut when longer); never allocates.
    template <std::size_t N>
    void copy_last_error(FixedText<N>& out) const noexcept {
        SpinLockGuard guard(error_lock_);
        out.assign(error_text());
    }
    std::int64_t worker_pid() const noexcept { return worker_pid_.load(std::memory_order_relaxed); }
    bool job_owned() const noexcept { return job_owned_.load(std::memory_order_relaxed); }
    bool is_instrument() const noexcept { return is_instrument_.load(std::memory_order_relaxed); }
    bool console_window() const noexcept { return console_window_.load(std::memory_order_relaxed); }
    bool params_dirty() const noexcept { return params_dirty_.load(std::memory_order_relaxed); }
    // True once after a response said the worker caught an exception around the plug-in's
    // process (a block or a flush), or around another call; that exchange answered false.
    bool take_process_exception() noexcept {
        return process_threw_.exchange(false, std::memory_order_relaxed);
    }
    bool take_call_exception() noexcept {
        return call_threw_.exchange(false, std::memory_order_relaxed);
    }
    // Once after a block the worker answered unprocessed: what it said (Failed or Inactive);
    // Processed otherwise.
    sandbox::BlockStatus take_block_status() noexcept {
        return block_status_.exchange(sandbox::BlockStatus::Processed, std::memory_order_relaxed);
    }
    // Texts that change only inside start: read them only while no start runs.
    const std::string& name() const noexcept { return name_; }
    const std::string& launch_mode() const noexcept { return launch_mode_; }
    const std::string& region_path() const noexcept { return region_path_; }
    const std::string& work_file_path() const noexcept { return work_file_path_; }
    const std::string& command_line() const noexcept { return command_line_; }
    std::int32_t capacity() const noexcept { return capacity_; }

private:
    enum class Channel : std::uint8_t { Audio, Control };
    // How an exchange may wait for the mutex and for a dying worker.
    enum class Caller : std::uint8_t { Realtime, Control };

    static Caller caller_kind() noexcept;
    bool region_usable() const noexcept { return region_.base() != nullptr && !failed(); }
    // [control] Creates one of the two files in the private directory; fd or -1.
    int create_unique_file(const char* extension, std::string& path);
    bool write_work_file(const std::string& plugin_path, const std::string& uid);
    bool launch_worker(const std::string& executable, const std::string& project_folder);
    bool wait_until_ready(double timeout_s);
    bool read_worker_line(double deadline_s, std::string& line);
    bool take_line(std::string& line);
    bool process_has_ended() const noexcept;
    std::int32_t exit_code() const noexcept;
    // The control exchange of `command`, mutex held; true for status 1 and ok set.
    bool send_control(sandbox::ControlCommand command, double timeout_s, Caller caller) noexcept
        REQUIRES(mutex_);
    // The SetParameter exchange, mutex held.
    bool send_parameter(std::int32_t index, double value, std::int32_t offset, double timeout_s,
                        Caller caller) noexcept REQUIRES(mutex_);
    // [audio] Keeps an edit the busy mutex refused; false when the table is full.
    bool defer_edit(std::int32_t index, double value) noexcept;
    // Mutex held: a realtime caller first sends the edits kept for it (a control caller sends
    // none); false once the link failed.
    bool send_deferred_edits(Caller caller, double timeout_s) noexcept REQUIRES(mutex_);
    // Raises the exception flag a response's fault field names; true when it names one.
    bool note_fault(std::int32_t fault) noexcept;
    // The state transfers, mutex taken by them.
    std::vector<std::uint8_t> read_state(sandbox::ControlCommand command) EXCLUDES(mutex_);
    bool write_state(sandbox::ControlCommand command, const std::vector<std::uint8_t>& bytes)
        EXCLUDES(mutex_);
    bool write_state_in_parts(sandbox::ControlCommand command,
                              const std::vector<std::uint8_t>& bytes, const char* what)
        REQUIRES(mutex_);
    // The time limit of a state command whose plug-in call handles `bytes`.
    double state_limit(std::int64_t bytes) const noexcept;
    // Why a state transfer failed while the link holds: kept in last_error without latching
    // (a latched failure keeps its own text). clear_refusal forgets such a text.
    void note_refusal(std::string text);
    void clear_refusal() noexcept;
    // Waits for the response to `expected` on the channel. An audio exchange of a thread
    // without a device clock that has a BlockWaitWatch (block_wait_watch.h) waits in slices of
    // kWatchSliceMs and asks the watch between them; a watch that says stop ends the wait and
    // leaves the answer owed, the worker kept.
    bool await_response(Channel channel, std::int64_t expected, double timeout_s,
                        Caller caller) noexcept REQUIRES(mutex_);
    // Tells the worker a request is published; false (the link given up) when it cannot.
    bool signal_request(Channel channel, Caller caller) noexcept REQUIRES(mutex_);
    // Ends a worker that missed an answer's limit and latches the failure.
    void handle_as_hung(Channel channel, Caller caller) noexcept REQUIRES(mutex_);
    enum class Wait : std::uint8_t { Answered, Stopped, Lost };
    // The wait itself, until `deadline` (now_s's clock): Lost has latched the failure (the
    // worker exited, or missed the deadline and was handled as hung).
    Wait wait_for_answer(Channel channel, std::int64_t expected, double deadline,
                         BlockWaitWatch* watch, Caller caller) noexcept REQUIRES(mutex_);
    // Collects the owed answers (see the class comment); true when none is owed any more. A
    // realtime caller never waits: false while an answer is still on its way.
    bool collect_owed(Caller caller) noexcept REQUIRES(mutex_);
    // Every exchange's first step, mutex held: a usable link with nothing owed.
    bool ready_for_exchange(Caller caller) noexcept REQUIRES(mutex_) {
        return region_usable() && collect_owed(caller) && region_usable();
    }
    static constexpr int kWatchSliceMs = 20;
    // Asks the watch whether to stop; lets the mutex go around the caller's own check (which
    // may enter the caller's code) and takes it back. True also when the link failed meanwhile.
    bool watch_says_stop(BlockWaitWatch& watch) noexcept REQUIRES(mutex_);
    void terminate_worker(Caller caller) noexcept;
    void close_region() noexcept;
    // Latch failed with a text: the first allocates (control paths only), the second copies
    // into fixed storage and never allocates (the exchanges, which the audio thread runs).
    void set_failed(const std::string& text) noexcept;
    void set_failed_in_place(std::string_view text) noexcept;
    // The current failure text; error_lock_ held.
    std::string_view error_text() const noexcept {
        return error_in_place_ ? in_place_error_.view() : std::string_view(last_error_);
    }
    void stop_drain() noexcept;
    double limit(double requested, double fallback) const noexcept {
        return requested > 0.0 ? requested : fallback;
    }

    sandbox::RegionView region_;
    std::uint64_t region_size_ = 0;
    int region_fd_ = -1;
    int work_fd_ = -1;
    int stdout_fd_ = -1;
    int request_fd_ = -1;
    int response_fd_ = -1;
    int pidfd_ = -1;
    int drain_stop_fd_ = -1;
    pid_t process_id_ = 0; // kept after close_region so the process can be reaped
    std::atomic<std::int64_t> worker_pid_{0};
    std::int32_t capacity_ = 0;
    std::int64_t audio_sequence_ GUARDED_BY(mutex_) = 0;
    std::int64_t control_sequence_ GUARDED_BY(mutex_) = 0;
    std::int64_t largest_state_ GUARDED_BY(mutex_) = 0; // the largest state carried so far
    // An audio exchange's waiter let the mutex go (watch_says_stop): no other block may start.
    bool audio_in_flight_ GUARDED_BY(mutex_) = false;
    // The answers owed (0: none) and the limits their requests had, on now_s's clock.
    std::int64_t owed_audio_ GUARDED_BY(mutex_) = 0;
    double owed_audio_deadline_ GUARDED_BY(mutex_) = 0.0;
    std::int64_t owed_control_ GUARDED_BY(mutex_) = 0;
    double owed_control_deadline_ GUARDED_BY(mutex_) = 0.0;
    // The latency and tail of the worker's latest answer that carried them.
    std::int32_t known_latency_ GUARDED_BY(mutex_) = 0;
    std::int64_t known_tail_ GUARDED_BY(mutex_) = 0;
    std::int64_t control_offset_ = 0;
    std::int64_t payload_offset_ = 0;
    std::string private_dir_;
    std::string region_path_;
    std::string work_file_path_;
    std::string name_;
    std::string launch_mode_;
    std::string command_line_;
    std::string line_buffer_;
    mutable SpinLock error_lock_;
    std::string last_error_; // under error_lock_
    // Under error_lock_: the text a failed exchange recorded, and whether it is the current one.
    FixedText<kInPlaceErrorCapacity> in_place_error_;
    bool error_in_place_ = false;
    std::atomic<bool> failed_{false};
    std::atomic<bool> job_owned_{false};
    std::atomic<bool> is_instrument_{false};
    std::atomic<bool> console_window_{false};
    std::atomic<bool> params_dirty_{false};
    // Edits the audio thread could not send. Only realtime callers (the audio thread and the
    // graph workers) touch them, never two at once: the engine's block sequence orders them
    // (commands are applied before the graph runs, one thread processes a node per block).
    struct DeferredEdit {
        std::int32_t index = 0;
        double value = 0.0;
    };
    std::array<DeferredEdit, kMaxDeferredEdits> deferred_edits_{};
    std::size_t deferred_count_ = 0;
    // Lone flags (relaxed): raised by an exchange, taken by the node.
    std::atomic<bool> process_threw_{false};
    std::atomic<bool> call_threw_{false};
    std::atomic<sandbox::BlockStatus> block_status_{sandbox::BlockStatus::Processed};
    // An engine lock of the interpreter rule: never waited for with the interpreter lock.
    RuledMutex<std::mutex, EngineLock::SandboxHost> mutex_;
    std::thread drain_thread_;
    SandboxTimeLimits limits_;
};

} // namespace sorvel
