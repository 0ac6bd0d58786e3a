/*
 * Turns a region's envelope times and sustain percentage into one gain per frame. start converts
 * the times into frame counts and per-frame factors; render writes gains until remaining_ runs
 * out, then has enter pick the next stage that has any length. The release calls cut in from
 * outside and continue from the last level_. Without a start, or after a reset, the stage is Done
 * and render gives only zeros.
 */
#include "engine/sfz/envelope.h"

#include <algorithm>
#include <cmath>
#include <xmmintrin.h>

namespace sorvel::sfz {

namespace {
// Decay reaches 1/1000 of its distance to the sustain level at its end, release 1/10000 of
// its start level; both then snap to the target.
constexpr double kDecayResidue = 1e-3;
constexpr double kReleaseResidue = 1e-4;

float coefficient(double residue, std::uint32_t frames) {
    // The per-frame factor whose product over all frames is residue: 1e-3 over 3 frames gives 0.1,
    // so a distance of 1 shrinks to 0.1, 0.01, 0.001.
    return frames == 0 ? 0.0f : static_cast<float>(std::exp(std::log(residue) / frames));
}

// Writes level into gains[0 .. n-1], four at a time: a sustained voice writes a block of
// them every render.
void fill_level(float* gains, std::uint32_t n, float level) noexcept {
    const __m128 v = _mm_set1_ps(level);
    std::uint32_t k = 0;
    // Unaligned stores, because a stage can begin at any frame of the block. With n = 10, two
    // stores write 8 gains and the loop below writes 2.
    for (; k + 4 <= n; k += 4)
        _mm_storeu_ps(gains + k, v);
    for (; k < n; ++k)
        gains[k] = level;
}
} // namespace

std::uint32_t seconds_to_frames(double seconds, double sample_rate) noexcept {
    // The added half makes the truncating cast round to nearest: 0.006 s at 44100 Hz is 264.6,
    // giving 265.
    const double f = seconds * sample_rate + 0.5;
    // Negated so that NaN, which fails every ordered comparison, also returns 0 and never reaches
    // the cast.
    if (!(f > 0.0))
        return 0;
    return f >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(f);
}

void Envelope::start(const EnvelopeParams& p, float sample_rate) noexcept {
    delay_frames_ = seconds_to_frames(p.delay, sample_rate);
    attack_frames_ = seconds_to_frames(p.attack, sample_rate);
    hold_frames_ = seconds_to_frames(p.hold, sample_rate);
    decay_frames_ = seconds_to_frames(p.decay, sample_rate);
    release_frames_ = seconds_to_frames(p.release, sample_rate);
    sustain_ = std::clamp(p.sustain, 0.0f, 100.0f) / 100.0f;
    attack_step_ = attack_frames_ ? 1.0f / static_cast<float>(attack_frames_) : 1.0f;
    decay_coeff_ = coefficient(kDecayResidue, decay_frames_);
    level_ = 0.0f;
    enter(Stage::Delay);
}

void Envelope::enter(Stage stage) noexcept {
    // Zero-length stages are passed straight through.
    for (;;) {
        stage_ = stage;
        // Each case loads remaining_ and puts the following stage in the local variable, while
        // stage_ keeps the one entered. With no delay or attack and a hold of 100 frames,
        // enter(Delay) stops in Hold.
        switch (stage) {
        case Stage::Delay:
            remaining_ = delay_frames_;
            stage = Stage::Attack;
            break;
        case Stage::Attack:
            remaining_ = attack_frames_;
            // render never runs a zero-length attack, so the peak that decay starts from is set
            // here.
            if (remaining_ == 0)
                level_ = 1.0f;
            stage = Stage::Hold;
            break;
        case Stage::Hold:
            remaining_ = hold_frames_;
            stage = Stage::Decay;
            break;
        case Stage::Decay:
            remaining_ = decay_frames_;
            if (remaining_ == 0)
                level_ = sustain_;
            stage = Stage::Sustain;
            break;
        case Stage::Sustain:
            // A voice that decayed to silence can never be heard again: it ends.
            if (sustain_ <= 0.0f)
                reset();
            return;
        default:
            return;
        }
        if (remaining_ > 0)
            return;
    }
}

void Envelope::enter_release(std::uint32_t frames) noexcept {
    if (stage_ == Stage::Done)
        return;
    // Nothing has sounded yet, or there is no length or level to fade, so the envelope ends at
    // once.
    if (stage_ == Stage::Delay || frames == 0 || level_ <= 0.0f) {
        reset();
        return;
    }
    stage_ = Stage::Release;
    remaining_ = frames;
    release_coeff_ = coefficient(kReleaseResidue, frames);
}

void Envelope::release() noexcept {
    enter_release(release_frames_);
}

void Envelope::release_fast(float sample_rate) noexcept {
    const std::uint32_t fast = seconds_to_frames(kFastReleaseSeconds, sample_rate);
    // Compares the frames left, not the whole release: at 48000 Hz fast is 288, so a release with
    // 100 frames left runs on, while one with 5000 left is shortened.
    if (stage_ == Stage::Release && remaining_ <= fast)
        return;
    enter_release(fast);
}

void Envelope::reset() noexcept {
    stage_ = Stage::Done;
    level_ = 0.0f;
    remaining_ = 0;
}

std::uint32_t Envelope::render(float* gains, std::uint32_t n) noexcept {
    std::uint32_t i = 0;
    while (i < n) {
        // Zero in Sustain and Done, whose cases therefore return by themselves instead of
        // advancing i.
        const std::uint32_t run = std::min(n - i, remaining_);
        switch (stage_) {
        case Stage::Delay:
            std::fill(gains + i, gains + i + run, 0.0f);
            break;
        case Stage::Attack:
            for (std::uint32_t k = 0; k < run; ++k)
                gains[i + k] = level_ = std::min(1.0f, level_ + attack_step_);
            break;
        case Stage::Hold:
            level_ = 1.0f;
            fill_level(gains + i, run, 1.0f);
            break;
        case Stage::Decay:
            for (std::uint32_t k = 0; k < run; ++k)
                gains[i + k] = level_ = sustain_ + (level_ - sustain_) * decay_coeff_;
            break;
        case Stage::Sustain:
            level_ = sustain_;
            fill_level(gains + i, n - i, sustain_);
            return n;
        case Stage::Release:
            for (std::uint32_t k = 0; k < run; ++k)
                gains[i + k] = level_ *= release_coeff_;
            break;
        case Stage::Done:
            std::fill(gains + i, gains + n, 0.0f);
            // A release with 10 frames left in a block of 64 returns 10, with 54 zeros after it.
            return i;
        }
        i += run;
        remaining_ -= run;
        // Changing stage inside the loop lets one block span several stages.
        if (remaining_ == 0) {
            switch (stage_) {
            case Stage::Delay:
                enter(Stage::Attack);
                break;
            case Stage::Attack:
                level_ = 1.0f;
                enter(Stage::Hold);
                break;
            case Stage::Hold:
                enter(Stage::Decay);
                break;
            case Stage::Decay:
                level_ = sustain_;
                enter(Stage::Sustain);
                break;
            case Stage::Release:
                reset();
                break;
            default:
                break;
            }
        }
    }
    return n;
}

} // namespace sorvel::sfz
