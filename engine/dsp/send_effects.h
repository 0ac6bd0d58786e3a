#pragma once
// The sampler node's send effects: a Freeverb-style reverb (eight damped combs and four
// allpasses per channel) and a chorus of one to eight voices, both fed from the dry stereo
// signal and added to it in place. Lines are sized in prepare; process and advance_silent
// never allocate.
//
// Threads: every member runs on the thread that runs the owning node, or on a control thread
// while the node is not processed ([node] below). The unit has no lock of its own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorvel {

// One track's send settings, also stored by the engine per track.
struct SendEffectParams {
    bool enabled = false; // the whole unit
    float reverb_send = 0.0f;
    float reverb_level = 0.0f;
    float reverb_room = 0.5f;
    float reverb_damp = 0.3f;
    float reverb_width = 1.0f;
    bool chorus_enabled = false;
    float chorus_level = 0.0f;
    float chorus_depth_ms = 3.6f;
    float chorus_rate_hz = 0.3f;
    std::int32_t chorus_voices = 4;

    // Field by field; floats compare as floats.
    bool operator==(const SendEffectParams&) const = default;
};

struct ReverbComb {
    std::vector<float> buffer;
    std::uint64_t position = 0;
    float filter_store = 0.0f;
};

struct ReverbAllpass {
    std::vector<float> buffer;
    std::uint64_t position = 0;
};

class SendEffects {
public:
    static constexpr int kCombs = 8;     // per channel
    static constexpr int kAllpasses = 4; // per channel
    static constexpr int kMaxChorusVoices = 8;

    SendEffects() = default;
    SendEffects(const SendEffects&) = delete;
    SendEffects& operator=(const SendEffects&) = delete;

    // [node] Sizes every line for the rate, clears all state and derives the reverb and
    // chorus values. Allocates. A rate that is not positive and finite keeps the previous one.
    void prepare(double sample_rate);
    // [node] Takes a new set; a non-finite field keeps its previous value. An unchanged set
    // does nothing; switching `enabled` on clears every line.
    void set_params(const SendEffectParams& params) noexcept;
    // [node] Zeroes every line, position, filter store and the chorus LFO phase.
    void reset() noexcept;
    // [node] Adds the reverb and chorus of count frames to left and right in place. Line state
    // that became non-finite is zeroed at the end of the call.
    void process(float* left, float* right, std::uint64_t count) noexcept;
    // [node] Runs the chorus over count silent frames (a block the node slept through); the
    // reverb stays as it is.
    void advance_silent(std::uint64_t count) noexcept;
    // [node] Recompute the derived values from the current set.
    void update_reverb() noexcept;
    void update_chorus() noexcept;

    // [node] Readouts for tests and diagnostics. Side 0 is left, 1 right.
    const SendEffectParams& params() const noexcept { return params_; }
    double sample_rate() const noexcept { return sample_rate_; }
    bool prepared() const noexcept { return prepared_; }
    std::size_t comb_length(int side, int index) const noexcept {
        return combs_[side * kCombs + index].buffer.size();
    }
    std::size_t allpass_length(int side, int index) const noexcept {
        return allpasses_[side * kAllpasses + index].buffer.size();
    }
    std::size_t chorus_length() const noexcept { return chorus_left_.size(); }
    float chorus_base_delay() const noexcept { return base_delay_; }
    float chorus_depth() const noexcept { return depth_; }
    float chorus_voice_gain() const noexcept { return voice_gain_; }
    double lfo_phase() const noexcept { return lfo_phase_; }
    float feedback() const noexcept { return feedback_; }
    float damp1() const noexcept { return damp1_; }
    float wet1() const noexcept { return wet1_; }
    float wet2() const noexcept { return wet2_; }
    float input_gain() const noexcept { return input_gain_; }

private:
    static constexpr std::uint64_t kChunk = 64; // frames per pass over the filters

    // Each returns its sanity guard: 0, or NaN once a non-finite value entered a line.
    float reverb_chunk(const float* left, const float* right, float* out_left, float* out_right,
                       std::uint64_t count) noexcept;
    float chorus_chunk(const float* left, const float* right, float* out_left, float* out_right,
                       std::uint64_t count) noexcept;
    void advance_lfo() noexcept;

    std::array<ReverbComb, 2 * kCombs> combs_{};
    std::array<ReverbAllpass, 2 * kAllpasses> allpasses_{};
    float feedback_ = 0.0f, damp1_ = 0.0f, damp2_ = 0.0f;
    float wet1_ = 0.0f, wet2_ = 0.0f, input_gain_ = 0.0f;

    std::vector<float> chorus_left_, chorus_right_;
    std::uint64_t chorus_position_ = 0;
    double lfo_phase_ = 0.0;     // in [0, 1)
    double lfo_increment_ = 0.0; // per frame
    float base_delay_ = 0.0f;    // frames
    float depth_ = 0.0f;         // frames
    float voice_gain_ = 0.0f;
    int voices_ = 1; // chorus_voices limited to 1..8
    std::array<double, kMaxChorusVoices> voice_sin_{}, voice_cos_{}; // of 2 pi v / voices_

    SendEffectParams params_;
    double sample_rate_ = 44100.0;
    bool prepared_ = false;
};

} // namespace sorvel
