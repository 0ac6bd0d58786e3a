/*
 * Passes the engine's library calls on to the process-wide AudioLibrary instance and gives the
 * seam its default answers. The facade class keeps just one thing of its own, a holder, which it
 * hands over when it initialises, terminates or asks about other holders; the other calls reach
 * the shared instance without it. Stream handles leave open_stream as untyped pointers and are
 * cast back to AudioStream on each later call. The base-class bodies further down serve
 * implementations that do not override the optional calls, such as test doubles.
 */
#include "engine/core/audio_library_seam.h"

#include "engine/devices/audio_library.h"

namespace sorvel {

namespace {

// Keeps no stream state: a handle is valid here because it came out of open_stream, directly or
// through another facade object, since they all reach the same instance. A pointer of another type
// would pass the casts unnoticed, as static_cast from void* checks nothing.
class FacadeAudioLibrary final : public AudioLibrarySeam {
public:
    // The holder identifies whose initialisation this is, so initialize and terminate must go
    // through the same seam object to balance.
    int initialize() override { return AudioLibrary::instance().initialize(holder_); }
    int terminate() override { return AudioLibrary::instance().terminate(holder_); }
    int start_stream(AudioStreamHandle stream) override {
        return AudioLibrary::instance().start_stream(static_cast<AudioStream*>(stream));
    }
    int stop_stream(AudioStreamHandle stream) override {
        return AudioLibrary::instance().stop_stream(static_cast<AudioStream*>(stream));
    }
    int close_stream(AudioStreamHandle stream) override {
        return AudioLibrary::instance().close_stream(static_cast<AudioStream*>(stream));
    }
    // Takes the bare code and no holder, so the text does not depend on which seam object is
    // asked.
    std::string error_text(int code) const override {
        return AudioLibrary::instance().error_text(code);
    }
    int is_format_supported(const AudioStreamParameters* input, const AudioStreamParameters* output,
                            double sample_rate) override {
        return AudioLibrary::instance().is_format_supported(input, output, sample_rate);
    }
    // The handle is written on both outcomes, so a caller may test either the result or the
    // pointer. Nonzero results of either sign count as failure and leave null in *stream.
    int open_stream(AudioStreamHandle* stream, const AudioStreamParameters* input,
                    const AudioStreamParameters* output, double sample_rate,
                    unsigned long frames_per_buffer, unsigned long flags,
                    AudioStreamCallback callback, void* user_data) override {
        // A typed local is needed because a void** cannot stand in for an AudioStream**.
        // Converting the finished pointer to void* afterwards is what makes the later casts back
        // to AudioStream* exact.
        AudioStream* opened = nullptr;
        const int err = AudioLibrary::instance().open_stream(
            &opened, input, output, sample_rate, frames_per_buffer, flags, callback, user_data);
        *stream = err == 0 ? opened : nullptr;
        // The code is returned unchanged, so it can be given to error_text.
        return err;
    }
    int set_stream_finished_callback(AudioStreamHandle stream,
                                     StreamFinishedCallback callback) override {
        return AudioLibrary::instance().set_stream_finished_callback(
            static_cast<AudioStream*>(stream), callback);
    }
    int abort_stream(AudioStreamHandle stream) override {
        return AudioLibrary::instance().abort_stream(static_cast<AudioStream*>(stream));
    }
    // The result is optional, so callers must check for a value before they read it.
    std::optional<AudioStreamInfo> stream_info(AudioStreamHandle stream) override {
        return AudioLibrary::instance().stream_info(static_cast<AudioStream*>(stream));
    }
    int wasapi_frames_per_host_buffer(AudioStreamHandle stream, unsigned int* input,
                                      unsigned int* output) override {
        return AudioLibrary::instance().wasapi_frames_per_host_buffer(
            static_cast<AudioStream*>(stream), input, output);
    }
    // Passing holder_ lets the facade leave this object's own initialisations out of the answer.
    bool held_by_others() const override {
        return AudioLibrary::instance().held_by_others(holder_);
    }
    // Matches on the user data pointer rather than a stream handle, so the question can still be
    // asked after the stream was closed. The pointer given here must be the one given to
    // open_stream.
    bool callbacks_running(const void* user_data) const override {
        return AudioLibrary::instance().callbacks_running(user_data);
    }
    bool renew_after_server_loss() override {
        return AudioLibrary::instance().renew_after_server_loss();
    }
    bool refresh_devices() override { return AudioLibrary::instance().refresh_devices(); }
    std::string server_loss_text() const override {
        return AudioLibrary::instance().server_loss_text();
    }

    int stream_host_api_type(AudioStreamHandle stream) const override {
        return AudioLibrary::instance().stream_host_api_type(static_cast<AudioStream*>(stream));
    }
    int wasapi_render_diagnostics(AudioStreamHandle stream,
                                  PaWasapiRenderDiagnostics* record) const override {
        return AudioLibrary::instance().wasapi_render_diagnostics(static_cast<AudioStream*>(stream),
                                                                  record);
    }
    int wasapi_reset_render_diagnostics(AudioStreamHandle stream) override {
        return AudioLibrary::instance().wasapi_reset_render_diagnostics(
            static_cast<AudioStream*>(stream));
    }
    // The facade takes an integer switch, so the flag is spelled out as 1 or 0.
    int wasapi_set_render_diagnostics_enabled(AudioStreamHandle stream, bool enabled) override {
        return AudioLibrary::instance().wasapi_set_render_diagnostics_enabled(
            static_cast<AudioStream*>(stream), enabled ? 1 : 0);
    }
    int wasapi_arm_render_stall(AudioStreamHandle stream, int milliseconds) override {
        return AudioLibrary::instance().wasapi_arm_render_stall(static_cast<AudioStream*>(stream),
                                                                milliseconds);
    }
    int wasapi_realtime_thread_info(AudioStreamHandle stream,
                                    PaWasapiRealtimeThreadInfo* info) const override {
        return AudioLibrary::instance().wasapi_realtime_thread_info(
            static_cast<AudioStream*>(stream), info);
    }

private:
    // One per seam object, which is what keeps two engines' initialisations apart. Sharing a seam
    // object means sharing its count.
    AudioLibraryHolder holder_;
};

} // namespace

// With this default, code that waits for callbacks to end goes on at once. An implementation whose
// callbacks can outlast close_stream has to override it.
bool AudioLibrarySeam::callbacks_running(const void*) const {
    return false;
}
// False means no fresh library was put in place, so a caller must not treat the old one as
// recovered.
bool AudioLibrarySeam::renew_after_server_loss() {
    return false;
}
// True without doing anything: fixed tables count as already up to date.
bool AudioLibrarySeam::refresh_devices() {
    return true;
}
std::string AudioLibrarySeam::server_loss_text() const {
    return {};
}
int AudioLibrarySeam::stream_host_api_type(AudioStreamHandle) const {
    return 0;
}
// The record is left unwritten, so a caller must look at the returned code before it reads any
// field.
int AudioLibrarySeam::wasapi_render_diagnostics(AudioStreamHandle,
                                                PaWasapiRenderDiagnostics*) const {
    return audio_error::kIncompatibleStreamHostApi;
}
int AudioLibrarySeam::wasapi_reset_render_diagnostics(AudioStreamHandle) {
    return audio_error::kIncompatibleStreamHostApi;
}
int AudioLibrarySeam::wasapi_set_render_diagnostics_enabled(AudioStreamHandle, bool) {
    return audio_error::kIncompatibleStreamHostApi;
}
int AudioLibrarySeam::wasapi_arm_render_stall(AudioStreamHandle, int) {
    return audio_error::kIncompatibleStreamHostApi;
}
// As with the render diagnostics, info stays untouched when this default refuses.
int AudioLibrarySeam::wasapi_realtime_thread_info(AudioStreamHandle,
                                                  PaWasapiRealtimeThreadInfo*) const {
    return audio_error::kIncompatibleStreamHostApi;
}

// Each call builds a separate object with its own holder. Code that should share one count must
// pass the returned pointer around instead of calling this again.
std::shared_ptr<AudioLibrarySeam> facade_audio_library() {
    return std::make_shared<FacadeAudioLibrary>();
}

} // namespace sorvel
