#include "engine/sfz/voice.h"

#include "engine/sfz/file_pool.h"
#include "engine/sfz/interpolation.h"

#include <algorithm>
#include <cmath>

namespace sorvel::sfz {

namespace {

constexpr std::uint32_t kMixChunk = 64; // frames read before they are added into the outputs

// The 8-tap kernel, for steps up to one file frame per output frame.
struct UnitReader {
    static constexpr int kMaxTaps = kSincTaps;
    int taps() const noexcept { return kSincTaps; }
    int before() const noexcept { return kSincBefore; }
    const float* row(float fraction) const noexcept { return sinc_row(fraction); }
    float dot(const float* window, const float* row) const noexcept {
        return sinc_dot(window, row);
    }
};

// A wide kernel, for faster steps.
struct WideReader {
    static constexpr int kMaxTaps = kWideKernelMaxTaps;
    const WideKernel& kernel;
    int taps() const noexcept { return kernel.taps; }
    int before() const noexcept { return kernel.before; }
    const float* row(float fraction) const noexcept { return kernel.row(fraction); }
    float dot(const float* window, const float* row) const noexcept {
        return wide_dot(window, row, kernel.taps);
    }
};

// Adds value x envelope gain x channel gain into out for n frames, four at a time; each frame
// rounds as the scalar out += (value * gain) * channel_gain does.
void mix_into(float* out, const float* values, const float* gains, float channel_gain,
              std::uint32_t n) noexcept {
    std::uint32_t j = 0;
#if defined(__SSE2__)
    const __m128 c = _mm_set1_ps(channel_gain);
    for (; j + 4 <= n; j += 4) {
        const __m128 v =
            _mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(values + j), _mm_loadu_ps(gains + j)), c);
        _mm_storeu_ps(out + j, _mm_add_ps(_mm_loadu_ps(out + j), v));
    }
#endif
    for (; j < n; ++j)
        out[j] += values[j] * gains[j] * channel_gain;
}

} // namespace

// What one span reads: the sample data readable now and the bounds of the reading.
struct Voice::Source {
    const float* src[2];
    bool stereo;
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
    s.stereo = head->channels() > 1;
    s.src[0] = head->channel(0);
    s.src[1] = head->channel(s.stereo ? 1 : 0);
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
                s.stereo = whole.channels() > 1;
                s.src[0] = whole.channel(0);
                s.src[1] = whole.channel(s.stereo ? 1 : 0);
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
    bool ended = false;
    // Faster than the file's rate, a kernel with a lower cutoff keeps partials from folding.
    if (const WideKernel* wide = wide_kernel(increment))
        ended = read_frames(WideReader{*wide}, s, increment, left + from, right + from, gains,
                            produced, underrun);
    else
        ended = read_frames(UnitReader{}, s, increment, left + from, right + from, gains, produced,
                            underrun);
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

template <class Reader>
bool Voice::read_frames(const Reader& kernel, const Source& s, double increment, float* out_l,
                        float* out_r, const float* gains, std::uint32_t produced,
                        bool& underrun) noexcept {
    const int taps = kernel.taps();
    const std::int64_t before = kernel.before();
    const std::int64_t after = taps - before - 1; // frames read after i
    const std::int64_t loop_length = static_cast<std::int64_t>(loop_end_) - loop_start_;
    double position = position_;
    bool ended = false;
    // The frames are read a chunk at a time into the voice's own values, then scaled and
    // added into the outputs together.
    float read_l[kMixChunk], read_r[kMixChunk];
    const float* mix_r = s.stereo ? read_r : read_l;
    for (std::uint32_t at = 0; at < produced && !ended; at += kMixChunk) {
        const std::uint32_t chunk = std::min(kMixChunk, produced - at);
        std::uint32_t j = 0;
        for (; j < chunk; ++j) {
            // The frames ahead whose window lies inside the data with no end or loop end in
            // reach read without checks; the frame after them goes the checked way below.
            const std::uint32_t run = direct_run(s, position, increment, before, after, chunk - j);
            for (const std::uint32_t stop = j + run; j < stop; ++j) {
                const auto i = static_cast<std::int64_t>(position);
                const float* row =
                    kernel.row(static_cast<float>(position - static_cast<double>(i)));
                read_l[j] = kernel.dot(s.src[0] + i - before, row);
                if (s.stereo)
                    read_r[j] = kernel.dot(s.src[1] + i - before, row);
                position += increment;
            }
            if (j == chunk)
                break;
            const auto i = static_cast<std::int64_t>(position);
            if (!s.looping && i >= s.data_end) {
                ended = true;
                break;
            }
            const float* row = kernel.row(static_cast<float>(position - static_cast<double>(i)));
            if (i >= before && i + after < s.direct_end) {
                read_l[j] = kernel.dot(s.src[0] + i - before, row);
                if (s.stereo)
                    read_r[j] = kernel.dot(s.src[1] + i - before, row);
            } else {
                // Edges: before the start, across the loop end, or past what is loaded.
                float wl[Reader::kMaxTaps], wr[Reader::kMaxTaps];
                for (int k = 0; k < taps; ++k) {
                    std::int64_t idx = i - before + k;
                    if (s.looping && idx >= loop_end_)
                        idx = loop_start_ + (idx - loop_start_) % loop_length;
                    const bool ok = idx >= 0 && idx < s.readable;
                    wl[k] = ok ? s.src[0][idx] : 0.0f;
                    wr[k] = ok ? s.src[1][idx] : 0.0f;
                }
                if (i >= s.limit && i < s.data_end)
                    underrun = true;
                read_l[j] = kernel.dot(wl, row);
                if (s.stereo)
                    read_r[j] = kernel.dot(wr, row);
            }
            position += increment;
            if (s.looping && position >= loop_end_)
                position = loop_start_ +
                           std::fmod(position - loop_start_, static_cast<double>(loop_length));
        }
        mix_into(out_l + at, read_l, gains + at, gain_left_, j);
        mix_into(out_r + at, mix_r, gains + at, gain_right_, j);
    }
    position_ = position;
    return ended;
}

} // namespace sorvel::sfz
