#include "engine/nodes/clip_warp_state.h"

#include "engine/common/saturating_cast.h"
#include "engine/dsp/time_stretcher.h"
#include "engine/timeline/tempo_map.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace sorvel {

double ClipTimeline::clip_beat_at(double timeline_sample) const noexcept {
    return tempo_map->seconds_to_beats(timeline_sample / rate) - start_beat;
}

double ClipTimeline::sample_at_clip_beat(double clip_beat) const noexcept {
    return tempo_map->beats_to_seconds(start_beat + clip_beat) * rate;
}

ClipWarpState::ClipWarpState() = default;
ClipWarpState::~ClipWarpState() = default;
ClipWarpState::ClipWarpState(ClipWarpState&&) noexcept = default;
ClipWarpState& ClipWarpState::operator=(ClipWarpState&&) noexcept = default;

void swap(ClipWarpState& a, ClipWarpState& b) noexcept {
    // Moves of vectors and owning pointers only exchange pointers: nothing is allocated, and
    // the moved-from temporary owns nothing when it is destroyed.
    ClipWarpState held(std::move(a));
    a = std::move(b);
    b = std::move(held);
}

void ClipWarpState::prepare_stretcher(std::int32_t channels, double rate, double semitones) {
    if (!stretcher)
        stretcher = std::make_unique<TimeStretcher>();
    if (!stretcher->is_configured() || stretcher->channels() != channels ||
        stretcher->sample_rate() != rate)
        stretcher->configure(channels, rate, StretchPreset::Default);
    // The transposition is the sinc read of fill_input, never the library's own resampler:
    // that one rebuilds its state (allocating) at every reset, and a seek resets on the audio
    // thread. The stretcher itself keeps the pitch.
    stretcher->set_transpose_semitones(0.0, kWarpTonalityLimitHz);
    if (std::isfinite(semitones))
        pitch_scale = std::exp2(
            std::clamp(semitones, -kMaxWarpTransposeSemitones, kMaxWarpTransposeSemitones) / 12.0);

    const std::int64_t worst_preroll =
        saturating_round_i64(static_cast<double>(stretcher->output_latency()) * kMaxStretchRatio) +
        stretcher->input_latency() + 16;
    input_capacity = std::max(kMinWarpInputCapacity, worst_preroll);
    const auto ch = static_cast<std::size_t>(std::max(channels, 0));
    input.assign(static_cast<std::size_t>(input_capacity) * ch, 0.0f);
    output.assign(static_cast<std::size_t>(kWarpChunkFrames) * ch, 0.0f);
}

bool ClipWarpState::can_stretch() const noexcept {
    return stretcher && stretcher->is_configured() && sinc_table && stretch_channels > 0 &&
           input_capacity > 0 &&
           input.size() >= static_cast<std::size_t>(input_capacity) *
                               static_cast<std::size_t>(stretch_channels) &&
           output.size() >= static_cast<std::size_t>(kWarpChunkFrames) *
                                static_cast<std::size_t>(stretch_channels);
}

void ClipWarpState::fill_input(const ClipSource& source, double engine_rate, std::int64_t from,
                               std::int64_t n) noexcept {
    // Source frames per input frame: the rate conversion, and the read speed that transposes.
    const double step = source.sample_rate / engine_rate * pitch_scale;
    for (std::int32_t k = 0; k < stretch_channels; ++k) {
        float* dst = input.data() + static_cast<std::size_t>(k) * input_capacity;
        if (step != 1.0) {
            for (std::int64_t j = 0; j < n; ++j)
                dst[j] =
                    sinc_interpolate(*sinc_table, source.samples, source.frames, source.channels, k,
                                     (static_cast<double>(from) + j) * step, step);
            continue;
        }
        for (std::int64_t j = 0; j < n; ++j) {
            const std::int64_t frame = saturating_add_i64(from, j);
            dst[j] = frame >= 0 && frame < source.frames
                         ? source.samples[frame * source.channels + k]
                         : 0.0f;
        }
    }
}

namespace {

std::int64_t ceil_div(std::int64_t a, std::int64_t b) noexcept {
    return a <= 0 ? 0 : (a - 1) / b + 1;
}

} // namespace

ClipWarpState::Preroll ClipWarpState::preroll_at(const ClipTimeline& timeline,
                                                 std::int64_t m) const noexcept {
    const double clip_beat = timeline.clip_beat_at(static_cast<double>(m));
    Preroll r;
    // Input frames per output frame, and the input frame of the source position: the input
    // runs pitch_scale times faster through the source than the engine rate.
    r.ratio = warp_map.stretch_ratio_at(clip_beat, *timeline.tempo_map, timeline.start_beat) /
              pitch_scale;
    r.from = saturating_round_i64(warp_map.source_at_beat(clip_beat) * timeline.rate / pitch_scale);
    r.frames = std::min<std::int64_t>(input_capacity, stretcher->output_latency_at_ratio(r.ratio));
    return r;
}

bool ClipWarpState::prime(const ClipSource& source, const ClipTimeline& timeline, std::int64_t m) {
    if (!begin_prime(timeline, m))
        return false;
    warm(source, timeline.rate, warm_steps_left());
    finish_prime();
    return true;
}

bool ClipWarpState::begin_prime(const ClipTimeline& timeline, std::int64_t m) {
    const Preroll r = preroll_at(timeline, m);
    if (r.frames <= 0)
        return false;
    stretcher->begin_reset(r.frames, r.ratio);
    stretcher->feed_reset_pad(stretcher->start_pad_frames());
    primed = false;
    warming = true;
    warm_target = m;
    warm_piece = TimeStretcher::reset_piece_frames(r.ratio);
    preroll_from = r.from;
    preroll_frames = r.frames;
    preroll_fed = 0;
    return true;
}

void ClipWarpState::warm(const ClipSource& source, double engine_rate, std::int64_t steps) {
    const float* ins[2] = {input.data(), input.data() + input_capacity};
    for (; warming && steps > 0; --steps) {
        const std::int64_t piece = std::min(warm_piece, preroll_frames - preroll_fed);
        fill_input(source, engine_rate, saturating_add_i64(preroll_from, preroll_fed), piece);
        stretcher->feed_reset(ins, piece);
        preroll_fed += piece;
        preroll_frames_fed += static_cast<std::uint64_t>(piece);
    }
}

void ClipWarpState::finish_prime() noexcept {
    if (!warming || preroll_fed < preroll_frames)
        return;
    warming = false;
    seek_length = preroll_frames;
    source_read_position = saturating_add_i64(preroll_from, preroll_frames);
    expected_position = warm_target;
    output_position = warm_target;
    chunk_read_index = 0;
    chunk_length = 0;
    primed = true;
    ++prime_count;
}

std::int64_t ClipWarpState::warm_steps_left() const noexcept {
    return warming ? ceil_div(preroll_frames - preroll_fed, warm_piece) : 0;
}

std::int64_t ClipWarpState::warm_up_lead(const ClipTimeline& timeline,
                                         std::int64_t m) const noexcept {
    const auto lead_at = [&](std::int64_t at) {
        const Preroll r = preroll_at(timeline, at);
        // Relative cost of a pre-roll frame at r input frames per output frame, measured on
        // the library: each output frame adds about an eighth, and above a 4x speed-up the
        // library skips ever more of the input it is given.
        const double ratio = clamp_stretch_ratio(r.ratio);
        const double weight = std::min(1.0, 4.0 / ratio) + 0.125 / ratio;
        const double work = static_cast<double>(std::max<std::int64_t>(r.frames, 0)) * weight;
        return saturating_ceil_i64(work / kWarmWorkPerTimelineFrame);
    };
    // The pre-roll grows with the stretch ratio, which may rise before the target: the lead
    // covers the larger of the two ends.
    const std::int64_t lead = lead_at(m);
    return std::max(lead, lead_at(saturating_add_i64(m, lead)));
}

std::int64_t ClipWarpState::warm_for_block(const ClipSource& source, const ClipTimeline& timeline,
                                           std::int64_t p, std::int64_t frames,
                                           std::int64_t clip_first, std::int64_t clip_end) {
    const std::int64_t block_end = saturating_add_i64(p, frames);
    const std::int64_t first = std::max(clip_first, p);
    const std::int64_t end = std::min(block_end, clip_end);
    if (primed && first == expected_position)
        return first;
    if (!warming || p != expected_position) {
        const std::int64_t lead = warm_up_lead(timeline, first);
        // The clip starts later than a restart begun in the next block would need.
        if (saturating_add_i64(block_end, lead) <= clip_first)
            return end;
        const std::int64_t target = std::max(clip_first, saturating_add_i64(p, lead));
        if (target >= clip_end || !begin_prime(timeline, target))
            return end;
    }
    // This block's share of the steps left, rounded up: a restart may finish early, but the
    // state is primed in the block that reaches the target.
    const std::int64_t left = warm_steps_left();
    const std::int64_t distance = warm_target - p;
    if (distance > frames) {
        warm(source, timeline.rate,
             static_cast<std::int64_t>(
                 std::ceil(static_cast<double>(left) * static_cast<double>(frames) /
                           static_cast<double>(distance))));
        expected_position = block_end;
        return end;
    }
    warm(source, timeline.rate, left);
    finish_prime();
    return warm_target;
}

void ClipWarpState::make_chunk(const ClipSource& source, const ClipTimeline& timeline) {
    const std::int64_t target = saturating_add_i64(output_position, kWarpChunkFrames);
    const double clip_beat = timeline.clip_beat_at(static_cast<double>(target));
    const std::int64_t wanted =
        saturating_round_i64(warp_map.source_at_beat(clip_beat) * timeline.rate / pitch_scale);
    // Input up to the chunk's end plus the pre-roll still inside the stretcher; worked out in
    // double, exact for any reachable position, so that no far-away position overflows.
    const double due = static_cast<double>(wanted) + static_cast<double>(seek_length) -
                       static_cast<double>(source_read_position);
    const std::int64_t k = std::clamp<std::int64_t>(saturating_trunc_i64(due), 0,
                                                    std::min(kMaxWarpChunkInput, input_capacity));
    fill_input(source, timeline.rate, source_read_position, k);
    const float* ins[2] = {input.data(), input.data() + input_capacity};
    float* outs[2] = {output.data(), output.data() + kWarpChunkFrames};
    stretcher->process(ins, k, outs, kWarpChunkFrames);
    source_read_position = saturating_add_i64(source_read_position, k);
    output_position = target;
    chunk_read_index = 0;
    chunk_length = kWarpChunkFrames;
}

} // namespace sorvel
