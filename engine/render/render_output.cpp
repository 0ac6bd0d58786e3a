/*
 * Carries out the sample work between a finished pass and its file on interleaved float buffers,
 * and builds the path a stem is written to. The steps that walk the samples hand a lambda to one
 * chunk runner, which asks the stop question before each chunk. A stop leaves the buffer half done
 * and the step does not report it, so the code that supplied the question has to ask it again
 * before using the result. Nothing is kept between calls: the peak that one step measures is
 * handed by the caller to the step that scales.
 */
#include "engine/render/render_output.h"

#include "engine/dsp/windowed_sinc.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace sorvel {
namespace {

// The negated comparisons also catch a NaN rate, which a plain `rate <= 0.0` would let through.
// Both resamplers ask this first, so that their divisions by a rate or by the channel count never
// meet a zero.
bool resample_passes_through(const std::vector<float>& buffer, std::int32_t ch, double from_rate,
                             double to_rate) noexcept {
    return !(from_rate > 0.0) || !(to_rate > 0.0) || buffer.empty() || ch < 1;
}

// Items of work per chunk between two questions to a StepStop: each chunk takes a millisecond
// or a few on a current machine, far inside the tenth of a second a render answers within.
constexpr std::uint64_t kLinearFramesPerChunk = 1 << 16;
// Much smaller than the linear chunk, because each output sample weighs up to 32 input samples,
// nearly each with a sine of its own.
constexpr std::uint64_t kSincFramesPerChunk = 1 << 10;
// For the steps that do little more than a copy, an addition or a multiplication per item.
constexpr std::uint64_t kSamplesPerChunk = 1 << 20;
// Two generator draws per sample make an item dearer here than in the plain sample loops.
constexpr std::uint64_t kDitherSamplesPerChunk = 1 << 16;

// Runs work(begin, end) over [0, total) chunk by chunk, asking `stop` before each; false as
// soon as it answers true.
template <class Work>
bool in_chunks(std::uint64_t total, std::uint64_t chunk, const StepStop& stop, Work&& work) {
    // A total of 2500 in chunks of 1024 gives [0, 1024), [1024, 2048) and [2048, 2500). A total of
    // 0 returns true without asking `stop` at all.
    for (std::uint64_t begin = 0; begin < total; begin += chunk) {
        if (step_should_stop(stop))
            return false;
        work(begin, std::min(total, begin + chunk));
    }
    return true;
}

// An empty buffer with room for `samples`. Its memory is only reserved: a step fills its
// output chunk by chunk between its stop checks, never the whole of it before the first (for
// a long render that alone takes far longer than a stop may wait).
std::vector<float> reserved_output(std::uint64_t samples) {
    std::vector<float> out;
    // The size stays 0, so a step has to resize the buffer up to a chunk's end before it writes
    // that chunk by index.
    out.reserve(samples);
    return out;
}

} // namespace

// Multiplying before dividing keeps whole results whole: 44100 frames from 44100 to 48000 Hz give
// exactly 48000, where a rounded ratio could push the ceiling one frame up. 1000 frames give
// 1088.4, so 1089.
std::uint64_t resampled_frames(std::uint64_t frames, double from_rate, double to_rate) noexcept {
    return static_cast<std::uint64_t>(std::ceil(static_cast<double>(frames) * to_rate / from_rate));
}

void trim_leading_frames(std::vector<float>& buffer, std::int32_t ch, std::int64_t frames,
                         const StepStop& stop) {
    if (frames < 1 || ch < 1)
        return;
    const auto samples = static_cast<std::uint64_t>(ch) * static_cast<std::uint64_t>(frames);
    // Also covers a buffer shorter than the trim, for which the subtraction below would wrap
    // around, being unsigned.
    if (samples >= buffer.size()) {
        buffer.clear();
        return;
    }
    // Each chunk moves forward onto samples already moved or dropped, so a forward copy in
    // order is safe.
    const std::uint64_t kept = buffer.size() - samples;
    // On a stop the buffer keeps its old length with only its front moved; the cut at the end
    // happens after a complete move.
    if (!in_chunks(kept, kSamplesPerChunk, stop, [&](std::uint64_t first, std::uint64_t end) {
            std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(samples + first),
                      buffer.begin() + static_cast<std::ptrdiff_t>(samples + end),
                      buffer.begin() + static_cast<std::ptrdiff_t>(first));
        }))
        return;
    buffer.resize(kept);
}

void mix_into(std::vector<float>& buffer, const std::vector<float>& part, const StepStop& stop) {
    // This can only shrink the buffer, and it keeps the index into `part` within bounds.
    buffer.resize(std::min(buffer.size(), part.size()));
    in_chunks(buffer.size(), kSamplesPerChunk, stop, [&](std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t i = first; i < end; ++i)
            buffer[i] += part[i];
    });
}

std::vector<float> resample_linear(const std::vector<float>& buffer, std::int32_t ch,
                                   double from_rate, double to_rate, const StepStop& stop) {
    if (resample_passes_through(buffer, ch, from_rate, to_rate))
        return buffer;
    const auto width = static_cast<std::uint64_t>(ch);
    const std::uint64_t in_frames = buffer.size() / width;
    const std::uint64_t out_frames = resampled_frames(in_frames, from_rate, to_rate);
    std::vector<float> out = reserved_output(out_frames * width);
    // A buffer holding less than one whole frame gets here, and `in_frames - 1` below would wrap
    // around.
    if (in_frames == 0)
        return out;
    const double ratio = from_rate / to_rate;
    in_chunks(out_frames, kLinearFramesPerChunk, stop, [&](std::uint64_t first, std::uint64_t end) {
        out.resize(end * width);
        for (std::uint64_t i = first; i < end; ++i) {
            // The position is computed afresh from the frame number rather than summed up, so
            // rounding errors do not build up over a long file.
            const double p = static_cast<double>(i) * ratio;
            // Both neighbours are held to the last input frame. Doubling the rate of 2 frames
            // gives 4: the last has p = 1.5, i0 = i1 = 1, so the difference is 0 and the final
            // input frame is repeated.
            const auto i0 = std::min(static_cast<std::uint64_t>(p), in_frames - 1);
            const std::uint64_t i1 = std::min(i0 + 1, in_frames - 1);
            const double t = p - static_cast<double>(i0);
            for (std::uint64_t c = 0; c < width; ++c) {
                const float a = buffer[i0 * width + c];
                const float diff = buffer[i1 * width + c] - a;
                out[i * width + c] =
                    static_cast<float>(static_cast<double>(a) + static_cast<double>(diff) * t);
            }
        }
    });
    return out;
}

std::vector<float> resample_sinc(const std::vector<float>& buffer, std::int32_t ch,
                                 double from_rate, double to_rate, const StepStop& stop) {
    if (resample_passes_through(buffer, ch, from_rate, to_rate))
        return buffer;
    // Sixteen taps on either side of the centre, which lies between tap 0 and tap 1: for a centre
    // of 20.25 they cover input frames 5 to 36.
    constexpr int kFirstTap = -15;
    constexpr int kLastTap = 16;
    constexpr double kBeta = 6.0;
    const auto width = static_cast<std::uint64_t>(ch);
    const std::uint64_t in_frames = buffer.size() / width;
    const std::uint64_t out_frames = resampled_frames(in_frames, from_rate, to_rate);
    std::vector<float> out = reserved_output(out_frames * width);
    const double ratio = from_rate / to_rate;
    // When downsampling, the sinc is stretched by the rate ratio, which lowers its cutoff to the
    // target's Nyquist: 96000 to 48000 Hz gives 0.5. When upsampling it stays at 1.
    const double cutoff = from_rate > to_rate ? to_rate / from_rate : 1.0;

    // The window depends on the tap number only, so it is computed once per tap.
    double window[kLastTap - kFirstTap + 1];
    const double norm = bessel_i0(kBeta);
    for (int l = kFirstTap; l <= kLastTap; ++l) {
        // Tap 16 gives r = 1 and the square root 0, so the window ends at 1 / bessel_i0(6) rather
        // than at 0; the max keeps a rounding error from putting a negative number under the root.
        const double r = static_cast<double>(l) / 16.0;
        window[l - kFirstTap] = bessel_i0(kBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm;
    }
    const auto frames = static_cast<std::int64_t>(in_frames);
    in_chunks(out_frames, kSincFramesPerChunk, stop, [&](std::uint64_t first, std::uint64_t end) {
        out.resize(end * width); // a frame without a tap in reach stays 0
        for (std::uint64_t i = first; i < end; ++i) {
            const double centre = static_cast<double>(i) * ratio;
            const auto base = static_cast<std::int64_t>(std::floor(centre));
            for (std::uint64_t c = 0; c < width; ++c) {
                double sum = 0.0;
                double total = 0.0;
                for (int l = kFirstTap; l <= kLastTap; ++l) {
                    const std::int64_t k = base + l;
                    if (k < 0 || k >= frames)
                        continue;
                    const double x = (centre - static_cast<double>(k)) * cutoff;
                    // At the centre the quotient would be 0 / 0, so its limit is used there.
                    const double sinc = std::abs(x) < 1e-9 ? cutoff
                                                           : std::sin(std::numbers::pi * x) *
                                                                 cutoff / (std::numbers::pi * x);
                    const double weight = window[l - kFirstTap] * sinc;
                    sum += static_cast<double>(buffer[static_cast<std::uint64_t>(k) * width + c]) *
                           weight;
                    total += weight;
                }
                // Dividing by the weights actually used keeps the level of a constant signal at
                // both ends of the buffer, where taps outside the input were skipped.
                if (total > 0.0)
                    out[i * width + c] = static_cast<float>(sum / total);
            }
        }
    });
    return out;
}

float measure_peak_db(const std::vector<float>& buffer, const StepStop& stop) {
    float peak = 0.0f;
    in_chunks(buffer.size(), kSamplesPerChunk, stop, [&](std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t i = first; i < end; ++i)
            peak = std::max(peak, std::abs(buffer[i]));
    });
    if (!(peak > 0.0f))
        return -100.0f;
    return 20.0f * std::log10(peak);
}

void apply_peak_normalize(std::vector<float>& buffer, float peak_db, float target_db,
                          const StepStop& stop) {
    if (peak_db <= -100.0f)
        return;
    // A peak of -6 dB and a target of -1 dB give 10^(5/20), a factor of about 1.78.
    const float gain = std::pow(10.0f, (target_db - peak_db) / 20.0f);
    in_chunks(buffer.size(), kSamplesPerChunk, stop, [&](std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t i = first; i < end; ++i)
            buffer[i] *= gain;
    });
}

void downmix_to_mono(std::vector<float>& buffer, std::int32_t ch, const StepStop& stop) {
    if (ch != 2)
        return;
    const std::size_t frames = buffer.size() / 2;
    // Frame i is written over sample i, which frames up to i/2 have already read: in order.
    if (!in_chunks(frames, kSamplesPerChunk, stop, [&](std::uint64_t first, std::uint64_t end) {
            for (std::uint64_t i = first; i < end; ++i)
                buffer[i] = (buffer[2 * i] + buffer[2 * i + 1]) * 0.5f;
        }))
        return;
    buffer.resize(frames);
}

void apply_tpdf_dither(std::vector<float>& buffer, std::int32_t bits, const StepStop& stop) {
    if (bits >= 32)
        return;
    // One step of the signed word on a full scale of +-1: 16 bits give 2^-15, or 1/32768.
    const double step = std::ldexp(1.0, -(bits - 1));
    constexpr double kUnit = 1.0 / 16777216.0; // 2^-24
    std::mt19937 generator(42);
    in_chunks(buffer.size(), kDitherSamplesPerChunk, stop,
              [&](std::uint64_t first, std::uint64_t end) {
                  for (std::uint64_t i = first; i < end; ++i) {
                      // The two draws are separate statements because the order of calls within
                      // one expression is unspecified, and the noise has to repeat exactly.
                      const std::uint32_t a = generator();
                      const std::uint32_t b = generator();
                      // The top 24 bits of each draw make a number in [0, 1). Two of them, each
                      // shifted by a half, sum to a triangular spread in [-1, 1), which is then
                      // scaled to the step.
                      const double noise = (static_cast<double>(a >> 8) * kUnit - 0.5 +
                                            static_cast<double>(b >> 8) * kUnit - 0.5) *
                                           step;
                      buffer[i] = static_cast<float>(static_cast<double>(buffer[i]) + noise);
                  }
              });
}

std::string stem_output_path(const RenderConfig& request, const StemDescriptor& stem) {
    const std::string& path = request.output_path;
    const std::size_t slash = path.find_last_of("/\\");
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    // The dot is searched for in the file part alone, so "v1.2/mix" has no extension.
    // "out/mix.wav" with the stem "Kick/Snare" becomes "out/mix_Kick_Snare.wav".
    const std::size_t dot = file.rfind('.');
    const std::string base = dot == std::string::npos ? file : file.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : file.substr(dot);
    std::string name = stem.name;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return c == '/' || c == '\\' || c == '\0'; }, '_');
    return directory + base + "_" + name + extension;
}

} // namespace sorvel
