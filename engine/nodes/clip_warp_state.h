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
//
// Restarting the stretcher costs as much as processing its start pad and a pre-roll of its
// latency, several block budgets at once. On the audio thread a restart is therefore spread
// over the blocks before a target sample (warm_for_block): the clip is silent until the
// target, and from there on plays exactly what a restart made at the target in one go plays.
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
// Work a restart spread over blocks may do per timeline frame of its lead, in pre-roll frames
// at a 1x stretch; a pre-roll frame at 1x costs about what a timeline frame of steady playback
// costs. Pre-roll frames cost more when slowing down (the library gives more output per
// frame) and less at large speed-ups (see warm_up_lead). A warming block thus costs about
// three playing ones, a sixth to a third of its budget.
inline constexpr double kWarmWorkPerTimelineFrame = 3.0;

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

    // [audio] or [control] Restarts the stretcher for timeline sample m in one go: a pre-roll
    // of the latency at the local stretch ratio from the source position the warp map gives
    // for m. Afterwards the state is primed and expects its next block at m; false (state
    // unchanged) when the pre-roll would be empty. Requires can_stretch().
    bool prime(const ClipSource& source, const ClipTimeline& timeline, std::int64_t m);

    // [audio] or [control] The restart of prime in steps: begin_prime readies it for timeline
    // sample m and feeds the stretcher its start pad, silence that costs next to nothing
    // (false, state unchanged, when the pre-roll would be empty); warm feeds up to `steps`
    // pieces of the pre-roll (TimeStretcher::reset_piece_frames); finish_prime, once no step
    // is left, primes the state at m. Requires can_stretch().
    bool begin_prime(const ClipTimeline& timeline, std::int64_t m);
    void warm(const ClipSource& source, double engine_rate, std::int64_t steps);
    void finish_prime() noexcept;
    // [any] Pre-roll pieces still to feed; 0 when no restart is under way.
    std::int64_t warm_steps_left() const noexcept;

    // [any] Timeline frames a restart for the block at timeline sample m spreads its pre-roll
    // over, at kWarmWorkPerTimelineFrame. Requires can_stretch().
    std::int64_t warm_up_lead(const ClipTimeline& timeline, std::int64_t m) const noexcept;

    // [audio] Readies the stream for the block [p, p + frames) of a clip whose timeline
    // samples are [clip_first, clip_end), with p < clip_end. A primed stream that continues
    // the last block is kept. Otherwise (a jump, a loop wrap, the clip's start ahead) a
    // restart is begun for max(clip_first, p + warm_up_lead), once that lies close enough,
    // and continued block by block: each block feeds its share of the steps left, in
    // proportion to its frames. Returns the first timeline sample the block may play from the
    // stream (its samples before that stay silent), or min(p + frames, clip_end) when none.
    // Requires can_stretch().
    std::int64_t warm_for_block(const ClipSource& source, const ClipTimeline& timeline,
                                std::int64_t p, std::int64_t frames, std::int64_t clip_first,
                                std::int64_t clip_end);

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

    // A restart under way (begin_prime): it primes the state at warm_target. While it warms,
    // expected_position is where the next block must start for it to carry on.
    bool warming = false;
    std::int64_t warm_target = 0;
    std::int64_t warm_piece = 0;     // pre-roll frames per step
    std::int64_t preroll_from = 0;   // stretcher-input frame of the pre-roll's first frame
    std::int64_t preroll_frames = 0; // the pre-roll's length
    std::int64_t preroll_fed = 0;

    // Primings since construction (completed restarts, in one go or spread), and pre-roll
    // frames fed to the stretcher; both move with the state. Read by tests and diagnostics.
    std::uint64_t prime_count = 0;
    std::uint64_t preroll_frames_fed = 0;

private:
    // The restart for timeline sample m: input frames per output frame, the first pre-roll
    // frame, and the pre-roll's length (0 or less: nothing to prime).
    struct Preroll {
        double ratio = 1.0;
        std::int64_t from = 0;
        std::int64_t frames = 0;
    };
    Preroll preroll_at(const ClipTimeline& timeline, std::int64_t m) const noexcept;

    // Fills frames [0, n) of the input buffer with stretcher input frames [from, from + n):
    // the source resampled to the engine rate divided by pitch_scale, silence outside it.
    void fill_input(const ClipSource& source, double engine_rate, std::int64_t from,
                    std::int64_t n) noexcept;
};

// [audio] Exchanges every field; allocates and frees nothing.
void swap(ClipWarpState& a, ClipWarpState& b) noexcept;

} // namespace sorvel
