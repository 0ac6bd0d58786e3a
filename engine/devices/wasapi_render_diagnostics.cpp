/*
 * Collects counters, clock readings and a byte fingerprint around one WASAPI render stream, and
 * hands out consistent copies of them. The render thread runs process_output_buffer for a cycle:
 * acquire the clock, run an armed stall, sample padding, get the buffer, fill it, release it. Its
 * updates sit between enter() and leave(), which snapshot() uses to detect a torn copy and which
 * reset() and set_enabled(false) wait out. arm_stall() publishes its request under a separate lock
 * and sequence. render_diagnostics_record then turns the flat snapshot into the engine's own
 * record. Device calls are still made while recording is disabled.
 */
#include "engine/devices/wasapi_render_diagnostics.h"

#include "engine/devices/audio_library.h"
#include "engine/platform/clock.h"
#include "engine/platform/thread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

namespace sorvel {

// Every word is read and written with sequentially consistent atomic operations (the default
// order below): the write and control sequences order a snapshot's copy against the writers'
// updates (a writer's sequence increments bracket its stores; the reader's fence sits between
// its copy and its second sequence read), and the flags the control side exchanges (enabled,
// stall_armed, the control lock) pair with the render thread's reads of them.
struct WasapiRenderDiagnosticsBlock::Words {
    using U32 = std::atomic<std::uint32_t>;
    using U64 = std::atomic<std::uint64_t>;
    using I32 = std::atomic<std::int32_t>;
    using I64 = std::atomic<std::int64_t>;
    // control words (never cleared by a reset)
    U32 enabled{0}, writers{0}, write_seq{0}, control_lock{0}, control_seq{0};
    // buffer_held is set by a recorded successful GetBuffer and cleared by a recorded successful
    // ReleaseBuffer. While it is 1, arm_stall refuses and a triggered stall does not sleep.
    U32 render_started{0}, buffer_held{0}, clock_attempted{0};
    U32 reset_generation{0}, clock_available{0};
    U32 fence{0}; // a full fence as a sequentially consistent read-modify-write (TSan models it)
    U64 clock_frequency{0};
    // the device's dry-spell count at the render thread's last look (render thread only; kept
    // over a reset, so a spell that begins after it is counted in the new interval)
    U64 dry_spells_seen{0};
    // task bookkeeping (cleared at start)
    U32 mmcss_thread_id{0}, registration_attempted{0}, registration_succeeded{0};
    // handle_active falls to 0 on a revert whether or not the revert worked; revert_succeeded
    // holds the outcome.
    U32 handle_active{0}, revert_attempted{0}, revert_succeeded{0};
    // cleared with the block
    U32 prev_valid{0};
    // Working values for clock_sample that the snapshot does not export. The prev_ pair means
    // something only while prev_valid is 1, and released_at_baseline only while coverage_valid is
    // 1.
    U64 released_at_baseline{0}, prev_position{0}, prev_qpc{0};
    // A minimum of 0 says nothing until padding_samples is above 0, because the first sample seeds
    // both limits.
    U32 last_padding{0}, min_padding{0}, max_padding{0}, padding_samples{0};
    U64 padding_calls{0}, padding_failures{0}, get_buffer_calls{0}, get_buffer_failures{0};
    U64 too_large{0}, too_large_skips{0}, null_skips{0}, release_calls{0}, release_failures{0};
    U64 frames_released{0}, bytes_released{0}, zero_padding{0}, depletion{0}, wait_timeouts{0};
    U64 unexpected_stops{0};
    U32 coverage_valid{0};
    U64 position_calls{0}, position_failures{0}, last_position{0}, last_qpc{0};
    U64 position_regressions{0}, qpc_regressions{0}, baseline_position{0}, baseline_padding{0};
    // Deficits are in frames and come from clock_sample. deficit_events is raised from the
    // device's dry spells instead, so it can grow while current_deficit stays 0.
    U64 deficit_events{0}, current_deficit{0}, max_deficit{0}, correlation_samples{0};
    // Signed and in 100 ns units: positive when the device clock advanced further than the
    // performance counter between two samples, negative when it fell behind.
    I64 last_correlation_error{0};
    U64 max_correlation_error{0};
    // Running hash state carried from buffer to buffer, so it must restart from the seeds and not
    // from zero when the block is cleared.
    U64 lane1{kFingerprintSeed1}, lane2{kFingerprintSeed2}, fingerprint_bytes{0};
    // A stall moves from armed to in_progress to completed. in_progress is also what reset and
    // disable wait on, so it has to return to 0 on every path that set it.
    U32 stall_armed{0}, stall_in_progress{0}, stall_completed{0}, stall_requested_ms{0};
    U32 stall_boundary{0}, stall_safe{0}, stall_held{0}, stall_thread{0};
    // stall_arms and stall_triggers also act as latches: arm_stall refuses while either is
    // nonzero, which limits the block to one stall between clears.
    U64 stall_arms{0}, stall_triggers{0}, stall_completions{0}, stall_ticks{0};
    U64 stall_frequency{0}, stall_microseconds{0}, stall_padding_calls{0};
    U64 stall_get_buffer_calls{0}, stall_release_calls{0};
    I32 last_padding_hr{0}, last_get_buffer_hr{0}, last_release_hr{0}, last_clock_hr{0};
};

namespace {

// Raises a maximum without losing a concurrent raise. A failed exchange reloads seen, so the loop
// ends either when the value is stored or when the word already holds at least that much.
template <class A>
void raise_to(A& word, typename A::value_type value) noexcept {
    auto seen = word.load();
    while (seen < value && !word.compare_exchange_weak(seen, value)) {
    }
}

// Converts a count at one rate to another, rounding down. Whole seconds and the remainder are
// multiplied separately so that large counts do not overflow as units * per_second_out would. With
// 25,000,000 units at 10,000,000 per second and 1,000,000 out, the remainder gives 500,000 and the
// two whole seconds 2,000,000, so 2,500,000. The frequency must not be 0; callers check that
// first.
std::uint64_t scaled(std::uint64_t units, std::uint64_t per_second_out, std::uint64_t frequency) {
    return (units % frequency) * per_second_out / frequency + (units / frequency) * per_second_out;
}

} // namespace

// The block owns words_ through a raw pointer for its whole lifetime, and the destructor frees it.
WasapiRenderDiagnosticsBlock::WasapiRenderDiagnosticsBlock(const RenderStreamShape& shape)
    : shape_(shape), words_(new Words) {}

// Does not wait for writers or a running stall, so no thread may still be inside a method when the
// block is destroyed.
WasapiRenderDiagnosticsBlock::~WasapiRenderDiagnosticsBlock() {
    delete words_;
}

// Opens a recorded update. On true the caller must call leave() exactly once; on false it must
// touch none of the recorded counters and must not call leave().
bool WasapiRenderDiagnosticsBlock::enter() noexcept {
    Words& w = *words_;
    if (w.enabled.load() == 0)
        return false;
    // Announce first, then look at enabled again. A disabling thread does the reverse, clearing
    // enabled and then reading writers, so at least one side sees the other: either this writer
    // backs out or the disabler waits for it.
    w.writers.fetch_add(1);
    if (w.enabled.load() == 0) { // a disable or reset came between: it waits for writers
        w.writers.fetch_sub(1);
        return false;
    }
    w.write_seq.fetch_add(1); // odd: readers retry
    return true;
}

// The sequence must turn even before the writer count drops. In the other order, reset could see
// no writers while the sequence was still odd, and its own increment would make it even during the
// clearing.
void WasapiRenderDiagnosticsBlock::leave() noexcept {
    words_->write_seq.fetch_add(1);
    words_->writers.fetch_sub(1);
}

// Expects recording to be off, writers gone and write_seq odd, as reset arranges. The lists are
// explicit, so a new counter in Words survives a reset until it is added here. The enable flag,
// locks, sequences, clock availability and frequency, buffer_held and the MMCSS words are left out
// on purpose of their longer life.
void WasapiRenderDiagnosticsBlock::clear() noexcept {
    Words& w = *words_;
    for (auto* word :
         {&w.prev_valid, &w.last_padding, &w.min_padding, &w.max_padding, &w.padding_samples,
          &w.coverage_valid, &w.stall_armed, &w.stall_in_progress, &w.stall_completed,
          &w.stall_requested_ms, &w.stall_boundary, &w.stall_safe, &w.stall_held, &w.stall_thread})
        word->store(0);
    for (auto* word : {&w.released_at_baseline,
                       &w.prev_position,
                       &w.prev_qpc,
                       &w.padding_calls,
                       &w.padding_failures,
                       &w.get_buffer_calls,
                       &w.get_buffer_failures,
                       &w.too_large,
                       &w.too_large_skips,
                       &w.null_skips,
                       &w.release_calls,
                       &w.release_failures,
                       &w.frames_released,
                       &w.bytes_released,
                       &w.zero_padding,
                       &w.depletion,
                       &w.wait_timeouts,
                       &w.unexpected_stops,
                       &w.position_calls,
                       &w.position_failures,
                       &w.last_position,
                       &w.last_qpc,
                       &w.position_regressions,
                       &w.qpc_regressions,
                       &w.baseline_position,
                       &w.baseline_padding,
                       &w.deficit_events,
                       &w.current_deficit,
                       &w.max_deficit,
                       &w.correlation_samples,
                       &w.max_correlation_error,
                       &w.fingerprint_bytes,
                       &w.stall_arms,
                       &w.stall_triggers,
                       &w.stall_completions,
                       &w.stall_ticks,
                       &w.stall_frequency,
                       &w.stall_microseconds,
                       &w.stall_padding_calls,
                       &w.stall_get_buffer_calls,
                       &w.stall_release_calls})
        word->store(0);
    w.last_correlation_error.store(0);
    for (auto* word :
         {&w.last_padding_hr, &w.last_get_buffer_hr, &w.last_release_hr, &w.last_clock_hr})
        word->store(0);
    // The fingerprint starts over together with fingerprint_bytes, so equal byte streams recorded
    // after two different resets give equal lanes.
    w.lane1.store(kFingerprintSeed1);
    w.lane2.store(kFingerprintSeed2);
}

// Call only after enabled has been set to 0, otherwise new writers can keep arriving. An arm_stall
// that takes the lock after this check sees enabled at 0 and arms nothing. A thread between its
// own enter() and leave() must not come here, as it would wait for itself.
void WasapiRenderDiagnosticsBlock::wait_for_quiet() const noexcept {
    while (words_->control_lock.load() != 0)
        std::this_thread::yield();
    while (words_->writers.load() != 0)
        std::this_thread::yield();
}

// Copies the block optimistically: note both sequences, copy, then accept only if neither moved.
// With write_seq at 6 before and 8 after, a whole update ran during the copy, so it is thrown away
// and repeated. There is no retry limit, and the caller must set r->size before the call.
int WasapiRenderDiagnosticsBlock::snapshot(PaWasapiRenderDiagnostics* r, bool running,
                                           const sim::RenderClient* client) const {
    if (!r)
        return audio_error::kBadBufferPtr;
    // The caller's structure must be at least as large as this one. A larger one is accepted, but
    // its size field is rewritten below and its extra bytes stay untouched.
    if (r->size < sizeof(PaWasapiRenderDiagnostics))
        return -9990; // paBufferTooSmall
    const Words& w = *words_;
    for (;;) {
        const std::uint32_t control = w.control_seq.load();
        const std::uint32_t write = w.write_seq.load();
        // An odd value in either sequence means an update is under way, so copying now would be
        // wasted work.
        if ((control | write) & 1u) {
            std::this_thread::yield();
            continue;
        }
        // Zeroing is repeated on each attempt and starts after the first 12 bytes, so nothing from
        // a discarded copy stays in the rest of the structure.
        std::memset(reinterpret_cast<unsigned char*>(r) + 12, 0, sizeof(*r) - 12);
        r->size = sizeof(*r);
        r->version = 2;
        r->supported = 1;
        r->enabled = w.enabled.load() != 0;
        r->stream_running = running;
        r->event_driven = shape_.event_driven;
        r->shared_mode = shape_.shared_mode;
        r->reset_generation = w.reset_generation.load();
        // Without a client the shape of the buffer is reported as 0, while the counters are still
        // copied.
        r->buffer_size_frames = client ? client->buffer_frames() : 0;
        r->block_align_bytes = client ? client->block_align() : 0;
        r->last_padding_frames = w.last_padding.load();
        r->min_padding_frames = w.min_padding.load();
        r->max_padding_frames = w.max_padding.load();
        r->padding_sample_count = w.padding_samples.load();
        r->get_current_padding_calls = w.padding_calls.load();
        r->get_current_padding_failures = w.padding_failures.load();
        r->get_buffer_calls = w.get_buffer_calls.load();
        r->get_buffer_failures = w.get_buffer_failures.load();
        r->get_buffer_too_large = w.too_large.load();
        r->get_buffer_too_large_skips = w.too_large_skips.load();
        r->get_buffer_null_skips = w.null_skips.load();
        r->release_buffer_calls = w.release_calls.load();
        r->release_buffer_failures = w.release_failures.load();
        r->frames_released = w.frames_released.load();
        r->bytes_released = w.bytes_released.load();
        r->zero_padding_observations = w.zero_padding.load();
        r->queue_depletion_events = w.depletion.load();
        r->event_wait_timeouts = w.wait_timeouts.load();
        r->unexpected_stream_stops = w.unexpected_stops.load();
        r->clock_available = w.clock_available.load() != 0;
        r->coverage_valid = w.coverage_valid.load() != 0;
        r->clock_get_position_calls = w.position_calls.load();
        r->clock_get_position_failures = w.position_failures.load();
        r->clock_frequency = w.clock_frequency.load();
        r->last_clock_position = w.last_position.load();
        r->last_clock_qpc_position = w.last_qpc.load();
        r->clock_position_regressions = w.position_regressions.load();
        r->clock_qpc_regressions = w.qpc_regressions.load();
        r->coverage_baseline_position = w.baseline_position.load();
        r->coverage_baseline_padding_frames = w.baseline_padding.load();
        r->coverage_deficit_events = w.deficit_events.load();
        r->current_coverage_deficit_frames = w.current_deficit.load();
        r->max_coverage_deficit_frames = w.max_deficit.load();
        r->clock_correlation_samples = w.correlation_samples.load();
        r->last_clock_correlation_error_100ns = w.last_correlation_error.load();
        r->max_abs_clock_correlation_error_100ns = w.max_correlation_error.load();
        r->fingerprint_lane1 = w.lane1.load();
        r->fingerprint_lane2 = w.lane2.load();
        r->fingerprint_bytes = w.fingerprint_bytes.load();
        r->stall_armed = w.stall_armed.load() != 0;
        r->stall_in_progress = w.stall_in_progress.load() != 0;
        r->stall_completed = w.stall_completed.load() != 0;
        r->stall_requested_milliseconds = w.stall_requested_ms.load();
        r->stall_boundary = w.stall_boundary.load();
        r->stall_safe_boundary = w.stall_safe.load() != 0;
        r->stall_render_buffer_held_at_trigger = w.stall_held.load() != 0;
        r->stall_trigger_thread_id = w.stall_thread.load();
        r->stall_arm_count = w.stall_arms.load();
        r->stall_trigger_count = w.stall_triggers.load();
        r->stall_completion_count = w.stall_completions.load();
        r->stall_observed_qpc_ticks = w.stall_ticks.load();
        r->stall_qpc_frequency = w.stall_frequency.load();
        r->stall_observed_microseconds = w.stall_microseconds.load();
        r->stall_padding_calls_at_trigger = w.stall_padding_calls.load();
        r->stall_get_buffer_calls_at_trigger = w.stall_get_buffer_calls.load();
        r->stall_release_buffer_calls_at_trigger = w.stall_release_calls.load();
        r->last_get_current_padding_hresult = w.last_padding_hr.load();
        r->last_get_buffer_hresult = w.last_get_buffer_hr.load();
        r->last_release_buffer_hresult = w.last_release_hr.load();
        r->last_clock_hresult = w.last_clock_hr.load();
        words_->fence.fetch_add(0); // full fence: the copy before the second sequence reads
        if (w.write_seq.load() == write && w.control_seq.load() == control)
            return audio_error::kNoError;
    }
}

// Starts a new measuring interval. It turns recording off, waits for writers and for a running
// stall, clears, and restores the earlier enable state. It can therefore block for about the 250
// ms of a stall, and a block that was disabled stays disabled.
int WasapiRenderDiagnosticsBlock::reset() {
    Words& w = *words_;
    const std::uint32_t was_enabled = w.enabled.exchange(0);
    wait_for_quiet();
    // The order matters: with recording off and arm_stall finished, dropping the armed flag means
    // no new stall can be claimed, so the wait below has an end.
    w.stall_armed.store(0);
    while (w.stall_in_progress.load() != 0)
        std::this_thread::yield();
    // Makes the sequence odd during the clearing, so a snapshot sees either the old counters with
    // the old generation or zeros with the new one.
    w.write_seq.fetch_add(1);
    clear();
    w.reset_generation.fetch_add(1);
    w.write_seq.fetch_add(1);
    // Restored last, so that no writer adds to a counter that is still to be cleared.
    if (was_enabled)
        w.enabled.store(1);
    return audio_error::kNoError;
}

// Enabling resumes on top of the existing counters; only reset clears them. Disabling returns once
// recorded updates and any running stall have ended.
int WasapiRenderDiagnosticsBlock::set_enabled(bool enabled) {
    Words& w = *words_;
    if (enabled) {
        w.enabled.store(1);
        return audio_error::kNoError;
    }
    w.enabled.store(0);
    wait_for_quiet();
    w.stall_armed.store(0);
    while (w.stall_in_progress.load() != 0)
        std::this_thread::yield();
    // Releases are not recorded while disabled, so a flag left at 1 would go stale and make
    // arm_stall refuse after recording is enabled again.
    w.buffer_held.store(0);
    return audio_error::kNoError;
}

// Requests one 250 ms pause of the render thread, which run_stall carries out at the start of a
// later cycle. It takes just that length, an output-only stream that is running, and a working
// performance counter. The cheap checks come first; those that can race are repeated under the
// lock.
int WasapiRenderDiagnosticsBlock::arm_stall(std::int32_t milliseconds, bool running) {
    Words& w = *words_;
    if (milliseconds != 250)
        return audio_error::kInvalidFlag;
    if (shape_.has_input)
        return audio_error::kBadIODeviceCombination;
    if (!running || w.render_started.load() == 0)
        return audio_error::kStreamIsStopped;
    const std::uint64_t frequency = qpc_frequency();
    if (frequency == 0)
        return audio_error::kUnanticipatedHostError;
    std::uint32_t free = 0;
    // Tried once and not waited for: a second caller arriving while one is arming gets
    // kInvalidFlag at once.
    if (!w.control_lock.compare_exchange_strong(free, 1))
        return audio_error::kInvalidFlag;
    // Odd while the request is written, so a snapshot cannot show an arm count without the
    // matching armed flag. The increment after the checks runs on the refused path too, keeping
    // the sequence even at rest.
    w.control_seq.fetch_add(1);
    int result = audio_error::kNoError;
    // Recording may have been disabled or the stream stopped since the first checks. Because
    // disable waits for this lock, a request accepted here is withdrawn by that disable, not left
    // armed behind it.
    if (w.enabled.load() == 0 || !running || w.render_started.load() == 0) {
        result = audio_error::kStreamIsStopped;
    } else if (w.stall_armed.load() != 0 || w.stall_in_progress.load() != 0 ||
               w.buffer_held.load() != 0 || w.stall_arms.load() != 0 ||
               w.stall_triggers.load() != 0) {
        result = audio_error::kInvalidFlag;
    } else {
        w.stall_requested_ms.store(250);
        w.stall_frequency.store(frequency);
        w.stall_arms.fetch_add(1);
        w.fence.fetch_add(0); // full fence: the stall's settings before its armed flag
        w.stall_armed.store(1);
    }
    w.control_seq.fetch_add(1);
    w.control_lock.store(0);
    return result;
}

// Reads each word separately without the sequence check, so a call during registration can return
// a mix of earlier and later values. It works whether or not recording is enabled.
void WasapiRenderDiagnosticsBlock::thread_info(PaWasapiRealtimeThreadInfo* info) const {
    const Words& w = *words_;
    info->portaudio_thread_id = processing_thread_id_.load();
    info->mmcss_thread_id = w.mmcss_thread_id.load();
    info->requested_priority = static_cast<std::uint32_t>(shape_.requested_priority);
    info->registration_attempted = w.registration_attempted.load();
    info->registration_succeeded = w.registration_succeeded.load();
    info->mmcss_handle_active = w.handle_active.load();
    info->revert_attempted = w.revert_attempted.load();
    info->revert_succeeded = w.revert_succeeded.load();
}

// Forgets the previous run's registration outcome. This bookkeeping is apart from the interval
// counters, so a reset does not erase it and a start does not erase the counters.
void WasapiRenderDiagnosticsBlock::stream_starting() {
    Words& w = *words_;
    for (auto* word : {&w.mmcss_thread_id, &w.registration_attempted, &w.registration_succeeded,
                       &w.handle_active, &w.revert_attempted, &w.revert_succeeded})
        word->exchange(0);
}

// Must run on the thread that is being registered, because mmcss_thread_id is taken from the
// calling thread while thread_id is supplied by the caller.
void WasapiRenderDiagnosticsBlock::mmcss_registering(std::uint32_t thread_id) {
    processing_thread_id_.store(thread_id);
    words_->mmcss_thread_id.exchange(current_thread_id());
    words_->registration_attempted.exchange(1);
}

void WasapiRenderDiagnosticsBlock::mmcss_registered(bool got_handle) {
    words_->registration_succeeded.exchange(got_handle ? 1 : 0);
    words_->handle_active.exchange(got_handle ? 1 : 0);
}

void WasapiRenderDiagnosticsBlock::mmcss_reverted(bool revert_ok) {
    words_->revert_attempted.exchange(1);
    words_->revert_succeeded.exchange(revert_ok ? 1 : 0);
    words_->handle_active.exchange(0);
}

// Opens the gate for padding statistics and stalls. Before it, padding queries are counted but do
// not enter the minimum, maximum or clock coverage.
void WasapiRenderDiagnosticsBlock::render_started() {
    words_->render_started.store(1);
}

// Withdraws a stall that has not begun and does not wait for one that is sleeping. stall_arms
// keeps its value, so arming again after a restart first needs a reset.
void WasapiRenderDiagnosticsBlock::stream_stopping() {
    words_->render_started.store(0);
    words_->stall_armed.store(0);
    words_->buffer_held.store(0);
}

// The clock belongs to the released interfaces. Clearing clock_attempted as well lets
// acquire_clock try again on the next client.
void WasapiRenderDiagnosticsBlock::interfaces_released() {
    words_->clock_available.store(0);
    words_->clock_attempted.store(0);
    words_->clock_frequency.store(0);
}

void WasapiRenderDiagnosticsBlock::thread_failed() {
    if (enter()) {
        words_->unexpected_stops.fetch_add(1);
        leave();
    }
}

// Makes one attempt per set of interfaces. A failed or zero frequency leaves clock_available at 0
// and is not retried each cycle. Since the attempt is marked inside enter(), a disabled block does
// not use it up.
void WasapiRenderDiagnosticsBlock::acquire_clock(sim::RenderClient& client) noexcept {
    Words& w = *words_;
    if (w.clock_available.load() != 0 || w.clock_attempted.load() != 0)
        return;
    if (!enter())
        return;
    std::uint32_t not_yet = 0;
    if (w.clock_attempted.compare_exchange_strong(not_yet, 1)) {
        w.clock_available.store(0);
        w.clock_frequency.store(0);
        w.last_clock_hr.store(sim::kSOk); // GetService(IAudioClock)
        std::uint64_t frequency = 0;
        const sim::Hresult hr = client.clock_frequency(&frequency);
        w.last_clock_hr.store(hr);
        if (!sim::failed(hr) && frequency != 0) {
            // The frequency is stored before the available flag, so whoever sees the flag set also
            // finds the frequency.
            w.clock_frequency.store(frequency);
            w.clock_available.store(1);
        }
    }
    leave();
}

// Runs at the top of a render cycle, before the padding query and GetBuffer. It claims
// in_progress, consumes the armed flag, records the state at the trigger, and sleeps only if no
// buffer is held.
void WasapiRenderDiagnosticsBlock::run_stall() noexcept {
    Words& w = *words_;
    if (w.enabled.load() == 0 || w.stall_armed.load() == 0 || w.render_started.load() == 0)
        return;
    std::uint32_t idle = 0;
    if (!w.stall_in_progress.compare_exchange_strong(idle, 1))
        return;
    std::uint32_t requested = 0;
    // Starts as true so that a failed claim below, whether through a disable, a withdrawn request
    // or a refused enter(), skips the sleep.
    bool held = true;
    std::uint64_t frequency = 0;
    std::uint32_t armed = 1;
    // Once in_progress is set, enabled is read again, since a reset may have begun in between. The
    // exchange takes the request from 1 to 0, so it can trigger just once.
    if (w.enabled.load() != 0 && w.stall_armed.compare_exchange_strong(armed, 0) && enter()) {
        requested = w.stall_requested_ms.load();
        held = w.buffer_held.load() != 0;
        w.stall_boundary.store(1);
        w.stall_safe.store(held ? 0 : 1);
        w.stall_held.store(held ? 1 : 0);
        w.stall_thread.store(current_thread_id());
        // These are the counts before this cycle's own calls. Comparing them with later values
        // shows how many calls followed the stall.
        w.stall_padding_calls.store(w.padding_calls.load());
        w.stall_get_buffer_calls.store(w.get_buffer_calls.load());
        w.stall_release_calls.store(w.release_calls.load());
        w.stall_triggers.fetch_add(1);
        frequency = w.stall_frequency.load();
        leave();
    }
    // The sleep lies outside enter() and leave(). Held inside, write_seq would stay odd and each
    // snapshot would spin for the full 250 ms. A held buffer leaves a trigger without a
    // completion.
    if (!held && requested == 250 && frequency != 0) {
        const std::uint64_t t0 = qpc_now();
        std::this_thread::sleep_for(std::chrono::milliseconds(250)); // the armed stall itself
        const std::uint64_t t1 = qpc_now();
        std::uint64_t ticks = 0, microseconds = 0;
        // A missing or backward counter reading gives 0 ticks instead of a huge unsigned
        // difference. As an example, 2,503,000 ticks at 10,000,000 per second are recorded as
        // 250,300 microseconds.
        if (t0 != 0 && t1 != 0 && t1 >= t0) {
            ticks = t1 - t0;
            microseconds = scaled(ticks, 1'000'000, frequency);
        }
        // If recording was disabled or a reset began during the sleep, this enter() fails and the
        // stall is not marked complete.
        if (enter()) {
            w.stall_ticks.store(ticks);
            w.stall_microseconds.store(microseconds);
            w.stall_completed.store(1);
            w.stall_completions.fetch_add(1);
            leave();
        }
    }
    w.stall_in_progress.store(0);
}

// Turns the device's running total into new events. If 3 were seen and the device now reports 5,
// both counters rise by 2. A caller passing counting as true must be between enter() and leave().
void WasapiRenderDiagnosticsBlock::note_dry_spells(const sim::RenderClient& client,
                                                   bool counting) noexcept {
    Words& w = *words_;
    const std::uint64_t spells = client.dry_spells();
    // The total is remembered even when not counting, so spells that pass while recording is off
    // are not charged to the next recorded call.
    const std::uint64_t seen = w.dry_spells_seen.exchange(spells);
    if (!counting || spells <= seen)
        return;
    // Counted from the device itself: its silence is a depletion however the render thread's
    // samples fall around it, also before a reset's first padding sample sets a baseline.
    w.depletion.fetch_add(spells - seen);
    w.deficit_events.fetch_add(spells - seen);
}

// The device is asked and its result returned whether or not recording is on; only the bookkeeping
// depends on enter(). The clock sample comes right after the padding query because the pair forms
// the coverage baseline.
sim::Hresult WasapiRenderDiagnosticsBlock::sample_padding(sim::RenderClient& client,
                                                          std::uint32_t* padding) noexcept {
    Words& w = *words_;
    const bool counting = enter();
    const sim::Hresult hr = client.get_current_padding(padding);
    note_dry_spells(client, counting);
    if (!counting)
        return hr;
    w.padding_calls.fetch_add(1);
    w.last_padding_hr.store(hr);
    if (sim::failed(hr)) {
        w.padding_failures.fetch_add(1);
    } else if (w.render_started.load() != 0) {
        w.last_padding.store(*padding);
        // Seeding from the first sample is needed because the cleared minimum is 0 and would stay
        // there. Samples of 480 and then 960 give a minimum of 480 and a maximum of 960.
        if (w.padding_samples.load() == 0) {
            w.min_padding.store(*padding);
            w.max_padding.store(*padding);
        } else {
            w.min_padding.store(std::min(w.min_padding.load(), *padding));
            w.max_padding.store(std::max(w.max_padding.load(), *padding));
        }
        w.padding_samples.fetch_add(1);
        if (*padding == 0)
            w.zero_padding.fetch_add(1);
        clock_sample(client, true, *padding);
    }
    leave();
    return hr;
}

// Counts the query and its failures but leaves the minimum, maximum and coverage baseline alone,
// as those describe samples taken at the start of a render cycle.
sim::Hresult WasapiRenderDiagnosticsBlock::latency_padding(sim::RenderClient& client,
                                                           std::uint32_t* padding) {
    Words& w = *words_;
    const bool counting = enter();
    const sim::Hresult hr = client.get_current_padding(padding);
    note_dry_spells(client, counting);
    if (counting) {
        w.padding_calls.fetch_add(1);
        w.last_padding_hr.store(hr);
        if (sim::failed(hr))
            w.padding_failures.fetch_add(1);
        leave();
    }
    return hr;
}

// Compares the device clock with the previous sample and with the frames handed over since a
// baseline. The caller must be inside enter() and leave(). Only a call with padding_sample set can
// establish the baseline, since it alone knows how many frames were queued.
void WasapiRenderDiagnosticsBlock::clock_sample(sim::RenderClient& client, bool padding_sample,
                                                std::uint32_t padding) noexcept {
    Words& w = *words_;
    if (w.clock_available.load() == 0)
        return;
    w.position_calls.fetch_add(1);
    std::uint64_t p = 0, q = 0;
    const sim::Hresult hr = client.clock_position(&p, &q);
    w.last_clock_hr.store(hr);
    // A failed reading leaves the previous pair in place, so the next good sample is compared
    // across the gap.
    if (sim::failed(hr)) {
        w.position_failures.fetch_add(1);
        return;
    }
    w.last_position.store(p);
    w.last_qpc.store(q);
    const std::uint64_t f = w.clock_frequency.load();
    const std::uint64_t released = w.frames_released.load();
    if (w.prev_valid.load() != 0) {
        const std::uint64_t p0 = w.prev_position.load(), q0 = w.prev_qpc.load();
        // A position that moved backwards makes the baseline useless, so coverage is dropped. If
        // this is a padding sample, a new baseline is taken further down in the same call. The
        // recorded maximum deficit is kept.
        if (p < p0) {
            w.position_regressions.fetch_add(1);
            w.coverage_valid.store(0);
            w.current_deficit.store(0);
        } else if (q < q0) {
            w.qpc_regressions.fetch_add(1);
        } else if (f != 0) {
            // Both differences are in 100 ns units. At a clock frequency of 48,000, an advance of
            // 480 is 100,000 units; if the counter moved 100,200, the error is -200 and the
            // maximum is raised to at least 200.
            const std::uint64_t device = scaled(p - p0, 10'000'000, f);
            const std::uint64_t counter = q - q0;
            constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
            // The larger value is found before subtracting because both are unsigned. Clamping to
            // the signed maximum keeps the cast in range and the negation free of overflow.
            const std::int64_t e =
                device >= counter ? static_cast<std::int64_t>(std::min(device - counter, kMax))
                                  : -static_cast<std::int64_t>(std::min(counter - device, kMax));
            w.last_correlation_error.store(e);
            w.correlation_samples.fetch_add(1);
            raise_to(w.max_correlation_error,
                     e < 0 ? 0 - static_cast<std::uint64_t>(e) : static_cast<std::uint64_t>(e));
        }
    }
    // Asks whether the device has played more than it was given. With 960 frames queued at the
    // baseline and 480 released since, 1,440 were available; a clock advance worth 1,500 frames
    // leaves a deficit of 60, while 1,400 leaves 0.
    if (w.coverage_valid.load() != 0 && f != 0 && p >= w.baseline_position.load()) {
        const std::uint64_t consumed =
            scaled(p - w.baseline_position.load(), client.sample_rate(), f);
        const std::uint64_t at_baseline = w.released_at_baseline.load();
        const std::uint64_t since = released >= at_baseline ? released - at_baseline : 0;
        const std::uint64_t base = w.baseline_padding.load();
        // The sum saturates at the largest value, because a wrapped total would look like a huge
        // deficit.
        const std::uint64_t queued =
            since > std::numeric_limits<std::uint64_t>::max() - base ? ~0ull : base + since;
        const std::uint64_t deficit = consumed > queued ? consumed - queued : 0;
        w.current_deficit.store(deficit);
        raise_to(w.max_deficit, deficit);
    }
    // Comes after the deficit check, so a fresh baseline is first measured against by the next
    // sample.
    if (w.coverage_valid.load() == 0 && padding_sample && f != 0) {
        w.baseline_position.store(p);
        w.released_at_baseline.store(released);
        w.baseline_padding.store(padding);
        w.current_deficit.store(0);
        w.coverage_valid.store(1);
    }
    // Stored after a regression as well, so one backward jump is counted once and later samples
    // are compared with the new position.
    w.prev_position.store(p);
    w.prev_qpc.store(q);
    w.prev_valid.store(1);
}

// Performs one render cycle and returns the device's result. Recording brackets the GetBuffer and
// ReleaseBuffer steps separately, so if it is switched on or off while fill runs, one call of the
// pair may be counted without the other.
sim::Hresult WasapiRenderDiagnosticsBlock::process_output_buffer(sim::RenderClient& client,
                                                                 std::uint32_t frames,
                                                                 sim::RenderFill fill,
                                                                 void* context) {
    Words& w = *words_;
    if (w.enabled.load() != 0) {
        acquire_clock(client);
        run_stall();
        std::uint32_t padding = 0;
        sample_padding(client, &padding);
    }
    // GetBuffer, counted.
    std::uint8_t* data = nullptr;
    const bool counting = enter();
    const sim::Hresult got = client.get_buffer(frames, &data);
    note_dry_spells(client, counting);
    if (counting) {
        w.get_buffer_calls.fetch_add(1);
        w.last_get_buffer_hr.store(got);
        if (sim::failed(got)) {
            w.get_buffer_failures.fetch_add(1);
            if (got == sim::kAudclntEBufferTooLarge) {
                w.too_large.fetch_add(1);
                w.too_large_skips.fetch_add(1);
            }
        } else {
            w.buffer_held.store(1);
        }
        leave();
    }
    // A too-large request is treated as a skipped cycle: nothing is filled or released, and the
    // caller sees success. Any other failure is passed on, also without calling fill.
    if (got == sim::kAudclntEBufferTooLarge)
        return sim::kSOk;
    if (sim::failed(got))
        return got;
    // Runs outside enter() and leave(), so a slow fill does not hold up snapshots, and a snapshot
    // taken from inside it does not wait for its own thread.
    fill(data, frames, context);
    // ReleaseBuffer, fingerprinted.
    const std::uint64_t n = std::uint64_t{frames} * client.block_align();
    const bool recording = enter();
    std::uint64_t lane1 = 0, lane2 = 0;
    if (recording) {
        lane1 = w.lane1.load();
        lane2 = w.lane2.load();
        // Hashing has to finish before ReleaseBuffer, after which the pointer may no longer be
        // used. The lanes continue from the last buffer, so they depend on the order of the bytes
        // but not on how they were split: one buffer of 480 frames and two of 240 with the same
        // bytes give the same result.
        if (data)
            for (std::uint64_t i = 0; i < n; ++i) {
                lane1 = (lane1 ^ data[i]) * 0x100000001b3ull;
                lane2 = (lane2 ^ data[i]) * 0xc2b2ae3d27d4eb4full;
            }
    }
    const sim::Hresult released = client.release_buffer(frames, 0);
    note_dry_spells(client, recording);
    if (recording) {
        w.release_calls.fetch_add(1);
        w.last_release_hr.store(released);
        if (sim::failed(released)) {
            w.release_failures.fetch_add(1);
        } else {
            // Only a successful release adds frames and commits the hash, so the lanes describe
            // bytes the device accepted. After a failure buffer_held stays 1.
            w.buffer_held.store(0);
            w.frames_released.fetch_add(frames);
            w.bytes_released.fetch_add(n);
            if (data && n != 0) {
                w.lane1.store(lane1);
                w.lane2.store(lane2);
                w.fingerprint_bytes.fetch_add(n);
            }
            // Must follow the update of frames_released; sampled earlier, the new frames would be
            // missing from the queue and could appear as a deficit.
            clock_sample(client, false, 0);
        }
        leave();
    }
    return released;
}

// Accepts the snapshot only if the call succeeded and the structure is supported, of version 2 and
// large enough. Otherwise the record carries the stream flags, error, size and version, with
// everything else at its defaults.
WasapiRenderDiagnostics render_diagnostics_record(bool stream_open, bool wasapi, int error,
                                                  const PaWasapiRenderDiagnostics& r) {
    WasapiRenderDiagnostics d;
    d.stream_open = stream_open;
    d.wasapi = wasapi;
    d.portaudio_error = error;
    d.size = r.size;
    d.version = r.version;
    d.supported = error == audio_error::kNoError && r.supported != 0 && r.version == 2 &&
                  r.size >= sizeof(PaWasapiRenderDiagnostics);
    if (!d.supported)
        return d;
    // Keeps the bit pattern of a signed result code, so -2147467259 becomes 0x80004005, the form
    // in which such codes are usually written.
    const auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
    d.enabled = r.enabled != 0;
    d.stream_running = r.stream_running != 0;
    d.event_driven = r.event_driven != 0;
    d.shared_mode = r.shared_mode != 0;
    d.reset_generation = r.reset_generation;
    d.buffer_size_frames = r.buffer_size_frames;
    d.block_align_bytes = r.block_align_bytes;
    d.last_padding_frames = r.last_padding_frames;
    d.min_padding_frames = r.min_padding_frames;
    d.max_padding_frames = r.max_padding_frames;
    d.padding_sample_count = r.padding_sample_count;
    d.get_current_padding_calls = r.get_current_padding_calls;
    d.get_current_padding_failures = r.get_current_padding_failures;
    d.get_buffer_calls = r.get_buffer_calls;
    d.get_buffer_failures = r.get_buffer_failures;
    d.get_buffer_too_large = r.get_buffer_too_large;
    d.get_buffer_too_large_skips = r.get_buffer_too_large_skips;
    d.get_buffer_null_skips = r.get_buffer_null_skips;
    d.release_buffer_calls = r.release_buffer_calls;
    d.release_buffer_failures = r.release_buffer_failures;
    d.frames_released = r.frames_released;
    d.bytes_released = r.bytes_released;
    d.fingerprint_lane1 = r.fingerprint_lane1;
    d.fingerprint_lane2 = r.fingerprint_lane2;
    d.fingerprint_bytes = r.fingerprint_bytes;
    d.stall_armed = r.stall_armed != 0;
    d.stall_in_progress = r.stall_in_progress != 0;
    d.stall_completed = r.stall_completed != 0;
    d.stall_requested_milliseconds = r.stall_requested_milliseconds;
    d.stall_boundary = r.stall_boundary;
    d.stall_safe_boundary = r.stall_safe_boundary != 0;
    d.stall_render_buffer_held_at_trigger = r.stall_render_buffer_held_at_trigger != 0;
    d.stall_trigger_thread_id = r.stall_trigger_thread_id;
    d.stall_arm_count = r.stall_arm_count;
    d.stall_trigger_count = r.stall_trigger_count;
    d.stall_completion_count = r.stall_completion_count;
    d.stall_observed_qpc_ticks = r.stall_observed_qpc_ticks;
    d.stall_qpc_frequency = r.stall_qpc_frequency;
    d.stall_observed_microseconds = r.stall_observed_microseconds;
    d.stall_padding_calls_at_trigger = r.stall_padding_calls_at_trigger;
    d.stall_get_buffer_calls_at_trigger = r.stall_get_buffer_calls_at_trigger;
    d.stall_release_buffer_calls_at_trigger = r.stall_release_buffer_calls_at_trigger;
    d.zero_padding_observations = r.zero_padding_observations;
    d.queue_depletion_events = r.queue_depletion_events;
    d.event_wait_timeouts = r.event_wait_timeouts;
    d.unexpected_stream_stops = r.unexpected_stream_stops;
    d.clock_available = r.clock_available != 0;
    d.clock_get_position_calls = r.clock_get_position_calls;
    d.clock_get_position_failures = r.clock_get_position_failures;
    d.clock_frequency = r.clock_frequency;
    d.last_clock_position = r.last_clock_position;
    d.last_clock_qpc_position = r.last_clock_qpc_position;
    d.clock_position_regressions = r.clock_position_regressions;
    d.clock_qpc_regressions = r.clock_qpc_regressions;
    d.coverage_valid = r.coverage_valid != 0;
    d.coverage_baseline_position = r.coverage_baseline_position;
    d.coverage_baseline_padding_frames = r.coverage_baseline_padding_frames;
    d.coverage_deficit_events = r.coverage_deficit_events;
    d.current_coverage_deficit_frames = r.current_coverage_deficit_frames;
    d.max_coverage_deficit_frames = r.max_coverage_deficit_frames;
    d.clock_correlation_samples = r.clock_correlation_samples;
    d.last_clock_correlation_error_100ns = r.last_clock_correlation_error_100ns;
    d.max_abs_clock_correlation_error_100ns = r.max_abs_clock_correlation_error_100ns;
    d.last_get_current_padding_hresult = u(r.last_get_current_padding_hresult);
    d.last_get_buffer_hresult = u(r.last_get_buffer_hresult);
    d.last_release_buffer_hresult = u(r.last_release_buffer_hresult);
    d.last_clock_hresult = u(r.last_clock_hresult);
    return d;
}

} // namespace sorvel
