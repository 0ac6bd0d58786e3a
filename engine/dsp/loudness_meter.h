#pragma once
// Loudness of a stereo signal by ITU-R BS.1770: K-weighted mean square over 400 ms blocks that
// overlap by 75 % (momentary), over 3 s (short-term), the gated integrated loudness since the
// last reset, and a 4x oversampled true peak.
//
// The audio runs a block of up to kScanFrames frames at a time: the true-peak interpolator
// scans the whole block in float vectors (AVX2 where the processor has it, else SSE2, with
// identical results), then the K-weighting runs frame by frame in double, both channels side
// by side in one vector.
//
// Single-threaded: only the thread that runs the master strip touches a meter; the strip
// publishes the readouts. Storage is made in set_sample_rate (control side); process and reset
// allocate nothing.
#include "engine/dsp/true_peak_scan.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorvel {

class LoudnessMeter {
public:
    static constexpr float kFloorLufs = -120.0f;
    static constexpr int kHistogramBins = 8000;              // 0.01 LU each, from -70 LUFS up
    static constexpr int kRingBlocks = 30;                   // 100 ms sub-blocks: the last 3 s
    static constexpr int kTruePeakTaps = kTruePeakPhaseTaps; // per oversampling phase
    static constexpr int kOversampling = kTruePeakPhases;
    static constexpr int kScanFrames = 256; // frames the true peak scans at once

    // [control] Rate 44100.
    LoudnessMeter();

    // [control] A rate that is not above 0 (or NaN) becomes 44100. Recomputes the filters and
    // resets every measurement. Allocates the histogram. A filter stage that cannot run stably
    // at the rate (the shelf below about 3.4 kHz) passes the signal unchanged, so the readouts
    // stay finite at any rate.
    void set_sample_rate(double rate);

    // [audio] Feeds interleaved stereo frames; non-finite samples count as 0.
    void process(const float* interleaved_stereo, std::uint64_t frames) noexcept;

    // [audio] Clears every measurement; readouts back to -120 LUFS and true peak 0.
    void reset() noexcept;

    double sample_rate() const noexcept { return rate_; }
    std::uint64_t block_frames() const noexcept { return block_frames_; }

    // Readouts after the last process: LUFS with a floor of -120, true peak linear.
    float momentary() const noexcept { return momentary_; }
    float short_term() const noexcept { return short_term_; }
    float integrated() const noexcept { return integrated_; }
    float true_peak() const noexcept { return true_peak_out_; }

    // [control] The interpolator's vector path; set_sample_rate picks the widest the processor
    // runs. Tests choose each in turn; both give the same readings.
    void set_true_peak_path(TruePeakPath path) noexcept { scan_path_ = path; }

    // Read-only views for tests: the taps of one oversampling phase and the histogram count.
    const std::array<double, kTruePeakTaps>& true_peak_phase(int phase) const noexcept {
        return taps_[phase];
    }
    std::uint64_t histogram_entries() const noexcept;
    std::uint32_t histogram_count(int bin) const noexcept { return hist_count_[bin]; }

private:
    struct Biquad {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        double run(double x) noexcept {
            const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            return y;
        }
        void clear() noexcept { x1 = x2 = y1 = y2 = 0; }
    };

    struct StereoSection;

    // Up to kScanFrames frames: the true peak over the block, then the K-weighted energy.
    void process_block(const float* interleaved_stereo, std::size_t frames) noexcept;
    void k_weight(const float* left, const float* right, std::size_t frames) noexcept;
    // Frames that stay within one sub-block: returns sum plus their K-weighted energy.
    double add_weighted_energy(const float* left, const float* right, std::size_t frames,
                               double sum) noexcept;
    void close_block(double mean_square) noexcept;
    void update_integrated() noexcept;

    double rate_ = 44100.0;
    std::uint64_t block_frames_ = 4410;
    Biquad shelf_[2];
    Biquad highpass_[2];
    double block_sum_ = 0.0;
    std::uint64_t block_count_ = 0;
    std::array<double, kRingBlocks> ring_{};
    int ring_write_ = 0;
    int ring_fill_ = 0;
    std::vector<double> hist_energy_;
    std::vector<std::uint32_t> hist_count_;
    std::array<std::array<double, kTruePeakTaps>, kOversampling> taps_{};
    TruePeakTaps scan_taps_; // taps_ in float, as the scan reads them
    TruePeakPath scan_path_ = TruePeakPath::Sse2;
    // Per channel (left line first) the 24 frames before the current block, then the block's
    // frames with non-finite samples zeroed: the interpolator's input, contiguous.
    static constexpr int kHistory = kTruePeakTaps - 1;
    alignas(32) std::array<std::array<float, kHistory + kScanFrames>, 2> lines_{};
    double true_peak_ = 0.0;
    float momentary_ = kFloorLufs;
    float short_term_ = kFloorLufs;
    float integrated_ = kFloorLufs;
    float true_peak_out_ = 0.0f;
};

} // namespace sorvel
