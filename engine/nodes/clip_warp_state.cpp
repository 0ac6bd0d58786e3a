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

bool ClipWarpState::prime(const ClipSource& source, const ClipTimeline& timeline, std::int64_t m) {
    const double clip_beat = timeline.clip_beat_at(static_cast<double>(m));
    // Input frames per output frame, and the input frame of the source position: the input
    // runs pitch_scale times faster through the source than the engine rate.
    const double ratio =
        warp_map.stretch_ratio_at(clip_beat, *timeline.tempo_map, timeline.start_beat) /
        pitch_scale;
    const std::int64_t from =
        saturating_round_i64(warp_map.source_at_beat(clip_beat) * timeline.rate / pitch_scale);
    const std::int64_t n =
        std::min<std::int64_t>(input_capacity, stretcher->output_latency_at_ratio(ratio));
    if (n <= 0)
        return false;
    fill_input(source, timeline.rate, from, n);
    const float* ins[2] = {input.data(), input.data() + input_capacity};
    stretcher->reset(ins, n, ratio);
    seek_length = n;
    source_read_position = saturating_add_i64(from, n);
    expected_position = m;
    output_position = m;
    chunk_read_index = 0;
    chunk_length = 0;
    primed = true;
    ++prime_count;
    return true;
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
