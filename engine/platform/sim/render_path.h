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

// Results a test scripts for one block's render calls (0: the call behaves).
struct RenderCallFaults {
    Hresult padding = kSOk;
    Hresult get_buffer = kSOk;
    Hresult release_buffer = kSOk;
};

// Owned by the stream; used only by the thread that runs its blocks.
class RenderClient {
public:
    RenderClient(std::uint32_t buffer_frames, std::uint32_t block_align, std::uint32_t rate);

    // IAudioClient::GetCurrentPadding: frames queued and not yet played.
    Hresult get_current_padding(std::uint32_t* padding);
    // IAudioRenderClient::GetBuffer: AUDCLNT_E_BUFFER_TOO_LARGE when `frames` exceed the space.
    Hresult get_buffer(std::uint32_t frames, std::uint8_t** data);
    // IAudioRenderClient::ReleaseBuffer: queues the frames written.
    Hresult release_buffer(std::uint32_t frames, std::uint32_t flags);
    // IAudioClock: frequency in frames per second, position in frames played, with the
    // performance-counter time of the reading (100 ns units).
    Hresult clock_frequency(std::uint64_t* frequency) const;
    Hresult clock_position(std::uint64_t* position, std::uint64_t* qpc) const;

    // IAudioClient::Reset before a new start: nothing queued or held; the clock keeps counting.
    void reset() noexcept {
        queued_ = 0;
        held_ = 0;
    }
    // The device plays `frames` frames: what is queued first, silence for the rest.
    void consume(std::uint64_t frames);
    // The next calls answer these results once each.
    void set_faults(const RenderCallFaults& faults) { faults_ = faults; }

    std::uint32_t buffer_frames() const noexcept { return buffer_frames_; }
    std::uint32_t block_align() const noexcept { return block_align_; }
    std::uint32_t sample_rate() const noexcept { return rate_; }

private:
    std::uint32_t buffer_frames_;
    std::uint32_t block_align_;
    std::uint32_t rate_;
    std::vector<std::uint8_t> scratch_;
    std::uint32_t queued_ = 0;
    std::uint64_t played_ = 0;
    std::uint32_t held_ = 0; // frames handed out by GetBuffer and not yet released
    RenderCallFaults faults_;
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
