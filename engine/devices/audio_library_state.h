#pragma once
// Inside the audio-library facade: its state and the open-stream record shared by the
// PortAudio side (audio_library.cpp, the only file that sees <portaudio.h>) and the simulated
// WASAPI host interface (wasapi_host_api.cpp). Not for use outside engine/devices.
#include "engine/devices/audio_library.h"
#include "engine/devices/wasapi_render_diagnostics.h"
#include "engine/platform/interpreter_rule.h"
#include "engine/platform/plain_mutex.h"
#include "engine/platform/sim/audio_system.h"
#include "engine/platform/test_hold.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {

// One loaded copy of PortAudio with its JACK server watch (audio_library_portaudio.h).
struct PortAudioInstance;

class AudioStream {
public:
    enum class Backend : std::uint8_t { PortAudio, Wasapi };

    Backend backend = Backend::PortAudio;
    int host_api_type = 0;
    void* pa_stream = nullptr;             // PortAudio back end
    PortAudioInstance* instance = nullptr; // the PortAudio copy that opened it
    // The render-path additions of a WASAPI stream with a render side (null otherwise).
    // Declared before the stream so that they outlive it: its render thread calls them.
    std::unique_ptr<WasapiRenderDiagnosticsBlock> diagnostics;
    std::shared_ptr<sim::WasapiStream> wasapi; // simulated WASAPI back end
    AudioStreamCallback callback = nullptr;
    void* user_data = nullptr;
    double sample_rate = 0.0;

    // Written under the facade mutex, read by PortAudio's callback and finished-callback
    // threads: release stores pair with the acquire loads in the two trampolines.
    std::atomic<StreamFinishedCallback> finished{nullptr};
    std::atomic<bool> finish_pending{false}; // one finished report per start
    // The back end died or a call on the stream was given up: the library is never called with
    // the stream again and the trampolines no longer reach the engine. Sequentially consistent,
    // with in_trampoline: either a trampoline sees the flag, or the control thread that set it
    // sees the trampoline inside and waits for it to leave.
    std::atomic<bool> set_aside{false};
    std::atomic<int> in_trampoline{0};
    std::atomic<bool> callback_ended{false}; // the callback returned complete or abort
    // steady_now_ns of the last block, or of the start before the first one. Relaxed: only
    // compared with the clock by the watchdog.
    std::atomic<std::uint64_t> last_callback_ns{0};
    // Its user stopped, aborted or closed it while another call kept the facade mutex, on a
    // server that still served it (halt_without_library): its callbacks play silence and reach
    // the engine no more, and the library's own stop (kHaltStop, kHaltAbort) is owed, made by the
    // next call that holds the mutex (complete_owed_halt), after which a start plays again.
    // Sequentially consistent, with in_trampoline, as set_aside. `owed_halt` is changed under
    // the list lock and read under either lock.
    static constexpr int kHaltStop = 1;
    static constexpr int kHaltAbort = 2;
    std::atomic<bool> muted{false};
    std::atomic<int> owed_halt{0};
    // The output channels a muted callback writes silence over (0 without an output), and
    // whether it can: an output of interleaved 32-bit floats, or none. Set at open.
    int output_channels = 0;
    bool silenceable = false;
    // A close the facade stopped waiting for returned later and closed the stream. Written by
    // the thread left running the close before it counts itself out of its copy's
    // calls_left_running (release); read only once that count is 0 (acquire).
    std::atomic<bool> closed_late{false};
    // A stop or abort of a stream of another host interface than JACK is under way in the copy,
    // or was left running there past its bound (on a loaded machine; such a call waits on no
    // server): it stops the stream as it returns, and the stream is not set aside for it. Set
    // under the facade mutex before the call; cleared by the thread that runs the call once it
    // returns (release), before that thread counts itself out of its copy's calls_left_running,
    // so the record outlives the store; read by the next start (acquire), which waits for it.
    std::atomic<bool> halt_under_way{false};
    // The length of one of the stream's blocks (the frames per buffer asked for at the stream's
    // rate; 0 when the library chooses). Set at open.
    std::uint64_t block_ns = 0;

    // Written under the facade mutex, and by the watchdog, which reads them holding only the
    // list lock (State::list_mutex). Relaxed: values, read again at each decision.
    std::atomic<bool> started{false};
    std::atomic<bool> stop_requested{false};
    // Guarded by the facade mutex.
    bool injected_inactive = false;
    // Its user closed it while another call held the facade mutex (AudioLibrary::close_stream
    // stopped waiting): the record waits in `streams` to be taken out of the open list by the
    // next call that holds the mutex (collect_closed_streams). Guarded by the list lock.
    bool close_requested = false;

    // [any] Runs the finished callback once per start; both trampolines and the dead-back-end
    // guard go through here.
    void report_finished() {
        // acq_rel: the winner of the exchange sees the callback stored before the start.
        if (!finish_pending.exchange(false, std::memory_order_acq_rel))
            return;
        if (StreamFinishedCallback cb = finished.load(std::memory_order_acquire))
            cb(user_data);
    }
};

// One device of the simulated WASAPI host interface, taken when the library initialises.
struct WasapiDevice {
    sim::EndpointSpec endpoint;
};

struct AudioLibrary::State {
    // An engine lock of the interpreter rule: never waited for with the interpreter lock.
    mutable RuledMutex<std::mutex, EngineLock::Library> mutex;
    int initialisations GUARDED_BY(mutex) = 0; // over every holder
    // Terminations of holders that ended while another call kept the mutex (AudioLibrary::
    // terminate), made by the next call that holds it. Relaxed: a count; the mutex orders what
    // the terminations then change.
    std::atomic<int> owed_terminations{0};
    // The PortAudio copy in use (null before the first load) and every copy loaded; a copy that
    // lost its JACK server is never called again and never unloaded.
    PortAudioInstance* pa GUARDED_BY(mutex) = nullptr;
    std::vector<std::unique_ptr<PortAudioInstance>> instances GUARDED_BY(mutex);
    // A copy that had JACK was set down because it could no longer serve it (its server lost or
    // its client dropped), and no copy has found a JACK server since: errors name the lost
    // server until one is listed again.
    bool jack_server_awaited GUARDED_BY(mutex) = false;
    int pa_host_api_count GUARDED_BY(mutex) = 0; // taken at initialisation
    int pa_device_count GUARDED_BY(mutex) = 0;
    std::vector<WasapiDevice> wasapi_devices GUARDED_BY(mutex);
    int wasapi_default_input GUARDED_BY(mutex) = kNoAudioDevice; // index among wasapi_devices
    int wasapi_default_output GUARDED_BY(mutex) = kNoAudioDevice;
    // The list lock: which records `streams` holds. Changed only with both the facade mutex and
    // this lock held; read under either. Taken alone by what must not wait for the facade mutex
    // (a call into a server that stopped answering may hold that for seconds): the watchdog, and
    // a stop, abort or close that gave up waiting for the facade mutex. Never held across a call
    // into PortAudio; the longest it is held is a stream's set-aside (the wait for a block in
    // progress, at most 200 ms) or a WASAPI stream's stop. The analysis has no "either": the
    // list is reached through the three accessors below, which name the locks each use holds.
    mutable PlainMutex list_mutex;
    using StreamList = std::vector<std::unique_ptr<AudioStream>>;
    StreamList& streams_to_change() REQUIRES(mutex, list_mutex) { return streams; }
    const StreamList& streams_under_facade() const REQUIRES(mutex) { return streams; }
    const StreamList& streams_under_list() const REQUIRES(list_mutex) { return streams; }
    // Streams closed by their users while set aside: the library may still call their
    // trampolines until it closes them (tidy_set_aside_streams) or, when their server is gone,
    // for the life of the process. Changed under both locks and read under either, as `streams`
    // (callbacks_running reads both lists without the facade mutex).
    StreamList& aside_to_change() REQUIRES(mutex, list_mutex) { return aside; }
    const StreamList& aside_under_facade() const REQUIRES(mutex) { return aside; }
    const StreamList& aside_under_list() const REQUIRES(list_mutex) { return aside; }

    // The watchdog that marks running PortAudio streams lost (audio_library_streams.cpp).
    std::thread watchdog;
    std::condition_variable_any watchdog_wake; // with list_mutex
    bool watchdog_stop GUARDED_BY(list_mutex) = false;

    TestHold open_hold;                                // see AudioLibrary::open_hold_for_test
    int initialisations_to_fail GUARDED_BY(mutex) = 0; // see fail_initialisations_for_test
    AudioLibrary::MissedInitialisation
        initialisations_missed GUARDED_BY(mutex) = AudioLibrary::MissedInitialisation::Fails;
    // The file name a copy is loaded by (load_library_for_test changes it), and the loader's
    // reason the last load of a copy failed (empty once one was loaded), for the error texts.
    std::string library_name GUARDED_BY(mutex) = kPortAudioLibrary;
    std::string load_failure GUARDED_BY(mutex);

    ~State();

    int wasapi_host_api_index() const REQUIRES(mutex) { return pa_host_api_count; }
    int wasapi_device_base() const REQUIRES(mutex) { return pa_device_count; }
    // Index among wasapi_devices of a global device index, or -1.
    int wasapi_slot(int device) const REQUIRES(mutex) {
        const int slot = device - pa_device_count;
        return device >= 0 && slot >= 0 && slot < static_cast<int>(wasapi_devices.size()) ? slot
                                                                                          : -1;
    }
    bool is_pa_device(int device) const REQUIRES(mutex) {
        return device >= 0 && device < pa_device_count;
    }
    // The stream when it is open in `open` (one of the accessors above), else null.
    static AudioStream* find_open(const StreamList& open, AudioStream* stream) {
        for (const auto& record : open)
            if (record.get() == stream)
                return stream;
        return nullptr;
    }

private:
    // Changed only with both the facade mutex and the list lock held; read under either.
    StreamList streams;
    StreamList aside;
};

// The simulated WASAPI host interface, called with the facade mutex held.
namespace wasapi_host_api {

void take_snapshot(AudioLibrary::State& state) REQUIRES(state.mutex);
void drop_snapshot(AudioLibrary::State& state) REQUIRES(state.mutex);
AudioHostApiRecord host_api_record(const AudioLibrary::State& state) REQUIRES(state.mutex);
AudioDeviceRecord device_record(const AudioLibrary::State& state, int slot) REQUIRES(state.mutex);
int is_format_supported(const AudioLibrary::State& state, const AudioStreamParameters* input,
                        const AudioStreamParameters* output, double sample_rate)
    REQUIRES(state.mutex);
int open_stream(AudioLibrary::State& state, AudioStream& stream, const AudioStreamParameters* input,
                const AudioStreamParameters* output, double sample_rate,
                unsigned long frames_per_buffer) REQUIRES(state.mutex);
int start_stream(AudioStream& stream);
int stop_stream(AudioStream& stream);
int mix_format(const AudioLibrary::State& state, void* buffer, unsigned int size, int device)
    REQUIRES(state.mutex);
// The device's endpoint, or a negative error for a device of no WASAPI endpoint.
int device_endpoint(const AudioLibrary::State& state, int device, const sim::EndpointSpec** out)
    REQUIRES(state.mutex);
// The library's error number for a failed Windows audio call.
int error_from_hresult(sim::Hresult hr);

} // namespace wasapi_host_api

} // namespace sorvel
