#pragma once
// The graph node of one audio clip: plays a decoded source at the clip's place on the musical
// timeline with fades, a clip gain and an audibility gain. With a warp map of two or more
// anchors it either time-stretches the source (pitch kept, optionally transposed) or reads it
// at a varying speed through the windowed-sinc interpolator.
//
// Threads. process and swap_staged_warp run on the thread that runs the node. Warp changes
// are prepared on a control thread in the staged warp state (set_clip_warp, prime_warp) while
// no warp publication is pending, and exchanged with the active state by the node's thread at
// a block boundary; neither side touches the other's state in between. The source buffer is
// installed before the node runs and never changed while it runs. Clip settings, fades and
// audibility are relaxed atomics: a change made from a control thread takes effect at the
// next block, each value on its own.
#include "engine/graph/audio_node.h"
#include "engine/nodes/clip_warp_state.h"
#include "engine/platform/relaxed_atomic.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace sorvel {

class TempoMap;
class Transport;

// Frames over which an audibility transition ramps.
inline constexpr std::int32_t kAudibilityRampFrames = 64;

class AudioFileNode final : public AudioNode {
public:
    using SourceBuffer = std::shared_ptr<const std::vector<float>>;

    // [control] No source; clip at beat 0 lasting 4 beats, gain 1, no fades, fully audible, no
    // warp. `transport` and `tempo_map` must outlive the node.
    AudioFileNode(const Transport& transport, const TempoMap& tempo_map);
    ~AudioFileNode() override;

    // [control, node not running] Installs the shared interleaved source (the previous one
    // is released) with its channel count and file rate.
    void set_source_buffer(SourceBuffer buffer, std::int32_t channels, std::int32_t sample_rate);

    // [control] Stores the values; a non-finite value is ignored (the previous one stays).
    void set_clip_info(double start_beat, double duration_beats, double source_offset_sec,
                       float gain) noexcept;
    // [control] Stores the values; a shape other than 1 or 2 is stored as 0 (linear), and a
    // non-finite length is ignored.
    void set_fade_params(double fade_in_beats, double fade_out_beats, std::int32_t fade_in_type,
                         std::int32_t fade_out_type) noexcept;
    // [audio] at a block boundary, or [control] before the node runs: audibility 1 or 0 at
    // once, no ramp.
    void set_audible(bool audible) noexcept;
    // [audio] at a block boundary, or [control] under the engine's graph lock: ramps the
    // audibility to 1 or 0 over kAudibilityRampFrames frames of equal steps (no ramp when it
    // is there already).
    void _begin_audibility_transition_for_test(bool audible) noexcept;
    // [control] Owned by the engine.
    void set_track_index(std::int32_t track_index) noexcept;

    // [control, no warp publication pending] Prepares the staged warp state: no anchors turn
    // warp off (true); otherwise false when there is no source or transport rate, or fewer
    // than two usable anchors remain. The pitch-keeping mode gets a stretcher at the
    // transport's rate, transposed by `semitones` (non-finite: the active value stays).
    // Allocates; throws std::bad_alloc.
    bool set_clip_warp(std::span<const WarpAnchor> anchors, bool preserve_pitch, double semitones);
    // [control, no warp publication pending] Primes the staged stretcher for the block that
    // starts at timeline sample `position` (or at the clip start, when later); true when the
    // staged state is primed.
    bool prime_warp(std::int64_t position, double sample_rate);
    // [audio] at a block boundary: exchanges the active and staged warp states; allocates and
    // frees nothing.
    void swap_staged_warp() noexcept;

    // [audio, worker] Adds the clip's samples for this block into `block`, then applies the
    // audibility gain.
    void process(AudioBlock& block, std::uint64_t frames) override;

    // [any] The fade gain at a position in the clip, in beats.
    float fade_gain(double clip_beat) const noexcept;

    // Readers: [any] unless marked.
    bool is_loaded() const noexcept { return source_ && !source_->empty(); }
    std::int32_t file_channels() const noexcept { return file_channels_; }
    std::int32_t file_sample_rate() const noexcept { return file_sample_rate_; }
    std::int64_t total_frames() const noexcept;
    double start_beat() const noexcept { return relaxed_load(start_beat_); }
    double duration_beats() const noexcept { return relaxed_load(duration_beats_); }
    double source_offset_sec() const noexcept { return relaxed_load(source_offset_sec_); }
    float gain() const noexcept { return relaxed_load(gain_); }
    double fade_in_beats() const noexcept { return relaxed_load(fade_in_beats_); }
    double fade_out_beats() const noexcept { return relaxed_load(fade_out_beats_); }
    std::int32_t fade_in_type() const noexcept { return relaxed_load(fade_in_type_); }
    std::int32_t fade_out_type() const noexcept { return relaxed_load(fade_out_type_); }
    std::int32_t track_index() const noexcept { return relaxed_load(track_index_); }
    // The audibility target is above 0 (gated on, or ramping on).
    bool audible() const noexcept { return relaxed_load(target_gain_) > 0.0f; }
    float audibility_gain() const noexcept { return relaxed_load(current_gain_); }

    // [control, no warp publication pending] The active warp state.
    const ClipWarpState& active_warp() const noexcept { return active_; }
    bool has_warp() const noexcept { return active_.warp_map.is_valid(); }
    bool warp_preserve_pitch() const noexcept { return active_.preserve_pitch; }
    double warp_pitch_semitones() const noexcept { return active_.pitch_semitones; }
    std::size_t warp_anchor_count() const noexcept { return active_.warp_map.anchor_count(); }
    // Allocates.
    std::vector<WarpAnchor> warp_anchors() const { return active_.warp_map.anchors(); }

private:
    struct Block; // one block's snapshot of the clip settings

    // Shared setting fields use relaxed_load/relaxed_store: each is an independent value read
    // once per block; nothing pairs with another thread's access.

    ClipSource source_view() const noexcept;
    void play_plain(const Block& b, AudioBlock& block) const noexcept;
    void play_stretched(const Block& b, AudioBlock& block);
    void play_varispeed(const Block& b, AudioBlock& block) const noexcept;
    void apply_audibility(AudioBlock& block, std::uint64_t frames) noexcept;

    const Transport* transport_;
    const TempoMap* tempo_map_;
    SourceBuffer source_;
    std::int32_t file_channels_ = 0;
    std::int32_t file_sample_rate_ = 0;

    std::atomic<double> start_beat_{0.0};
    std::atomic<double> duration_beats_{4.0};
    std::atomic<double> source_offset_sec_{0.0};
    std::atomic<float> gain_{1.0f};
    std::atomic<double> fade_in_beats_{0.0};
    std::atomic<double> fade_out_beats_{0.0};
    std::atomic<std::int32_t> fade_in_type_{0};
    std::atomic<std::int32_t> fade_out_type_{0};
    std::atomic<std::int32_t> track_index_{-1};

    std::atomic<float> current_gain_{1.0f};
    std::atomic<float> target_gain_{1.0f};
    std::atomic<float> gain_step_{0.0f};
    std::atomic<std::int32_t> ramp_frames_left_{0};

    ClipWarpState active_;
    ClipWarpState staged_;
};

} // namespace sorvel
