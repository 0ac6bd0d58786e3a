#pragma once
// One simulated WASAPI stream: a render side, a capture side or both, on endpoints of the
// simulated audio system. It calls the engine's device callback either from its own render
// thread, paced in real time by the render endpoint's device clock (the performance counter for
// a capture-only stream), or block by block from a test that steps it. Scripted blocks set status
// flags, shift the time info or stall the render loop; a lost device stops the callbacks and
// reports the stream finished.
#include "engine/platform/audio_stream_callback.h"
#include "engine/platform/sim/mix_tap.h"
#include "engine/platform/sim/render_path.h"
#include "engine/platform/sim/wasapi_records.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvel::sim {

enum class Pacing : std::uint8_t { RealTime, Stepped };

// What the render endpoint makes of a block: plays it, loses it (its frames never sound), or
// plays it twice.
enum class DeviceFault : std::uint8_t { None, DropBlock, RepeatBlock };

// What one block does besides calling back: status flags handed to the callback, a shift of the
// stream times, a stall of the render loop before the block (both pacings advance the stream
// clock by it; real-time pacing sleeps that long while the endpoint plays on its own clock, which
// gives silence once its buffer is empty; a stepped endpoint plays the whole stall as silence),
// and a fault of the render endpoint.
struct BlockScript {
    StreamCallbackFlags flags = 0;
    double time_offset_seconds = 0.0;
    std::uint32_t stall_ms = 0;
    DeviceFault device_fault = DeviceFault::None;
    RenderCallFaults render_faults; // results of this block's render calls
};

// Blocks scripted for one endpoint, consumed in order by the streams on it.
struct ScriptQueue {
    std::mutex mutex;
    std::deque<BlockScript> blocks;
};

struct StreamConfig {
    std::string render_endpoint;  // empty: no render side
    std::string capture_endpoint; // empty: no capture side
    int render_channels = 0;
    int capture_channels = 0;
    double sample_rate = 48000.0;
    unsigned long frames_per_buffer = 256;
    bool exclusive = false;
    bool polling = false;
    std::int32_t thread_priority = 1; // the host interface's value: 1 Audio, 6 Pro Audio
    AudioStreamCallback callback = nullptr;
    void* user_data = nullptr;
};

class WasapiStream {
public:
    // Made by AudioSystem::open_stream; `host_frames` is the endpoint buffer per side, `tap` the
    // render endpoint's (null without a render side).
    WasapiStream(const StreamConfig& config, Pacing pacing, unsigned long host_frames,
                 std::shared_ptr<ScriptQueue> scripts, std::shared_ptr<MixTap> tap);
    ~WasapiStream();
    WasapiStream(const WasapiStream&) = delete;
    WasapiStream& operator=(const WasapiStream&) = delete;

    // [control] Starts the stream (and its render thread under real-time pacing). Fails with
    // AUDCLNT_E_NOT_STOPPED when started, AUDCLNT_E_DEVICE_INVALIDATED after a device loss.
    Hresult start();
    // [control] Stops callbacks and waits for the render thread; reports the stream finished
    // once. S_FALSE when it was not started.
    Hresult stop();

    // [control, stepped pacing] Runs up to `blocks` blocks on the calling thread; returns how
    // many ran (fewer when the stream is not running or a callback ended it).
    int step(int blocks);

    // [any] The endpoint went away: no further callbacks; the finished callback runs at once
    // under stepped pacing, from the render thread under real-time pacing.
    void lose_device();

    // [control, stream stopped] The audio library's render-path additions (null: none). They
    // must outlive the stream's running.
    void set_render_hooks(RenderPathHooks* hooks) noexcept { hooks_ = hooks; }

    // [control, stream stopped] The callback to run when the stream becomes inactive.
    void set_finished_callback(StreamFinishedCallback callback) noexcept;

    // [any] Running and still calling back.
    bool active() const noexcept;
    // [any] Between a successful start and the next stop.
    bool started() const noexcept;
    // [any] The endpoint went away under the stream.
    bool device_lost() const noexcept;

    // [any] What the stream was opened with; fixed for its life.
    const StreamConfig& config() const noexcept { return config_; }
    Pacing pacing() const noexcept { return pacing_; }
    unsigned long host_frames() const noexcept { return host_frames_; }
    unsigned long frames_per_buffer() const noexcept { return frames_; }
    // [any] Host buffer of each side in seconds; 0 for an absent side.
    double input_latency() const noexcept;
    double output_latency() const noexcept;

    // [any] The render side's endpoint buffer and clock; null without a render side.
    const RenderClient* render_client() const noexcept { return render_client_.get(); }
    // [any] Blocks delivered since the stream was opened.
    std::uint64_t blocks_run() const noexcept;
    // [any] Real-time pacing: the longest time, in nanoseconds, from a moment the render thread
    // was due (a device period end) to the end of the blocks it then ran; how late a loaded
    // machine let it fill. 0 under stepped pacing.
    std::uint64_t worst_fill_delay_ns() const noexcept {
        return worst_fill_delay_ns_.load(std::memory_order_relaxed); // a statistic only
    }
    // [any] The stream renders to or captures from this endpoint.
    bool uses_endpoint(const std::string& id) const noexcept;

private:
    int run_block();
    void render_output();
    static void fill_from_callback(std::uint8_t* data, std::uint32_t frames, void* self);
    void render_thread_main();
    bool run_wake();
    std::uint64_t next_wake(std::uint64_t last_wake, std::uint64_t now) noexcept;
    std::uint64_t period_ns() const noexcept;
    bool stopping() const noexcept;
    void raise_worst_fill_delay(std::uint64_t ns) noexcept;
    void report_finished();

    StreamConfig config_;
    Pacing pacing_;
    unsigned long frames_;
    unsigned long host_frames_;
    std::shared_ptr<ScriptQueue> scripts_;
    std::shared_ptr<MixTap> tap_;
    RenderPathHooks* hooks_ = nullptr;
    std::unique_ptr<RenderClient> render_client_; // null without a render side
    bool render_started_ = false;                 // block thread only
    bool preloading_ = false;                     // block thread only
    int callback_result_ = 0;                     // block thread only
    const StreamTimeInfo* block_time_ = nullptr;  // block thread only
    StreamCallbackFlags block_flags_ = 0;         // block thread only
    std::vector<float> input_;
    std::vector<float> output_;

    // Stream clock: counter ticks at start plus the frames played since (stalls included).
    std::uint64_t start_ticks_ = 0;
    std::uint64_t position_frames_ = 0; // written only by the thread that runs blocks

    std::mutex control_mutex_; // start/stop/step against each other
    std::thread render_thread_;
    // The flags below pair release stores with acquire loads between the control thread, the
    // render thread and whoever reports a device loss.
    std::atomic<bool> started_{false};
    std::atomic<bool> active_{false};
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> lost_{false};
    std::atomic<bool> finish_pending_{false};
    std::atomic<StreamFinishedCallback> finished_callback_{nullptr};
    std::atomic<std::uint64_t> blocks_run_{0};
    std::atomic<std::uint64_t> worst_fill_delay_ns_{0};
};

} // namespace sorvel::sim
