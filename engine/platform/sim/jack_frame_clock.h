#pragma once
// The steady-clock time of a JACK client's frames, kept by its process callback alone.
//
// A cycle's frames are the period that ended as its callback began (the other clients wrote
// its events then), so a frame's time lies at least its distance to the cycle's end before the
// callback's start. Each callback bounds the map that way; the map is the tightest bound of the
// last few callbacks, so one that runs late (a loaded machine, a stopped process) moves no
// frame off its time, and no stamp taken from it lies ahead of the clock. A server whose frames
// fall behind the clock (a loaded dummy server wakes late and does not make up all it lost)
// moves every bound up, and the map follows within those few callbacks.
//
// Not thread-safe: one process thread. No allocation, no system call.
#include <array>
#include <cstdint>

namespace sorvel::sim {

class JackFrameClock {
public:
    // Callbacks whose bounds the map keeps.
    static constexpr std::uint32_t kWindowCycles = 8;

    // [any, the JACK process thread only] Takes a callback: the cycle's first frame
    // (jack_last_frame_time), its length, the steady time the callback began and the server's rate.
    // Returns the cycles this client missed since its previous callback (the first frame moved by
    // more than one period).
    std::uint64_t observe(std::uint32_t first_frame, std::uint32_t frames, std::uint64_t now_ns,
                          double sample_rate) noexcept;

    // [any, the JACK process thread only] Steady time of a frame `offset` frames into the current
    // cycle.
    std::uint64_t time_of(std::int64_t offset) const noexcept;

    // Where a message due at a steady time goes in the current cycle.
    struct Placement {
        enum class Kind { AtFrame, Late, Later } kind = Kind::AtFrame;
        std::uint32_t frame = 0; // for AtFrame; 0 for Late
    };
    // [any, the JACK process thread only] 0 means at once (frame 0, never late). A time before the
    // cycle is Late, one at or after its end Later (its own cycle is still to come).
    Placement place(std::uint64_t due_ns) const noexcept;

private:
    bool started_ = false;
    std::uint32_t first_ = 0; // the current cycle's first frame
    std::uint32_t frames_ = 0;
    double ns_per_frame_ = 0.0;
    double first_ns_ = 0.0; // the map: steady time of first_
    // The bounds of the last callbacks on the time of first_, and how many there are.
    std::array<double, kWindowCycles> bounds_{};
    std::uint32_t bounds_count_ = 0;
    std::uint32_t bounds_next_ = 0;
};

} // namespace sorvel::sim
