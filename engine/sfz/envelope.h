#pragma once
// The amplitude envelope of a voice: delay, linear attack, hold, exponential decay to the
// sustain level, sustain (the end, when the level is 0), exponential release. Every member: [audio]
// (the owning voice's thread); no allocation.
#include "engine/sfz/region.h"

#include <cstdint>

namespace sorvel::sfz {

class Envelope {
public:
    enum class Stage : std::uint8_t { Delay, Attack, Hold, Decay, Sustain, Release, Done };

    // Release time of a voice cut by off_by or stolen for a new note.
    static constexpr float kFastReleaseSeconds = 0.006f;

    void start(const EnvelopeParams& params, float sample_rate) noexcept;
    // Enters the release from the current level, over the region's release time.
    void release() noexcept;
    // Enters a release of kFastReleaseSeconds (shorter releases stay as they are).
    void release_fast(float sample_rate) noexcept;
    // Clears to Done.
    void reset() noexcept;

    // Writes the gains of the next n frames and returns how many precede the end of the
    // envelope (n while it goes on); the frames after the end are 0.
    std::uint32_t render(float* gains, std::uint32_t n) noexcept;

    Stage stage() const noexcept { return stage_; }
    bool is_released() const noexcept { return stage_ == Stage::Release || stage_ == Stage::Done; }
    float level() const noexcept { return level_; }

private:
    void enter(Stage stage) noexcept;
    void enter_release(std::uint32_t frames) noexcept;

    Stage stage_ = Stage::Done;
    float level_ = 0.0f;
    float sustain_ = 1.0f;
    float attack_step_ = 0.0f;
    float decay_coeff_ = 0.0f;
    float release_coeff_ = 0.0f;
    std::uint32_t remaining_ = 0; // frames left in the current stage
    std::uint32_t delay_frames_ = 0, attack_frames_ = 0, hold_frames_ = 0, decay_frames_ = 0;
    std::uint32_t release_frames_ = 0;
};

// [any] Seconds to whole frames, saturating; NaN or negative gives 0.
std::uint32_t seconds_to_frames(double seconds, double sample_rate) noexcept;

} // namespace sorvel::sfz
