/*
 * Scales the mid and side of a stereo block by gliding gains and can high-pass the side. Setters
 * clamp and store parameters, and update_targets turns them into the linear gains that process
 * moves towards frame by frame. A new mono maker frequency or sample rate only raises a dirty
 * mark; process computes the filter coefficients itself, so they stay with the thread that uses
 * them.
 */
#include "engine/dsp/stereo_width_stage.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sorvel {

namespace {

constexpr double kDefaultRate = 44100.0;
constexpr float kDenormalFloor = 1e-25f;

// std::clamp hands NaN back unchanged because its comparisons are all false, so NaN is tested
// first; infinities end at lo or hi.
float clamp_or(float x, float lo, float hi, float nan_value) noexcept {
    return std::isnan(x) ? nan_value : std::clamp(x, lo, hi);
}

// The share of the remaining gap closed per frame: at 44100 Hz the time constant is 441 frames and
// the result about 0.00227.
float glide_for(double rate) noexcept {
    return static_cast<float>(1.0 - std::exp(-1.0 / (0.01 * rate)));
}

} // namespace

// With the field's initial 0 the gains would never move, so a usable glide is needed even before
// set_sample_rate is called.
StereoWidthStage::StereoWidthStage() noexcept {
    glide_.store(glide_for(kDefaultRate));
}

void StereoWidthStage::update_targets() noexcept {
    // Width scales the side alone: +6 dB (about 1.995) at width 0.5 gives a side target near 1,
    // and width 0 gives mono.
    const float mid = std::pow(10.0f, mid_gain_db() / 20.0f);
    const float side = std::pow(10.0f, side_gain_db() / 20.0f) * width();
    mid_target_.store(mid, std::memory_order_relaxed);
    side_target_.store(side, std::memory_order_relaxed);
}

void StereoWidthStage::set_width(float width) noexcept {
    width_.store(clamp_or(width, 0.0f, kMaxWidth, kMaxWidth), std::memory_order_relaxed);
    update_targets();
}

void StereoWidthStage::set_mid_gain_db(float db) noexcept {
    mid_db_.store(clamp_or(db, -kMaxGainDb, kMaxGainDb, kMaxGainDb), std::memory_order_relaxed);
    update_targets();
}

void StereoWidthStage::set_side_gain_db(float db) noexcept {
    side_db_.store(clamp_or(db, -kMaxGainDb, kMaxGainDb, kMaxGainDb), std::memory_order_relaxed);
    update_targets();
}

bool StereoWidthStage::set_mono_maker_hz(float hz) noexcept {
    float f = clamp_or(hz, 0.0f, kMaxMonoMakerHz, kMaxMonoMakerHz);
    f = std::min(f, static_cast<float>(0.45 * sample_rate()));
    // An unchanged frequency leaves the mark alone and spares process the trigonometry.
    if (f != mono_maker_hz()) {
        mono_hz_.store(f, std::memory_order_relaxed);
        // Pairs with the acquire exchange in process: the new frequency is visible there.
        coeffs_dirty_.store(true, std::memory_order_release);
    }
    const bool active = mono_maker_hz() > 0.0f;
    mono_active_.store(active, std::memory_order_relaxed);
    return active;
}

void StereoWidthStage::set_state(bool enabled, float width, float mid_db, float side_db,
                                 float mono_hz) noexcept {
    enabled_.store(enabled, std::memory_order_relaxed);
    width_.store(clamp_or(width, 0.0f, kMaxWidth, kMaxWidth), std::memory_order_relaxed);
    mid_db_.store(clamp_or(mid_db, -kMaxGainDb, kMaxGainDb, kMaxGainDb), std::memory_order_relaxed);
    side_db_.store(clamp_or(side_db, -kMaxGainDb, kMaxGainDb, kMaxGainDb),
                   std::memory_order_relaxed);
    // Runs once after all three values are stored, so no targets are published from a half-applied
    // set.
    update_targets();
    set_mono_maker_hz(mono_hz);
}

void StereoWidthStage::set_sample_rate(double rate) noexcept {
    if (!(rate > 0.0))
        rate = kDefaultRate;
    rate_.store(rate, std::memory_order_relaxed);
    glide_.store(glide_for(rate), std::memory_order_relaxed);
    // These values last only while the stage stays engaged; otherwise the next enabled block
    // overwrites them with 1.
    mid_current_ = mid_target();
    side_current_ = side_target();
    // Pairs with the acquire exchange in process.
    coeffs_dirty_.store(true, std::memory_order_release);
    s1_ = s2_ = 0.0f;
}

void StereoWidthStage::process(AudioBlock& block, std::uint64_t frames) noexcept {
    if (frames == 0 || block.channels != 2)
        return;
    if (!enabled()) {
        engaged_.store(false, std::memory_order_relaxed);
        return;
    }
    if (!engaged()) {
        mid_current_ = side_current_ = 1.0f;
        s1_ = s2_ = 0.0f;
        engaged_.store(true, std::memory_order_relaxed);
    }
    // While the mono maker is off, the test below stops before the exchange, so the mark survives
    // until a block needs the coefficients.
    const bool mono = mono_maker_active();
    // Acquire pairs with the release stores of set_mono_maker_hz and set_sample_rate.
    if (mono && coeffs_dirty_.exchange(false, std::memory_order_acquire)) {
        // Second-order Butterworth high-pass, normalised by a0. For 120 Hz at 48000, w is about
        // 0.0157, b0 0.989, a1 -1.978 and a2 0.978; b0 + b1 + b2 is 0, so a constant side signal
        // is removed.
        const double w = 2.0 * std::numbers::pi * mono_maker_hz() / sample_rate();
        const double c = std::cos(w);
        const double alpha = std::sin(w) / std::numbers::sqrt2;
        const double a0 = 1.0 + alpha;
        b0_ = static_cast<float>((1.0 + c) / 2.0 / a0);
        b2_ = b0_;
        b1_ = static_cast<float>(-(1.0 + c) / a0);
        a1_ = static_cast<float>(-2.0 * c / a0);
        a2_ = static_cast<float>((1.0 - alpha) / a0);
    }

    const float glide = glide_.load(std::memory_order_relaxed);
    const float side_target = this->side_target();
    const float mid_target = this->mid_target();
    float u = side_current_;
    float v = mid_current_;
    float s1 = s1_;
    float s2 = s2_;
    float* x = block.samples;
    for (std::uint64_t f = 0; f < frames; ++f, x += 2) {
        const float nu = u + (side_target - u) * glide;
        const float nv = v + (mid_target - v) * glide;
        // The glide ends exactly on its target once a step no longer changes the value.
        u = (glide > 0.0f && nu == u) ? side_target : nu;
        v = (glide > 0.0f && nv == v) ? mid_target : nv;
        const float l = x[0];
        const float r = x[1];
        if (mono) {
            const float s = (l - r) * 0.5f;
            const float m = (l + r) * 0.5f * v;
            const float y = b0_ * s + s1;
            // s1 takes the old s2, so it must be updated before s2 is overwritten.
            s1 = b1_ * s - a1_ * y + s2;
            s2 = b2_ * s - a2_ * y;
            if (std::fabs(s1) < kDenormalFloor)
                s1 = 0.0f;
            if (std::fabs(s2) < kDenormalFloor)
                s2 = 0.0f;
            // The side enters with opposite signs, so the channel sum stays 2m whatever the filter
            // and side gain do.
            x[0] = m + y * u;
            x[1] = m - y * u;
        } else {
            const float s = (l - r) * 0.5f * u;
            const float m = (l + r) * 0.5f * v;
            x[0] = m + s;
            x[1] = m - s;
        }
    }
    // Filter memories that went non-finite (a NaN input) would keep the side silent or NaN
    // for good; start them over.
    if (!std::isfinite(s1) || !std::isfinite(s2))
        s1 = s2 = 0.0f;
    s1_ = s1;
    s2_ = s2;
    side_current_ = u;
    mid_current_ = v;
}

} // namespace sorvel
