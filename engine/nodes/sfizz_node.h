#pragma once
// The graph node that plays an SFZ instrument through the sampler library (0 inputs, 2
// outputs). Events queue from any thread and take effect at their exact frame offsets: the
// node renders the block in sub-blocks that start at each event. When an instrument is
// replaced while notes sound, the old synth keeps playing as the retired synth until its
// voices end; it is kept (silent) until the next adoption or reset.
//
// Threads: [control] members run while the node is not processed (outside a running graph,
// or under the engine's graph lock); [node] members run on the graph participant that runs
// the node, or at a block boundary on the audio thread. handle_event and the requests may run
// on any thread at any time: they touch only the spin-locked queue and pending parameter set,
// and single-byte flags that process takes with an atomic exchange.
//
// Ownership: the node owns its live and retired synths and frees them on destruction.
#include "engine/common/pending_event_queue.h"
#include "engine/common/scheduled_event.h"
#include "engine/common/spin_lock.h"
#include "engine/dsp/send_effects.h"
#include "engine/graph/audio_node.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

typedef struct sfizz_synth_t sfizz_synth_t;

namespace sorvel {

// The preload size asked for by the text of SORVEL_SFIZZ_PRELOAD_FRAMES.
struct PreloadFramesSetting {
    std::uint32_t frames = 0; // 0: the library's default
    bool invalid = false;     // set, but not a whole base-10 number in [64, 1048576]
};

// [any] Parses the setting; null or empty means unset.
PreloadFramesSetting parse_preload_frames(const char* text) noexcept;

// [control] The process's preload size: read from the environment once, on the first call
// (thread-safe); an invalid value is reported once on standard error and counts as 0.
std::uint32_t sfizz_preload_frames();

class SfizzNode final : public AudioNode {
public:
    static constexpr std::uint64_t kDefaultMaxFrames = 1024;
    static constexpr double kDefaultSampleRate = 44100.0;
    static constexpr double kFadeSeconds = 0.006;
    static constexpr double kIdleSeconds = 0.2;
    static constexpr float kQuietPeak = 1e-9f;

    // [control] A synth with no instrument (none when the library refuses one), the process's
    // preload size, and prepare(1024, 44100).
    SfizzNode();
    ~SfizzNode() override;

    // Largest block and rate prepare accepts: the largest rate a FLAC stream carries, and a
    // block far above any engine block.
    static constexpr std::uint64_t kMaxPrepareFrames = std::uint64_t{1} << 20;
    static constexpr double kMaxPrepareRate = 1048575.0;

    // [control] Sizes the render buffers for max_frames (passed to the synths unchanged) and
    // sets the rate of the synths and the send effects; derives the 6 ms fade and the 200 ms
    // idle threshold. A rate that is not positive and finite keeps the previous rate.
    // Allocates. Throws std::invalid_argument (nothing changed) for max_frames above
    // kMaxPrepareFrames or a rate above kMaxPrepareRate; std::bad_alloc when memory fails.
    void prepare(std::uint64_t max_frames, double sample_rate);
    // [control] Loads an SFZ file into the live synth. False (nothing loaded, empty path)
    // when it fails or there is no synth.
    bool load_sfz(const std::string& path);

    // [any] Queues an event for the next processed block, acting offset frames into it. A
    // queue already holding 512 events drops it without notice.
    void handle_event(const ScheduledEvent& event, std::uint64_t offset) noexcept;
    // [any] Linear output gain, read by the next rendered span; non-finite values are ignored.
    void set_gain(float gain) noexcept;
    float gain() const noexcept { return gain_.load(std::memory_order_relaxed); }
    // [any] Requests for the next processed block: stop every voice at once; fade out over
    // 6 ms then stop; clear the send effects' lines.
    void all_sound_off() noexcept;
    void request_fade_out() noexcept;
    void request_effects_reset() noexcept;
    // [any] Hands a parameter set to the next processed block.
    void set_send_effect_params(const SendEffectParams& params) noexcept;

    // [node, block boundary] Takes source's synth as the live synth. The old live synth is
    // retired (and keeps playing) when it has sounding voices, else it goes to source unless
    // source already received the old retired synth. Stored controllers are replayed into
    // the new synth. source carries what it received back to its owner, which frees it.
    void adopt_synth_from(SfizzNode& source) noexcept;

    // [control] Empties the queue, clears requests and the fade, frees the retired synth,
    // resets the live synth's playing state, the stored MIDI state and the send effects; the
    // instrument stays.
    void reset_playback_state();
    // [control] reset_playback_state, then unloads the instrument.
    void reset_for_reuse();
    // [control] Reloads the instrument with whole-file sample loading and a clean playing
    // state for an offline render. True at once without a synth or an instrument; false
    // (nothing loaded, empty path) when the reload fails. Blocks for background loads.
    bool reset_for_offline_render();
    // [control] Back to preloading after an offline render.
    void end_offline_render();

    // [node] AudioNode.
    void process(AudioBlock& block, std::uint64_t frames) override;
    bool try_sleep(std::uint64_t frames) override;
    SleepKind sleep_kind() const override { return SleepKind::PluginOrSampler; }

    // [any] Activity counters (single writer: the thread that runs the node).
    std::uint64_t quiet_frames() const noexcept { return load(quiet_frames_); }
    std::uint64_t zero_frames() const noexcept { return load(zero_frames_); }
    std::uint64_t synth_idle_frames() const noexcept { return load(synth_idle_frames_); }
    std::uint64_t render_skipped_blocks() const noexcept { return load(render_skipped_blocks_); }
    std::uint64_t idle_blocks() const noexcept { return load(idle_blocks_); }
    std::uint64_t rendered_blocks() const noexcept { return load(rendered_blocks_); }
    // [any]
    bool is_loaded() const noexcept { return is_loaded_.load(std::memory_order_relaxed); }
    // [control]
    const std::string& sfz_path() const noexcept { return sfz_path_; }

    // [control] State readouts for the engine's tests and diagnostics.
    sfizz_synth_t* live_synth() const noexcept { return live_; }
    sfizz_synth_t* retired_synth() const noexcept { return retired_; }
    bool retired_active() const noexcept { return retired_active_; }
    bool whole_file_loading() const noexcept { return whole_file_loading_; }
    std::int32_t fade_length() const noexcept { return fade_length_; }
    std::int32_t fade_remaining() const noexcept { return fade_remaining_; }
    std::uint64_t idle_threshold() const noexcept { return idle_threshold_; }
    std::uint64_t max_frames() const noexcept { return buffer_frames_; }
    std::uint32_t queued_events() const noexcept { return queue_.size(); }
    std::uint8_t live_held(int note) const noexcept { return live_held_[note & 127]; }
    std::uint8_t retired_held(int note) const noexcept { return retired_held_[note & 127]; }
    const SendEffects& send_effects() const noexcept { return effects_; }

private:
    using Counter = std::atomic<std::uint64_t>;
    using Flag = std::atomic<std::uint8_t>;
    using NoteBytes = std::array<std::uint8_t, 128>;

    // Counters and flags are relaxed: each is one value with a single writer, read for
    // reporting; none publishes other data.
    static std::uint64_t load(const Counter& c) noexcept {
        return c.load(std::memory_order_relaxed);
    }
    static void store(Counter& c, std::uint64_t v) noexcept {
        c.store(v, std::memory_order_relaxed);
    }
    static void add(Counter& c, std::uint64_t n) noexcept { store(c, load(c) + n); }

    void take_requests() noexcept;
    void render_span(std::uint64_t count) noexcept;
    void render_and_mix(AudioBlock& block, std::uint64_t start, std::uint64_t count) noexcept;
    void mix(AudioBlock& block, std::uint64_t start, std::uint64_t count) noexcept;
    void update_activity(const AudioBlock& block, std::uint64_t frames) noexcept;
    void apply(const ScheduledEvent& event) noexcept;
    void note_off(int note, int velocity) noexcept;
    void silence_now() noexcept; // all sound off, on the thread that runs the node
    void replay_controllers() noexcept;
    void clear_playback_fields() noexcept;
    void free_retired() noexcept;

    sfizz_synth_t* live_ = nullptr;
    sfizz_synth_t* retired_ = nullptr;
    bool retired_active_ = false;
    std::atomic<bool> is_loaded_{false};
    bool whole_file_loading_ = false;
    std::string sfz_path_;
    std::atomic<float> gain_{1.0f};
    std::uint64_t buffer_frames_ = 0;
    double sample_rate_ = kDefaultSampleRate;
    std::vector<float> live_left_, live_right_, retired_left_, retired_right_;

    // The MIDI state replayed into an adopted synth.
    std::int32_t program_ = 0;
    std::int32_t pitch_bend_ = 0;
    std::int32_t channel_aftertouch_ = 0;
    NoteBytes cc_values_{}, cc_seen_{}, poly_values_{}, poly_seen_{};
    NoteBytes live_held_{}, retired_held_{}; // note-ons not yet ended, per synth

    PendingEventQueue queue_;
    PendingEventQueue::Slots taken_{}; // process's copy of the queue; [node] only

    // Requests: set with a release store, taken with an acquire exchange to 0 by process
    // (each pairs with the other); they carry no data of their own.
    Flag all_sound_off_request_{0};
    Flag fade_out_request_{0};
    std::int32_t fade_remaining_ = 0;
    std::int32_t fade_length_ = 1;

    SendEffects effects_;
    SpinLock params_lock_;
    SendEffectParams pending_params_; // guarded by params_lock_
    Flag params_changed_{0};          // release after the copy; acquire exchange in process
    Flag effects_reset_request_{0};

    Counter quiet_frames_{0};
    Counter zero_frames_{0};
    Counter synth_idle_frames_{0};
    bool voices_sounded_ = false;
    Counter render_skipped_blocks_{0};
    std::uint64_t idle_threshold_ = 1;
    Counter idle_blocks_{0};
    Counter rendered_blocks_{0};
};

} // namespace sorvel
