/*
 * Plays one audio clip into the block at the transport's position. process() gathers the clip
 * settings into a Block, finds the timeline samples that lie in both clip and block, and hands
 * them to one of three players: direct reading, pitch-preserving stretching, or sinc interpolation
 * at a varying speed. The players add to the block, and apply_audibility() then scales the result
 * for mute and unmute. Warp changes are prepared in staged_ by set_clip_warp() and, if wanted,
 * prime_warp(); they reach playback only when swap_staged_warp() exchanges staged_ with active_.
 */
#include "engine/nodes/audio_file_node.h"

#include "engine/common/saturating_cast.h"
#include "engine/dsp/time_stretcher.h"
#include "engine/platform/thread.h"
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/transport.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace sorvel {

namespace {

// Fade lengths are in beats, and a length of 0 means no fade. duration_beats is needed because the
// fade-out is measured back from the clip's end.
struct Fades {
    double in_beats = 0.0;
    double out_beats = 0.0;
    double duration_beats = 0.0;
    std::int32_t in_type = 0;
    std::int32_t out_type = 0;
};

double shape(double f, std::int32_t type) noexcept {
    // Clamping keeps beats outside the clip from giving a negative gain or one above 1. Halfway
    // through a fade, types 1 and 2 give about 0.707, the others 0.5.
    f = std::clamp(f, 0.0, 1.0);
    return type == 1 || type == 2 ? std::sin(f * std::numbers::pi / 2.0) : f;
}

// Overlapping fades multiply. In a 4-beat clip with linear fades of 3 beats at each end, beat 2
// gets 2/3 * 2/3, about 0.44. The length tests also keep a zero-length fade from dividing by zero.
float fade_gain_at(const Fades& f, double clip_beat) noexcept {
    double g = 1.0;
    if (f.in_beats > 0.0 && clip_beat < f.in_beats)
        g = shape(clip_beat / f.in_beats, f.in_type);
    if (f.out_beats > 0.0 && clip_beat > f.duration_beats - f.out_beats)
        g *= shape((f.duration_beats - clip_beat) / f.out_beats, f.out_type);
    return static_cast<float>(g);
}

// Adds one frame of the clip (left, right) times gain into block frame i.
void add_frame(AudioBlock& block, std::int64_t i, float left, float right, float gain) noexcept {
    float* frame = block.samples + i * block.channels;
    frame[0] += gain * left;
    // A mono block receives only the left sample; channels after the second are left as they were.
    if (block.channels > 1)
        frame[1] += gain * right;
}

} // namespace

// One block's view of the clip: the settings read once, and the clip's extent on the timeline
// in samples. Frames [first, end) of the timeline lie inside the clip and the block.
struct AudioFileNode::Block {
    ClipTimeline timeline;
    Fades fades;
    float gain = 1.0f;
    std::int64_t p = 0;      // timeline sample of the block's first frame
    std::int64_t frames = 0; // the block's length
    // Fractional timeline positions of the clip's start and end and of the inner fade edges.
    // Without a fade its edge equals s0 or s1, so no frame of the clip falls inside it.
    double s0 = 0.0, s1 = 0.0, fade_in_end = 0.0, fade_out_start = 0.0;
    // The clip's timeline samples are [clip_first, clip_end).
    std::int64_t clip_first = 0, clip_end = 0;
    // Nothing of the clip plays in this block when end <= first.
    std::int64_t first = 0, end = 0;

    // The clip gain at timeline sample t, with the fade where t lies inside one.
    float gain_at(std::int64_t t) const noexcept {
        const auto at = static_cast<double>(t);
        // Comparing in samples first spares frames outside the fades the conversion from sample to
        // beat.
        if (at < fade_in_end || at > fade_out_start)
            return fade_gain_at(fades, timeline.clip_beat_at(at)) * gain;
        return gain;
    }
};

// Only the addresses are kept, so the transport and the tempo map must outlive the node.
AudioFileNode::AudioFileNode(const Transport& transport, const TempoMap& tempo_map)
    : transport_(&transport), tempo_map_(&tempo_map) {
    num_inputs = 0;
    num_outputs = 2;
}

AudioFileNode::~AudioFileNode() = default;

void AudioFileNode::set_source_buffer(SourceBuffer buffer, std::int32_t channels,
                                      std::int32_t sample_rate) {
    SORVEL_ASSERT_NOT_REALTIME();
    // Buffer, channel count and rate describe one another, and nothing here keeps process() from
    // reading them halfway through the change, so the caller must not let the two overlap.
    source_ = std::move(buffer);
    file_channels_ = channels;
    file_sample_rate_ = sample_rate;
}

void AudioFileNode::set_clip_info(double start_beat, double duration_beats,
                                  double source_offset_sec, float gain) noexcept {
    // Each value is checked on its own: a NaN start keeps the old start while the other three are
    // still updated.
    if (std::isfinite(start_beat))
        relaxed_store(start_beat_, start_beat);
    if (std::isfinite(duration_beats))
        relaxed_store(duration_beats_, duration_beats);
    if (std::isfinite(source_offset_sec))
        relaxed_store(source_offset_sec_, source_offset_sec);
    if (std::isfinite(gain))
        relaxed_store(gain_, gain);
}

void AudioFileNode::set_fade_params(double fade_in_beats, double fade_out_beats,
                                    std::int32_t fade_in_type,
                                    std::int32_t fade_out_type) noexcept {
    // Unknown fade types are stored as 0, the linear fade.
    const auto known = [](std::int32_t type) { return type == 1 || type == 2 ? type : 0; };
    if (std::isfinite(fade_in_beats))
        relaxed_store(fade_in_beats_, fade_in_beats);
    if (std::isfinite(fade_out_beats))
        relaxed_store(fade_out_beats_, fade_out_beats);
    relaxed_store(fade_in_type_, known(fade_in_type));
    relaxed_store(fade_out_type_, known(fade_out_type));
}

// Jumps to the new level without a ramp and cancels one in progress, since current and target end
// up equal with no frames left.
void AudioFileNode::set_audible(bool audible) noexcept {
    const float level = audible ? 1.0f : 0.0f;
    relaxed_store(current_gain_, level);
    relaxed_store(target_gain_, level);
    relaxed_store(gain_step_, 0.0f);
    relaxed_store(ramp_frames_left_, 0);
}

void AudioFileNode::_begin_audibility_transition_for_test(bool audible) noexcept {
    const float target = audible ? 1.0f : 0.0f;
    const float current = relaxed_load(current_gain_);
    relaxed_store(target_gain_, target);
    if (target != current) {
        // The step starts from the present gain, so reversing a half-finished ramp makes no jump.
        // Going from 0.25 to 1 spreads 0.75 over the same number of frames as a full ramp.
        relaxed_store(gain_step_, (target - current) / static_cast<float>(kAudibilityRampFrames));
        relaxed_store(ramp_frames_left_, kAudibilityRampFrames);
    } else {
        relaxed_store(gain_step_, 0.0f);
        relaxed_store(ramp_frames_left_, 0);
    }
}

void AudioFileNode::set_track_index(std::int32_t track_index) noexcept {
    relaxed_store(track_index_, track_index);
}

std::int64_t AudioFileNode::total_frames() const noexcept {
    if (!source_ || file_channels_ <= 0)
        return 0;
    // Samples are interleaved, and an incomplete last frame is dropped: 9 samples in 2 channels
    // make 4 frames.
    return static_cast<std::int64_t>(source_->size() / static_cast<std::size_t>(file_channels_));
}

float AudioFileNode::fade_gain(double clip_beat) const noexcept {
    // Uses the same curve as playback, but leaves out the clip gain.
    return fade_gain_at(Fades{relaxed_load(fade_in_beats_), relaxed_load(fade_out_beats_),
                              relaxed_load(duration_beats_), relaxed_load(fade_in_type_),
                              relaxed_load(fade_out_type_)},
                        clip_beat);
}

// The view points into source_ without owning it, so it must not be kept across
// set_source_buffer(). With no buffer or no channels it stays default-constructed.
ClipSource AudioFileNode::source_view() const noexcept {
    ClipSource view;
    if (!source_ || file_channels_ <= 0)
        return view;
    view.samples = source_->data();
    view.frames = total_frames();
    view.channels = file_channels_;
    view.sample_rate = static_cast<double>(file_sample_rate_);
    return view;
}

void AudioFileNode::process(AudioBlock& block, std::uint64_t frames) {
    frames = std::min(frames, block.frames);
    // All three tests are needed: a ramp up from silence also starts with a current gain of 0.
    // While muted the stretcher is not run either, so it meets a gap when the clip becomes audible
    // again.
    if (relaxed_load(current_gain_) == 0.0f && relaxed_load(target_gain_) == 0.0f &&
        relaxed_load(ramp_frames_left_) <= 0)
        return;
    const double rate = transport_->sample_rate();
    // Written as !(rate > 0.0) so that a NaN rate is refused too. Returning here also holds an
    // audibility ramp where it is until the transport plays again.
    if (source_view().empty() || !transport_->is_playing() || !(rate > 0.0) ||
        block.samples == nullptr || block.channels <= 0)
        return;

    Block b;
    b.timeline = ClipTimeline{tempo_map_, rate, relaxed_load(start_beat_)};
    b.fades = Fades{relaxed_load(fade_in_beats_), relaxed_load(fade_out_beats_),
                    relaxed_load(duration_beats_), relaxed_load(fade_in_type_),
                    relaxed_load(fade_out_type_)};
    b.gain = relaxed_load(gain_);
    b.p = transport_->position_samples();
    b.frames = static_cast<std::int64_t>(
        std::min<std::uint64_t>(frames, std::numeric_limits<std::int64_t>::max()));
    b.s0 = b.timeline.sample_at_clip_beat(0.0);
    b.s1 = b.timeline.sample_at_clip_beat(b.fades.duration_beats);
    b.fade_in_end =
        b.fades.in_beats > 0.0 ? b.timeline.sample_at_clip_beat(b.fades.in_beats) : b.s0;
    b.fade_out_start =
        b.fades.out_beats > 0.0
            ? b.timeline.sample_at_clip_beat(b.fades.duration_beats - b.fades.out_beats)
            : b.s1;
    // A timeline sample t lies in [s0, s1) exactly when it lies in [ceil(s0), ceil(s1)).
    b.clip_first = saturating_ceil_i64(b.s0);
    b.clip_end = saturating_ceil_i64(b.s1);
    // With s0 = 100.3, s1 = 200.0 and a 64-frame block at 64, the clip covers [101, 200) and the
    // block [64, 128), so frames [101, 128) play. The saturating sum keeps a position near the
    // integer limit from overflowing.
    b.first = std::max(b.clip_first, b.p);
    b.end = std::min(saturating_add_i64(b.p, b.frames), b.clip_end);

    const bool warped = active_.warp_map.is_valid();
    if (warped && active_.preserve_pitch) {
        // Also before the clip: the stretcher warms up ahead of the clip's start.
        if (b.p < b.clip_end)
            play_stretched(b, block);
    } else if (b.first < b.end) {
        if (warped)
            play_varispeed(b, block);
        else
            play_plain(b, block);
    }

    // Skipped at full level, where scaling would change nothing. It runs even when the clip added
    // no frames, so a ramp also advances outside the clip.
    if (relaxed_load(current_gain_) != 1.0f || relaxed_load(target_gain_) != 1.0f ||
        relaxed_load(ramp_frames_left_) > 0)
        apply_audibility(block, frames);
}

void AudioFileNode::play_plain(const Block& b, AudioBlock& block) const noexcept {
    const ClipSource src = source_view();
    const double step = src.sample_rate / b.timeline.rate; // source frames per timeline sample
    const double offset = src.sample_rate * relaxed_load(source_offset_sec_);
    // The source index is worked out afresh from t, so rounding errors do not build up. A 44100 Hz
    // file on a 48000 Hz timeline has step 0.91875, so 100 samples into the clip with no offset it
    // reads frame 91, the fraction being cut off.
    for (std::int64_t t = b.first; t < b.end; ++t) {
        const std::int64_t u =
            saturating_trunc_i64(step * (static_cast<double>(t) - b.s0) + offset);
        // An offset before the file's start, or a clip longer than its source, gives silence
        // there.
        if (u < 0 || u >= src.frames)
            continue;
        const float* frame = src.samples + u * src.channels;
        // A mono source feeds both sides.
        add_frame(block, t - b.p, frame[0], src.channels > 1 ? frame[1] : frame[0], b.gain_at(t));
    }
}

void AudioFileNode::play_stretched(const Block& b, AudioBlock& block) {
    ClipWarpState& w = active_;
    if (!w.can_stretch())
        return;
    const ClipSource src = source_view();
    // A gap since the last block (a seek, a loop wrap, the clip's start ahead) restarts the
    // stream, spread over the blocks up to where it starts to play.
    std::int64_t m = w.warm_for_block(src, b.timeline, b.p, b.frames, b.clip_first, b.clip_end);
    // The stream does not start to sound within this block.
    if (m >= b.end)
        return;
    while (m < b.end) {
        // Chunks do not line up with blocks, and leftover frames wait for the next block. With 12
        // frames left and 64 needed, the loop plays 12, makes a chunk and goes on. make_chunk()
        // must leave unread frames, or q would be 0 and the loop would not end.
        if (w.chunk_read_index >= w.chunk_length)
            w.make_chunk(src, b.timeline);
        const std::int64_t q =
            std::min<std::int64_t>(b.end - m, w.chunk_length - w.chunk_read_index);
        const float* left = w.output.data() + w.chunk_read_index;
        // The output is planar: the right channel starts kWarpChunkFrames after the left, whatever
        // the chunk's actual length.
        const float* right = w.stretch_channels > 1 ? left + kWarpChunkFrames : left;
        for (std::int64_t i = 0; i < q; ++i)
            add_frame(block, m + i - b.p, left[i], right[i], b.gain_at(m + i));
        w.chunk_read_index += static_cast<std::int32_t>(q);
        m += q;
    }
    // A next block that starts here continues the stream; any other position counts as a gap.
    w.expected_position = b.end;
}

void AudioFileNode::play_varispeed(const Block& b, AudioBlock& block) const noexcept {
    const ClipWarpState& w = active_;
    // set_clip_warp() builds the table once it has accepted the anchors.
    if (!w.sinc_table)
        return;
    const ClipSource src = source_view();
    const double to_source = src.sample_rate / b.timeline.rate;
    for (std::int64_t t = b.first; t < b.end; ++t) {
        const double c = b.timeline.clip_beat_at(static_cast<double>(t));
        // The warp map gives the source time in seconds for a clip beat, so source_offset_sec_
        // plays no part here, unlike in play_plain().
        const double position = src.sample_rate * w.warp_map.source_at_beat(c);
        // Source frames per timeline sample at this beat: the ratio of the two rates times the
        // local stretch ratio. Equal rates and a ratio of 1 give 1.
        const double step =
            to_source * w.warp_map.stretch_ratio_at(c, *tempo_map_, b.timeline.start_beat);
        const float left = sinc_interpolate(*w.sinc_table, src.samples, src.frames, src.channels, 0,
                                            position, step);
        const float right = src.channels > 1
                                ? sinc_interpolate(*w.sinc_table, src.samples, src.frames,
                                                   src.channels, 1, position, step)
                                : left;
        // The beat is already known, so the fade is evaluated directly instead of through
        // gain_at(), which would convert t again.
        add_frame(block, t - b.p, left, right, fade_gain_at(b.fades, c) * b.gain);
    }
}

void AudioFileNode::apply_audibility(AudioBlock& block, std::uint64_t frames) noexcept {
    float current = relaxed_load(current_gain_);
    const float target = relaxed_load(target_gain_);
    float step = relaxed_load(gain_step_);
    std::int32_t left = relaxed_load(ramp_frames_left_);
    for (std::uint64_t f = 0; f < frames; ++f) {
        if (left > 0) {
            // The gain moves before it is applied: a 4-frame ramp from 0 to 1 scales by 0.25, 0.5,
            // 0.75 and 1. The last frame takes the target itself, so summed rounding errors cannot
            // leave the gain slightly off.
            current += step;
            if (--left == 0) {
                current = target;
                step = 0.0f;
            }
        }
        float* frame = block.samples + f * static_cast<std::uint64_t>(block.channels);
        for (std::int32_t c = 0; c < block.channels; ++c)
            frame[c] *= current;
    }
    // Stored back so that a ramp longer than the block goes on in the next one.
    relaxed_store(current_gain_, current);
    relaxed_store(gain_step_, step);
    relaxed_store(ramp_frames_left_, left);
}

bool AudioFileNode::set_clip_warp(std::span<const WarpAnchor> anchors, bool preserve_pitch,
                                  double semitones) {
    // Everything is built in staged_, so playback keeps using active_ until the swap.
    ClipWarpState& s = staged_;
    // After a swap staged_ holds the settings from before it, so the current ones are copied over
    // first; they stay in force if the call fails or the semitones are not finite.
    s.preserve_pitch = active_.preserve_pitch;
    s.pitch_semitones = active_.pitch_semitones;
    s.primed = s.warming = false;
    s.expected_position = s.source_read_position = s.seek_length = s.output_position = 0;
    s.chunk_read_index = s.chunk_length = 0;
    // No anchors means removing the warp. That counts as success and needs neither a source nor a
    // sample rate.
    if (anchors.empty()) {
        s.warp_map.set_anchors({});
        return true;
    }
    const double rate = transport_->sample_rate();
    if (source_view().empty() || !(rate > 0.0)) {
        s.warp_map.set_anchors({});
        return false;
    }
    if (!s.warp_map.set_anchors(anchors))
        return false;
    s.preserve_pitch = preserve_pitch;
    if (std::isfinite(semitones))
        s.pitch_semitones = semitones;
    // Files with more than two channels are stretched as stereo.
    s.stretch_channels = file_channels_ == 1 ? 1 : 2;
    // The table takes no parameters, so one built for an earlier warp is reused.
    if (!s.sinc_table)
        s.sinc_table = std::make_unique<SincTable>(build_sinc_table());
    if (preserve_pitch)
        s.prepare_stretcher(s.stretch_channels, rate, s.pitch_semitones);
    return true;
}

// Call after set_clip_warp() and before the swap, since it prepares staged_. It returns false when
// there is nothing to prime, as for a warp that does not preserve pitch.
bool AudioFileNode::prime_warp(std::int64_t position, double sample_rate) {
    ClipWarpState& s = staged_;
    s.primed = s.warming = false;
    const ClipSource src = source_view();
    if (!(sample_rate > 0.0) || src.empty() || !s.warp_map.is_valid() || !s.preserve_pitch ||
        !s.can_stretch())
        return false;
    const ClipTimeline timeline{tempo_map_, sample_rate, relaxed_load(start_beat_)};
    // Before the clip, the stream is primed for the clip's first sample: position 0 with a clip
    // starting at 48000 primes at 48000. A position at or past the clip's end is refused below.
    const std::int64_t m =
        std::max(position, saturating_ceil_i64(timeline.sample_at_clip_beat(0.0)));
    if (m >= saturating_ceil_i64(timeline.sample_at_clip_beat(relaxed_load(duration_beats_))))
        return false;
    return s.prime(src, timeline, m);
}

void AudioFileNode::swap_staged_warp() noexcept {
    // The former active state moves to staged_, where the next set_clip_warp() reuses it. This
    // must not overlap process(), which works on active_ throughout a block.
    swap(active_, staged_);
}

} // namespace sorvel
