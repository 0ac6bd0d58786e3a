/*
 * Finishes the master block in place: inserts before the width stage, the width stage, the
 * remaining inserts, then a gliding gain with metering, and last the loudness measurement. A
 * silence flag travels through the first three steps and decides whether the gain step can be
 * skipped. Settings and results cross threads through atomics, while the glide's current gain
 * carries over from block to block.
 */
#include "engine/nodes/master_strip.h"

#include "engine/common/saturating_cast.h"
#include "engine/common/scheduled_event.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace sorvel {

MasterStrip::MasterStrip() {
    num_inputs = 2;
    num_outputs = 2;
}

void MasterStrip::set_sample_rate(double rate) {
    if (!std::isfinite(rate))
        return;
    sample_rate_.store(rate, std::memory_order_relaxed);
    // The meter hold is 0.3 seconds in frames, 14400 at 48 kHz; the saturating conversion and the
    // clamp keep an extreme rate within 32 bits.
    meter_.set_hold(static_cast<std::int32_t>(
        std::clamp<std::int64_t>(saturating_trunc_i64(0.3 * rate), INT32_MIN, INT32_MAX)));
    width_.set_sample_rate(rate);
    loudness_.set_sample_rate(rate);
    snap_gain();
    // One-pole glide with a 10 ms time constant: at 48 kHz the coefficient is 1 - exp(-1/480),
    // about 0.0021, so some 63% of a gain step is covered after 480 updates. A rate of 0 or less
    // gives 0, which freezes the gain.
    coeff_.store(rate > 0.0 ? static_cast<float>(1.0 - std::exp(-1.0 / (rate * 0.01))) : 0.0f,
                 std::memory_order_relaxed);
}

void MasterStrip::apply_master_target(std::uint32_t target, float value) noexcept {
    switch (static_cast<MasterTarget>(target)) {
    case MasterTarget::MasterGain:
        set_gain(value);
        break;
    case MasterTarget::WidthAmount:
        width_.set_width(value);
        break;
    case MasterTarget::WidthMidGainDb:
        width_.set_mid_gain_db(value);
        break;
    case MasterTarget::WidthSideGainDb:
        width_.set_side_gain_db(value);
        break;
    case MasterTarget::WidthMonoMakerHz:
        width_.set_mono_maker_hz(value);
        break;
    default:
        break;
    }
}

void MasterStrip::set_gain(float g) noexcept {
    if (std::isfinite(g))
        gain_.store(g, std::memory_order_relaxed);
}

// Four separate relaxed stores: a reader may see values of two different blocks side by side.
void MasterStrip::publish_loudness(float momentary, float short_term, float integrated,
                                   float peak) noexcept {
    momentary_.store(momentary, std::memory_order_relaxed);
    short_term_.store(short_term, std::memory_order_relaxed);
    integrated_.store(integrated, std::memory_order_relaxed);
    true_peak_.store(peak, std::memory_order_relaxed);
}

void MasterStrip::set_loudness_enabled(bool on) noexcept {
    // Release/acquire with loudness_enabled(): a block that sees the switch on also sees the
    // reset request stored before it.
    if (on) {
        // Only a change from off to on asks for a reset; switching on again while already on keeps
        // the running measurement.
        if (!loudness_enabled())
            request_loudness_reset();
        loudness_enabled_.store(true, std::memory_order_release);
        return;
    }
    loudness_enabled_.store(false, std::memory_order_release);
    constexpr float kFloor = LoudnessMeter::kFloorLufs;
    publish_loudness(kFloor, kFloor, kFloor, 0.0f);
}

void MasterStrip::process(AudioBlock& block, std::uint64_t frames) {
    if (frames == 0)
        return;
    const std::uint64_t n = chain_.size();
    const std::uint64_t split = resolve_width_anchor(width_anchor_slot(), n);
    bool silent = input_silent;
    silent = chain_.walk(0, split, block, frames, thread_buffers, silent);
    width_.process(block, frames);
    // An enabled width stage counts as sounding, so the inserts after it are processed instead of
    // being offered sleep, unless an earlier one of them reports silence.
    if (width_.enabled())
        silent = false;
    silent = chain_.walk(split, n, block, frames, thread_buffers, silent);

    const float target = gain();
    float g = cur_gain();
    if (!std::isfinite(g))
        g = 0.0f; // a glide gone non-finite restarts from silence
    // Skipping is allowed only once the glide has arrived; otherwise the gain would stand still
    // during silence and finish its move audibly when sound returns.
    if (silent && g == target && g >= 0.0f) {
        fast_blocks_.fetch_add(1, std::memory_order_relaxed);
        output_silent = true;
        meter_.update_silent(frames);
    } else {
        const float coeff = gain_coefficient();
        const StereoBlockStats s =
            scale_and_measure_stereo_with(block.samples, frames, [&]() noexcept {
                const float next = g + (target - g) * coeff;
                // Near the target the step gets too small to change a float, and g would stop just
                // short of it. Jumping to the target then makes the exact comparison above succeed
                // on later blocks.
                g = (coeff > 0.0f && next == g) ? target : next; // the glide ends on the target
                return Gains{g, g};
            });
        cur_gain_.store(g, std::memory_order_relaxed);
        meter_.update(s, frames);
    }

    if (loudness_enabled()) {
        // Acquire pairs with the release store of request_loudness_reset.
        if (loudness_reset_.exchange(false, std::memory_order_acquire)) {
            // Done even while paused, so a reset shows the floor values at once; the exchange has
            // already consumed the request, so it runs once.
            loudness_.reset();
            constexpr float kFloor = LoudnessMeter::kFloorLufs;
            publish_loudness(kFloor, kFloor, kFloor, 0.0f);
        }
        // When paused, or with a block that is not stereo, the last published values stay in
        // place.
        if (!loudness_paused() && block.channels == 2) {
            loudness_.process(block.samples, frames);
            publish_loudness(loudness_.momentary(), loudness_.short_term(), loudness_.integrated(),
                             loudness_.true_peak());
        }
    }
}

} // namespace sorvel
