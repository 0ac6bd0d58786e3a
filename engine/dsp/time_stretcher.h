#pragma once
// Pitch-keeping time stretch. TimeStretcher adapts the Rubber Band library (real-time mode,
// single-threaded) to a streaming contract: every process call consumes exactly the input it is
// given and yields exactly the output frames asked for. Rubber Band is GPL-2+; this file pair
// is the module's only link to it.
//
// Latency contract: after reset(pre-roll of output_latency_at_ratio(rate) frames, rate), output
// frame j corresponds to frame j x rate of the pre-roll followed by every later input, as long
// as the caller keeps feeding input at the rate it asks output for.
//
// Threads: one thread at a time per stretcher. configure and set_transpose_semitones allocate
// and run on a control thread. With the default preset, reset, process and flush never allocate
// once configured and may run on the audio thread, except while transposing: the library's
// resampler then rebuilds its state after every reset (in the first process), so a transposed
// stream is reset on a control thread only (the clip node transposes by its own read instead).
// The cheaper preset's engine reallocates whenever its ratio moves: control thread only.
// Nothing here throws by itself; an allocation failure inside the library propagates.
#include "engine/dsp/stretch_ratio.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace sorvel {

enum class StretchPreset : int {
    Default = 0, // Rubber Band's finer engine (R3)
    Cheaper = 1, // Rubber Band's faster engine (R2)
};

class TimeStretcher {
public:
    // [control] Not configured until configure succeeds.
    TimeStretcher();
    ~TimeStretcher();
    TimeStretcher(const TimeStretcher&) = delete;
    TimeStretcher& operator=(const TimeStretcher&) = delete;

    // [control] Replaces the library instance and the buffers. Does nothing when channels <= 0
    // or sample_rate is not a finite value above 0. Allocates; throws std::bad_alloc.
    void configure(int channels, double sample_rate, StretchPreset preset);

    // [any]
    bool is_configured() const noexcept;
    int channels() const noexcept;
    double sample_rate() const noexcept;

    // [any] Input frames the stretcher needs ahead of the output position, and output frames by
    // which its output trails: the library's preferred start pad and start delay, each with a
    // reserve for the library's processing blocks (see the source). 0 when not configured.
    std::int32_t input_latency() const noexcept;
    std::int32_t output_latency() const noexcept;
    // [any] output_latency x ratio + input_latency in 32-bit float, truncated: the pre-roll in
    // input frames for a playback rate of ratio input frames per output frame (a non-finite or
    // non-positive ratio counts as 1). 0 when not configured.
    std::int32_t output_latency_at_ratio(double ratio) const noexcept;

    // [audio] or [control] Restarts the stream from the given pre-roll (one pointer per channel)
    // at playback_rate input frames per output frame. With frames equal to
    // output_latency_at_ratio(playback_rate) the next output frame corresponds to the first
    // pre-roll frame. Nothing when not configured. Costs about as much as processing the
    // library's start pad plus the pre-roll; begin_reset and the two feeds do the same work in
    // steps.
    void reset(const float* const* inputs, std::int64_t frames, double playback_rate = 1.0);

    // [any] Pieces in which a restart at playback_rate hands its start pad and pre-roll to the
    // library: 256 input frames at most, fewer when slowing down, so that no piece makes the
    // library produce more than about 256 output frames. Feeding a restart in multiples of
    // this (the last piece of each part may be shorter) makes it identical to reset.
    static std::int64_t reset_piece_frames(double playback_rate) noexcept;

    // [any] Frames of silence a restart feeds the library ahead of the pre-roll; 0 when not
    // configured.
    std::int64_t start_pad_frames() const noexcept;

    // [audio] or [control] A restart in steps: begin_reset(frames, playback_rate) starts it for
    // a pre-roll of `frames` frames, then feed_reset_pad takes start_pad_frames() frames of
    // silence and feed_reset the pre-roll, in that order and in pieces of any size. After the
    // last pre-roll frame the stream is where reset with the same pre-roll leaves it.
    // begin_reset does no library processing; each feed costs in proportion to the frames the
    // library takes and gives (silence next to nothing). Nothing when not configured.
    void begin_reset(std::int64_t frames, double playback_rate);
    void feed_reset_pad(std::int64_t frames);
    void feed_reset(const float* const* inputs, std::int64_t frames);

    // [audio] or [control] Consumes input_frames frames (one pointer per channel; may be null when
    // 0) and writes exactly output_frames frames; the stretch ratio follows the two counts when
    // both are above 0. When the library has not produced enough yet, the missing frames are
    // silence and as many later frames are dropped, so the stream keeps its alignment. Nothing
    // when not configured.
    void process(const float* const* inputs, std::int64_t input_frames, float* const* outputs,
                 std::int64_t output_frames);

    // [audio] or [control] Writes output_frames frames that drain the stretcher, feeding silence
    // at playback_rate input frames per output frame. Nothing when not configured.
    void flush(float* const* outputs, std::int64_t output_frames, double playback_rate);

    // [control] Transposes by semitones (limited to +/-48; a non-finite value is ignored).
    // Rubber Band has no tonality limit; tonality_limit_hz is accepted and not used. May grow
    // the output FIFO (allocates).
    void set_transpose_semitones(double semitones, double tonality_limit_hz);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;

    friend bool stretch_interleaved(std::span<const float>, int, double, double, double, bool,
                                    std::span<float>);
};

// [control] Whole-buffer stretch of interleaved samples into out, which must hold exactly
// stretch_output_frames(whole input frames, ratio) frames, pitch kept and moved by semitones;
// the cheaper preset when cheaper. Output frame i corresponds to input frame i / ratio. A buffer
// shorter than the stretcher's pre-roll gives silence. Both buffers are used in place, a block
// at a time, so beyond them only the stretcher's own state is allocated. Returns false, writing
// nothing, when channels <= 0, sample_rate is not a finite value above 0, no whole frame is
// given or out has another size. Throws std::bad_alloc.
bool stretch_interleaved(std::span<const float> samples, int channels, double sample_rate,
                         double ratio, double semitones, bool cheaper, std::span<float> out);

// [control] The same into a new buffer; empty where the form above returns false.
std::vector<float> stretch_interleaved(const std::vector<float>& samples, int channels,
                                       double sample_rate, double ratio, double semitones,
                                       bool cheaper);

} // namespace sorvel
