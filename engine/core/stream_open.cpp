// Stream open and transactional replace. Both run on a control thread under the control lock
// (reject mode); a stream that was opened but not adopted is closed before the call returns.
#include "engine/core/audio_engine.h"

#include "engine/platform/thread.h"

#include <stdexcept>
#include <string>

namespace sorvel {
namespace {

// Errors after which the device may only be held by the old stream: worth a second attempt.
bool may_be_busy(int error) noexcept {
    // The answer decides two things: whether replace_stream closes the running stream to try
    // again, and whether the polling fallback is tried at all.
    return error == audio_error::kDeviceUnavailable ||
           error == audio_error::kUnanticipatedHostError || error == audio_error::kInternalError ||
           error == -9987;
}

// Rebuilds the arguments of the active stream so that a restore goes through
// prepare_stream_request like a fresh open. The rate is the requested one, not the effective one.
// These arguments hold no polling state, so replace_stream puts that back separately.
StreamRequestArgs previous_request_args(const StreamRequestParameters& active) {
    StreamRequestArgs args;
    args.device_index = active.output_device;
    args.sample_rate = active.requested_sample_rate;
    args.frames_per_buffer = active.frames_per_buffer;
    args.input_device_index = active.input_device;
    args.enable_input = active.input_enabled;
    args.requested_input_channels = active.input_channels;
    args.requested_output_channels = active.output_channels;
    args.mode = active.mode;
    args.output_channel_map = active.output_channel_map;
    args.input_channel_map = active.input_channel_map;
    args.allow_polling_fallback = active.allow_polling_fallback;
    return args;
}

// Adds the polling flag to the request's WASAPI stream information (both sides).
void add_polling_flag(PreparedStreamRequest& request) noexcept {
    // Precondition: wasapi_storage is set. Both callers test it before they come here.
    request.wasapi_storage->output.flags |= sim::kWasapiPolling;
    if (request.has_input_parameters)
        request.wasapi_storage->input.flags |= sim::kWasapiPolling;
    request.wasapi_flags = request.wasapi_storage->output.flags;
    request.event_driven = false;
    request.polling = true;
}

} // namespace

std::string AudioEngine::error_text(int error) const {
    std::string text = library_->error_text(error);
    // The cause is added only when the library reports a lost server; otherwise the plain error
    // text is returned.
    if (const std::string cause = library_->server_loss_text(); !cause.empty())
        text += " (" + cause + ")";
    return text;
}

// Makes one attempt and returns 0 on success or an error code. A refused probe is answered without
// calling the library, and if it carries no code of its own kInternalError stands in, because
// callers read 0 as an open stream.
int AudioEngine::open_prepared_stream(PreparedStreamRequest& request, AudioStreamHandle& stream) {
    stream = nullptr;
    if (!request.probe.supported)
        return request.probe.portaudio_error != 0 ? request.probe.portaudio_error
                                                  : audio_error::kInternalError;
    // A failure left to inject is taken atomically, so a test thread may set the count.
    std::int32_t left = injected_open_failures_.load(std::memory_order_relaxed);
    // A failed exchange reloads left with the current count, so the loop either takes one failure
    // or finds none left and goes on to the real open.
    while (left > 0)
        if (injected_open_failures_.compare_exchange_weak(left, left - 1,
                                                          std::memory_order_relaxed))
            return audio_error::kDeviceUnavailable;
    request.point_host_api_info();
    // A null input pointer asks for an output-only stream. The engine itself is the callback's
    // user data, so it must outlive the stream.
    return library_->open_stream(&stream,
                                 request.has_input_parameters ? &request.input_parameters : nullptr,
                                 &request.output_parameters, request.device_sample_rate,
                                 static_cast<unsigned long>(request.frames_per_buffer),
                                 kStreamFlagClipOff, &AudioEngine::pa_stream_callback, this);
}

// Returns true only when the caller should open once more. A request that is already polling is
// refused, which limits the fallback to one per request. The request is changed in place, and
// stays marked as polling even when the format check then fails.
bool AudioEngine::enable_wasapi_polling_fallback(PreparedStreamRequest& request, int error) const {
    if (!request.allow_polling_fallback || !request.wasapi_storage || request.polling ||
        !may_be_busy(error))
        return false;
    add_polling_flag(request);
    request.polling_reason = std::string("event-driven open failed with ") +
                             stream_error_name(error) + " (" + std::to_string(error) + ")";
    // The probe is kept in step with the request because results are built from it.
    request.probe.wasapi_flags = request.wasapi_flags;
    request.probe.event_driven = false;
    request.probe.polling = true;
    if (const int err = check_format_supported(request); err != 0) {
        set_request_error(request, stream_error_name(err), error_text(err), err);
        return false;
    }
    return true;
}

// A refused probe that has its own code and message takes precedence, as it says more than the
// number. Otherwise both are derived from error, which is also stored as it is in portaudio_error.
StreamOpenResult AudioEngine::failed_stream_result(const PreparedStreamRequest& request,
                                                   int error) const {
    StreamOpenResult r = result_of_request(request);
    const StreamProbeResult& p = request.probe;
    if (!p.supported && !p.error_code.empty()) {
        r.error_code = p.error_code;
        r.error_message = p.error_message;
    } else {
        r.error_code = stream_error_name(error);
        r.error_message = error_text(error);
    }
    r.portaudio_error = error;
    return r;
}

void AudioEngine::discard_opened_stream(AudioStreamHandle stream) noexcept {
    if (!stream)
        return;
    // Adoption stores the handle in stream_ before its later steps can throw, so the failed stream
    // may already be the engine's own. Only a stream that was never stored is closed directly
    // through the library.
    if (stream == stream_)
        close_open_stream();
    else
        library_->close_stream(stream);
}

StreamOpenResult AudioEngine::open_stream(const StreamRequestArgs& args) {
    SORVEL_ASSERT_NOT_REALTIME();
    // The lock comes first so that the checks see what another control thread left.
    const ControlLockScope lock(*this, "open_stream", ControlLockMode::Reject);
    return open_stream_locked(args);
}

// The caller holds the control lock. Failures leave here as exceptions; replace_stream turns them
// into a result when it had no stream to replace.
StreamOpenResult AudioEngine::open_stream_locked(const StreamRequestArgs& args) {
    if (!is_initialized())
        throw std::runtime_error("Engine not initialized");
    if (has_stream())
        throw std::runtime_error("Stream already open");
    // A library that lost its server is replaced now that no stream of this engine is open
    // (the library does it only when no engine has one), so a restarted server is reached.
    library_->renew_after_server_loss();
    PreparedStreamRequest request = prepare_stream_request(args);
    if (!request.probe.supported) {
        // A device index taken while a lost server's devices were listed reads as invalid.
        std::string text = request.probe.error_code + ": " + request.probe.error_message;
        // The probe's message may already contain the cause, and the search keeps it from
        // appearing twice.
        const std::string cause = library_->server_loss_text();
        if (!cause.empty() && text.find(cause) == std::string::npos)
            text += " (" + cause + ")";
        throw std::runtime_error(text);
    }
    AudioStreamHandle stream = nullptr;
    // At most two attempts: the request as prepared, then the same request with polling if the
    // error allows it.
    int err = open_prepared_stream(request, stream);
    if (err != 0 && enable_wasapi_polling_fallback(request, err))
        err = open_prepared_stream(request, stream);
    if (err != 0)
        throw std::runtime_error(std::string(stream_error_name(err)) + ": " + error_text(err));
    // The device stream is open by now, but adoption can still throw, for example when the rate
    // exceeds what the samplers accept. The stream is then closed and stream_ cleared, so no
    // closed handle stays behind.
    try {
        return adopt_opened_stream(stream, request);
    } catch (...) {
        discard_opened_stream(stream);
        stream_ = nullptr;
        throw;
    }
}

StreamOpenResult AudioEngine::replace_stream(const StreamRequestArgs& args) {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope lock(*this, "replace_stream", ControlLockMode::Reject);
    if (!is_initialized())
        return failed_stream_result(prepare_stream_request(args), audio_error::kNotInitialized);

    if (!has_stream()) {
        try {
            return open_stream_locked(args);
        } catch (const std::exception& e) {
            // The request is prepared again only to fill the result's fields; the message comes
            // from the exception that ended the open.
            const PreparedStreamRequest fresh = prepare_stream_request(args);
            StreamOpenResult r = failed_stream_result(fresh, fresh.probe.portaudio_error);
            r.error_message = e.what();
            r.is_open = has_stream();
            r.is_running = is_running();
            return r;
        }
    }

    PreparedStreamRequest request = prepare_stream_request(args);
    const bool was_running = is_running();
    // A request refused by its probe ends here, before the old stream or a running take is
    // touched.
    if (!request.probe.supported) {
        StreamOpenResult r = failed_stream_result(request, request.probe.portaudio_error);
        r.previous_stream_preserved = true;
        r.is_open = true;
        r.is_running = was_running;
        return r;
    }

    // Must be built before the new stream is adopted: adoption overwrites active_request_, and a
    // later restore would otherwise reopen the new request.
    PreparedStreamRequest previous = prepare_stream_request(previous_request_args(active_request_));
    // Without this the restore would try an event-driven open, and try_replace_open has no
    // fallback to polling.
    if (active_request_.polling && previous.wasapi_storage) {
        add_polling_flag(previous);
        previous.wasapi_flags = active_request_.wasapi_flags;
        previous.polling_reason = active_request_.polling_reason;
    }

    // The parallel attempt: the old stream stays open and running.
    AudioStreamHandle stream = nullptr;
    int err = open_prepared_stream(request, stream);
    const bool parallel = err == 0;
    // Closing the old stream can only help when the device may be busy. With any other error it is
    // left open and running.
    if (!parallel && !may_be_busy(err)) {
        StreamOpenResult r = failed_stream_result(request, err);
        r.previous_stream_preserved = true;
        r.is_open = true;
        r.is_running = was_running;
        return r;
    }

    // The old stream closes as close_stream closes it: a running take ends first, so none is
    // carried into the new stream.
    stop_running_recording();
    // The old stream must be closed before adoption, which overwrites stream_ and with it the only
    // handle used to close it.
    close_open_stream();

    // The polling fallback is tried only here, once the old stream is gone, so a device that was
    // merely held by that stream does not push the new one into polling.
    if (!parallel) {
        err = open_prepared_stream(request, stream);
        if (err != 0 && enable_wasapi_polling_fallback(request, err))
            err = open_prepared_stream(request, stream);
    }

    // The open and running flags are read after the restore, so they describe the engine as it is
    // left. A failed restore replaces the error code but keeps the message of the original
    // failure.
    auto restore_into = [&](StreamOpenResult& r) {
        r.previous_stream_restored = try_replace_open(previous, was_running);
        r.is_open = has_stream();
        r.is_running = is_running();
        if (!r.previous_stream_restored)
            r.error_code = "restore_failed";
    };

    if (err != 0) {
        StreamOpenResult r = failed_stream_result(request, err);
        restore_into(r);
        if (!r.previous_stream_restored)
            r.error_message += "; previous stream could not be restored";
        return r;
    }

    try {
        StreamOpenResult r = adopt_opened_stream(stream, request);
        r.used_parallel_open = parallel;
        if (was_running)
            start();
        r.is_running = is_running();
        // Adoption stored its result before the parallel and running fields were set, so it is
        // stored again for stream_state to report them.
        last_open_result_ = r;
        return r;
    } catch (const std::exception& e) {
        // This also handles a start that throws after a complete adoption: the new stream is
        // closed first, then the previous one is reopened.
        discard_opened_stream(stream);
        stream_ = nullptr;
        StreamOpenResult r = failed_stream_result(request, audio_error::kInternalError);
        r.error_code = "start_or_adopt_failed";
        r.error_message = e.what();
        restore_into(r);
        return r;
    }
}

// Makes a single attempt. A previous stream that was running counts as restored only if it starts
// again; when adoption or start throws, it is closed and the engine is left without a stream.
bool AudioEngine::try_replace_open(PreparedStreamRequest& previous, bool was_running) {
    AudioStreamHandle stream = nullptr;
    if (open_prepared_stream(previous, stream) != 0)
        return false;
    try {
        adopt_opened_stream(stream, previous);
        if (was_running)
            start();
        return true;
    } catch (const std::exception&) {
        discard_opened_stream(stream);
        stream_ = nullptr;
        return false;
    }
}

// Starts from the stored result and overlays live values. The callback's block size is 0 from
// adoption until a block has been seen; if 256 frames were requested and the callback reports 480,
// the answer is 480 and no longer pending. The stored result is not changed.
StreamOpenResult AudioEngine::stream_state() const {
    StreamOpenResult r = last_open_result_;
    r.is_open = has_stream();
    r.is_running = is_running();
    if (const std::uint32_t frames = callback_block_frames(); frames != 0) {
        r.effective_frames_per_buffer = static_cast<std::int32_t>(frames);
        r.callback_geometry_pending = false;
    }
    return r;
}

void AudioEngine::inject_stream_open_failures_for_test(std::int32_t count) {
    if (count < 0)
        throw std::invalid_argument("Injected stream-open failure count cannot be negative");
    // Replaces the remaining count, so 0 cancels it. Each open attempt uses up one: in
    // replace_stream without the polling fallback, 1 fails the parallel attempt, 2 also the one
    // after the old stream closes, and 3 also the restore, giving restore_failed.
    injected_open_failures_.store(count, std::memory_order_relaxed);
}

// Every path throws. The state checks come first, so a caller with an open stream is told about
// that rather than about the absent ASIO support.
void AudioEngine::show_asio_control_panel(std::int32_t device_index, std::uint64_t owner_window) {
    static_cast<void>(device_index);
    static_cast<void>(owner_window);
    if (!is_initialized())
        throw std::runtime_error("Engine not initialized");
    if (has_stream() || is_running() || is_recording())
        throw std::runtime_error("The ASIO control panel is available only while playback and "
                                 "recording are closed");
    throw std::runtime_error("ASIO is absent from this product build");
}

} // namespace sorvel
