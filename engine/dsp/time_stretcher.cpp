#include "engine/dsp/time_stretcher.h"

#include "engine/dsp/sinc_resampler.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace sorvel {

namespace {

using RubberBand::RubberBandStretcher;

// Largest block handed to the library in one call; announced to it so that it never grows
// its buffers on the audio thread.
constexpr std::int64_t kFeedFrames = 1024;
// Largest block taken from the library in one call.
constexpr std::int64_t kRetrieveFrames = 4096;
// The finer engine's supported rates; the faster engine gets the same range so that no rate
// makes it size its windows absurdly.
constexpr double kMinLibraryRate = 8000.0;
constexpr double kMaxLibraryRate = 192000.0;
constexpr double kMaxTransposeSemitones = 48.0;

// Rubber Band's start pad and delay describe one analysis window; its block processing needs
// more input ahead than that, and upward transposition resamples before the window (the pad
// does not grow with the pitch scale). Measured against a FIFO drained block by block (64 to
// 1024 frames) over ratios 1/16 to 16 and transpositions of -12 to +12 semitones, these
// reserves (fractions of the pad and delay) keep the finer engine from ever running dry; the
// faster engine needs more and still runs dry when it slows down 16x while transposing up.
struct LatencyReserve {
    double pad;
    double delay;
};
constexpr LatencyReserve kFinerReserve{0.25, 0.25};
constexpr LatencyReserve kFasterReserve{2.0, 2.0};

// At its largest input hops (the fastest speed-ups) the finer engine reads memory it never
// wrote: its output turns to NaN and garbage that differs from run to run, and its analysis
// prints warnings. Measured with poisoned heap memory, it stays clean down to these time
// ratios (its windows double above 64 kHz); the library is never given a lower one, and
// faster speed-ups pass it only part of the input (see Impl::keep).
constexpr double kMinLibraryTimeRatio = 0.09;
constexpr double kMinLibraryTimeRatioAbove64k = 0.16;
constexpr double kLibraryWindowDoublingRate = 64000.0;

std::int32_t saturate_to_int32(double v) noexcept {
    if (!(v > 0.0))
        return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

float finite_or_zero(float x) noexcept {
    return std::isfinite(x) ? x : 0.0f;
}

// Library warnings (unsupported rates, reconfiguration notes) would otherwise reach stderr,
// possibly from the audio thread.
struct SilentLogger final : RubberBandStretcher::Logger {
    void log(const char*) override {}
    void log(const char*, double) override {}
    void log(const char*, double, double) override {}
};

// The frames a run reads and writes. Streaming calls pass planar channel pointers; the
// whole-buffer stretch passes interleaved buffers, which spares it a planar copy of its input
// and of its output. A side with neither pointer is silence (input) or not written (output).
struct FeedIo {
    const float* const* planar_in = nullptr;
    float* const* planar_out = nullptr;
    const float* interleaved_in = nullptr;
    float* interleaved_out = nullptr;

    bool has_input() const noexcept { return planar_in != nullptr || interleaved_in != nullptr; }
    bool has_output() const noexcept { return planar_out != nullptr || interleaved_out != nullptr; }
};

} // namespace

struct TimeStretcher::Impl {
    std::unique_ptr<RubberBandStretcher> library;
    LatencyReserve reserve{};
    int channels = 0;
    double sample_rate = 0.0;
    bool configured = false;
    double time_ratio = 1.0;                // library convention: output duration / input duration
    std::int64_t reset_piece = kFeedFrames; // the running restart's piece
    double min_library_ratio = kMinLibraryTimeRatio;
    // Fraction of the input handed to the library when the ratio asked for is below
    // min_library_ratio: each fed block loses its tail, so the library's ratio times keep
    // is the ratio asked for. keep_carry holds the fraction of a frame owed between blocks.
    double keep = 1.0;
    double keep_carry = 0.0;

    // Output FIFO, planar: channel c occupies [c x capacity, (c + 1) x capacity).
    std::vector<float> fifo;
    std::int64_t capacity = 0;
    std::int64_t read_index = 0;
    std::int64_t count = 0;
    // Library frames still to drop: its start delay after a reset, plus frames the caller
    // already received as silence because the library had not produced them in time.
    std::int64_t drop = 0;

    std::vector<float> retrieved; // planar, kRetrieveFrames per channel
    std::vector<float> silence;   // kFeedFrames zeros
    // Planar, kFeedFrames per channel: an input block deinterleaved or cleaned of non-finite
    // samples.
    std::vector<float> staged;
    std::vector<const float*> in_ptrs;
    std::vector<float*> out_ptrs;

    double input_latency_exact() const noexcept {
        const double pad = static_cast<double>(library->getPreferredStartPad());
        const double pitch = std::max(library->getPitchScale(), 1.0);
        return pad * (2.0 * pitch - 1.0) + pad * reserve.pad;
    }
    double output_latency_exact() const noexcept {
        const double delay = static_cast<double>(library->getStartDelay());
        return delay + delay * reserve.delay;
    }

    void size_fifo() {
        // Room for the output of a full pre-roll at the fastest rate, plus blocks in flight.
        const double frames = kMaxStretchRatio * (input_latency_exact() + kFeedFrames) +
                              2.0 * output_latency_exact() + kRetrieveFrames;
        const auto needed = std::bit_ceil(static_cast<std::uint64_t>(frames));
        if (static_cast<std::int64_t>(needed) <= capacity)
            return;
        capacity = static_cast<std::int64_t>(needed);
        fifo.assign(static_cast<std::size_t>(capacity) * static_cast<std::size_t>(channels), 0.0f);
        read_index = 0;
        count = 0;
    }

    void set_time_ratio(double ratio) {
        ratio = std::clamp(ratio, kMinStretchRatio, kMaxStretchRatio);
        const double library_ratio = std::max(ratio, min_library_ratio);
        keep = ratio / library_ratio;
        if (library_ratio != time_ratio) {
            time_ratio = library_ratio;
            library->setTimeRatio(library_ratio);
        }
    }

    // The frames of a block of n that go to the library.
    std::int64_t kept_frames(std::int64_t n) noexcept {
        if (keep >= 1.0)
            return n;
        const double exact = keep_carry + static_cast<double>(n) * keep;
        const auto whole = std::min(n, static_cast<std::int64_t>(exact));
        keep_carry = exact - static_cast<double>(whole);
        return whole;
    }

    void clear_fifo() noexcept {
        read_index = 0;
        count = 0;
        drop = 0;
        keep_carry = 0.0;
    }

    // Appends n frames of retrieved output, dropping what is owed first. When the FIFO is full
    // the oldest frames go: the library ran ahead of the caller.
    void push(std::int64_t offset, std::int64_t n) noexcept {
        const std::int64_t skipped = std::min(drop, n);
        drop -= skipped;
        offset += skipped;
        n -= skipped;
        if (n > capacity) {
            offset += n - capacity;
            n = capacity;
        }
        const std::int64_t overflow = count + n - capacity;
        if (overflow > 0) {
            read_index = (read_index + overflow) % capacity;
            count -= overflow;
        }
        std::int64_t write = (read_index + count) % capacity;
        for (std::int64_t done = 0; done < n;) {
            const std::int64_t run = std::min(n - done, capacity - write);
            for (int c = 0; c < channels; ++c)
                std::memcpy(
                    &fifo[static_cast<std::size_t>(c * capacity + write)],
                    &retrieved[static_cast<std::size_t>(c * kRetrieveFrames + offset + done)],
                    static_cast<std::size_t>(run) * sizeof(float));
            done += run;
            write = (write + run) % capacity;
        }
        count += n;
    }

    // Pops up to n frames into the output at frame offset at; returns the frames written.
    std::int64_t pop(const FeedIo& io, std::int64_t at, std::int64_t n) noexcept {
        n = std::min(n, count);
        for (std::int64_t done = 0; done < n;) {
            const std::int64_t run = std::min(n - done, capacity - read_index);
            for (int c = 0; c < channels; ++c) {
                const float* from = &fifo[static_cast<std::size_t>(c * capacity + read_index)];
                if (io.planar_out) {
                    std::memcpy(io.planar_out[c] + at + done, from,
                                static_cast<std::size_t>(run) * sizeof(float));
                } else {
                    float* to = io.interleaved_out + (at + done) * channels + c;
                    for (std::int64_t i = 0; i < run; ++i)
                        to[i * channels] = from[i];
                }
            }
            done += run;
            read_index = (read_index + run) % capacity;
        }
        count -= n;
        return n;
    }

    // Points in_ptrs at n input frames starting at frame fed. A single non-finite sample
    // poisons the library's analysis: at any ratio but 1 the stream stays silent from there
    // on. Such samples reach the library as zeros, copied into the staged block, so that a
    // caller's buffer is never written; clean blocks (the rule) are passed without a copy.
    void bind_input(const FeedIo& io, std::int64_t fed, std::int64_t n) noexcept {
        for (int c = 0; c < channels; ++c) {
            const auto ch = static_cast<std::size_t>(c);
            float* to = &staged[ch * static_cast<std::size_t>(kFeedFrames)];
            if (io.planar_in) {
                const float* from = io.planar_in[c] + fed;
                if (std::all_of(from, from + n, [](float x) { return std::isfinite(x); })) {
                    in_ptrs[ch] = from;
                    continue;
                }
                for (std::int64_t i = 0; i < n; ++i)
                    to[i] = finite_or_zero(from[i]);
                in_ptrs[ch] = to;
            } else if (io.interleaved_in) {
                const float* from = io.interleaved_in + fed * channels + c;
                for (std::int64_t i = 0; i < n; ++i)
                    to[i] = finite_or_zero(from[i * channels]);
                in_ptrs[ch] = to;
            } else {
                in_ptrs[ch] = silence.data();
            }
        }
    }

    void drain() {
        for (;;) {
            const int available = library->available();
            if (available <= 0)
                return;
            const auto want =
                static_cast<std::size_t>(std::min<std::int64_t>(available, kRetrieveFrames));
            const auto got = static_cast<std::int64_t>(library->retrieve(out_ptrs.data(), want));
            if (got <= 0)
                return;
            // Whatever the library yields, nothing non-finite reaches the caller.
            for (int c = 0; c < channels; ++c) {
                float* x = out_ptrs[static_cast<std::size_t>(c)];
                std::transform(x, x + got, x, finite_or_zero);
            }
            push(0, got);
        }
    }

    // Feeds frames of input (silence when the io has none) in blocks of at most piece frames,
    // moving the output into frames [written, wanted) as it appears; each block is cut to its
    // kept part unless whole is set. With stop_when_full the feeding ends once the output is
    // complete. Returns the frames written.
    std::int64_t run(const FeedIo& io, std::int64_t frames, std::int64_t written,
                     std::int64_t wanted, bool stop_when_full, bool whole = false,
                     std::int64_t piece = kFeedFrames) {
        for (std::int64_t fed = 0; fed < frames;) {
            if (stop_when_full && written >= wanted)
                break;
            const std::int64_t block = std::min(piece, frames - fed);
            const std::int64_t kept = whole ? block : kept_frames(block);
            bind_input(io, fed, kept);
            if (kept > 0)
                library->process(in_ptrs.data(), static_cast<std::size_t>(kept), false);
            fed += block;
            drain();
            if (io.has_output())
                written += pop(io, written, wanted - written);
        }
        drain();
        if (io.has_output())
            written += pop(io, written, wanted - written);
        return written;
    }

    // Completes the output with silence and owes the library the frames it did not deliver.
    void settle(const FeedIo& io, std::int64_t written, std::int64_t wanted) noexcept {
        if (written >= wanted)
            return;
        if (io.planar_out) {
            for (int c = 0; c < channels; ++c)
                std::fill(io.planar_out[c] + written, io.planar_out[c] + wanted, 0.0f);
        } else {
            std::fill(io.interleaved_out + written * channels,
                      io.interleaved_out + wanted * channels, 0.0f);
        }
        drop = std::min(drop + (wanted - written), capacity);
    }

    void feed_reset(const FeedIo& io, std::int64_t frames) {
        if (configured && io.has_input() && frames > 0)
            run(io, frames, 0, 0, false, false, reset_piece);
    }

    void process(const FeedIo& io, std::int64_t input_frames, std::int64_t output_frames) {
        input_frames = io.has_input() ? std::max<std::int64_t>(input_frames, 0) : 0;
        output_frames = io.has_output() ? std::max<std::int64_t>(output_frames, 0) : 0;
        if (input_frames > 0 && output_frames > 0)
            set_time_ratio(static_cast<double>(output_frames) / static_cast<double>(input_frames));
        const std::int64_t written = run(io, input_frames, 0, output_frames, false);
        if (io.has_output())
            settle(io, written, output_frames);
    }

    void flush(const FeedIo& io, std::int64_t output_frames, double rate,
               std::int64_t preroll_frames) {
        set_time_ratio(1.0 / rate);
        std::int64_t written = pop(io, 0, output_frames);
        // Enough silence to push the last real input through the whole latency.
        const double silence_frames = static_cast<double>(output_frames - written) * rate +
                                      static_cast<double>(preroll_frames) + kFeedFrames;
        const FeedIo silent{.planar_out = io.planar_out, .interleaved_out = io.interleaved_out};
        written =
            run(silent, static_cast<std::int64_t>(silence_frames), written, output_frames, true);
        settle(io, written, output_frames);
    }
};

TimeStretcher::TimeStretcher() : impl_(std::make_unique<Impl>()) {}
TimeStretcher::~TimeStretcher() = default;

void TimeStretcher::configure(int channels, double sample_rate, StretchPreset preset) {
    if (channels <= 0 || !std::isfinite(sample_rate) || sample_rate <= 0.0)
        return;
    auto next = std::make_unique<Impl>();
    const bool finer = preset != StretchPreset::Cheaper;
    const RubberBandStretcher::Options options =
        RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionThreadingNever |
        (finer ? RubberBandStretcher::OptionEngineFiner : RubberBandStretcher::OptionEngineFaster);
    const auto library_rate = static_cast<std::size_t>(
        std::llround(std::clamp(sample_rate, kMinLibraryRate, kMaxLibraryRate)));
    next->library =
        std::make_unique<RubberBandStretcher>(library_rate, static_cast<std::size_t>(channels),
                                              std::make_shared<SilentLogger>(), options, 1.0, 1.0);
    next->library->setMaxProcessSize(static_cast<std::size_t>(kFeedFrames));
    next->reserve = finer ? kFinerReserve : kFasterReserve;
    next->min_library_ratio = static_cast<double>(library_rate) > kLibraryWindowDoublingRate
                                  ? kMinLibraryTimeRatioAbove64k
                                  : kMinLibraryTimeRatio;
    next->channels = channels;
    next->sample_rate = sample_rate;
    next->retrieved.assign(
        static_cast<std::size_t>(kRetrieveFrames) * static_cast<std::size_t>(channels), 0.0f);
    next->silence.assign(static_cast<std::size_t>(kFeedFrames), 0.0f);
    next->staged.assign(static_cast<std::size_t>(kFeedFrames) * static_cast<std::size_t>(channels),
                        0.0f);
    next->in_ptrs.assign(static_cast<std::size_t>(channels), nullptr);
    next->out_ptrs.resize(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c)
        next->out_ptrs[static_cast<std::size_t>(c)] = next->retrieved.data() + c * kRetrieveFrames;
    next->size_fifo();
    next->configured = true;
    impl_ = std::move(next);
}

bool TimeStretcher::is_configured() const noexcept {
    return impl_->configured;
}
int TimeStretcher::channels() const noexcept {
    return impl_->channels;
}
double TimeStretcher::sample_rate() const noexcept {
    return impl_->sample_rate;
}

std::int32_t TimeStretcher::input_latency() const noexcept {
    return impl_->configured ? saturate_to_int32(std::round(impl_->input_latency_exact())) : 0;
}

std::int32_t TimeStretcher::output_latency() const noexcept {
    return impl_->configured ? saturate_to_int32(std::round(impl_->output_latency_exact())) : 0;
}

std::int32_t TimeStretcher::output_latency_at_ratio(double ratio) const noexcept {
    if (!impl_->configured)
        return 0;
    if (!std::isfinite(ratio) || ratio <= 0.0)
        ratio = 1.0;
    const float frames = static_cast<float>(output_latency()) * static_cast<float>(ratio) +
                         static_cast<float>(input_latency());
    return saturate_to_int32(std::trunc(static_cast<double>(frames)));
}

void TimeStretcher::reset(const float* const* inputs, std::int64_t frames, double playback_rate) {
    if (!impl_->configured)
        return;
    frames = inputs ? std::max<std::int64_t>(frames, 0) : 0;
    begin_reset(frames, playback_rate);
    feed_reset_pad(start_pad_frames());
    feed_reset(inputs, frames);
}

std::int64_t TimeStretcher::reset_piece_frames(double playback_rate) noexcept {
    constexpr double kMaxPiece = 256.0;
    constexpr double kMinPiece = 16.0;
    return static_cast<std::int64_t>(std::clamp(
        std::round(kMaxPiece * clamp_stretch_ratio(playback_rate)), kMinPiece, kMaxPiece));
}

std::int64_t TimeStretcher::start_pad_frames() const noexcept {
    return impl_->configured ? static_cast<std::int64_t>(impl_->library->getPreferredStartPad())
                             : 0;
}

void TimeStretcher::begin_reset(std::int64_t frames, double playback_rate) {
    Impl& s = *impl_;
    if (!s.configured)
        return;
    const double rate = clamp_stretch_ratio(playback_rate);
    s.library->reset();
    s.time_ratio = 0.0; // force the ratio into the fresh library state
    s.set_time_ratio(1.0 / rate);
    s.clear_fifo();
    s.reset_piece = reset_piece_frames(rate);
    frames = std::max<std::int64_t>(frames, 0);
    // The library's output frame j answers input frame pad + (j - delay) x rate. Aligning the
    // first output with pre-roll frame (frames - pre-roll length) means dropping this many.
    const double delay = static_cast<double>(s.library->getStartDelay());
    const double preroll = static_cast<double>(output_latency_at_ratio(rate));
    const auto first = std::llround(delay + (static_cast<double>(frames) - preroll) / rate);
    if (first >= 0) {
        s.drop = first;
    } else {
        const std::int64_t lead = std::min<std::int64_t>(-first, s.capacity);
        for (int c = 0; c < s.channels; ++c)
            std::fill_n(&s.fifo[static_cast<std::size_t>(c * s.capacity)], lead, 0.0f);
        s.count = lead;
    }
}

void TimeStretcher::feed_reset_pad(std::int64_t frames) {
    if (impl_->configured && frames > 0)
        impl_->run(FeedIo{}, frames, 0, 0, false, true, impl_->reset_piece);
}

void TimeStretcher::feed_reset(const float* const* inputs, std::int64_t frames) {
    impl_->feed_reset(FeedIo{.planar_in = inputs}, frames);
}

void TimeStretcher::process(const float* const* inputs, std::int64_t input_frames,
                            float* const* outputs, std::int64_t output_frames) {
    if (impl_->configured)
        impl_->process(FeedIo{.planar_in = inputs, .planar_out = outputs}, input_frames,
                       output_frames);
}

void TimeStretcher::flush(float* const* outputs, std::int64_t output_frames, double playback_rate) {
    if (!impl_->configured || outputs == nullptr || output_frames <= 0)
        return;
    const double rate = clamp_stretch_ratio(playback_rate);
    impl_->flush(FeedIo{.planar_out = outputs}, output_frames, rate, output_latency_at_ratio(rate));
}

void TimeStretcher::set_transpose_semitones(double semitones, double /*tonality_limit_hz*/) {
    Impl& s = *impl_;
    if (!s.configured || !std::isfinite(semitones))
        return;
    semitones = std::clamp(semitones, -kMaxTransposeSemitones, kMaxTransposeSemitones);
    s.library->setPitchScale(std::exp2(semitones / 12.0));
    s.size_fifo();
}

bool stretch_interleaved(std::span<const float> samples, int channels, double sample_rate,
                         double ratio, double semitones, bool cheaper, std::span<float> out) {
    if (channels <= 0 || !std::isfinite(sample_rate) || !(sample_rate > 0.0))
        return false;
    const auto ch = static_cast<std::size_t>(channels);
    const auto in_frames = static_cast<std::int64_t>(samples.size() / ch);
    const std::int64_t out_frames = stretch_output_frames(in_frames, ratio);
    if (out_frames <= 0 || out.size() != static_cast<std::size_t>(out_frames) * ch)
        return false;

    TimeStretcher stretcher;
    stretcher.configure(channels, sample_rate,
                        cheaper ? StretchPreset::Cheaper : StretchPreset::Default);
    if (!stretcher.is_configured())
        return false;
    if (semitones != 0.0)
        stretcher.set_transpose_semitones(semitones, 8000.0);

    const float rate = static_cast<float>(in_frames) / static_cast<float>(out_frames);
    const std::int64_t preroll = stretcher.output_latency_at_ratio(rate);
    if (in_frames < preroll) {
        std::fill(out.begin(), out.end(), 0.0f);
        return true;
    }

    // The input is read and the output written in place, a block at a time: beyond the two
    // buffers the stretch needs only the library's state.
    TimeStretcher::Impl& s = *stretcher.impl_;
    stretcher.begin_reset(preroll, rate);
    stretcher.feed_reset_pad(stretcher.start_pad_frames());
    s.feed_reset(FeedIo{.interleaved_in = samples.data()}, preroll);
    // Output frames whose input is still in the buffer; the rest drains the stretcher.
    const auto body =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(static_cast<float>(out_frames) -
                                                           static_cast<float>(preroll) / rate),
                                 0, out_frames);
    s.process(FeedIo{.interleaved_in = samples.data() + preroll * channels,
                     .interleaved_out = out.data()},
              in_frames - preroll, body);
    const double drain_rate = clamp_stretch_ratio(rate);
    s.flush(FeedIo{.interleaved_out = out.data() + body * channels}, out_frames - body, drain_rate,
            stretcher.output_latency_at_ratio(drain_rate));
    return true;
}

std::vector<float> stretch_interleaved(const std::vector<float>& samples, int channels,
                                       double sample_rate, double ratio, double semitones,
                                       bool cheaper) {
    if (channels <= 0 || !(sample_rate > 0.0))
        return {};
    const std::int64_t out_frames =
        stretch_output_frames(static_cast<std::int64_t>(samples.size() / channels), ratio);
    std::vector<float> out(static_cast<std::size_t>(out_frames) *
                           static_cast<std::size_t>(channels));
    if (!stretch_interleaved(samples, channels, sample_rate, ratio, semitones, cheaper, out))
        return {};
    return out;
}

} // namespace sorvel
