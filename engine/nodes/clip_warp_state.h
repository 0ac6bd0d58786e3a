#pragma once
// The warp state of one audio clip: its warp map and mode, and for the pitch-keeping mode the
// stretcher, its input and output buffers and the streaming positions that keep it aligned
// with the timeline. A clip holds two: the active state, used by the thread that runs the node,
// and a staged state that a control thread prepares and primes; the two are exchanged at a
// block boundary, so neither thread ever touches the other's state.
//
// Allocation happens only in prepare_stretcher ([control]); priming and chunk making reuse the
// buffers and never allocate, transposed or not (the transposition is this state's own sinc
// read). Nothing here throws except prepare_stretcher (std::bad_alloc).
#include "engine/dsp/sinc_resampler.h"
#include "engine/timeline/warp_map.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace sorvel {

class TempoMap;
class TimeStretcher;

// Output frames the stretcher produces per chunk.
inline constexpr std::int32_t kWarpChunkFrames = 256;
// Most input frames one chunk may consume (a 16x speed-up plus rounding).
inline constexpr std::int64_t kMaxWarpChunkInput = 4098;
// Smallest stretcher input capacity in frames per channel.
inline constexpr std::int64_t kMinWarpInputCapacity = 4112;
// The tonality limit handed to the stretcher with a transposition.
inline constexpr double kWarpTonalityLimitHz = 8000.0;
// The transposition range; beyond it a value is limited.
inline constexpr double kMaxWarpTransposeSemitones = 48.0;

// Non-owning view of a clip's decoded source: interleaved frames at the file's rate.
struct ClipSource {
    const float* samples = nullptr;
    std::int64_t frames = 0;
    std::int32_t channels = 0;
    double sample_rate = 0.0;

    bool empty() const noexcept {
        return samples == nullptr || frames <= 0 || channels <= 0 || sample_rate <= 0.0;
    }
};

// The clip's place on the timeline at one engine rate: converts timeline samples to clip beats
// and back through the tempo map. Non-owning; [any], allocation-free.
struct ClipTimeline {
    const TempoMap* tempo_map = nullptr;
    double rate = 0.0; // engine samples per second
    double start_beat = 0.0;

    double clip_beat_at(double timeline_sample) const noexcept;
    double sample_at_clip_beat(double clip_beat) const noexcept;
};

struct ClipWarpState {
    ClipWarpState();
    ~ClipWarpState();
    ClipWarpState(ClipWarpState&&) noexcept;
    ClipWarpState& operator=(ClipWarpState&&) noexcept;

    // [control] Steps that only the pitch-keeping mode needs: a stretcher for `channels` at
    // `rate` (the existing one is kept when its channels and rate match), transposed by
    // `semitones`, and zeroed input and output buffers sized for the worst-case pre-roll.
    // Allocates; throws std::bad_alloc.
    void prepare_stretcher(std::int32_t channels, double rate, double semitones);

    // [any] The stretcher is configured and its buffers and table exist.
    bool can_stretch() const noexcept;

    // [audio] or [control] Restarts the stretcher for timeline sample m: a pre-roll of the
    // latency at the local stretch ratio from the source position the warp map gives for m.
    // Afterwards the state is primed and expects its next block at m; false (state unchanged)
    // when the pre-roll would be empty. Requires can_stretch().
    bool prime(const ClipSource& source, const ClipTimeline& timeline, std::int64_t m);

    // [audio] Produces the next chunk of kWarpChunkFrames frames: the input the warp map asks
    // for up to the chunk's end, at most kMaxWarpChunkInput frames. Requires a primed state.
    void make_chunk(const ClipSource& source, const ClipTimeline& timeline);

    WarpMap warp_map;
    bool preserve_pitch = true; // true: stretcher; false: varispeed read through the sinc table
    double pitch_semitones = 0.0;
    // 2^(semitones / 12), set by prepare_stretcher: the stretcher's input reads the source
    // this much faster than the engine rate, and the stretcher slows it back down.
    double pitch_scale = 1.0;
    std::unique_ptr<TimeStretcher> stretcher;
    std::unique_ptr<SincTable> sinc_table;

    bool primed = false;
    std::int64_t expected_position = 0;    // timeline sample where the next block must start
    std::int64_t source_read_position = 0; // stretcher-input frames consumed
    std::int64_t seek_length = 0;          // the pre-roll of the last priming
    std::int32_t stretch_channels = 0;     // 1 for a mono file, else 2

    std::int64_t input_capacity = 0; // frames per channel
    std::vector<float> input;        // planar: input_capacity frames per channel
    std::vector<float> output;       // planar: kWarpChunkFrames frames per channel

    std::int64_t output_position = 0; // timeline sample of the end of the last chunk
    std::int32_t chunk_read_index = 0;
    std::int32_t chunk_length = 0;

    // Primings since construction; moves with the state. Read by tests and diagnostics.
    std::uint64_t prime_count = 0;

private:
    // Fills frames [0, n) of the input buffer with stretcher input frames [from, from + n):
    // the source resampled to the engine rate divided by pitch_scale, silence outside it.
    void fill_input(const ClipSource& source, double engine_rate, std::int64_t from,
                    std::int64_t n) noexcept;
};

// [audio] Exchanges every field; allocates and frees nothing.
void swap(ClipWarpState& a, ClipWarpState& b) noexcept;

} // namespace sorvel
