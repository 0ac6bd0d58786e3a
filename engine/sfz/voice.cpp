#include "engine/sfz/voice.h"

#include "engine/sfz/file_pool.h"
#include "engine/sfz/interpolation_run.h"

#include <algorithm>
#include <cmath>

namespace sorvel::sfz {

// What one span reads: the sample data readable now and the bounds of the reading.
struct Voice::Source {
    RunSource data;
    std::int64_t limit;      // frames loaded
    std::int64_t data_end;   // frames the voice may play
    std::int64_t readable;   // min(limit, data_end)
    std::int64_t direct_end; // frames read without wrapping or bounds checks
    bool looping;
};

bool Voice::start(const Layer& layer, int note, int velocity, std::uint32_t delay,
                  std::uint64_t age, const RenderContext& ctx) noexcept {
    const Region& r = layer.region;
    SampleFile* f = layer.file;
    if (!f || !f->usable || !f->preloaded || r.offset >= f->frames)
        return false;
    layer_ = &layer;
    file_ = f;
    note_ = note;
    age_ = age;
    start_delay_ = delay;
    release_delay_ = -1;
    released_ = false;
    streaming_ = false;
    position_ = r.offset;
    kernel_ = nullptr;
    kernel_step_ = -1.0; // no step yet: the first render looks the kernel up
    end_ = f->frames;
    const double semitones = note - r.pitch_keycenter + r.transpose + r.tune / 100.0;
    pitch_ratio_ = std::exp2(semitones / 12.0) * f->info.sample_rate;
    loop_end_ = r.loop_end ? std::min<std::uint32_t>(*r.loop_end, end_ - 1) + 1 : end_;
    loop_start_ = std::min<std::uint32_t>(r.loop_start.value_or(0), loop_end_ - 1);

    const float v = static_cast<float>(velocity) / 127.0f;
    const float amplitude = std::pow(10.0f, r.volume / 20.0f) * v * v;
    const float pan = r.pan / 100.0f;
    gain_left_ = amplitude * (pan > 0.0f ? 1.0f - pan : 1.0f);
    gain_right_ = amplitude * (pan < 0.0f ? 1.0f + pan : 1.0f);
    envelope_.start(r.amp, static_cast<float>(ctx.sample_rate));
    active_ = true;
    return true;
}

void Voice::release(std::uint32_t delay) noexcept {
    if (!active_ || released_ || layer_->region.loop_mode == LoopMode::OneShot)
        return;
    release_delay_ = delay;
}

void Voice::release_fast(const RenderContext& ctx) noexcept {
    if (!active_)
        return;
    released_ = true;
    release_delay_ = -1;
    envelope_.release_fast(static_cast<float>(ctx.sample_rate));
}

void Voice::reset(FilePool& pool) noexcept {
    if (active_)
        stop(pool);
}

void Voice::stop(FilePool& pool) noexcept {
    if (streaming_)
        pool.end_stream(*file_);
    streaming_ = false;
    active_ = false;
    envelope_.reset();
    layer_ = nullptr;
    file_ = nullptr;
    note_ = -1;
}

void Voice::render(float* left, float* right, std::uint32_t n, const RenderContext& ctx) noexcept {
    if (!active_)
        return;
    const std::uint32_t from = std::min(start_delay_, n);
    start_delay_ -= from;
    bool going = true;
    if (release_delay_ >= 0 && release_delay_ < static_cast<std::int64_t>(n)) {
        const auto at = std::max(from, static_cast<std::uint32_t>(release_delay_));
        going = render_span(left, right, from, at, ctx);
        release_delay_ = -1;
        released_ = true;
        envelope_.release();
        if (going)
            going = render_span(left, right, at, n, ctx);
    } else {
        if (release_delay_ >= 0)
            release_delay_ -= n;
        going = render_span(left, right, from, n, ctx);
    }
    if (!going || envelope_.stage() == Envelope::Stage::Done)
        stop(*ctx.pool);
}

bool Voice::render_span(float* left, float* right, std::uint32_t from, std::uint32_t to,
                        const RenderContext& ctx) noexcept {
    if (from >= to)
        return true;
    const std::uint32_t count = to - from;
    float* gains = ctx.gains;
    const std::uint32_t produced = envelope_.render(gains, count);

    // The frames readable now: the head, or the streamed file once it reaches further.
    const AudioBuffer* head = file_->preloaded.get();
    Source s;
    s.data.stereo = head->channels() > 1;
    s.data.channel[0] = head->channel(0);
    s.data.channel[1] = head->channel(s.data.stereo ? 1 : 0);
    s.limit = head->frames();
    s.data_end = end_;
    if (s.limit < s.data_end) {
        if (!streaming_)
            streaming_ = ctx.pool->begin_stream(*file_);
        if (streaming_) {
            // Acquire pairs with the loader's release stores of available and the state.
            const StreamState state = file_->stream_state.load(std::memory_order_acquire);
            const std::uint32_t available = file_->available.load(std::memory_order_acquire);
            if (available > s.limit) {
                // Loaded after `available`, so the buffer holds at least that many frames;
                // acquire pairs with the loader's release store of the pointer.
                const AudioBuffer& whole = *file_->streamed.load(std::memory_order_acquire);
                s.data.stereo = whole.channels() > 1;
                s.data.channel[0] = whole.channel(0);
                s.data.channel[1] = whole.channel(s.data.stereo ? 1 : 0);
                s.limit = available;
            }
            if (state == StreamState::Done || state == StreamState::Failed)
                s.data_end = std::min<std::int64_t>(s.data_end, s.limit);
        } else if (file_->stream_state.load(std::memory_order_acquire) ==
                   StreamState::Failed) { // pairs with the loader's release store
            s.data_end = s.limit;         // no more data will come
        }
    }

    const LoopMode mode = layer_->region.loop_mode;
    s.looping = mode == LoopMode::LoopContinuous || (mode == LoopMode::LoopSustain && !released_);
    s.readable = std::min(s.limit, s.data_end);
    s.direct_end = std::min<std::int64_t>(s.readable, s.looping ? loop_end_ : s.data_end);
    const double increment = pitch_ratio_ / ctx.sample_rate * ctx.bend_ratio;
    bool underrun = false;
    // Faster than the file's rate, a kernel with a lower cutoff keeps partials from folding.
    // The step changes only with the pitch wheel, so the kernel is looked up only then.
    if (increment != kernel_step_) {
        const SincKernel* wide = wide_kernel(increment);
        kernel_ = wide ? wide : &unit_sinc_kernel();
        kernel_step_ = increment;
    }
    const bool ended = read_frames(*kernel_, s, increment, left + from, right + from, gains,
                                   produced, ctx.read_path, underrun);
    if (underrun)
        ctx.pool->note_underrun();
    return !ended && produced == count;
}

std::uint32_t Voice::direct_run(const Source& s, double position, double increment,
                                std::int64_t before, std::int64_t after,
                                std::uint32_t most) const noexcept {
    // A frame at position p is direct when before <= p and p < direct_end - after, and the
    // step after it wraps nothing when p + increment < loop_end. Positions grow by rounded
    // additions; keeping a whole frame clear of the bound covers their drift many times over.
    if (position < static_cast<double>(before))
        return 0;
    double bound = static_cast<double>(s.direct_end - after);
    if (s.looping)
        bound = std::min(bound, static_cast<double>(loop_end_) - increment);
    const double room = (bound - 1.0 - position) / increment;
    if (!(room >= 1.0))
        return 0;
    return room >= most ? most : static_cast<std::uint32_t>(room);
}

bool Voice::read_frames(const SincKernel& kernel, const Source& s, double increment, float* out_l,
                        float* out_r, const float* gains, std::uint32_t produced, ReadPath path,
                        bool& underrun) noexcept {
    const int taps = kernel.taps;
    const std::int64_t before = kernel.before;
    const std::int64_t after = taps - before - 1; // frames read after i
    const std::int64_t loop_length = static_cast<std::int64_t>(loop_end_) - loop_start_;
    const float* const* src = s.data.channel;
    double position = position_;
    std::uint32_t j = 0;
    while (j < produced) {
        // The frames ahead whose window lies inside the data with no end or loop end in reach
        // read without checks; the frame after them goes the checked way below.
        const std::uint32_t run = direct_run(s, position, increment, before, after, produced - j);
        const RunOutput out{out_l + j, out_r + j, gains + j, gain_left_, gain_right_};
        position = read_run(kernel, s.data, position, increment, run, out, path);
        j += run;
        if (j == produced)
            break;
        const auto i = static_cast<std::int64_t>(position);
        if (!s.looping && i >= s.data_end) {
            position_ = position;
            return true;
        }
        // Edges: before the start, across the loop end, or past what is loaded.
        const float* row = kernel.row(static_cast<float>(position - static_cast<double>(i)));
        float wl[kWideKernelMaxTaps], wr[kWideKernelMaxTaps];
        for (int k = 0; k < taps; ++k) {
            std::int64_t idx = i - before + k;
            if (s.looping && idx >= loop_end_)
                idx = loop_start_ + (idx - loop_start_) % loop_length;
            const bool ok = idx >= 0 && idx < s.readable;
            wl[k] = ok ? src[0][idx] : 0.0f;
            wr[k] = ok ? src[1][idx] : 0.0f;
        }
        if (i >= s.limit && i < s.data_end)
            underrun = true;
        const float left = kernel_dot(kernel, wl, row);
        const float right = s.data.stereo ? kernel_dot(kernel, wr, row) : left;
        out_l[j] += left * gains[j] * gain_left_;
        out_r[j] += right * gains[j] * gain_right_;
        ++j;
        position += increment;
        if (s.looping && position >= loop_end_)
            position =
                loop_start_ + std::fmod(position - loop_start_, static_cast<double>(loop_length));
    }
    position_ = position;
    return false;
}

} // namespace sorvel::sfz
