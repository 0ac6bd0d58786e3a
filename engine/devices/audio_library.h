#pragma once
// The audio-library facade: the one door to the audio library for the engines, the module's
// device functions and the audio control backend.
//
// Behind it sit two back ends in one host-interface and device list: the system's PortAudio
// (its host interfaces first, device indices from 0) and the simulated "Windows WASAPI" host
// interface (type 13, after them, devices after PortAudio's). A stream is opened on the back end
// of its devices with the engine's callback; both sides of a stream must share a back end.
//
// Locking: every member takes one process-wide mutex for the length of the call and never
// across the device callback or the stream-finished callback, which run without it and must
// not call back into the facade. A call into a JACK server that stopped answering can hold the
// mutex for seconds, so a stop, abort or close waits for it only within its own bound and then
// does without the library (see stop_stream), and the watchdog that marks lost streams needs
// only a lock of the open-stream list. Members return the library's error numbers (0 success,
// negative failure, see audio_error) unless said otherwise.
//
// Initialisation is counted per holder (an engine, the audio control backend): the library
// is initialised while any holder holds it, and lists are read while it is. PortAudio's device
// table, and the simulated one with it, is taken when the first holder initialises, and again
// at each renewal, which any holder's refresh or open makes with no stream open anywhere.
//
// JACK servers get paused, killed and restarted under a running process. PortAudio waits for
// ever in stop and close on a paused or dead server, asserts (ending the process) when a
// stream or the library itself is closed, or a stream opened, while its server dies, and keeps
// its dead server connection until it is terminated, which it cannot be then. So the facade
// loads private copies of PortAudio at run time, each with a libjack of its own (libjack frees
// every client of a dead server at its next client open, whatever thread still uses one, so a
// call left running in one copy must not share it with another copy's opens) and none freeing
// libasound's configuration, which they share, runs every call that reaches the server with a
// bounded wait on a thread of its own (a failed assertion in the copy abandons that call
// instead of ending the process), watches the server with a JACK client of its own plus a
// watchdog thread that marks a running JACK stream lost after a silence of 500 ms and three of its
// blocks (reported through the finished callback), closes the streams it set aside once their
// server answers again, and replaces a copy that lost its server by a fresh copy of the library
// once no stream is open.
#include "engine/platform/audio_stream_callback.h"
#include "engine/platform/process_singleton.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace sorvel {

// The audio library's error numbers.
namespace audio_error {
inline constexpr int kNoError = 0;
inline constexpr int kNotInitialized = -10000;
inline constexpr int kUnanticipatedHostError = -9999;
inline constexpr int kInvalidChannelCount = -9998;
inline constexpr int kInvalidSampleRate = -9997;
inline constexpr int kInvalidDevice = -9996;
inline constexpr int kInvalidFlag = -9995;
inline constexpr int kSampleFormatNotSupported = -9994;
inline constexpr int kBadIODeviceCombination = -9993;
inline constexpr int kInsufficientMemory = -9992;
inline constexpr int kNullCallback = -9989;
inline constexpr int kBadStreamPtr = -9988;
inline constexpr int kInternalError = -9986;
inline constexpr int kDeviceUnavailable = -9985;
inline constexpr int kIncompatibleHostApiSpecificStreamInfo = -9984;
inline constexpr int kStreamIsStopped = -9983;
inline constexpr int kStreamIsNotStopped = -9982;
inline constexpr int kInvalidHostApi = -9978;
inline constexpr int kIncompatibleStreamHostApi = -9973;
inline constexpr int kBadBufferPtr = -9972;
} // namespace audio_error

inline constexpr int kNoAudioDevice = -1;
inline constexpr unsigned long kSampleFormatFloat32 = 0x1; // interleaved
inline constexpr unsigned long kStreamFlagClipOff = 0x1;

// Host-interface type ids the engine names.
inline constexpr int kHostApiTypeAlsa = 8;
inline constexpr int kHostApiTypeJack = 12;
inline constexpr int kHostApiTypeWasapi = 13;

struct AudioHostApiRecord {
    int type_id = 0;
    std::string name;
    int device_count = 0;
    int default_input_device = kNoAudioDevice;  // global index
    int default_output_device = kNoAudioDevice; // global index
};

struct AudioDeviceRecord {
    std::string name;
    int host_api = -1;
    int max_input_channels = 0;
    int max_output_channels = 0;
    double default_low_input_latency = 0.0; // seconds
    double default_low_output_latency = 0.0;
    double default_high_input_latency = 0.0;
    double default_high_output_latency = 0.0;
    double default_sample_rate = 0.0;
};

// One side of a stream request. `host_api_specific` is null or, for a WASAPI device, a
// sim::WasapiStreamInfo.
struct AudioStreamParameters {
    int device = kNoAudioDevice;
    int channel_count = 0;
    unsigned long sample_format = kSampleFormatFloat32;
    double suggested_latency = 0.0;
    const void* host_api_specific = nullptr;
};

struct AudioStreamInfo {
    double input_latency = 0.0; // seconds
    double output_latency = 0.0;
    double sample_rate = 0.0;
};

class AudioStream; // an open stream; owned by the facade until close_stream
class TestHold;
struct PaWasapiRenderDiagnostics;
struct PaWasapiRealtimeThreadInfo;

// Counts one user's initialisations. Each engine and each audio control backend owns one.
class AudioLibraryHolder {
public:
    AudioLibraryHolder() = default;
    // Gives back initialisations still held, so a holder never keeps the library alive.
    ~AudioLibraryHolder();
    AudioLibraryHolder(const AudioLibraryHolder&) = delete;
    AudioLibraryHolder& operator=(const AudioLibraryHolder&) = delete;

    // [control] Initialisations this holder has made and not given back.
    int initialisations() const noexcept { return count_; }

private:
    friend class AudioLibrary;
    int count_ = 0; // changed by its owner's initialize and terminate, made one at a time
};

class AudioLibrary {
public:
    AudioLibrary();
    ~AudioLibrary();
    AudioLibrary(const AudioLibrary&) = delete;
    AudioLibrary& operator=(const AudioLibrary&) = delete;

    // [any] The process's facade (shared with modules loaded later).
    static AudioLibrary& instance() { return ProcessSingleton<AudioLibrary>::get(); }
    // What each thread's call into a copy of the library names (the copy, the cause of its
    // failure), shared the same way (ProcessThreadLocal): a copy loaded by one module's copy of
    // the engine has its calls out pointed at that module's stand-ins, which must see the copy a
    // call made by another module's copy names. A module loaded later adopts the first one's
    // getter before it uses the facade.
    struct CallThread;
    using CallThreadGetter = CallThread& (*)();
    static CallThreadGetter local_call_thread_getter() noexcept;
    static void adopt_call_thread(CallThreadGetter getter) noexcept;

    // ---- initialisation ---------------------------------------------------------------------
    // [control] Initialises the library for this holder (the first holder of the process
    // really initialises it and takes the device tables). Fails with the library's error;
    // the holder's count then stays as it was.
    int initialize(AudioLibraryHolder& holder);
    // [control] Gives back one of the holder's initialisations; the last one of the process
    // terminates the library. kNotInitialized when the holder holds none.
    int terminate(AudioLibraryHolder& holder);
    // [any] True while a holder other than this one has the library initialised.
    bool held_by_others(const AudioLibraryHolder& holder) const;
    // [any] True while any holder has the library initialised.
    bool initialised() const;
    // [any] True while the PortAudio copy in use cannot be replaced: streams it set aside, or
    // calls given up on, wait for a server that does not answer. (A copy that lost its JACK
    // server or broke is never called again and is replaced by a fresh copy at its next use,
    // never terminated: that would wait on, or assert against, the server that is gone.)
    bool backend_pinned() const;
    // [control] With the library initialised and no stream open, whoever holds it: closes the
    // streams the copy in use set aside while its server lived on, once it answers, and the copy
    // serves on; when the copy lost its server, broke, or still has a call left running although
    // its server answers, loads, initialises and lists a fresh copy in its place, the holders
    // keeping their counts, so a restarted server is reached. A copy made while no JACK server
    // ran (one without JACK) is initialised again once a server listens, and an initialisation
    // that failed (no copy ready) is tried again. True when it renewed the copy.
    bool renew_after_server_loss();
    // [control] With the library initialised and no stream open, whoever holds it: ends the copy
    // in use and initialises it (or, when it cannot be ended, a fresh copy) again, so the device
    // tables are read anew, the holders keeping their counts. True when a copy is ready
    // afterwards and lists the JACK server that listens, if one does; false, changing nothing,
    // while a stream is open or the copy's JACK server does not answer (paused), and false when
    // the initialisation failed (the lists then hold no PortAudio device until a later renewal
    // succeeds) or left a listening JACK server unlisted.
    bool refresh_devices();
    // [any] Why the copy in use cannot reach its JACK server (also: a lost server not running
    // again yet, or no copy initialised), else why this thread's last open or start failed on a
    // server that lives on (it answered too late), or empty.
    std::string server_loss_text() const;

    // ---- lists (kNotInitialized, or none, while not initialised) ---------------------------
    // [any] Host interfaces: PortAudio's, then the simulated WASAPI one.
    int host_api_count() const;
    // [any] PortAudio's default host interface, or the WASAPI one when PortAudio has none.
    int default_host_api() const;
    // [any] A copy of one host interface's facts; none for an index out of range.
    std::optional<AudioHostApiRecord> host_api_info(int host_api) const;
    // [any] Global index of a host interface's device; kInvalidHostApi or kInvalidDevice for
    // indices out of range.
    int host_api_device_index_to_device_index(int host_api, int host_api_device_index) const;
    // [any] Devices over both back ends.
    int device_count() const;
    // [any] The default devices: PortAudio's, or the simulated WASAPI host interface's when
    // PortAudio has none; kNoAudioDevice when neither has one.
    int default_input_device() const;
    int default_output_device() const;
    // [any] A copy of one device's facts; none for an index out of range.
    std::optional<AudioDeviceRecord> device_info(int device) const;
    // [any] The library's text for an error number (also while not initialised). While no copy
    // of the library could be loaded, the loader's reason instead: "the audio library could not
    // be loaded: libportaudio.so.2: cannot open shared object file: No such file or directory".
    std::string error_text(int error) const;

    // ---- streams ----------------------------------------------------------------------------
    // [control] 0 when the library could open a stream with these parameters.
    int is_format_supported(const AudioStreamParameters* input, const AudioStreamParameters* output,
                            double sample_rate) const;
    // [control] Opens a stream whose callback is `callback` with `user_data`; `*stream` stays
    // valid until close_stream. The stream starts stopped. A JACK stream whose server does not
    // answer, is gone, or dies while the open runs fails with kDeviceUnavailable (the cause in
    // server_loss_text) within a few seconds.
    int open_stream(AudioStream** stream, const AudioStreamParameters* input,
                    const AudioStreamParameters* output, double sample_rate,
                    unsigned long frames_per_buffer, unsigned long flags,
                    AudioStreamCallback callback, void* user_data);
    // [control, stream stopped] The callback run (with the open's user data) each time the
    // stream becomes inactive.
    int set_stream_finished_callback(AudioStream* stream, StreamFinishedCallback callback);
    // [control] Fails like open_stream when a JACK stream's server does not answer or dies.
    int start_stream(AudioStream* stream);
    // [control] Lets queued output play, then stops. Returns within about 300 ms plus one of
    // the stream's blocks whatever the server does: a stream whose server is gone or paused (no
    // block for 250 ms plus one block while it runs), or whose stop does not return in time, is
    // set aside: reported finished, never handed to the library again (which would wait there,
    // or assert) until its close, and 0 is returned. While another call holds the facade, the
    // stop waits for it at most 400 ms (not at all for a stream set aside or gone quiet), then
    // sets a PortAudio stream aside (stops a WASAPI one) without calling the library.
    // `stream` is one the caller opened and has not closed.
    int stop_stream(AudioStream* stream);
    // [control] Stops at once; the same guard as stop_stream.
    int abort_stream(AudioStream* stream);
    // [control] Closes the stream; `stream` is invalid afterwards. The same guard and bound as
    // stop_stream. A stream set aside is closed through the library when its server lives on
    // and answers, now, at a later open, refresh or termination, or by the watchdog within a
    // second or so of the server's answer with no call at all, so its JACK clients' ports and
    // threads end; until then (for good when its server is gone) its record is kept. A close
    // that did without the library leaves the record to the next call that holds the facade.
    int close_stream(AudioStream* stream);
    // [control] 1 running, 0 not, negative error.
    int is_stream_active(AudioStream* stream);
    // [control] Latencies and rate of the open stream, or none.
    std::optional<AudioStreamInfo> stream_info(AudioStream* stream) const;
    // [any] The type id of the stream's host interface, or 0 without a stream.
    int stream_host_api_type(AudioStream* stream) const;
    // [control] True while a device callback or finished notification of a PortAudio stream
    // opened with this user data runs, whether the stream is open or was set aside: its owner
    // must not free what the callback reaches. A stream closed by the library calls nothing
    // after its close.
    bool callbacks_running(const void* user_data) const;

    // ---- WASAPI queries (simulated host interface only) -------------------------------------
    // [control] Copies the device's shared-mode mix format (at most 40 bytes of a
    // WAVEFORMATEXTENSIBLE) into `buffer`; returns the bytes copied or a negative error.
    int wasapi_device_mix_format(void* buffer, unsigned int size, int device) const;
    // [control] The host buffer sizes of a WASAPI stream, in frames (0 for an absent side).
    int wasapi_frames_per_host_buffer(AudioStream* stream, unsigned int* input,
                                      unsigned int* output) const;
    // [control] The endpoint behind a WASAPI device (the library's IMMDevice), as its id in
    // the simulated audio system; 0 or a negative error.
    int wasapi_device_endpoint(int device, std::string* endpoint_id) const;
    // [control] The device's role (the endpoint form factor), or a negative error.
    int wasapi_device_role(int device) const;

    // ---- WASAPI render diagnostics and thread bookkeeping ----------------------------------
    // [control] The host interface's additions on an open stream: kBadStreamPtr for a stream
    // that is not open or has no WASAPI render side, kIncompatibleStreamHostApi for a stream of
    // another host interface; otherwise the answers of WasapiRenderDiagnosticsBlock.
    int wasapi_render_diagnostics(AudioStream* stream, PaWasapiRenderDiagnostics* record) const;
    int wasapi_reset_render_diagnostics(AudioStream* stream);
    int wasapi_set_render_diagnostics_enabled(AudioStream* stream, int enabled);
    int wasapi_arm_render_stall(AudioStream* stream, int milliseconds);
    // kBadBufferPtr for a null record; a stream without a processing thread reads all zeros.
    int wasapi_realtime_thread_info(AudioStream* stream, PaWasapiRealtimeThreadInfo* info) const;

    // ---- test hooks -------------------------------------------------------------------------
    // [any] Streams opened and not closed (streams set aside after a dead back end excluded).
    int open_stream_count() const;
    // [control] Makes the library's activity answer for this stream read "inactive", as it
    // does once a JACK server died under it; lets tests reach the dead-server path with a
    // paused (never a killed) server.
    void inject_backend_inactive_for_test(AudioStream* stream);
    // [control] Runs libjack's shutdown notification of the JACK client of the copy in use, as
    // libjack runs it when the server throws the client out while living on; false when the
    // copy has no JACK client. With LibraryCheck::Fails, the copy's own handler of the
    // notification fails one of its checks, as it may when its server dies in the middle.
    enum class LibraryCheck { Passes, Fails };
    bool drop_jack_client_for_test(LibraryCheck handler_check = LibraryCheck::Passes);
    // [control] The next call into the copy in use that reaches its JACK client (a format check,
    // an open, a start...) fails one of the library's own checks as it goes in, as PortAudio's
    // checks fail when its JACK calls do: the call is abandoned and the copy not used again.
    // False when no copy is ready.
    bool fail_next_jack_call_check_for_test();
    // [any] Whether a call into any copy failed one of the library's own checks.
    bool library_check_failed_for_test() const;
    // [control] The next `count` initialisations of a PortAudio copy miss the JACK server:
    // with Fails they fail as the library fails one whose JACK server ended in the middle of it
    // (or a loaded server refused its client's activation), without calling it; with
    // FindsNoJack the library initialises with its JACK client's open refused, as a server too
    // loaded to take the client leaves the library without its JACK host interface; with
    // FailsACheck the library fails one of its own checks inside its initialisation, as it
    // activates its JACK client (as its checks fail when the server dies in the middle).
    enum class MissedInitialisation { Fails, FindsNoJack, FailsACheck };
    void fail_initialisations_for_test(int count,
                                       MissedInitialisation missed = MissedInitialisation::Fails);
    // [control, before the library is first loaded] Loads copies of the library by the file name
    // `soname` instead, so that a test can meet a library that is not installed.
    void load_library_for_test(const std::string& soname);
    // [any] Where an open passes right after it took the facade mutex: a test that holds it
    // there keeps the facade as a call waiting on a server that stopped answering keeps it.
    TestHold& open_hold_for_test() noexcept;
    // [any] Where a call into a copy of the library passes on its own thread once it is sure to
    // go in, right before it does: a test that holds it there keeps the call running past its
    // caller's wait, as a server that stops answering in the middle keeps it.
    static TestHold& copy_call_hold_for_test() noexcept;

    struct State; // defined beside the implementation

private:
    int halt_stream(AudioStream* stream, bool abort);

    std::unique_ptr<State> state_;
};

// The PortAudio library the facade loads (never linked: a copy that lost its JACK server is
// replaced by a fresh copy of the same file).
inline constexpr const char* kPortAudioLibrary = "libportaudio.so.2";

} // namespace sorvel
