/*
 * Plays an SFZ instrument through the sfizz library and adds the result to the block. Events wait
 * in a queue and setters leave atomic request flags; process takes the requests first, then
 * renders the block in spans cut at the event offsets, each span passing through synth, send
 * effects and mix. After a swap of synths, the previous one sounds on as the retired synth until
 * its voices end. Counters of silent frames decide when synth rendering is skipped and when the
 * node may sleep. Loading, preparing and resetting change plain fields that process uses, so they
 * must not overlap a block.
 */
#include "engine/nodes/sfizz_node.h"

#include "engine/common/saturating_cast.h"
#include "engine/platform/thread.h"
#include "engine/sfz/sfizz.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace sorvel {

namespace {

constexpr long long kMinPreloadFrames = 64;
constexpr long long kMaxPreloadFrames = 1048576;
// The sampler library takes frame counts as int; longer spans go in pieces.
constexpr std::uint64_t kMaxSynthSpan = 1u << 30;

// Renders count frames of a synth into left and right (overwritten).
void render_synth(sfizz_synth_t* synth, float* left, float* right, std::uint64_t count) noexcept {
    // Both pointers advance by the frames already done, so a count of 2^30 + 5 becomes one call of
    // 2^30 frames and one of 5. A count of 0 makes no call.
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t piece = std::min(count - done, kMaxSynthSpan);
        float* channels[2] = {left + done, right + done};
        sfizz_render_block(synth, channels, 2, static_cast<int>(piece));
        done += piece;
    }
}

// An empty span counts as zero and so does -0.0; a NaN does not, as it compares unequal to 0.
bool all_zero(const float* left, const float* right, std::uint64_t count) noexcept {
    for (std::uint64_t j = 0; j < count; ++j)
        if (left[j] != 0.0f || right[j] != 0.0f)
            return false;
    return true;
}

// round(seconds * rate), at least 1, saturating.
std::int64_t frames_for(double rate, double seconds) noexcept {
    return std::max<std::int64_t>(1, saturating_trunc_i64(rate * seconds + 0.5));
}

} // namespace

// The whole text must be one decimal number in range: "512" gives {512, false}, while "512x" and
// "63" give {0, true}. Null or empty text gives the default setting instead.
PreloadFramesSetting parse_preload_frames(const char* text) noexcept {
    if (!text || !*text)
        return {};
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a valid number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < kMinPreloadFrames ||
        v > kMaxPreloadFrames)
        return {0, true};
    return {static_cast<std::uint32_t>(v), false};
}

std::uint32_t sfizz_preload_frames() {
    // The static initialiser runs once per process, so the variable is read and a bad value
    // reported a single time; later changes to the environment have no effect.
    static const std::uint32_t frames = [] {
        const char* raw = std::getenv("SORVEL_SFIZZ_PRELOAD_FRAMES");
        const PreloadFramesSetting setting = parse_preload_frames(raw);
        if (setting.invalid)
            std::fprintf(stderr,
                         "SfizzNode: ignoring invalid SORVEL_SFIZZ_PRELOAD_FRAMES=%s (want "
                         "64..1048576)\n",
                         raw);
        return setting.frames;
    }();
    return frames;
}

SfizzNode::SfizzNode() {
    num_inputs = 0;
    num_outputs = 2;
    live_ = sfizz_create_synth();
    const std::uint32_t preload = sfizz_preload_frames();
    // A preload of 0 keeps the library's own default.
    if (live_ && preload != 0)
        sfizz_set_preload_size(live_, preload);
    // The destructor does not run for an object whose constructor throws, so the synth has to be
    // freed here.
    try {
        prepare(kDefaultMaxFrames, kDefaultSampleRate);
    } catch (...) {
        sfizz_free(live_);
        throw;
    }
}

SfizzNode::~SfizzNode() {
    sfizz_free(live_);
    sfizz_free(retired_);
}

// Both limits are checked before any field changes, so a refused call leaves the node as it was. A
// zero, negative or NaN rate keeps the current rate, but positive infinity exceeds the limit and
// throws.
void SfizzNode::prepare(std::uint64_t max_frames, double sample_rate) {
    // The send effects' lines grow with the rate and the buffers with the frames: both are
    // bounded, so a value from outside cannot claim gigabytes.
    if (max_frames > kMaxPrepareFrames)
        throw std::invalid_argument("SfizzNode.prepare: max_frames must be at most " +
                                    std::to_string(kMaxPrepareFrames) + " (got " +
                                    std::to_string(max_frames) + ")");
    if (sample_rate > kMaxPrepareRate) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "SfizzNode.prepare: sample_rate must be at most %.0f Hz (got %g)",
                      kMaxPrepareRate, sample_rate);
        throw std::invalid_argument(text);
    }
    if (!(sample_rate > 0.0) || !std::isfinite(sample_rate))
        sample_rate = sample_rate_;
    buffer_frames_ = 0; // nothing renders until all four buffers hold max_frames
    for (std::vector<float>* buffer : {&live_left_, &live_right_, &retired_left_, &retired_right_})
        buffer->resize(max_frames, 0.0f);
    // If a resize above throws, the count stays 0 and process renders no frames rather than
    // running past a short buffer.
    buffer_frames_ = max_frames;
    effects_.prepare(sample_rate);
    sample_rate_ = sample_rate;
    // frames_for returns at least 1, which keeps the division by the fade length in mix valid.
    fade_length_ = static_cast<std::int32_t>(
        std::min<std::int64_t>(frames_for(sample_rate, kFadeSeconds), INT32_MAX));
    idle_threshold_ = static_cast<std::uint64_t>(frames_for(sample_rate, kIdleSeconds));
    // The counters hold frames of the old rate, so silence has to be measured again against the
    // new threshold.
    store(quiet_frames_, 0);
    store(zero_frames_, 0);
    store(synth_idle_frames_, 0);
    // A running fade goes on but may not exceed the new length, or its factor would start above 1:
    // 400 frames left with a new length of 240 become 240.
    fade_remaining_ = std::min(fade_remaining_, fade_length_);
    const int per_block = static_cast<int>(std::min<std::uint64_t>(max_frames, INT_MAX));
    // The retired synth is rendered in the same spans as the live one, so it needs the same rate
    // and block size.
    for (sfizz_synth_t* synth : {live_, retired_}) {
        if (!synth)
            continue;
        sfizz_set_samples_per_block(synth, per_block);
        sfizz_set_sample_rate(synth, static_cast<float>(sample_rate));
    }
}

bool SfizzNode::load_sfz(const std::string& path) {
    SORVEL_ASSERT_NOT_REALTIME();
    if (!live_)
        return false;
    // The counters restart even if the load fails, so the node stays awake until it has measured
    // silence anew.
    store(quiet_frames_, 0);
    store(zero_frames_, 0);
    store(synth_idle_frames_, 0);
    // A path with a NUL in it names no file; the C interface would read only its first part.
    const bool loaded =
        sfizz_load_file(live_, path.find('\0') == std::string::npos ? path.c_str() : "");
    is_loaded_.store(loaded, std::memory_order_relaxed);
    // The path is kept only for a loaded file, because reset_for_offline_render loads the
    // instrument again from it.
    if (loaded)
        sfz_path_ = path;
    else
        sfz_path_.clear();
    return loaded;
}

void SfizzNode::handle_event(const ScheduledEvent& event, std::uint64_t offset) noexcept {
    queue_.push(event, offset); // a full queue drops the event
}

// A NaN or infinite gain would spread to every sample mixed, so it is ignored and the previous
// gain stays.
void SfizzNode::set_gain(float gain) noexcept {
    if (std::isfinite(gain))
        gain_.store(gain, std::memory_order_relaxed);
}

// Only sets a flag, so several calls before the next block act as one.
void SfizzNode::all_sound_off() noexcept {
    all_sound_off_request_.store(1, std::memory_order_release);
}

void SfizzNode::request_fade_out() noexcept {
    fade_out_request_.store(1, std::memory_order_release);
}

void SfizzNode::request_effects_reset() noexcept {
    effects_reset_request_.store(1, std::memory_order_release);
}

// The copy is complete before the flag is raised, so a block that sees the flag finds these values
// or newer ones. Of several calls between two blocks the last wins; one that lands between
// process's exchange and its lock is applied at once and again in the next block.
void SfizzNode::set_send_effect_params(const SendEffectParams& params) noexcept {
    {
        SpinLockGuard hold(params_lock_);
        pending_params_ = params;
    }
    // Release pairs with process's acquire exchange; the copy itself is ordered by the lock.
    params_changed_.store(1, std::memory_order_release);
}

// Ends the fade and stops both synths. The held counts are cleared too, so a later note-off is not
// routed to a retired synth that no longer sounds.
void SfizzNode::silence_now() noexcept {
    fade_remaining_ = 0;
    fade_out_request_.store(0, std::memory_order_relaxed); // withdrawn, not published
    sfizz_all_sound_off(live_);
    if (retired_)
        sfizz_all_sound_off(retired_);
    retired_active_ = false;
    live_held_.fill(0);
    retired_held_.fill(0);
}

void SfizzNode::take_requests() noexcept {
    // Acquire exchanges pair with the release stores of the request setters.
    if (all_sound_off_request_.exchange(0, std::memory_order_acquire))
        silence_now();
    else if (fade_out_request_.exchange(0, std::memory_order_acquire) && fade_remaining_ == 0)
        fade_remaining_ = fade_length_;
    if (params_changed_.exchange(0, std::memory_order_acquire)) {
        SendEffectParams params;
        {
            SpinLockGuard hold(params_lock_);
            params = pending_params_;
        }
        effects_.set_params(params);
    }
    if (effects_reset_request_.exchange(0, std::memory_order_acquire))
        effects_.reset();
}

void SfizzNode::process(AudioBlock& block, std::uint64_t frames) {
    // Without a synth the block is left untouched and reported silent.
    if (!live_) {
        add(quiet_frames_, frames);
        add(zero_frames_, frames);
        output_silent = true;
        return;
    }
    add(rendered_blocks_, 1);
    voices_sounded_ = false;
    // A block longer than the prepared buffers is rendered only up to their size: with 512
    // prepared and 1024 asked, n is 512.
    const std::uint64_t n = std::min(frames, buffer_frames_);
    // Requests come before the queued events, so an all-sound-off does not cut notes that start in
    // this block.
    take_requests();

    const std::uint32_t count = queue_.take_all(taken_);
    if (count == 0) {
        render_and_mix(block, 0, n);
        update_activity(block, n);
        return;
    }
    // Stable: an event moves before an earlier one only when that one's offset is greater.
    for (std::uint32_t i = 1; i < count; ++i) {
        const PendingEvent e = taken_[i];
        std::uint32_t j = i;
        for (; j > 0 && taken_[j - 1].offset > e.offset; --j)
            taken_[j] = taken_[j - 1];
        taken_[j] = e;
    }
    // An event past the rendered part is moved to n, where the last loop applies it instead of
    // losing it.
    for (std::uint32_t i = 0; i < count; ++i)
        taken_[i].offset = std::min(taken_[i].offset, n);

    // Events reach the synth with delay 0; splitting the block at their offsets places them.
    std::uint32_t next_event = 0;
    // With n = 256 and offsets 0, 100, 100 and 300 (clamped to 256), the first event is applied,
    // frames 0-99 are rendered, both events at 100 are applied, frames 100-255 are rendered, and
    // the last event follows.
    std::uint64_t pos = 0;
    while (pos < n) {
        while (next_event < count && taken_[next_event].offset <= pos)
            apply(taken_[next_event++].event);
        const std::uint64_t next = next_event < count ? taken_[next_event].offset : n;
        if (next > pos)
            render_and_mix(block, pos, next - pos);
        pos = next;
    }
    // Those at offset n (all of them when n is 0) act from the next block's first frame.
    while (next_event < count)
        apply(taken_[next_event++].event);
    update_activity(block, n);
}

void SfizzNode::render_and_mix(AudioBlock& block, std::uint64_t start,
                               std::uint64_t count) noexcept {
    if (count == 0)
        return;
    // Each span fills the work buffers from index 0; start matters only for the place in the
    // output. The effects run even when the synth was skipped, so their tails continue.
    render_span(count);
    effects_.process(live_left_.data(), live_right_.data(), count);
    mix(block, start, count);
}

void SfizzNode::render_span(std::uint64_t count) noexcept {
    float* const left = live_left_.data();
    float* const right = live_right_.data();
    // The synth is skipped only after a full idle threshold, with no retired synth sounding and no
    // live voice. The voice count is asked afresh, after the events at this offset have been
    // applied.
    if (gating_active && load(synth_idle_frames_) >= idle_threshold_ && !retired_active_ &&
        sfizz_get_num_active_voices(live_) == 0) {
        // The effects work on these buffers in place, so they must hold silence and not the
        // previous span.
        std::fill_n(left, count, 0.0f);
        std::fill_n(right, count, 0.0f);
        add(synth_idle_frames_, count);
        // This counts spans, so a block split into three skipped spans adds 3.
        add(render_skipped_blocks_, 1);
        return;
    }
    render_synth(live_, left, right, count);
    // The voices are counted after rendering, so one that ended within the span already reads as
    // idle. The sample check below keeps its last samples from counting as idle time.
    const bool idle = !retired_active_ && sfizz_get_num_active_voices(live_) == 0;
    if (!idle) {
        voices_sounded_ = true;
        store(synth_idle_frames_, 0);
    } else if (all_zero(left, right, count)) {
        add(synth_idle_frames_, count);
    } else {
        store(synth_idle_frames_, 0);
    }
    if (retired_ && retired_active_) {
        // Rendering overwrites its target, so the retired synth needs buffers of its own before it
        // is added to the live output.
        float* const rl = retired_left_.data();
        float* const rr = retired_right_.data();
        render_synth(retired_, rl, rr, count);
        for (std::uint64_t j = 0; j < count; ++j) {
            left[j] += rl[j];
            right[j] += rr[j];
        }
        store(synth_idle_frames_, 0);
        if (sfizz_get_num_active_voices(retired_) == 0) {
            retired_active_ = false; // the synth itself stays until a reset or adoption
            retired_held_.fill(0);
        }
    }
}

void SfizzNode::mix(AudioBlock& block, std::uint64_t start, std::uint64_t count) noexcept {
    // The graph runs two channels (a block with another count is refused before nodes run);
    // the node writes channels 0 and 1 of each frame.
    const std::uint64_t stride = static_cast<std::uint64_t>(block.channels);
    // Samples are interleaved: with two channels, frame 100 begins at sample 200. The output is
    // added to what the block already holds.
    float* out = block.samples + start * stride;
    const float* const left = live_left_.data();
    const float* const right = live_right_.data();
    const float g = gain();
    if (fade_remaining_ <= 0) {
        for (std::uint64_t j = 0; j < count; ++j, out += stride) {
            out[0] += left[j] * g;
            out[1] += right[j] * g;
        }
        return;
    }
    const auto length = static_cast<float>(fade_length_);
    std::int32_t remaining = fade_remaining_;
    for (std::uint64_t j = 0; j < count; ++j, out += stride) {
        // The ramp is linear: with a length of 480 the factors run 480/480, 479/480 and so on down
        // to 1/480, then 0 for the rest of the span. The remaining count carries over to later
        // spans and blocks.
        const float factor = remaining > 0 ? static_cast<float>(remaining) / length : 0.0f;
        out[0] += left[j] * g * factor;
        out[1] += right[j] * g * factor;
        if (remaining > 0)
            --remaining;
    }
    fade_remaining_ = remaining;
    // With no fade remaining, the next span takes the full-gain path above, so voices still
    // sounding would come back unless they are stopped here.
    if (remaining == 0)
        silence_now();
}

void SfizzNode::update_activity(const AudioBlock& block, std::uint64_t frames) noexcept {
    // A sounding voice keeps the node awake however quiet its output is, so the samples need no
    // scan.
    if (voices_sounded_) {
        output_silent = false;
        store(quiet_frames_, 0);
        store(zero_frames_, 0);
        return;
    }
    const std::uint64_t samples = frames * static_cast<std::uint64_t>(block.channels);
    float peak = 0.0f;
    for (std::uint64_t i = 0; i < samples; ++i) {
        const float a = std::fabs(block.samples[i]);
        if (!(a <= peak)) // a NaN counts as sound
            peak = a;
    }
    output_silent = peak == 0.0f;
    // The two counters differ for a faint tail: below kQuietPeak but not zero, it advances the
    // quiet count and restarts the zero count. try_sleep needs both.
    store(quiet_frames_, peak < kQuietPeak ? load(quiet_frames_) + frames : 0);
    store(zero_frames_, peak == 0.0f ? load(zero_frames_) + frames : 0);
}

// A release goes first to a note held since before the swap. If key 60 was held then and is
// pressed again on the live synth, the first note-off ends the retired note and the second the
// live one. The note must be 0-127, which apply ensures by masking.
void SfizzNode::note_off(int note, int velocity) noexcept {
    if (retired_active_ && retired_held_[note] > 0) {
        sfizz_send_note_off(retired_, 0, note, velocity);
        --retired_held_[note];
        return;
    }
    sfizz_send_note_off(live_, 0, note, velocity);
    if (live_held_[note] > 0)
        --live_held_[note];
}

void SfizzNode::apply(const ScheduledEvent& event) noexcept {
    if (!live_ || event.channel > 15)
        return;
    // Data bytes are 7-bit MIDI values.
    const int d1 = event.data1 & 0x7F;
    const int d2 = event.data2 & 0x7F;
    // A note started during a fade would be attenuated by the ramp and cut at its end, so the fade
    // is finished at once.
    if (event.type == EventType::NoteOn && fade_remaining_ > 0)
        silence_now();
    // Controllers, bend and pressure reach an active retired synth too; programs do not.
    sfizz_synth_t* const retired = retired_active_ ? retired_ : nullptr;
    auto to_both = [&](auto send) {
        send(live_);
        if (retired)
            send(retired);
    };
    switch (event.type) {
    case EventType::NoteOn:
        // In MIDI, a note-on with velocity 0 is a note-off.
        if (d2 == 0) {
            note_off(d1, 0);
            break;
        }
        sfizz_send_note_on(live_, 0, d1, d2);
        if (live_held_[d1] < 255)
            ++live_held_[d1];
        break;
    case EventType::NoteOff:
        note_off(d1, d2);
        break;
    case EventType::CC:
        // Values are remembered so that replay_controllers can pass them to an adopted synth; the
        // seen mark tells a controller that was sent as 0 from one never sent.
        cc_values_[d1] = static_cast<std::uint8_t>(d2);
        cc_seen_[d1] = 1;
        to_both([&](sfizz_synth_t* s) { sfizz_send_cc(s, 0, d1, d2); });
        break;
    case EventType::ProgramChange:
        program_ = d1;
        sfizz_send_program_change(live_, 0, d1);
        break;
    case EventType::PitchBend:
        // The two 7-bit halves form 0-16383, centred on 8192: d1 = 0 with d2 = 64 gives 0, and the
        // range is -8192 to 8191.
        pitch_bend_ = ((d2 << 7) | d1) - 8192;
        to_both([&](sfizz_synth_t* s) { sfizz_send_pitch_wheel(s, 0, pitch_bend_); });
        break;
    case EventType::ChannelAftertouch:
        channel_aftertouch_ = d1;
        to_both([&](sfizz_synth_t* s) { sfizz_send_channel_aftertouch(s, 0, d1); });
        break;
    case EventType::PolyAftertouch:
        poly_values_[d1] = static_cast<std::uint8_t>(d2);
        poly_seen_[d1] = 1;
        to_both([&](sfizz_synth_t* s) { sfizz_send_poly_aftertouch(s, 0, d1, d2); });
        break;
    default:
        break;
    }
}

bool SfizzNode::try_sleep(std::uint64_t frames) {
    if (!live_)
        return false;
    const std::uint64_t threshold = idle_threshold_;
    // Relaxed loads: a request set meanwhile is taken by the next process.
    if (load(quiet_frames_) < threshold || load(zero_frames_) < threshold || fade_remaining_ > 0 ||
        retired_ || retired_active_ || all_sound_off_request_.load(std::memory_order_relaxed) ||
        fade_out_request_.load(std::memory_order_relaxed) ||
        params_changed_.load(std::memory_order_relaxed) ||
        effects_reset_request_.load(std::memory_order_relaxed) || queue_.size() != 0 ||
        sfizz_get_num_active_voices(live_) > 0)
        return false;
    // A granted sleep does the block's bookkeeping in place of process: the effects advance and
    // the counters keep growing, so the thresholds stay met.
    effects_.advance_silent(frames);
    add(quiet_frames_, frames);
    add(zero_frames_, frames);
    add(synth_idle_frames_, frames);
    add(idle_blocks_, 1);
    return true;
}

// Gives a newly adopted synth the controller state that the old one had built up. Controllers and
// key pressures never received are left out, so the new instrument keeps its own values for them.
void SfizzNode::replay_controllers() noexcept {
    for (int c = 0; c < 128; ++c)
        if (cc_seen_[c])
            sfizz_send_cc(live_, 0, c, cc_values_[c]);
    sfizz_send_program_change(live_, 0, program_);
    sfizz_send_pitch_wheel(live_, 0, pitch_bend_);
    sfizz_send_channel_aftertouch(live_, 0, channel_aftertouch_);
    for (int n = 0; n < 128; ++n)
        if (poly_seen_[n])
            sfizz_send_poly_aftertouch(live_, 0, n, poly_values_[n]);
}

// Swaps pointers and frees nothing: what this node gives up goes to the source. With live A,
// retired R and source synth B, B becomes live, R goes to the source even if still sounding, and A
// becomes retired, active only if it has voices. With no R and a silent A, the source receives A.
void SfizzNode::adopt_synth_from(SfizzNode& source) noexcept {
    if (&source == this)
        return;
    sfizz_synth_t* const old_live = live_;
    live_ = source.live_;
    source.live_ = retired_;
    retired_ = nullptr;
    retired_active_ = false;
    if (old_live && sfizz_get_num_active_voices(old_live) > 0) {
        retired_ = old_live; // keeps sounding; its held notes end there
        retired_active_ = true;
        retired_held_ = live_held_;
    } else {
        if (!source.live_)
            source.live_ = old_live;
        else
            retired_ = old_live;
        retired_held_.fill(0);
    }
    // Cleared only after the copy above, since the new synth has not been sent any of those notes.
    live_held_.fill(0);
    is_loaded_.store(source.is_loaded(), std::memory_order_relaxed);
    // The flag describes the synth, so it travels with it and end_offline_render can still undo
    // the setting.
    whole_file_loading_ = source.whole_file_loading_;
    sfz_path_.swap(source.sfz_path_);
    if (live_)
        replay_controllers();
    store(quiet_frames_, 0);
    store(zero_frames_, 0);
    store(synth_idle_frames_, 0);
}

// Shared by the playback and offline resets. It leaves the live synth, the effects and the
// instrument path alone, and a pending parameter change still reaches the next block.
void SfizzNode::clear_playback_fields() noexcept {
    queue_.clear();
    all_sound_off_request_.store(0, std::memory_order_relaxed);
    fade_out_request_.store(0, std::memory_order_relaxed);
    fade_remaining_ = 0;
    free_retired();
    program_ = 0;
    pitch_bend_ = 0;
    channel_aftertouch_ = 0;
    for (NoteBytes* bytes :
         {&cc_values_, &cc_seen_, &poly_values_, &poly_seen_, &live_held_, &retired_held_})
        bytes->fill(0);
    store(quiet_frames_, 0);
    store(zero_frames_, 0);
    store(synth_idle_frames_, 0);
}

void SfizzNode::free_retired() noexcept {
    sfizz_free(retired_);
    retired_ = nullptr;
    // Cleared together with the pointer, so that no span renders a freed synth.
    retired_active_ = false;
}

void SfizzNode::reset_playback_state() {
    clear_playback_fields();
    reset_sampler_state(live_);
    effects_.reset();
    // The effects have just been reset directly, so a request still pending would only repeat it.
    effects_reset_request_.store(0, std::memory_order_relaxed);
    voices_sounded_ = false;
}

// Goes beyond a playback reset by dropping the instrument and its path; the gain and the prepared
// buffers stay.
void SfizzNode::reset_for_reuse() {
    reset_playback_state();
    unload_instrument(live_);
    is_loaded_.store(false, std::memory_order_relaxed);
    sfz_path_.clear();
}

// With no instrument loaded there is nothing to do, which counts as success. False means the
// reload failed, and the node then forgets the instrument.
bool SfizzNode::reset_for_offline_render() {
    if (!live_ || !is_loaded() || sfz_path_.empty())
        return true;
    clear_playback_fields();
    effects_reset_request_.store(1, std::memory_order_relaxed); // taken by the first block
    if (!sfizz_load_file(live_, sfz_path_.c_str())) {
        is_loaded_.store(false, std::memory_order_relaxed);
        sfz_path_.clear();
        return false;
    }
    is_loaded_.store(true, std::memory_order_relaxed);
    set_ram_loading(live_, true);
    // Waiting here keeps the offline render from starting while sample data is still being loaded.
    wait_for_background_loading(live_);
    reset_round_robin(live_);
    whole_file_loading_ = true;
    sfizz_send_cc(live_, 0, 121, 0); // reset all controllers
    sfizz_send_channel_aftertouch(live_, 0, 0);
    for (int n = 0; n < 128; ++n)
        sfizz_send_poly_aftertouch(live_, 0, n, 0);
    sfizz_send_program_change(live_, 0, 0);
    return true;
}

// Acts only if whole-file loading is on, so a repeated call does nothing.
void SfizzNode::end_offline_render() {
    if (live_ && whole_file_loading_) {
        set_ram_loading(live_, false);
        whole_file_loading_ = false;
    }
}

} // namespace sorvel
