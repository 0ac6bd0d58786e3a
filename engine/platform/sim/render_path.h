#pragma once
// The render side of a simulated WASAPI stream as the host interface's render path sees it: the
// endpoint buffer (padding, GetBuffer, ReleaseBuffer) and the device clock, and the hooks through
// which the audio library's additions observe that path and the processing thread's task
// registration. The simulated stream calls the hooks at the host interface's fixed points; a
// stream without hooks runs the plain path.
#include "engine/platform/sim/wasapi_records.h"

#include <cstdint>
#include <vector>

namespace sorvel::sim {

inline constexpr Hresult kAudclntEBufferTooLarge = static_cast<Hresult>(0x88890006u);
inline constexpr Hresult kAudclntEOutOfOrder = static_cast<Hresult>(0x88890007u);

class MixTap;

// Results a test scripts for one block's render calls (0: the call behaves).
struct RenderCallFaults {
    Hresult padding = kSOk;
    Hresult get_buffer = kSOk;
    Hresult release_buffer = kSOk;
};

// The endpoint moves in one of two ways. A stepped stream moves it with consume(), block by
// block, so a test sees exact counts. A real-time stream puts it on the wall clock at the render
// start: from then on the device takes one period at the end of every period of wall time,
// whether or not the render thread refilled it, as a real endpoint does. The clock is read
// lazily: every call below first brings the device up to the current time, so a render thread
// that comes back from a stall finds the frames the device played meanwhile gone, padding 0, the
// clock advanced, and the silence it played already in the mix tap.
//
// Owned by the stream; used only by the thread that runs its blocks.
class RenderClient {
public:
    // `tap`: where the wall-clock device plays the silence of an empty buffer (null: nowhere);
    // it must outlive the client. The blocks themselves reach the tap through the stream.
    RenderClient(std::uint32_t buffer_frames, std::uint32_t block_align, std::uint32_t rate,
                 MixTap* tap);

    // IAudioClient::GetCurrentPadding: frames queued and not yet played.
    Hresult get_current_padding(std::uint32_t* padding);
    // IAudioRenderClient::GetBuffer: AUDCLNT_E_BUFFER_TOO_LARGE when `frames` exceed the space.
    Hresult get_buffer(std::uint32_t frames, std::uint8_t** data);
    // IAudioRenderClient::ReleaseBuffer: queues the frames written.
    Hresult release_buffer(std::uint32_t frames, std::uint32_t flags);
    // IAudioClock: frequency in frames per second, position in frames played, with the
    // performance-counter time of the reading (100 ns units).
    Hresult clock_frequency(std::uint64_t* frequency) const;
    Hresult clock_position(std::uint64_t* position, std::uint64_t* qpc);

    // IAudioClient::Reset before a new start: nothing queued or held, off the wall clock; the
    // device position and the dry spells keep counting.
    void reset() noexcept {
        queued_ = 0;
        held_ = 0;
        period_frames_ = 0;
        dry_ = false;
    }
    // Stepped pacing: the device plays `frames` frames: what is queued first, silence for the
    // rest.
    void consume(std::uint64_t frames);
    // Real-time pacing, at the render start: from `start_ticks` (performance-counter time) on,
    // the device takes `period_frames` frames at the end of every period of wall time.
    void run_on_wall_clock(std::uint64_t start_ticks, std::uint32_t period_frames) noexcept;
    // Real-time pacing: the counter time at which the device takes its next period (the
    // endpoint's buffer event); 0 while not on the wall clock.
    std::uint64_t next_period_ticks() noexcept;
    // Real-time pacing: the buffer has room for another `frames` frames now.
    bool has_room_for(std::uint32_t frames) noexcept;
    // The next calls answer these results once each.
    void set_faults(const RenderCallFaults& faults) { faults_ = faults; }

    std::uint32_t buffer_frames() const noexcept { return buffer_frames_; }
    std::uint32_t block_align() const noexcept { return block_align_; }
    std::uint32_t sample_rate() const noexcept { return rate_; }
    // Dry spells so far: each time the device began to play silence because its queue was
    // empty. Silence that goes on from one play to the next is one spell. Never reset, so an
    // observer counts the spells since its own last reading.
    std::uint64_t dry_spells() const noexcept { return dry_spells_; }

private:
    // The device plays `frames` frames: what is queued first, silence for the rest. Returns the
    // frames of silence.
    std::uint64_t play(std::uint64_t frames) noexcept;
    // Brings a wall-clock device up to now: each period ended since takes what is queued, the
    // shortfall as silence.
    void catch_up() noexcept;
    std::uint64_t period_end_ticks(std::uint64_t period) const noexcept;

    std::uint32_t buffer_frames_;
    std::uint32_t block_align_;
    std::uint32_t rate_;
    MixTap* tap_;
    std::vector<std::uint8_t> scratch_;
    std::uint32_t queued_ = 0;
    std::uint64_t played_ = 0;
    std::uint32_t held_ = 0; // frames handed out by GetBuffer and not yet released
    std::uint64_t dry_spells_ = 0;
    bool dry_ = false; // the last play ended in silence
    RenderCallFaults faults_;
    // The wall clock: period length (0: stepped), its start, and the periods taken since.
    std::uint32_t period_frames_ = 0;
    std::uint64_t clock_start_ticks_ = 0;
    std::uint64_t periods_taken_ = 0;
};

// Fills one device buffer of `frames` frames through the user callback.
using RenderFill = void (*)(std::uint8_t* data, std::uint32_t frames, void* context);

// Called on the thread that runs the stream's blocks (the processing thread under real-time
// pacing, the stepping thread otherwise), except stream_starting, which runs on the thread that
// starts the stream. Must not block the render path beyond what each hook says.
class RenderPathHooks {
public:
    // StartStream, before the processing thread exists.
    virtual void stream_starting() = 0;
    // The processing thread, just before its task registration (requested priority as the
    // host interface's thread-priority value) and just after it.
    virtual void mmcss_registering(std::uint32_t thread_id) = 0;
    virtual void mmcss_registered(bool got_handle) = 0;
    // The stop path: a held task handle is being reverted (revert_ok: the revert succeeded).
    virtual void mmcss_reverted(bool revert_ok) = 0;
    // The render client was started (after the preload buffer).
    virtual void render_started() = 0;
    // The stream stops: first thing of the stop path.
    virtual void stream_stopping() = 0;
    // The stop path has released the render client's interfaces (the device clock with them).
    virtual void interfaces_released() = 0;
    // The processing thread ends through an error (a lost device).
    virtual void thread_failed() = 0;
    // One device buffer: the host interface's prelude, GetBuffer, the fill, ReleaseBuffer.
    virtual Hresult process_output_buffer(RenderClient& client, std::uint32_t frames,
                                          RenderFill fill, void* context) = 0;
    // The host processing loop's output-latency query.
    virtual Hresult latency_padding(RenderClient& client, std::uint32_t* padding) = 0;

protected:
    ~RenderPathHooks() = default;
};

// [audio] The plain render step without hooks.
Hresult plain_process_output_buffer(RenderClient& client, std::uint32_t frames, RenderFill fill,
                                    void* context);

} // namespace sorvel::sim
