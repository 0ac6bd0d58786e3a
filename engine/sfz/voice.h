#pragma once
// One playing region: reads its sample at the pitch of the note through the sinc
// interpolator, with its loop, amplitude envelope, gain and pan, and adds into the synth's
// output. Voices are made with the synth and reused; nothing here allocates.
//
// Thread: [audio] for every member (start, release, render, reset); the synth's control
// operations call reset only while the synth does not render.
#include "engine/sfz/envelope.h"
#include "engine/sfz/interpolation_run.h"
#include "engine/sfz/layer.h"

#include <cstdint>

namespace sorvel::sfz {

class FilePool;
struct SampleFile;

// What every voice of one render span shares. [audio]
struct RenderContext {
    double sample_rate = 48000.0;
    double bend_ratio = 1.0; // pitch-wheel factor
    float* gains = nullptr;  // scratch of the synth's samples-per-block
    FilePool* pool = nullptr;
    ReadPath read_path = ReadPath::Sse2; // the vector path the sample reading takes
};

class Voice {
public:
    // Starts the layer's region for a note; delay frames of silence come first (within the
    // next render). False when the region has nothing to play (offset past its end).
    bool start(const Layer& layer, int note, int velocity, std::uint32_t delay, std::uint64_t age,
               const RenderContext& ctx) noexcept;
    // Note-off after delay frames: the envelope's release; loop_sustain stops looping.
    // Ignored by one_shot regions.
    void release(std::uint32_t delay) noexcept;
    // Cut by off_by or stolen: a fast release, whatever the loop mode.
    void release_fast(const RenderContext& ctx) noexcept;
    // Stops at once.
    void reset(FilePool& pool) noexcept;
    // Adds the next n frames (n at most the scratch size) into left and right.
    void render(float* left, float* right, std::uint32_t n, const RenderContext& ctx) noexcept;

    bool is_active() const noexcept { return active_; }
    bool is_released() const noexcept { return released_ || envelope_.is_released(); }
    int note() const noexcept { return note_; }
    std::uint64_t age() const noexcept { return age_; }
    const Layer* layer() const noexcept { return layer_; }

private:
    // Renders frames [from, to) of the span; false when the voice ended inside it.
    bool render_span(float* left, float* right, std::uint32_t from, std::uint32_t to,
                     const RenderContext& ctx) noexcept;
    void stop(FilePool& pool) noexcept;
    struct Source;
    // How many frames from position on (at most `most`) read a window of frames
    // i - before .. i + after wholly inside the direct part of the data, without reaching the
    // loop end or the end of the data.
    std::uint32_t direct_run(const Source& source, double position, double increment,
                             std::int64_t before, std::int64_t after,
                             std::uint32_t most) const noexcept;
    // Reads `produced` frames through the kernel into the outputs; true when the voice
    // reached the end of its data.
    bool read_frames(const SincKernel& kernel, const Source& source, double increment, float* out_l,
                     float* out_r, const float* gains, std::uint32_t produced, ReadPath path,
                     bool& underrun) noexcept;

    const Layer* layer_ = nullptr;
    SampleFile* file_ = nullptr;
    bool active_ = false;
    bool released_ = false;
    bool streaming_ = false;
    int note_ = -1;
    std::uint64_t age_ = 0;
    std::uint32_t start_delay_ = 0;
    std::int64_t release_delay_ = -1; // frames until a pending note-off, -1 for none
    double position_ = 0.0;
    double pitch_ratio_ = 1.0;
    const SincKernel* kernel_ = nullptr; // the kernel for kernel_step_
    double kernel_step_ = -1.0;
    std::uint32_t end_ = 0; // one past the last frame
    std::uint32_t loop_start_ = 0;
    std::uint32_t loop_end_ = 0; // one past the last looped frame
    float gain_left_ = 1.0f;
    float gain_right_ = 1.0f;
    Envelope envelope_;
};

} // namespace sorvel::sfz
