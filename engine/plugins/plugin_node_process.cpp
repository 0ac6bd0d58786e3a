// The plug-in node in the graph: the block path, the guards that contain a misbehaving
// plug-in, bypass and its crossfade, sleep and silence tracking, and the diagnostics.
#include "engine/plugins/plugin_node.h"

#include "engine/graph/thread_buffers.h"
#include "engine/platform/clock.h"
#include "engine/platform/thread.h"
#include "engine/plugins/processing_thread.h"
#include "engine/plugins/sandbox_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace sorvel {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Adds unless the sum would overflow (then the count stays).
void add_unless_overflow(std::atomic<std::uint64_t>& counter, std::uint64_t frames) noexcept {
    // Relaxed: a statistic written by the processing thread only.
    const std::uint64_t v = counter.load(std::memory_order_relaxed);
    // The limit is compared with the room left, because testing v + frames directly could itself
    // wrap. With v ten below the maximum and 64 frames, 64 <= 10 fails and the count stays put.
    if (frames <= kU64Max - v)
        counter.store(v + frames, std::memory_order_relaxed);
}

// RMS, peak and non-finite count over both channels; non-finite samples count but do not
// enter the sums.
void measure_stereo_block(const float* left, const float* right, std::uint64_t frames, float& rms,
                          float& peak, std::uint32_t& non_finite) noexcept {
    // Squares are summed in double so that small samples still register once a long block has
    // built up a large sum.
    double sum = 0.0;
    float top = 0.0f;
    std::uint32_t bad = 0;
    for (std::uint64_t f = 0; f < frames; ++f) {
        for (const float v : {left[f], right[f]}) {
            if (!std::isfinite(v)) {
                ++bad;
                continue;
            }
            sum += static_cast<double>(v) * v;
            top = std::max(top, std::fabs(v));
        }
    }
    // Both channels share one mean, hence 2 * frames. A left channel of all ones beside a silent
    // right one gives sqrt(0.5), about 0.707. Skipped non-finite samples still count in the
    // divisor, and an empty block gives 0 instead of 0 / 0.
    rms = frames == 0 ? 0.0f : static_cast<float>(std::sqrt(sum / (2.0 * frames)));
    peak = top;
    non_finite = bad;
}

} // namespace

// ---- bypass ----

void PluginNode::bypass(bool on) noexcept {
    // Switches at once: clearing the ramp makes process() see no crossfade, and the mix goes
    // straight to its end value. bypass_target_ can keep its old value because bypass_crossfade
    // reads it only while ramp frames remain.
    bypassed_.store(on, std::memory_order_relaxed);
    bypass_ramp_frames_.store(0, std::memory_order_relaxed);
    bypass_mix_.store(on ? 1.0f : 0.0f, std::memory_order_relaxed);
}

// Starts a fade from whatever mix is current, so reversing a half-finished fade continues from
// that point without a jump. If the mix already equals the target the ramp length is 0 and the
// switch takes effect at once.
void PluginNode::begin_bypass_transition_for_test(bool on) noexcept {
    bypassed_.store(on, std::memory_order_relaxed);
    const float target = on ? 1.0f : 0.0f;
    const float mix = bypass_mix();
    bypass_target_.store(target, std::memory_order_relaxed);
    const bool differs = target != mix || std::isnan(mix);
    bypass_ramp_frames_.store(differs ? kBypassRampFrames : 0, std::memory_order_relaxed);
}

// Blends the dry copy taken in process() with the samples now in the block. A mix of 1 is fully
// dry and 0 is fully the plug-in's output. The ramp may span several blocks, so the mix and the
// frames left are stored back at the end.
void PluginNode::bypass_crossfade(AudioBlock& block, std::uint64_t frames) noexcept {
    std::uint32_t n = bypass_ramp_frames_.load(std::memory_order_relaxed);
    if (n == 0)
        return;
    const float target = bypass_target_.load(std::memory_order_relaxed);
    // Without a full dry copy there is nothing to blend, so the fade is cut short at its target.
    // This mirrors the condition under which process() fills dry_copy_; otherwise the loop would
    // read stale or out-of-range samples.
    if (dry_copy_.size() < 2 * frames || block.channels < 2) {
        bypass_mix_.store(target, std::memory_order_relaxed);
        bypass_ramp_frames_.store(0, std::memory_order_relaxed);
        return;
    }
    float m = bypass_mix();
    const std::uint64_t stride = static_cast<std::uint64_t>(block.channels);
    for (std::uint64_t f = 0; f < frames; ++f) {
        if (n > 0) {
            // The step is the remaining distance over the remaining frames, which gives a straight
            // line that arrives on the last ramp frame: from 0 to 1 with n = 4 the mix goes 0.25,
            // 0.5, 0.75, 1. Frames after the ramp keep that final mix.
            m += (target - m) / static_cast<float>(n);
            --n;
        }
        float* x = block.samples + f * stride;
        x[0] = m * dry_copy_[2 * f] + (1.0f - m) * x[0];
        x[1] = m * dry_copy_[2 * f + 1] + (1.0f - m) * x[1];
    }
    // Stores the exact target so that rounding in the steps cannot leave a mix such as 0.9999999
    // behind, which a later transition would treat as different from its target.
    if (n == 0)
        m = target;
    bypass_mix_.store(m, std::memory_order_relaxed);
    bypass_ramp_frames_.store(n, std::memory_order_relaxed);
}

// ---- diagnostics ----

std::string PluginNode::consume_diagnostics() {
    // Collects one text per pending condition and joins them into a single line, or returns an
    // empty string when nothing is pending. Reading a counter or fault flag clears it, so a second
    // call reports only what happened since.
    std::vector<std::string> items;
    // Exchanges pair with nothing in particular: each counter is read and reset on its own.
    if (const int n = dropped_blocks_.exchange(0, std::memory_order_relaxed); n != 0)
        items.push_back("dropped " + std::to_string(n) +
                        " block(s) exceeding the activated max (Bug 21 guard)");
    // The flag is shared: exceptions set it both in process and through the worker, and so does a
    // broken sandbox link. Whether the node is now an offline placeholder decides which of the two
    // texts applies.
    if (process_fault_.exchange(false, std::memory_order_relaxed)) {
        const std::string reason = offline_reason();
        if (is_offline_placeholder())
            items.push_back("sandboxed plugin went offline" +
                            (reason.empty() ? "" : " (" + reason + ")"));
        else {
            items.push_back(fault_text(PluginFault::Exception));
            set_error_texts(items.back(), nullptr);
        }
    }
    if (backend_ && backend_->take_call_exception()) {
        const std::string text = "a call into the plug-in threw an exception (the call failed)";
        items.push_back(text);
        set_error_texts(text, nullptr);
    }
    if (budget_tripped_.exchange(false, std::memory_order_relaxed))
        items.push_back(fault_text(PluginFault::OverBudget));
    if (const int n = non_finite_samples_.exchange(0, std::memory_order_relaxed); n != 0)
        items.push_back("sanitized " + std::to_string(n) +
                        " non-finite output sample(s) (NaN/Inf scrubbed to 0)");
    if (const std::uint64_t n = sandbox_events_dropped_.exchange(0, std::memory_order_relaxed))
        items.push_back("dropped " + std::to_string(n) +
                        " event(s): sandboxed plug-ins receive no MIDI events");
    // Out-of-range reports are lasting conditions, not events, so the latch keeps them from being
    // repeated on each call. It is set as soon as either value has been reported.
    if (!clamp_reported_) {
        // Relaxed: lone values, see store_reported_latency.
        const std::int64_t latency = clamped_latency_.load(std::memory_order_relaxed);
        const std::int64_t tail = clamped_tail_.load(std::memory_order_relaxed);
        // The text names the value after clamping, so a reported latency of -5 reads as "using 0".
        // An out-of-range tail is described below with the upper limit instead.
        if (latency != kNoReport)
            items.push_back("reported latency " + std::to_string(latency) + " is outside 0.." +
                            std::to_string(kMaxReportedFrames) + " frames; using " +
                            std::to_string(std::clamp<std::int64_t>(
                                static_cast<std::int32_t>(latency), 0, kMaxReportedFrames)));
        if (tail != kNoReport)
            items.push_back("reported tail " + std::to_string(tail) + " is outside 0.." +
                            std::to_string(kMaxReportedFrames) + " frames; using " +
                            std::to_string(kMaxReportedFrames));
        clamp_reported_ = latency != kNoReport || tail != kNoReport;
    }
    // This state is read without being reset, so the message returns on each call until
    // silent_success_watchdog clears it.
    if (silent_success_active())
        items.push_back("reports success but outputs silence on hot input (silent-success "
                        "watchdog) — check the plugin's routing/state");
    if (const std::uint64_t n = editor_x_errors_.exchange(0, std::memory_order_relaxed)) {
        // The count is atomic but the text is a string, so it has to be read under the lock.
        std::lock_guard<SpinLock> lock(text_lock_);
        items.push_back(std::to_string(n) +
                        " X protocol error(s) raised during editor calls, left to the plug-in "
                        "(last: " +
                        editor_x_error_text_ + ")");
    }
    if (items.empty())
        return {};
    std::string text = "PluginNode '" + plugin_name_ + "': ";
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i ? "; " : "") + items[i];
    return text;
}

// Formats the newest last_n entries of the trace ring, oldest first. The result is empty while
// tracing is off, and only the header line when no block has been traced yet.
std::string PluginNode::debug_rt_trace(std::uint64_t last_n) const {
    if (!rt_trace_enabled_)
        return {};
    // Acquire pairs with the processing thread's release increment after it stored an entry.
    const std::uint64_t count = rt_trace_count_.load(std::memory_order_acquire);
    std::string text =
        "rt_trace '" + plugin_name_ + "' total_blocks=" + std::to_string(count) + "\n";
    // Limited by what was asked for, what was written and what the ring still holds. With count =
    // 10 and last_n = 3 the loop visits entries 7, 8 and 9, each found at its index modulo the
    // ring size.
    const std::uint64_t n = std::min({last_n, count, static_cast<std::uint64_t>(kRtTraceEntries)});
    char line[192];
    for (std::uint64_t i = count - n; i < count; ++i) {
        const RtTraceEntry& e = rt_trace_[i % kRtTraceEntries];
        std::snprintf(line, sizeof line,
                      "  #%llu f=%u in(rms=%.3e pk=%.3e nf=%u) out(rms=%.3e pk=%.3e nf=%u) res=%d "
                      "ev=%u\n",
                      static_cast<unsigned long long>(e.sequence), e.frames, e.in_rms, e.in_peak,
                      e.in_non_finite, e.out_rms, e.out_peak, e.out_non_finite, e.result,
                      static_cast<unsigned>(e.events));
        text += line;
    }
    return text;
}

// ---- the node in the graph ----

void PluginNode::record_timing(std::uint64_t start) noexcept {
    // A start of 0 means the profiler was off when the block began. process() raises a real clock
    // reading to at least 1, so the two cases cannot be confused.
    if (start == 0)
        return;
    const std::uint64_t now = qpc_now();
    // The difference is unsigned, so a clock that did not advance is recorded as 0 instead of
    // wrapping to a huge duration.
    processing_timing.add_sample(now > start ? now - start : 0);
}

// Writes no samples; it only restarts both silence counts. A block the plug-in did not process
// says nothing about its tail, so may_sleep has to see a whole new window of silence afterwards.
void PluginNode::pass_through() noexcept {
    silent_input_frames_.store(0, std::memory_order_relaxed);
    silent_output_frames_.store(0, std::memory_order_relaxed);
}

void PluginNode::store_trace(RtTraceEntry& entry) noexcept {
    // A plain load and a later store are enough because one thread writes the ring. With two
    // writers both could pick the same slot and one entry would be lost.
    const std::uint64_t n = rt_trace_count_.load(std::memory_order_relaxed);
    entry.sequence = n;
    rt_trace_[n % kRtTraceEntries] = entry;
    // Release pairs with debug_rt_trace's acquire load: the entry is complete before the
    // count that makes it visible.
    rt_trace_count_.store(n + 1, std::memory_order_release);
}

// Runs one block through a series of gates: empty, offline, bypassed, halted by the auto-bypass,
// inactive, oversized. Each gate that stops the block leaves its samples as they came, calls
// pass_through and records the timing. What gets past them goes to the sandboxed or the in-process
// path.
void PluginNode::process(AudioBlock& block, std::uint64_t frames) {
    // The thread that runs the node is its plug-in's processing thread for the block.
    const ProcessingThreadScope processing_thread;
    // Relaxed: a lone flag for control threads' hint (plugin_blocks_halted).
    asleep_.store(false, std::memory_order_relaxed);
    const std::uint64_t start =
        (profiler_enabled_ != nullptr && profiler_enabled_->load(std::memory_order_relaxed))
            ? std::max<std::uint64_t>(qpc_now(), 1)
            : 0;
    // From here until the in-process path refills the buffers, aux_output returns null, so a block
    // that is skipped or fails cannot hand out the previous block's auxiliary audio.
    aux_outputs_valid_ = false;
    processed_blocks_.fetch_add(1, std::memory_order_relaxed);
    // The right answer for each path that passes the input through. finish_processed_block
    // replaces it once the plug-in's own output is known.
    output_silent = input_silent;
    // Cleared before the plug-in runs, so a touch that arrives during the block survives it and
    // makes the next may_sleep refuse.
    param_touched_.store(false, std::memory_order_relaxed);
    // Takes the pending mark, so one call of set_sidechain_input feeds one block. If it is not
    // called again, the next block runs without a sidechain.
    has_sidechain_input_.store(sidechain_pending_.exchange(false, std::memory_order_relaxed),
                               std::memory_order_relaxed);

    // A crossfade block keeps its dry input for the mix at the end of processing.
    const bool halted = auto_bypass_halts_block();
    // While the auto-bypass halts the block the plug-in is not run, so there is no wet signal to
    // fade and the ramp stays where it is.
    const bool crossfade = bypass_ramp_frames_.load(std::memory_order_relaxed) > 0 && !halted;
    // The copy has to be made now, since processing overwrites the block in place. If it does not
    // fit, crossfade stays true and bypass_crossfade later jumps to the target.
    if (crossfade && dry_copy_.size() >= 2 * frames && block.channels >= 2) {
        const std::uint64_t stride = static_cast<std::uint64_t>(block.channels);
        for (std::uint64_t f = 0; f < frames; ++f) {
            dry_copy_[2 * f] = block.samples[f * stride];
            dry_copy_[2 * f + 1] = block.samples[f * stride + 1];
        }
    }

    // An empty block has nothing for the plug-in: it never reaches the back end, the guard
    // or the auto-bypass.
    if (frames == 0 || !backend_) {
        pass_through();
        record_timing(start);
        return;
    }
    // Looks for a dead worker ahead of the placeholder test, so any offline state set by
    // mark_sandbox_failed is already seen by this same block. A link that has failed is left to
    // process_sandboxed, which can fetch the reason.
    if (is_sandboxed() && !is_offline_placeholder() && !backend_->is_loaded() &&
        !backend_->link_failed() && !sandbox_worker_running())
        mark_sandbox_failed("Sandbox worker exited before audio block");
    if (is_offline_placeholder()) {
        // A placeholder the application made stands in for a plug-in it could not load; a
        // lost worker leaves a plug-in the project still asks for unprocessed.
        if (offline_state() == PluginOffline::WorkerLost && !is_bypassed())
            note_block_failure(PluginFault::WorkerLost);
        pass_through();
        record_timing(start);
        return;
    }
    // During a fade into bypass the node is already marked bypassed, but the plug-in must keep
    // running to supply the wet side. This branch takes over once the ramp has reached 0.
    if (is_bypassed() && !crossfade) {
        // Parameter edits keep reaching a bypassed plug-in; its queued events would be stale
        // by the time it runs again, so they go.
        events_.clear();
        if (!halted && (is_sandboxed() || backend_->is_loaded())) {
            bool threw = false;
            try {
                // The pending exception is taken only after a failed flush. A flush that fails
                // without throwing is not treated as a fault here.
                threw = !backend_->flush_parameters() && backend_->take_process_exception();
            } catch (...) {
                threw = true;
            }
            if (threw) {
                process_fault_.store(true, std::memory_order_relaxed);
                raise_auto_bypass(PluginFault::Exception);
            }
        }
        pass_through();
        record_timing(start);
        return;
    }
    // The plug-in is not called at all here, not even to flush parameters, because the auto-bypass
    // was raised to keep it out of the way. The stored cause is noted again for each halted block.
    if (halted) {
        events_.clear();
        note_block_failure(auto_bypass_cause());
        pass_through();
        record_timing(start);
        return;
    }
    if (!is_sandboxed() && !backend_->is_loaded()) {
        // An instance whose activation failed cannot process: the block passes it by.
        note_block_failure(PluginFault::Inactive);
        pass_through();
        record_timing(start);
        return;
    }
    // A plug-in activated for 512 frames may have sized its buffers for that, so a 1024-frame
    // block must not reach it. Exactly 512 is accepted, and a maximum of 0 turns the check off.
    if (activated_max_frames_ > 0 && frames > static_cast<std::uint64_t>(activated_max_frames_)) {
        dropped_blocks_.fetch_add(1, std::memory_order_relaxed);
        note_block_failure(PluginFault::OversizedBlock);
        pass_through();
        record_timing(start);
        return;
    }
    if (is_sandboxed())
        process_sandboxed(block, frames);
    else
        process_in_process(block, frames);
    record_timing(start);
}

void PluginNode::process_sandboxed(AudioBlock& block, std::uint64_t frames) noexcept {
    SandboxBackend* s = sandbox();
    // A failed link is let through even if the worker is gone, so that the failure branch below
    // can report the host's own reason instead of this general text.
    if (s == nullptr || (!s->link_failed() && !sandbox_worker_running())) {
        mark_sandbox_failed("Sandbox worker exited before audio request");
        note_block_failure(PluginFault::WorkerLost);
        pass_through();
        return;
    }
    if (block.channels != 2) {
        pass_through(); // the worker carries interleaved stereo only
        return;
    }
    // Measured before the call because the worker's output replaces the input in the same buffer.
    // A NaN sample leaves the peak unchanged, since std::max keeps its first argument when the
    // comparison is false.
    float in_peak = 0.0f;
    for (std::uint64_t i = 0; i < 2 * frames; ++i)
        in_peak = std::max(in_peak, std::fabs(block.samples[i]));
    const std::uint64_t t0 = qpc_now();
    const bool ok = s->process_interleaved(block.samples, static_cast<std::int32_t>(frames),
                                           transport_snapshot_);
    const std::uint64_t t1 = qpc_now();
    // The causes are tested from the gravest to the mildest: broken link, exception, a status
    // reported by the worker, and last a block skipped for time. The order matters because the
    // take calls consume what they return.
    if (!ok) {
        if (s->link_failed()) {
            process_fault_.store(true, std::memory_order_relaxed);
            // Copied in place: the host's own text is a string this thread must not copy.
            FixedText<kFailureTextCapacity> reason;
            if (const PluginSandboxHost* host = s->host())
                host->copy_last_error(reason);
            mark_sandbox_failed(reason.view());
            note_block_failure(PluginFault::WorkerLost);
        } else if (s->take_process_exception()) {
            // The worker caught what the plug-in threw: handled as in process.
            process_fault_.store(true, std::memory_order_relaxed);
            fail_block(PluginFault::Exception);
            last_process_us_.store(0.0, std::memory_order_relaxed);
        } else if (const sandbox::BlockStatus status = s->take_block_status();
                   status != sandbox::BlockStatus::Processed) {
            // The worker answered that its plug-in failed the block or is not active: handled
            // as a failure the plug-in reports in process.
            finish_failed_block(block, frames,
                                status == sandbox::BlockStatus::Inactive
                                    ? PluginFault::Inactive
                                    : PluginFault::ProcessFailed);
            // finish_failed_block has already reset the silence counts and moved the crossfade on,
            // so the shared pass_through below is not needed.
            return;
        } else {
            // Skipped for the audio deadline (only a device clock's block is).
            note_block_failure(PluginFault::SkippedBlock);
        }
        pass_through();
        return;
    }
    last_process_us_.store(static_cast<double>(t1 > t0 ? t1 - t0 : 0) * qpc_microseconds_per_tick(),
                           std::memory_order_relaxed);
    // Read after a successful block only, so a failed request leaves the stored latency and tail
    // as they were.
    store_sandbox_latency(s->latency_samples(), s->tail_samples());
    std::int32_t replaced = 0;
    float out_peak = 0.0f;
    // Scrubs in place and takes the peak from the scrubbed value. A block of nothing but NaN
    // therefore counts as silent output, and with a hot input it feeds the silent-success
    // watchdog.
    for (std::uint64_t i = 0; i < 2 * frames; ++i) {
        float& v = block.samples[i];
        if (!std::isfinite(v)) {
            v = 0.0f;
            ++replaced;
        }
        out_peak = std::max(out_peak, std::fabs(v));
    }
    if (replaced != 0)
        non_finite_samples_.fetch_add(replaced, std::memory_order_relaxed);
    silent_success_watchdog(in_peak, out_peak);
    // May raise the auto-bypass, yet this block still goes out processed: the halt is tested at
    // the start of process() and so applies from the next block.
    budget_check();
    finish_processed_block(block, frames, in_peak, out_peak);
}

// Updates the silence counts that may_sleep compares with its window. Silence means a peak of
// exactly 0, so a single tiny non-zero sample restarts the count on its side.
void PluginNode::finish_processed_block(AudioBlock& block, std::uint64_t frames, float in_peak,
                                        float out_peak) noexcept {
    if (in_peak == 0.0f)
        add_unless_overflow(silent_input_frames_, frames);
    else
        silent_input_frames_.store(0, std::memory_order_relaxed);
    if (out_peak == 0.0f)
        add_unless_overflow(silent_output_frames_, frames);
    else
        silent_output_frames_.store(0, std::memory_order_relaxed);
    output_silent = out_peak == 0.0f;
    bypass_crossfade(block, frames);
}

// Closes a block that the plug-in reported as failed without throwing. The silent-success streak
// restarts because this was no success, and the crossfade still advances so that a fade does not
// stall on failing blocks.
void PluginNode::finish_failed_block(AudioBlock& block, std::uint64_t frames,
                                     PluginFault cause) noexcept {
    note_block_failure(cause);
    silent_success_blocks_ = 0;
    silent_success_active_.store(false, std::memory_order_relaxed);
    pass_through();
    bypass_crossfade(block, frames);
}

// Empties the queue into drained_events_ and sends each event to the back end, returning how many
// there were for the trace. frames must be at least 1, otherwise the clamp range would be
// inverted; process() has already turned empty blocks away.
std::uint32_t PluginNode::deliver_events(std::int32_t frames) noexcept {
    const std::uint32_t n = events_.take_all(drained_events_);
    for (std::uint32_t i = 0; i < n; ++i) {
        const PendingEvent& p = drained_events_[i];
        // Callers that computed a negative offset hand it over wrapped: it acts at once.
        const auto signed_offset = static_cast<std::int64_t>(p.offset);
        // In a block of 256 frames an offset of 300 becomes 255, and a wrapped -3 becomes 0.
        // Out-of-range events are moved to the block's edge, not dropped.
        const std::int64_t offset = std::clamp<std::int64_t>(signed_offset, 0, frames - 1);
        backend_->send_event(p.event, static_cast<std::int32_t>(offset));
    }
    return n;
}

// Splits the interleaved block into planar buffers, runs the plug-in on those and interleaves the
// result back. The block itself is not written until the plug-in has succeeded, which is why every
// failure before that leaves the dry signal in place.
void PluginNode::process_in_process(AudioBlock& block, std::uint64_t frames) noexcept {
    // Buffers: the running thread's scratch set when it has one, else the node's own.
    float* in[2];
    float* out[2];
    bool fits;
    if (thread_buffers != nullptr) {
        // The pointers are fetched even after a refusal, but nothing reads or writes through them
        // until the fits test below has passed. Slots 0 and 1 serve as inputs, 2 and 3 as outputs.
        fits = thread_buffers->accepts(frames, 1); // counts a refusal itself
        for (int i = 0; i < 2; ++i) {
            in[i] = thread_buffers->data(i);
            out[i] = thread_buffers->data(2 + i);
        }
    } else {
        fits = in_left_.size() >= frames && in_right_.size() >= frames &&
               out_left_.size() >= frames && out_right_.size() >= frames;
        in[0] = in_left_.data();
        in[1] = in_right_.data();
        out[0] = out_left_.data();
        out[1] = out_right_.data();
    }
    // Comes before deliver_events, so a block refused here leaves its queued events in place for a
    // later one.
    if (!fits || block.channels < 2) {
        dropped_blocks_.fetch_add(1, std::memory_order_relaxed);
        fail_block(PluginFault::BufferGuard);
        pass_through();
        return;
    }
    const auto n = static_cast<std::int32_t>(frames);
    // Events have to reach the back end before its process call, or they would miss the block
    // their offsets refer to.
    const std::uint32_t event_count = deliver_events(n);

    const std::uint64_t stride = static_cast<std::uint64_t>(block.channels);
    float in_peak = 0.0f;
    // Only the first two channels take part. Any further channels keep their samples, because the
    // write-back uses the same stride and the same two positions.
    for (std::uint64_t f = 0; f < frames; ++f) {
        const float l = block.samples[f * stride];
        const float r = block.samples[f * stride + 1];
        in[0][f] = l;
        in[1][f] = r;
        in_peak = std::max({in_peak, std::fabs(l), std::fabs(r)});
    }
    // The scratch buffers may hold audio from an earlier use. Clearing them means a plug-in that
    // writes nothing produces silence instead of old sound.
    std::fill_n(out[0], frames, 0.0f);
    std::fill_n(out[1], frames, 0.0f);

    PlanarBlock planar;
    planar.inputs[0] = in[0];
    planar.inputs[1] = in[1];
    planar.outputs[0] = out[0];
    planar.outputs[1] = out[1];
    planar.frames = n;
    if (has_sidechain_input()) {
        planar.sidechain[0] = sidechain_left_.data();
        planar.sidechain[1] = sidechain_right_.data();
        planar.sidechain_channels = 2;
    }

    RtTraceEntry trace;
    if (rt_trace_enabled_) {
        trace.frames = static_cast<std::uint32_t>(frames);
        trace.events = static_cast<std::uint8_t>(std::min<std::uint32_t>(event_count, 255));
        measure_stereo_block(in[0], in[1], frames, trace.in_rms, trace.in_peak,
                             trace.in_non_finite);
    }

    const std::uint64_t t0 = qpc_now();
    bool ok = false;
    bool threw = false;
    // An exception can show up in two ways: thrown through this call, or caught by the back end
    // and left for take_process_exception. Both end in threw, so the handling below is the same.
    try {
        ok = backend_->process(planar);
        // The back ends catch what the plug-in throws at their instance and say so here.
        threw = !ok && backend_->take_process_exception();
    } catch (...) {
        ok = false;
        threw = true;
    }
    if (threw) {
        // The block leaves dry and the node stays out of the way until the user clears the
        // auto-bypass.
        process_fault_.store(true, std::memory_order_relaxed);
        fail_block(PluginFault::Exception);
        last_process_us_.store(0.0, std::memory_order_relaxed);
        pass_through();
        // A throwing block is traced with result -1 and without output figures, since the output
        // buffers may be half written. The normal path records 1 or 0.
        if (rt_trace_enabled_) {
            trace.result = -1;
            store_trace(trace);
        }
        return;
    }
    if (rt_trace_enabled_) {
        measure_stereo_block(out[0], out[1], frames, trace.out_rms, trace.out_peak,
                             trace.out_non_finite);
        trace.result = ok ? 1 : 0;
        store_trace(trace);
    }
    const std::uint64_t t1 = qpc_now();
    last_process_us_.store(static_cast<double>(t1 > t0 ? t1 - t0 : 0) * qpc_microseconds_per_tick(),
                           std::memory_order_relaxed);
    // Runs before the ok test, so a block that fails slowly counts against the budget like a
    // successful one.
    budget_check();

    if (!ok) {
        finish_failed_block(block, frames, PluginFault::ProcessFailed);
        return;
    }
    std::int32_t replaced = 0;
    float out_peak = 0.0f;
    for (std::uint64_t f = 0; f < frames; ++f) {
        for (int c = 0; c < 2; ++c) {
            float v = out[c][f];
            if (!std::isfinite(v)) {
                v = 0.0f;
                ++replaced;
            }
            block.samples[f * stride + static_cast<std::uint64_t>(c)] = v;
            out_peak = std::max(out_peak, std::fabs(v));
        }
    }
    const std::int32_t aux = aux_output_count_.load(std::memory_order_relaxed);
    if (aux > 0) {
        // Bounded by both the bus count and the buffers allocated, so a count larger than
        // aux_buffers_ cannot index past its end.
        for (std::int32_t k = 0; k < aux && static_cast<std::size_t>(k) < aux_buffers_.size();
             ++k) {
            const AuxBusView bus = backend_->aux_bus(k);
            std::vector<float>& dst = aux_buffers_[static_cast<std::size_t>(k)];
            const float* left = bus.channel_count > 0 ? bus.channels[0] : nullptr;
            // A mono bus plays on both sides, and a bus without channels is written as zeros, so
            // no earlier audio stays in the buffer.
            const float* right = bus.channel_count > 1 ? bus.channels[1] : left;
            for (std::uint64_t f = 0; f < frames && 2 * f + 1 < dst.size(); ++f) {
                float l = left ? left[f] : 0.0f;
                float r = right ? right[f] : 0.0f;
                if (!std::isfinite(l)) {
                    l = 0.0f;
                    ++replaced;
                }
                if (!std::isfinite(r)) {
                    r = 0.0f;
                    ++replaced;
                }
                dst[2 * f] = l;
                dst[2 * f + 1] = r;
            }
        }
        aux_outputs_valid_ = true;
    }
    if (replaced != 0)
        non_finite_samples_.fetch_add(replaced, std::memory_order_relaxed);
    silent_success_watchdog(in_peak, out_peak);
    finish_processed_block(block, frames, in_peak, out_peak);
}

// Raises the auto-bypass when a plug-in takes more than half of the block's time three times
// running. With a budget of 10000 µs, blocks of 6000, 6000 and 6000 trip it, while 6000, 6000,
// 4000 starts the count over.
void PluginNode::budget_check() noexcept {
    // Without a device clock (an offline render, a test block) a block has no budget: a
    // plug-in slowed by a loaded machine, or one too heavy to keep up live, must not drop out
    // part-way through a render. Its live count is left as it was.
    if (!caller_has_device_clock())
        return;
    // Each grace block also clears the streak, so slow blocks from before or during the grace
    // period cannot add up with later ones.
    if (grace_blocks_ > 0) {
        --grace_blocks_;
        over_budget_blocks_ = 0;
        return;
    }
    const double budget = budget_us();
    if (budget > 0.0 && last_process_us() > 0.5 * budget) {
        if (++over_budget_blocks_ >= 3) {
            budget_tripped_.store(true, std::memory_order_relaxed);
            raise_auto_bypass(PluginFault::OverBudget);
        }
        return;
    }
    over_budget_blocks_ = 0;
}

// Flags a plug-in that claims success while turning audible input into pure silence for 64 blocks
// in a row. The input must peak above 0.0001, about -80 dBFS, and the output must be exactly 0.
// Any other block, including one with quiet input, ends the streak.
void PluginNode::silent_success_watchdog(float in_peak, float out_peak) noexcept {
    if (in_peak > 0.0001f && out_peak == 0.0f) {
        // The count stops at 64, so it cannot overflow however long the condition lasts.
        if (silent_success_blocks_ < 64)
            ++silent_success_blocks_;
        if (silent_success_blocks_ == 64)
            silent_success_active_.store(true, std::memory_order_relaxed);
        return;
    }
    silent_success_blocks_ = 0;
    silent_success_active_.store(false, std::memory_order_relaxed);
}

// Copies the sidechain for the next block into the node's own planar buffers, so the caller's
// memory is not needed afterwards. Call it before process() with the same frame count, because
// process() does not compare the two. Unusable input clears the pending mark, and the block then
// runs without a sidechain.
void PluginNode::set_sidechain_input(const float* samples, std::uint64_t frames,
                                     std::int32_t channels) {
    if (samples == nullptr || channels <= 0 || sidechain_left_.size() < frames ||
        sidechain_right_.size() < frames) {
        sidechain_pending_.store(false, std::memory_order_relaxed);
        return;
    }
    const std::uint64_t stride = static_cast<std::uint64_t>(channels);
    for (std::uint64_t f = 0; f < frames; ++f) {
        sidechain_left_[f] = samples[f * stride];
        // A mono source feeds both sides; of a source with more than two channels, the first two
        // are used.
        sidechain_right_[f] = channels == 1 ? samples[f * stride] : samples[f * stride + 1];
    }
    sidechain_pending_.store(true, std::memory_order_relaxed);
}

// Returns interleaved stereo owned by the node, or null if the last block produced no auxiliary
// audio. The contents hold until the next process() call.
const float* PluginNode::aux_output(std::int32_t index) const {
    if (!aux_outputs_valid_ || index < 0 || static_cast<std::size_t>(index) >= aux_buffers_.size())
        return nullptr;
    return aux_buffers_[static_cast<std::size_t>(index)].data();
}

bool PluginNode::requires_callback_thread() const {
    return is_sandboxed() || serial_process_only();
}

bool PluginNode::may_sleep(bool input_silent_now, std::uint64_t /*frames*/) const noexcept {
    // Anything that could make the next block audible or needs the plug-in to run vetoes sleep: a
    // running fade, a waiting sidechain, a touched parameter. Auxiliary outputs veto it too, as
    // the silence counts cover the main pair alone.
    if (!input_silent_now || is_offline_placeholder() || is_bypassed() || is_auto_bypassed() ||
        bypass_ramp_frames_.load(std::memory_order_relaxed) > 0 ||
        sidechain_pending_.load(std::memory_order_relaxed) ||
        param_touched_.load(std::memory_order_relaxed) ||
        aux_output_count_.load(std::memory_order_relaxed) > 0 ||
        sleep_override() == PluginSleepOverride::Never)
        return false;
    // Allow needs a usable back end, Auto a back end that declares silence.
    if (!backend_ || !backend_->is_loaded())
        return false;
    if (sleep_override() == PluginSleepOverride::Auto && !backend_->declares_silence())
        return false;
    if (events_.size() > 0)
        return false;
    const std::int64_t tail = tail_samples();
    if (tail < 0)
        return false; // an infinite tail never settles
    // Both counts must cover the longer of the silence window and the tail. With a window of 48000
    // and a tail of 1000, blocks of 512 frames qualify after 94 silent ones, since 93 reach only
    // 47616.
    const std::uint64_t window = std::max(silence_window_frames_, static_cast<std::uint64_t>(tail));
    return silent_input_frames_.load(std::memory_order_relaxed) >= window &&
           silent_output_frames_.load(std::memory_order_relaxed) >= window;
}

// Answers from the override and the plug-in's declaration alone, without looking at the current
// signal. Allow gives true even without a usable back end, a case in which may_sleep still
// refuses.
bool PluginNode::declares_may_sleep() const noexcept {
    switch (sleep_override()) {
    case PluginSleepOverride::Never:
        return false;
    case PluginSleepOverride::Allow:
        return true;
    case PluginSleepOverride::Auto:
        break;
    }
    // Sandboxed, or no instance to declare it: false.
    return backend_ && backend_->is_loaded() && backend_->declares_silence();
}

// Accounts for a block that is slept through instead of processed; the plug-in is not called.
// False means nothing was changed and the block still needs process(), which also clears asleep_.
bool PluginNode::try_sleep(std::uint64_t frames) {
    if (!may_sleep(input_silent, frames))
        return false;
    sleep_blocks_.fetch_add(1, std::memory_order_relaxed);
    // Relaxed: as in process.
    asleep_.store(true, std::memory_order_relaxed);
    // Slept frames are silent on both sides, so the counts keep growing and the node still
    // qualifies if the required window gets longer.
    if (frames > 0) {
        add_unless_overflow(silent_input_frames_, frames);
        add_unless_overflow(silent_output_frames_, frames);
    }
    return true;
}

} // namespace sorvel
