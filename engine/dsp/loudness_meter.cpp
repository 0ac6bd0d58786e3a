#include "engine/dsp/loudness_meter.h"

#include "engine/dsp/windowed_sinc.h"

#include <algorithm>
#include <cmath>
#include <emmintrin.h>

namespace sorvel {

namespace {

constexpr double kDefaultRate = 44100.0;
constexpr double kLufsOffset = -0.691;
constexpr double kAbsoluteGate = -70.0;
constexpr double kBinWidth = 0.01;
constexpr int kFullTaps = 97; // prototype length, 24 per phase plus the centre

float lufs_of(double mean_square) noexcept {
    if (!(mean_square > 0.0))
        return LoudnessMeter::kFloorLufs;
    const double l = 10.0 * std::log10(mean_square) + kLufsOffset;
    return static_cast<float>(std::max(l, static_cast<double>(LoudnessMeter::kFloorLufs)));
}

// Splits interleaved frames into the two lines with non-finite samples (all exponent bits
// set) as 0, four frames per step; returns the largest magnitude among them.
float split_channels(const float* samples, float* left, float* right, std::size_t frames) noexcept {
    const __m128i exponent = _mm_set1_epi32(0x7f800000);
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const auto finite = [exponent](__m128 v) noexcept {
        const __m128i bits = _mm_and_si128(_mm_castps_si128(v), exponent);
        return _mm_andnot_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(bits, exponent)), v);
    };
    __m128 peak = _mm_setzero_ps();
    std::size_t f = 0;
    for (; f + 4 <= frames; f += 4) {
        const __m128 a = finite(_mm_loadu_ps(samples + 2 * f));     // l0 r0 l1 r1
        const __m128 b = finite(_mm_loadu_ps(samples + 2 * f + 4)); // l2 r2 l3 r3
        peak = _mm_max_ps(peak, _mm_max_ps(_mm_and_ps(a, magnitude), _mm_and_ps(b, magnitude)));
        _mm_storeu_ps(left + f, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(right + f, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, peak);
    float result = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
    for (; f < frames; ++f) {
        const float l = samples[2 * f];
        const float r = samples[2 * f + 1];
        left[f] = std::isfinite(l) ? l : 0.0f;
        right[f] = std::isfinite(r) ? r : 0.0f;
        result = std::max(result, std::max(std::fabs(left[f]), std::fabs(right[f])));
    }
    return result;
}

// A second-order section runs stably when both poles lie inside the unit circle (the
// stability triangle of its denominator 1 + a1 z^-1 + a2 z^-2).
template <class Section>
bool stable(const Section& f) noexcept {
    return std::isfinite(f.b0) && std::isfinite(f.b1) && std::isfinite(f.b2) &&
           std::fabs(f.a2) < 1.0 && std::fabs(f.a1) < 1.0 + f.a2;
}

} // namespace

// One biquad stage for both channels in the two lanes of a vector, loaded from and stored back
// to the channels' records. The same direct form I in the same order as Biquad::run.
struct LoudnessMeter::StereoSection {
    __m128d b0, b1, b2, a1, a2, x1, x2, y1, y2;

    StereoSection(const Biquad& l, const Biquad& r) noexcept
        : b0(_mm_setr_pd(l.b0, r.b0)), b1(_mm_setr_pd(l.b1, r.b1)), b2(_mm_setr_pd(l.b2, r.b2)),
          a1(_mm_setr_pd(l.a1, r.a1)), a2(_mm_setr_pd(l.a2, r.a2)), x1(_mm_setr_pd(l.x1, r.x1)),
          x2(_mm_setr_pd(l.x2, r.x2)), y1(_mm_setr_pd(l.y1, r.y1)), y2(_mm_setr_pd(l.y2, r.y2)) {}

    __m128d run(__m128d x) noexcept {
        __m128d y = _mm_add_pd(_mm_mul_pd(b0, x), _mm_mul_pd(b1, x1));
        y = _mm_add_pd(y, _mm_mul_pd(b2, x2));
        y = _mm_sub_pd(y, _mm_mul_pd(a1, y1));
        y = _mm_sub_pd(y, _mm_mul_pd(a2, y2));
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }

    void store(Biquad& l, Biquad& r) const noexcept {
        _mm_storel_pd(&l.x1, x1);
        _mm_storeh_pd(&r.x1, x1);
        _mm_storel_pd(&l.x2, x2);
        _mm_storeh_pd(&r.x2, x2);
        _mm_storel_pd(&l.y1, y1);
        _mm_storeh_pd(&r.y1, y1);
        _mm_storel_pd(&l.y2, y2);
        _mm_storeh_pd(&r.y2, y2);
    }
};

LoudnessMeter::LoudnessMeter() {
    set_sample_rate(kDefaultRate);
}

void LoudnessMeter::set_sample_rate(double rate) {
    if (!(rate > 0.0))
        rate = kDefaultRate;
    rate_ = rate;
    block_frames_ =
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(0.1 * rate)));

    // Pre-filter: high-frequency shelf of about +4 dB above 1.5 kHz.
    {
        const double k = std::tan(5284.078578647628 / rate);
        const double vh = std::pow(10.0, 0.19999219269866736);
        const double vb = std::pow(vh, 0.4996667741545416);
        const double q = 0.7071752369554196;
        const double a0 = 1.0 + k / q + k * k;
        for (Biquad& f : shelf_) {
            f.b0 = (vh + vb * k / q + k * k) / a0;
            f.b1 = 2.0 * (k * k - vh) / a0;
            f.b2 = (vh - vb * k / q + k * k) / a0;
            f.a1 = 2.0 * (k * k - 1.0) / a0;
            f.a2 = (1.0 - k / q + k * k) / a0;
            // Below about 3.4 kHz the shelf's corner lies above the Nyquist frequency and the
            // prewarped design has a pole outside the unit circle: its energy would grow without
            // bound. Its boost lies above every frequency such a rate carries, so the stage
            // passes the signal unchanged there.
            if (!stable(f))
                f = Biquad{};
        }
    }
    // RLB weighting: second-order high-pass near 38 Hz (numerator deliberately not normalised).
    {
        const double k = std::tan(119.8061151453059 / rate);
        const double q = 0.5003270373238773;
        const double a0 = 1.0 + k / q + k * k;
        for (Biquad& f : highpass_) {
            f.b0 = 1.0;
            f.b1 = -2.0;
            f.b2 = 1.0;
            f.a1 = 2.0 * (k * k - 1.0) / a0;
            f.a2 = (1.0 - k / q + k * k) / a0;
            if (!stable(f))
                f = Biquad{};
        }
    }
    // True-peak interpolator: Kaiser-windowed sinc (beta 8) split into four phases.
    {
        std::array<double, kFullTaps> h{};
        double sum = 0.0;
        for (int i = 0; i < kFullTaps; ++i) {
            h[i] = kaiser_windowed_sinc((i - 48) / 4.0, 12.0, 8.0);
            sum += h[i];
        }
        for (double& v : h)
            v *= 4.0 / sum;
        for (int j = 0; j < kOversampling; ++j)
            for (int k = 0; k < kTruePeakTaps; ++k) {
                const int i = j + kOversampling * k;
                taps_[j][k] = i < kFullTaps ? h[i] : 0.0;
                scan_taps_.set(j, k, taps_[j][k]);
            }
        scan_path_ = best_true_peak_path();
    }
    hist_energy_.assign(kHistogramBins, 0.0);
    hist_count_.assign(kHistogramBins, 0);
    reset();
}

void LoudnessMeter::reset() noexcept {
    for (int c = 0; c < 2; ++c) {
        shelf_[c].clear();
        highpass_[c].clear();
    }
    block_sum_ = 0.0;
    block_count_ = 0;
    ring_.fill(0.0);
    ring_write_ = 0;
    ring_fill_ = 0;
    std::fill(hist_energy_.begin(), hist_energy_.end(), 0.0);
    std::fill(hist_count_.begin(), hist_count_.end(), 0u);
    for (auto& line : lines_)
        line.fill(0.0f);
    true_peak_ = 0.0;
    momentary_ = kFloorLufs;
    short_term_ = kFloorLufs;
    integrated_ = kFloorLufs;
    true_peak_out_ = 0.0f;
}

void LoudnessMeter::process(const float* samples, std::uint64_t frames) noexcept {
    while (frames > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, kScanFrames));
        process_block(samples, n);
        samples += 2 * n;
        frames -= n;
    }
    // Filter memories that left the finite range (samples near the float limit) start over.
    for (Biquad* f : {&shelf_[0], &shelf_[1], &highpass_[0], &highpass_[1]}) {
        if (!std::isfinite(f->y1) || !std::isfinite(f->y2))
            f->clear();
    }
    true_peak_out_ = static_cast<float>(true_peak_);
}

void LoudnessMeter::process_block(const float* samples, std::size_t frames) noexcept {
    float* left = lines_[0].data() + kHistory;
    float* right = lines_[1].data() + kHistory;
    const float sample_peak = split_channels(samples, left, right, frames);
    const float peak = std::max(true_peak_scan(left, frames, scan_taps_, scan_path_),
                                true_peak_scan(right, frames, scan_taps_, scan_path_));
    true_peak_ = std::max(true_peak_, static_cast<double>(std::max(peak, sample_peak)));
    k_weight(left, right, frames);
    // The block's last 24 frames precede the next block.
    for (auto& line : lines_)
        std::copy_n(line.data() + frames, kHistory, line.data());
}

void LoudnessMeter::k_weight(const float* left, const float* right, std::size_t frames) noexcept {
    std::size_t f = 0;
    while (f < frames) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(frames - f, block_frames_ - block_count_));
        block_sum_ = add_weighted_energy(left + f, right + f, n, block_sum_);
        block_count_ += n;
        f += n;
        if (block_count_ >= block_frames_) {
            close_block(block_sum_ / static_cast<double>(block_frames_));
            block_sum_ = 0.0;
            block_count_ = 0;
        }
    }
}

double LoudnessMeter::add_weighted_energy(const float* left, const float* right, std::size_t frames,
                                          double sum) noexcept {
    // Both channels side by side in one vector, the memories in registers across the frames:
    // each lane computes exactly what one channel's scalar biquad does.
    StereoSection shelf(shelf_[0], shelf_[1]);
    StereoSection highpass(highpass_[0], highpass_[1]);
    for (std::size_t f = 0; f < frames; ++f) {
        const __m128d x = _mm_cvtps_pd(_mm_setr_ps(left[f], right[f], 0.0f, 0.0f));
        const __m128d z = highpass.run(shelf.run(x));
        const __m128d zz = _mm_mul_pd(z, z);
        sum += _mm_cvtsd_f64(_mm_add_sd(zz, _mm_unpackhi_pd(zz, zz)));
    }
    shelf.store(shelf_[0], shelf_[1]);
    highpass.store(highpass_[0], highpass_[1]);
    return sum;
}

void LoudnessMeter::close_block(double mean_square) noexcept {
    ring_[ring_write_] = mean_square;
    ring_write_ = (ring_write_ + 1) % kRingBlocks;
    ring_fill_ = std::min(ring_fill_ + 1, kRingBlocks);

    if (ring_fill_ >= 4) {
        double e = 0.0;
        for (int i = 1; i <= 4; ++i)
            e += ring_[(ring_write_ - i + kRingBlocks) % kRingBlocks];
        e /= 4.0;
        momentary_ = lufs_of(e);
        if (momentary_ > kAbsoluteGate) {
            // Limited before the conversion: an infinite energy must not index past the end.
            const double pos = (momentary_ - kAbsoluteGate) / kBinWidth;
            const int bin =
                pos > 0.0 ? static_cast<int>(std::min(pos, static_cast<double>(kHistogramBins - 1)))
                          : 0;
            hist_energy_[bin] += e;
            hist_count_[bin] += 1;
            update_integrated();
        }
    }
    if (ring_fill_ == kRingBlocks) {
        double sum = 0.0;
        for (double v : ring_)
            sum += v;
        short_term_ = lufs_of(sum / kRingBlocks);
    }
}

void LoudnessMeter::update_integrated() noexcept {
    double energy = 0.0;
    std::uint64_t count = 0;
    for (int b = 0; b < kHistogramBins; ++b) {
        energy += hist_energy_[b];
        count += hist_count_[b];
    }
    if (count == 0 || energy <= 0.0) {
        integrated_ = kFloorLufs;
        return;
    }
    // Relative gate 10 LU below the absolutely gated mean, rounded to the nearest bin.
    const double relative = 10.0 * std::log10(energy / static_cast<double>(count)) + kLufsOffset;
    const double p = (relative - 10.0 - kAbsoluteGate) / kBinWidth - 0.5;
    const int first = p <= 0.0 ? 0 : static_cast<int>(std::min(p, 1e9)) + 1;
    integrated_ = kFloorLufs;
    if (first >= kHistogramBins)
        return;
    double gated_energy = 0.0;
    std::uint64_t gated_count = 0;
    for (int b = first; b < kHistogramBins; ++b) {
        gated_energy += hist_energy_[b];
        gated_count += hist_count_[b];
    }
    if (gated_count > 0 && gated_energy / static_cast<double>(gated_count) > 0.0)
        integrated_ =
            std::max(kFloorLufs, lufs_of(gated_energy / static_cast<double>(gated_count)));
}

std::uint64_t LoudnessMeter::histogram_entries() const noexcept {
    std::uint64_t n = 0;
    for (std::uint32_t c : hist_count_)
        n += c;
    return n;
}

} // namespace sorvel
