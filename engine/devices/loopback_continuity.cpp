/*
 * Slides a window over the captured samples, correlates it with a decaying square-wave template
 * and turns runs of good matches into click positions. Samples must arrive one by one in frame
 * order; neighbouring matches form one candidate, which close_click accepts or drops and measures
 * against the last accepted click. Silent runs are tallied in the report alongside, so that their
 * frames can be taken out of an interval. A run ends with finish, which settles what is still
 * open.
 */
#include "engine/devices/loopback_continuity.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace sorvel {

namespace {

constexpr double kSilence = 1e-8;
constexpr std::uint64_t kMinZeroRun = 8;

double finite_or_zero(double x) {
    return std::isfinite(x) ? x : 0.0;
}

// Negating in unsigned arithmetic also holds for INT64_MIN, whose positive value has no int64_t.
std::uint64_t magnitude(std::int64_t v) {
    return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

} // namespace

bool ruler_settings_valid(const RulerSettings& s) {
    return s.click_interval_frames >= 64 && s.click_width_frames > 1 &&
           s.click_width_frames <= s.click_interval_frames / 4 && s.click_half_period_frames >= 1 &&
           s.click_half_period_frames <= s.click_width_frames / 2 &&
           s.correlation_threshold > 0.0 && s.correlation_threshold <= 1.0 &&
           s.interval_tolerance_frames != 0;
}

std::vector<double> build_continuity_marker(std::uint32_t width, std::uint32_t half_period,
                                            double* norm) {
    std::vector<double> t(width);
    double mean = 0.0;
    for (std::uint32_t i = 0; i < width; ++i) {
        // Width 4 and half period 1 give 1, -0.75, 0.5, -0.25, whose mean is 0.125. A half period
        // of 0 leaves every sign positive instead of dividing by zero.
        const double sign = half_period > 0 && (i / half_period) % 2 == 1 ? -1.0 : 1.0;
        t[i] = sign * (1.0 - static_cast<double>(i) / width);
        mean += t[i];
    }
    mean /= std::max<std::uint32_t>(width, 1);
    double energy = 0.0;
    for (double& v : t) {
        v -= mean;
        energy += v * v;
    }
    *norm = std::sqrt(energy);
    // Widths 0 and 1 end here: once the mean is taken out, nothing is left of them.
    if (!(*norm > 0.0))
        throw std::runtime_error("continuity marker has zero norm");
    return t;
}

double loopback_sample(const unsigned char* p, const CaptureSampleFormat& f) {
    if (f.ieee_float && f.container_bits == 32) {
        float x;
        std::memcpy(&x, p, sizeof x);
        return finite_or_zero(x);
    }
    if (!f.ieee_float && f.container_bits == 16) {
        const auto v = static_cast<std::int16_t>(p[0] | (p[1] << 8));
        return v / 32768.0;
    }
    if (!f.ieee_float && f.container_bits == 24) {
        std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
        // Sign extension by hand: 0xFFFFFF becomes -1, and 0x800000 becomes -8388608, which reads
        // as -1.0.
        if (v & 0x800000)
            v -= 0x1000000;
        return std::ldexp(static_cast<double>(v), -23);
    }
    if (!f.ieee_float && f.container_bits == 32) {
        const auto raw =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | (p[1] << 8) |
                                      (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
        // The valid bits sit at the top of the container: with 24 of 32 the value is shifted down
        // by 8 and scaled by 2^-23. The clamp keeps the shift within 0 to 31.
        const int valid = std::clamp<int>(static_cast<int>(f.valid_bits), 1, 32);
        const std::int32_t shifted = raw >> (32 - valid); // arithmetic on this compiler
        return std::ldexp(static_cast<double>(shifted), -(valid - 1));
    }
    throw std::runtime_error("unsupported WASAPI sample representation");
}

ContinuityDetector::ContinuityDetector(const RulerSettings& settings)
    : settings_(settings), window_(settings.click_width_frames, 0.0) {
    template_ = build_continuity_marker(settings.click_width_frames,
                                        settings.click_half_period_frames, &norm_);
}

void ContinuityDetector::analyze_sample(double x, std::uint64_t s, WasapiLoopbackReport& r) {
    x = finite_or_zero(x);
    r.peak = std::max(r.peak, std::fabs(x));
    if (std::fabs(x) <= kSilence) {
        ++silent_run_;
    } else {
        // The run is booked before the correlation below, so a click closed by this same sample
        // already sees its frames.
        if (silent_run_ >= kMinZeroRun) {
            ++r.zero_run_count;
            r.zero_run_frames += silent_run_;
        }
        silent_run_ = 0;
    }
    const std::size_t w = window_.size();
    window_[write_] = x;
    write_ = (write_ + 1) % w;
    if (++seen_ < w)
        return;
    double dot = 0.0, energy = 0.0;
    for (std::size_t k = 0; k < w; ++k) {
        const double v = window_[(write_ + k) % w]; // oldest first
        dot += v * template_[k];
        energy += v * v;
    }
    // The absolute value also matches a click of inverted polarity, and dividing by both norms
    // makes the result independent of level. The floor keeps an all-zero window from dividing by
    // zero.
    const double c = std::fabs(dot) / std::max(1e-12, std::sqrt(energy) * norm_);
    // First frame of the window: with w = 64, sample 163 gives position 100.
    const std::uint64_t p = s - w + 1;
    if (c >= settings_.correlation_threshold) {
        if (!candidate_open_) {
            candidate_open_ = true;
            candidate_position_ = p;
            candidate_best_ = c;
        } else if (p - candidate_latest_ <= w) {
            // Still the same click: its position moves to the best match so far. With w = 64 and
            // the latest match at 100, matches up to 164 join it.
            if (c > candidate_best_) {
                candidate_position_ = p;
                candidate_best_ = c;
            }
        } else {
            close_click(r);
            candidate_open_ = true;
            candidate_position_ = p;
            candidate_best_ = c;
        }
        candidate_latest_ = p;
    } else if (candidate_open_ && p - candidate_latest_ > w) {
        close_click(r);
    }
}

void ContinuityDetector::finish(WasapiLoopbackReport& r) {
    // No later sample will end this run, and it must be booked before close_click measures the
    // last interval.
    if (silent_run_ >= kMinZeroRun) {
        ++r.zero_run_count;
        r.zero_run_frames += silent_run_;
    }
    silent_run_ = 0;
    close_click(r);
}

void ContinuityDetector::close_click(WasapiLoopbackReport& r) {
    if (!candidate_open_)
        return;
    candidate_open_ = false;
    const std::uint64_t b = candidate_position_;
    const std::uint64_t d = previous_marker_;
    const std::uint64_t interval = settings_.click_interval_frames;
    const bool measured = d != 0 && b > d;
    if (measured) {
        const auto min_spacing = std::max<std::uint64_t>(
            2ull * settings_.click_width_frames,
            static_cast<std::uint64_t>(0.2 * static_cast<double>(interval)));
        // Too near to be a click of its own. previous_marker_ stays, so the next interval still
        // starts at the last accepted click.
        if (b - d < min_spacing)
            return;
    }
    ++r.marker_count;
    if (r.first_marker_frame == 0)
        r.first_marker_frame = b;
    r.last_marker_frame = b;
    if (measured) {
        const auto observed = static_cast<std::int64_t>(b - d);
        ++r.marker_interval_count;
        const auto zeros = static_cast<std::int64_t>(r.zero_run_frames - zeros_at_previous_);
        const std::int64_t source = observed - zeros;
        const std::int64_t nearest =
            std::llround(static_cast<double>(source) / static_cast<double>(interval));
        // Observed 96480 with 480 zeros leaves 96000; at an interval of 48000 that is 2 intervals,
        // error 0 and one click missing. A source below half an interval still counts as 1, so
        // 20000 gives an error of -28000.
        const std::int64_t count = nearest < 2 ? 1 : nearest;
        const std::int64_t error = source - count * static_cast<std::int64_t>(interval);
        r.signed_marker_interval_error_frames += error;
        if (count > 1)
            r.markers_masked_or_missing += static_cast<std::uint64_t>(count - 1);
        const std::uint64_t abs_error = magnitude(error);
        r.max_abs_unattributed_interval_error_frames =
            std::max(r.max_abs_unattributed_interval_error_frames,
                     static_cast<std::int64_t>(std::min<std::uint64_t>(abs_error, INT64_MAX)));
        if (abs_error > settings_.interval_tolerance_frames) {
            ++r.marker_interval_fault_count;
            if (error > 0) {
                ++r.positive_marker_interval_fault_count;
                r.positive_marker_interval_error_frames += abs_error;
            } else {
                ++r.negative_marker_interval_fault_count;
                r.negative_marker_interval_error_frames += abs_error;
            }
            if (r.first_marker_faults.size() < kMaxLoopbackFaults)
                r.first_marker_faults.push_back({b, observed, zeros, source, count, error});
        }
    }
    previous_marker_ = b;
    // Silence booked from here on belongs to the next interval.
    zeros_at_previous_ = r.zero_run_frames;
}

} // namespace sorvel
