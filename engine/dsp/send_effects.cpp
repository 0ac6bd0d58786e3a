#include "engine/dsp/send_effects.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace sorvel {

namespace {

// Line lengths in frames at 44100 Hz; a right-channel filter is kStereoSpread longer.
constexpr std::array<double, SendEffects::kCombs> kCombTunings = {1116, 1188, 1277, 1356,
                                                                  1422, 1491, 1557, 1617};
constexpr std::array<double, SendEffects::kAllpasses> kAllpassTunings = {556, 441, 341, 225};
constexpr double kStereoSpread = 23.0;
constexpr double kTuningRate = 44100.0;
constexpr double kChorusLineFrames = 1764.0; // 40 ms at 44100 Hz
constexpr float kFlushBelow = 1e-18f;

// Values this small are flushed so that tails end in exact silence, which the sampler node
// needs to recognise silence and sleep.
inline float flush(float v) noexcept {
    return std::fabs(v) < kFlushBelow ? 0.0f : v;
}

// 0 for a finite value, NaN otherwise: summed over every value written into a line, it tells
// once per call whether the state went non-finite, without the overflow a plain sum risks.
inline float nonfinite_probe(float v) noexcept {
    return v * 0.0f;
}

// round(frames), at least 1; a length no vector can hold saturates so that the allocation,
// not the conversion, fails.
std::size_t line_frames(double frames) {
    if (!(frames < 9.0e15))
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(std::max<long long>(1, std::llround(frames)));
}

void take_finite(float& field, float value) noexcept {
    if (std::isfinite(value))
        field = value;
}

} // namespace

void SendEffects::prepare(double sample_rate) {
    if (!(sample_rate > 0.0) || !std::isfinite(sample_rate))
        sample_rate = sample_rate_;
    prepared_ = false; // stays so when an allocation below throws
    const double scale = sample_rate / kTuningRate;
    for (int i = 0; i < kCombs; ++i) {
        combs_[i].buffer.assign(line_frames(kCombTunings[i] * scale), 0.0f);
        combs_[kCombs + i].buffer.assign(line_frames((kCombTunings[i] + kStereoSpread) * scale),
                                         0.0f);
    }
    for (int i = 0; i < kAllpasses; ++i) {
        allpasses_[i].buffer.assign(line_frames(kAllpassTunings[i] * scale), 0.0f);
        allpasses_[kAllpasses + i].buffer.assign(
            line_frames((kAllpassTunings[i] + kStereoSpread) * scale), 0.0f);
    }
    chorus_left_.assign(line_frames(kChorusLineFrames * scale), 0.0f);
    chorus_right_.assign(chorus_left_.size(), 0.0f);
    sample_rate_ = sample_rate;
    prepared_ = true;
    reset();
    update_reverb();
    update_chorus();
}

void SendEffects::set_params(const SendEffectParams& p) noexcept {
    SendEffectParams next = params_;
    next.enabled = p.enabled;
    next.chorus_enabled = p.chorus_enabled;
    next.chorus_voices = p.chorus_voices;
    take_finite(next.reverb_send, p.reverb_send);
    take_finite(next.reverb_level, p.reverb_level);
    take_finite(next.reverb_room, p.reverb_room);
    take_finite(next.reverb_damp, p.reverb_damp);
    take_finite(next.reverb_width, p.reverb_width);
    take_finite(next.chorus_level, p.chorus_level);
    take_finite(next.chorus_depth_ms, p.chorus_depth_ms);
    take_finite(next.chorus_rate_hz, p.chorus_rate_hz);
    if (next == params_)
        return;
    const bool switched_on = !params_.enabled && next.enabled;
    params_ = next;
    update_reverb();
    update_chorus();
    if (switched_on)
        reset(); // lines start empty
}

void SendEffects::reset() noexcept {
    for (ReverbComb& c : combs_) {
        std::fill(c.buffer.begin(), c.buffer.end(), 0.0f);
        c.position = 0;
        c.filter_store = 0.0f;
    }
    for (ReverbAllpass& a : allpasses_) {
        std::fill(a.buffer.begin(), a.buffer.end(), 0.0f);
        a.position = 0;
    }
    std::fill(chorus_left_.begin(), chorus_left_.end(), 0.0f);
    std::fill(chorus_right_.begin(), chorus_right_.end(), 0.0f);
    chorus_position_ = 0;
    lfo_phase_ = 0.0;
}

void SendEffects::update_reverb() noexcept {
    // Room and damping outside [0, 1] would make the combs grow without bound.
    const float room = std::clamp(params_.reverb_room, 0.0f, 1.0f);
    const float damp = std::clamp(params_.reverb_damp, 0.0f, 1.0f);
    damp1_ = damp * 0.4f;
    feedback_ = room * 0.28f + 0.7f;
    damp2_ = 1.0f - damp1_;
    wet2_ = (1.0f - params_.reverb_width) * 0.5f * params_.reverb_level;
    wet1_ = (params_.reverb_width * 0.5f + 0.5f) * params_.reverb_level;
    input_gain_ = params_.reverb_send * 0.015f;
}

void SendEffects::update_chorus() noexcept {
    lfo_increment_ = params_.chorus_rate_hz / sample_rate_;
    base_delay_ = static_cast<float>(sample_rate_ * 0.015);
    // Every tap stays inside the line: |depth| <= line - base delay - 2. A negative depth only
    // turns the sweep around, so it is limited the same way.
    const double limit =
        std::max(0.0, static_cast<double>(chorus_left_.size()) - base_delay_ - 2.0);
    const double depth =
        std::clamp(params_.chorus_depth_ms * 0.5 * 0.001 * sample_rate_, -limit, limit);
    depth_ = static_cast<float>(depth);
    voices_ = std::clamp(params_.chorus_voices, 1, kMaxChorusVoices);
    voice_gain_ = params_.chorus_level / static_cast<float>(voices_);
    for (int v = 0; v < voices_; ++v) {
        const double offset = 2.0 * std::numbers::pi * v / voices_;
        voice_sin_[v] = std::sin(offset);
        voice_cos_[v] = std::cos(offset);
    }
}

void SendEffects::advance_lfo() noexcept {
    lfo_phase_ += lfo_increment_;
    // The usual step subtracts 1 once; floor also keeps [0, 1) for steps of 1 or more and for
    // negative rates.
    if (lfo_phase_ >= 1.0 || lfo_phase_ < 0.0)
        lfo_phase_ -= std::floor(lfo_phase_);
}

void SendEffects::process(float* left, float* right, std::uint64_t count) noexcept {
    if (!prepared_ || !params_.enabled)
        return;
    const bool reverb_on = params_.reverb_level > 0.0f && params_.reverb_send > 0.0f;
    const bool chorus_on = params_.chorus_enabled && params_.chorus_level > 0.0f;
    if (!reverb_on && !chorus_on)
        return;
    float guard = 0.0f;
    float dry_left[kChunk], dry_right[kChunk];
    for (std::uint64_t at = 0; at < count; at += kChunk) {
        const std::uint64_t n = std::min(kChunk, count - at);
        std::copy_n(left + at, n, dry_left);
        std::copy_n(right + at, n, dry_right);
        if (reverb_on)
            guard += reverb_chunk(dry_left, dry_right, left + at, right + at, n);
        if (chorus_on)
            guard += chorus_chunk(dry_left, dry_right, left + at, right + at, n);
    }
    if (guard != 0.0f) // NaN: some line holds a non-finite value
        reset();
}

float SendEffects::reverb_chunk(const float* in_left, const float* in_right, float* out_left,
                                float* out_right, std::uint64_t n) noexcept {
    float guard = 0.0f;
    float input[kChunk];
    for (std::uint64_t j = 0; j < n; ++j)
        input[j] = (in_left[j] + in_right[j]) * input_gain_;
    float wet[2][kChunk];
    for (int side = 0; side < 2; ++side) {
        float* sum = wet[side];
        std::fill_n(sum, n, 0.0f);
        for (int i = 0; i < kCombs; ++i) {
            ReverbComb& c = combs_[side * kCombs + i];
            float* const buf = c.buffer.data();
            const std::uint64_t length = c.buffer.size();
            std::uint64_t pos = c.position;
            float store = c.filter_store;
            for (std::uint64_t j = 0; j < n; ++j) {
                const float out = buf[pos];
                store = flush(out * damp2_ + store * damp1_);
                const float v = flush(store * feedback_ + input[j]);
                buf[pos] = v;
                guard += nonfinite_probe(v);
                if (++pos == length)
                    pos = 0;
                sum[j] += out;
            }
            c.position = pos;
            c.filter_store = store;
        }
        for (int i = 0; i < kAllpasses; ++i) {
            ReverbAllpass& a = allpasses_[side * kAllpasses + i];
            float* const buf = a.buffer.data();
            const std::uint64_t length = a.buffer.size();
            std::uint64_t pos = a.position;
            for (std::uint64_t j = 0; j < n; ++j) {
                const float bufout = buf[pos];
                const float v = flush(bufout * 0.5f + sum[j]);
                buf[pos] = v;
                guard += nonfinite_probe(v);
                sum[j] = bufout - sum[j];
                if (++pos == length)
                    pos = 0;
            }
            a.position = pos;
        }
    }
    for (std::uint64_t j = 0; j < n; ++j) {
        out_left[j] = out_left[j] + wet[0][j] * wet1_ + wet[1][j] * wet2_;
        out_right[j] = out_right[j] + wet[1][j] * wet1_ + wet[0][j] * wet2_;
    }
    return guard;
}

namespace {

// The line read at a fractional position p - delay, linearly interpolated; the position is in
// (-length, 2 * length) because the depth is limited to the line.
inline float tap(const float* line, std::uint64_t length, double at) noexcept {
    const auto len = static_cast<double>(length);
    if (at < 0.0)
        at += len;
    else if (at >= len)
        at -= len;
    auto i = static_cast<std::uint64_t>(at);
    const auto f = static_cast<float>(at - static_cast<double>(i));
    if (i >= length) // rounding at the line's end
        i = 0;
    const std::uint64_t next = i + 1 == length ? 0 : i + 1;
    return (1.0f - f) * line[i] + f * line[next];
}

} // namespace

float SendEffects::chorus_chunk(const float* in_left, const float* in_right, float* out_left,
                                float* out_right, std::uint64_t n) noexcept {
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    float guard = 0.0f;
    float* const line_left = chorus_left_.data();
    float* const line_right = chorus_right_.data();
    const std::uint64_t length = chorus_left_.size();
    const double depth = depth_, base = base_delay_;
    for (std::uint64_t j = 0; j < n; ++j) {
        const std::uint64_t p = chorus_position_;
        line_left[p] = in_left[j];
        line_right[p] = in_right[j];
        guard += nonfinite_probe(in_left[j]) + nonfinite_probe(in_right[j]);
        // Voice v reads sin(2 pi (v / voices + lfo)) on the left and the same a quarter cycle
        // later, cos(...), on the right: one sine and cosine per frame, turned per voice.
        const double s = std::sin(kTwoPi * lfo_phase_), c = std::cos(kTwoPi * lfo_phase_);
        float sum_left = 0.0f, sum_right = 0.0f;
        for (int v = 0; v < voices_; ++v) {
            const double delay_left = (s * voice_cos_[v] + c * voice_sin_[v]) * depth + base;
            const double delay_right = (c * voice_cos_[v] - s * voice_sin_[v]) * depth + base;
            sum_left += tap(line_left, length, static_cast<double>(p) - delay_left);
            sum_right += tap(line_right, length, static_cast<double>(p) - delay_right);
        }
        out_left[j] += voice_gain_ * sum_left;
        out_right[j] += voice_gain_ * sum_right;
        chorus_position_ = p + 1 == length ? 0 : p + 1;
        advance_lfo();
    }
    return guard;
}

void SendEffects::advance_silent(std::uint64_t count) noexcept {
    if (!prepared_ || !params_.enabled || !params_.chorus_enabled ||
        !(params_.chorus_level > 0.0f) || chorus_left_.empty())
        return;
    const std::uint64_t length = chorus_left_.size();
    for (std::uint64_t j = 0; j < count; ++j) {
        chorus_left_[chorus_position_] = 0.0f;
        chorus_right_[chorus_position_] = 0.0f;
        if (++chorus_position_ == length)
            chorus_position_ = 0;
        advance_lfo();
    }
}

} // namespace sorvel
