// The audio-library facade over PortAudio. The only file of the project that includes
// <portaudio.h>; the simulated WASAPI host interface lives in wasapi_host_api.cpp.
#include "engine/devices/audio_library_state.h"
#include "engine/devices/quiet_backends.h"

#include <portaudio.h>

#include <algorithm>
#include <cstddef>

namespace sorvel {

static_assert(audio_error::kNotInitialized == paNotInitialized);
static_assert(audio_error::kUnanticipatedHostError == paUnanticipatedHostError);
static_assert(audio_error::kInvalidChannelCount == paInvalidChannelCount);
static_assert(audio_error::kInvalidSampleRate == paInvalidSampleRate);
static_assert(audio_error::kInvalidDevice == paInvalidDevice);
static_assert(audio_error::kSampleFormatNotSupported == paSampleFormatNotSupported);
static_assert(audio_error::kBadIODeviceCombination == paBadIODeviceCombination);
static_assert(audio_error::kInsufficientMemory == paInsufficientMemory);
static_assert(audio_error::kNullCallback == paNullCallback);
static_assert(audio_error::kBadStreamPtr == paBadStreamPtr);
static_assert(audio_error::kInternalError == paInternalError);
static_assert(audio_error::kDeviceUnavailable == paDeviceUnavailable);
static_assert(audio_error::kIncompatibleHostApiSpecificStreamInfo ==
              paIncompatibleHostApiSpecificStreamInfo);
static_assert(audio_error::kStreamIsStopped == paStreamIsStopped);
static_assert(audio_error::kStreamIsNotStopped == paStreamIsNotStopped);
static_assert(audio_error::kInvalidHostApi == paInvalidHostApi);
static_assert(audio_error::kIncompatibleStreamHostApi == paIncompatibleStreamHostApi);
static_assert(audio_error::kBadBufferPtr == paBadBufferPtr);
static_assert(kNoAudioDevice == paNoDevice);
static_assert(kSampleFormatFloat32 == paFloat32);
static_assert(kStreamFlagClipOff == paClipOff);
static_assert(kHostApiTypeAlsa == paALSA && kHostApiTypeJack == paJACK &&
              kHostApiTypeWasapi == paWASAPI);
static_assert(kInputUnderflow == paInputUnderflow && kOutputUnderflow == paOutputUnderflow &&
              kInputOverflow == paInputOverflow && kOutputOverflow == paOutputOverflow &&
              kPrimingOutput == paPrimingOutput);
static_assert(kStreamContinue == paContinue && kStreamComplete == paComplete &&
              kStreamAbort == paAbort);

namespace {

// Runs one PortAudio call that probes the back ends (initialise, terminate) quietly.
template <class Call>
PaError quiet_call(Call call) {
    ScopedQuietBackends quiet;
    return call();
}

// ---- PortAudio trampolines ---------------------------------------------------------------
// [audio] PortAudio's callback thread. A stream set aside after its back end died no longer
// reaches the engine: it only asks PortAudio to stop.
int pa_callback(const void* input, void* output, unsigned long frames,
                const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags, void* user) {
    auto* stream = static_cast<AudioStream*>(user);
    // Acquire pairs with the release store in backend_died.
    if (stream->set_aside.load(std::memory_order_acquire))
        return paAbort;
    StreamTimeInfo times;
    if (time) {
        times.input_buffer_adc_time = time->inputBufferAdcTime;
        times.current_time = time->currentTime;
        times.output_buffer_dac_time = time->outputBufferDacTime;
    }
    const int result = stream->callback(input, output, frames, &times, flags, stream->user_data);
    if (result != paContinue)
        stream->callback_ended.store(true, std::memory_order_release); // pairs with guard reads
    return result;
}

// [audio] or [control] PortAudio's stream-finished notification.
void pa_finished(void* user) {
    static_cast<AudioStream*>(user)->report_finished();
}

PaStreamParameters to_pa(const AudioStreamParameters& p) {
    PaStreamParameters out{};
    out.device = p.device;
    out.channelCount = p.channel_count;
    out.sampleFormat = p.sample_format;
    out.suggestedLatency = p.suggested_latency;
    out.hostApiSpecificStreamInfo = nullptr;
    return out;
}

// Which back end a request goes to: -1 PortAudio, 1 simulated WASAPI, or an error (negative
// below -1) for devices of both, unknown devices, or settings meant for another host interface.
int route(const AudioLibrary::State& state, const AudioStreamParameters* input,
          const AudioStreamParameters* output) {
    if (!input && !output)
        return audio_error::kInvalidDevice;
    int backend = 0;
    for (const AudioStreamParameters* side : {input, output}) {
        if (!side)
            continue;
        int this_side = 0;
        if (state.is_pa_device(side->device))
            this_side = -1;
        else if (state.wasapi_slot(side->device) >= 0)
            this_side = 1;
        else
            return audio_error::kInvalidDevice;
        if (this_side < 0 && side->host_api_specific)
            return audio_error::kIncompatibleHostApiSpecificStreamInfo;
        if (backend != 0 && backend != this_side)
            return audio_error::kBadIODeviceCombination;
        backend = this_side;
    }
    return backend;
}

AudioStream* find_open(const AudioLibrary::State& s, AudioStream* stream) {
    return s.find_open(stream);
}

bool is_set_aside(const AudioLibrary::State& s, AudioStream* stream) {
    return std::any_of(s.set_aside.begin(), s.set_aside.end(),
                       [stream](const auto& aside) { return aside.get() == stream; });
}

// The dead-back-end guard. A PortAudio stream that went inactive although it was started, not
// asked to stop and not ended by its callback lost its back end (a JACK server that died).
// PortAudio 19.6 hangs in stop, abort and close on such a stream, so it is reported finished
// and never handed to the library again; PortAudio stays initialised for the rest of the
// process because terminating would close it too.
bool backend_died(AudioLibrary::State& s, AudioStream& stream) {
    if (stream.backend != AudioStream::Backend::PortAudio)
        return false;
    if (stream.set_aside.load(std::memory_order_relaxed)) // written under this same mutex
        return true;
    // Acquire pairs with the release store in pa_callback.
    if (!stream.started || stream.stop_requested ||
        stream.callback_ended.load(std::memory_order_acquire))
        return false;
    const int active = stream.injected_inactive ? 0 : Pa_IsStreamActive(stream.pa_stream);
    if (active != 0)
        return false;
    stream.set_aside.store(true, std::memory_order_release); // pairs with pa_callback
    s.pa_pinned = true;
    stream.started = false;
    stream.report_finished();
    return true;
}

} // namespace

// ---- holders and initialisation ------------------------------------------------------------

AudioLibraryHolder::~AudioLibraryHolder() {
    auto& library = AudioLibrary::instance();
    while (count_ > 0 && library.terminate(*this) == audio_error::kNoError) {
    }
}

AudioLibrary::AudioLibrary() : state_(std::make_unique<State>()) {}

AudioLibrary::~AudioLibrary() = default;

int AudioLibrary::initialize(AudioLibraryHolder& holder) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (s.initialisations == 0) {
        if (!s.pa_initialised) {
            const PaError err = quiet_call([] { return Pa_Initialize(); });
            if (err != paNoError)
                return err;
            s.pa_initialised = true;
        }
        s.pa_host_api_count = std::max(Pa_GetHostApiCount(), 0);
        s.pa_device_count = std::max(Pa_GetDeviceCount(), 0);
        wasapi_host_api::take_snapshot(s);
    }
    ++s.initialisations;
    ++holder.count_;
    return paNoError;
}

int AudioLibrary::terminate(AudioLibraryHolder& holder) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (holder.count_ <= 0 || s.initialisations <= 0)
        return paNotInitialized;
    --holder.count_;
    if (--s.initialisations > 0)
        return paNoError;
    // The last holder: every stream still open goes with the library.
    for (auto& stream : s.streams) {
        if (stream->backend == AudioStream::Backend::Wasapi)
            stream->wasapi.reset();
        else if (backend_died(s, *stream))
            s.set_aside.push_back(std::move(stream));
        else
            Pa_CloseStream(stream->pa_stream);
    }
    s.streams.clear();
    wasapi_host_api::drop_snapshot(s);
    s.pa_host_api_count = 0;
    s.pa_device_count = 0;
    if (s.pa_pinned)
        return paNoError; // PortAudio would close the set-aside streams and hang there
    s.pa_initialised = false;
    return quiet_call([] { return Pa_Terminate(); });
}

bool AudioLibrary::held_by_others(const AudioLibraryHolder& holder) const {
    std::lock_guard lock(state_->mutex);
    return state_->initialisations > holder.count_;
}

bool AudioLibrary::initialised() const {
    std::lock_guard lock(state_->mutex);
    return state_->initialisations > 0;
}

bool AudioLibrary::backend_pinned() const {
    std::lock_guard lock(state_->mutex);
    return state_->pa_pinned;
}

// ---- lists ---------------------------------------------------------------------------------

int AudioLibrary::host_api_count() const {
    std::lock_guard lock(state_->mutex);
    if (state_->initialisations == 0)
        return paNotInitialized;
    return state_->pa_host_api_count + 1;
}

int AudioLibrary::default_host_api() const {
    std::lock_guard lock(state_->mutex);
    const State& s = *state_;
    if (s.initialisations == 0)
        return paNotInitialized;
    const PaHostApiIndex pa_default = s.pa_host_api_count > 0 ? Pa_GetDefaultHostApi() : -1;
    return pa_default >= 0 ? pa_default : s.wasapi_host_api_index();
}

std::optional<AudioHostApiRecord> AudioLibrary::host_api_info(int host_api) const {
    std::lock_guard lock(state_->mutex);
    const State& s = *state_;
    if (s.initialisations == 0 || host_api < 0)
        return std::nullopt;
    if (host_api == s.wasapi_host_api_index())
        return wasapi_host_api::host_api_record(s);
    if (host_api > s.pa_host_api_count)
        return std::nullopt;
    const PaHostApiInfo* info = Pa_GetHostApiInfo(host_api);
    if (!info)
        return std::nullopt;
    AudioHostApiRecord record;
    record.type_id = info->type;
    record.name = info->name ? info->name : "";
    record.device_count = info->deviceCount;
    record.default_input_device = info->defaultInputDevice;
    record.default_output_device = info->defaultOutputDevice;
    return record;
}

int AudioLibrary::host_api_device_index_to_device_index(int host_api, int index) const {
    std::lock_guard lock(state_->mutex);
    const State& s = *state_;
    if (s.initialisations == 0)
        return paNotInitialized;
    if (host_api < 0 || host_api > s.wasapi_host_api_index())
        return paInvalidHostApi;
    if (host_api == s.wasapi_host_api_index()) {
        if (index < 0 || index >= static_cast<int>(s.wasapi_devices.size()))
            return paInvalidDevice;
        return s.wasapi_device_base() + index;
    }
    return Pa_HostApiDeviceIndexToDeviceIndex(host_api, index);
}

int AudioLibrary::device_count() const {
    std::lock_guard lock(state_->mutex);
    const State& s = *state_;
    if (s.initialisations == 0)
        return paNotInitialized;
    return s.pa_device_count + static_cast<int>(s.wasapi_devices.size());
}

int AudioLibrary::default_input_device() const {
    std::lock_guard lock(state_->mutex);
    const State& s = *state_;
    if (s.initialisations == 0)
        return paNoDevice;
    if (const PaDeviceIndex d = Pa_GetDefaultInputDevice(); d >= 0)
        return d;
    return s.wasapi_default_input >= 0 ? s.wasapi_device_base() + s.wasapi_default_input
                                       : paNoDevice;
}

int AudioLibrary::default_output_device() const {
    std::lock_guard lock(state_->mutex);
    const State& s = *state_;
    if (s.initialisations == 0)
        return paNoDevice;
    if (const PaDeviceIndex d = Pa_GetDefaultOutputDevice(); d >= 0)
        return d;
    return s.wasapi_default_output >= 0 ? s.wasapi_device_base() + s.wasapi_default_output
                                        : paNoDevice;
}

std::optional<AudioDeviceRecord> AudioLibrary::device_info(int device) const {
    std::lock_guard lock(state_->mutex);
    const State& s = *state_;
    if (s.initialisations == 0)
        return std::nullopt;
    if (const int slot = s.wasapi_slot(device); slot >= 0)
        return wasapi_host_api::device_record(s, slot);
    if (!s.is_pa_device(device))
        return std::nullopt;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info)
        return std::nullopt;
    AudioDeviceRecord record;
    record.name = info->name ? info->name : "";
    record.host_api = info->hostApi;
    record.max_input_channels = info->maxInputChannels;
    record.max_output_channels = info->maxOutputChannels;
    record.default_low_input_latency = info->defaultLowInputLatency;
    record.default_low_output_latency = info->defaultLowOutputLatency;
    record.default_high_input_latency = info->defaultHighInputLatency;
    record.default_high_output_latency = info->defaultHighOutputLatency;
    record.default_sample_rate = info->defaultSampleRate;
    return record;
}

const char* AudioLibrary::error_text(int error) const {
    std::lock_guard lock(state_->mutex);
    return Pa_GetErrorText(error);
}

// ---- streams -------------------------------------------------------------------------------

// Stop or abort: the simulated back end stops either way; a PortAudio stream whose back end
// died is left alone.
template <class Halt>
int AudioLibrary::halt_stream(AudioStream* stream, Halt halt) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (!find_open(s, stream))
        return paBadStreamPtr;
    if (stream->backend == AudioStream::Backend::Wasapi)
        return wasapi_host_api::stop_stream(*stream);
    if (backend_died(s, *stream))
        return paNoError;
    stream->stop_requested = true;
    const PaError err = halt(stream->pa_stream);
    stream->started = false;
    return err;
}

int AudioLibrary::is_format_supported(const AudioStreamParameters* input,
                                      const AudioStreamParameters* output,
                                      double sample_rate) const {
    std::lock_guard lock(state_->mutex);
    const State& s = *state_;
    if (s.initialisations == 0)
        return paNotInitialized;
    const int backend = route(s, input, output);
    if (backend < -1)
        return backend;
    if (backend > 0)
        return wasapi_host_api::is_format_supported(s, input, output, sample_rate);
    PaStreamParameters in{}, out{};
    if (input)
        in = to_pa(*input);
    if (output)
        out = to_pa(*output);
    return Pa_IsFormatSupported(input ? &in : nullptr, output ? &out : nullptr, sample_rate);
}

int AudioLibrary::open_stream(AudioStream** stream, const AudioStreamParameters* input,
                              const AudioStreamParameters* output, double sample_rate,
                              unsigned long frames_per_buffer, unsigned long flags,
                              AudioStreamCallback callback, void* user_data) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (!stream)
        return paBadStreamPtr;
    *stream = nullptr;
    if (s.initialisations == 0)
        return paNotInitialized;
    if (!callback)
        return paNullCallback;
    const int backend = route(s, input, output);
    if (backend < -1)
        return backend;
    auto made = std::make_unique<AudioStream>();
    made->callback = callback;
    made->user_data = user_data;
    if (backend > 0) {
        if (const int err = wasapi_host_api::open_stream(s, *made, input, output, sample_rate,
                                                         frames_per_buffer))
            return err;
    } else {
        PaStreamParameters in{}, out{};
        if (input)
            in = to_pa(*input);
        if (output)
            out = to_pa(*output);
        PaStream* pa = nullptr;
        const PaError err =
            Pa_OpenStream(&pa, input ? &in : nullptr, output ? &out : nullptr, sample_rate,
                          frames_per_buffer, flags, &pa_callback, made.get());
        if (err != paNoError)
            return err;
        made->pa_stream = pa;
        made->backend = AudioStream::Backend::PortAudio;
        const PaDeviceInfo* device = Pa_GetDeviceInfo(output ? output->device : input->device);
        const PaHostApiInfo* api = device ? Pa_GetHostApiInfo(device->hostApi) : nullptr;
        made->host_api_type = api ? api->type : 0;
        if (const PaStreamInfo* info = Pa_GetStreamInfo(pa))
            made->sample_rate = info->sampleRate;
        Pa_SetStreamFinishedCallback(pa, &pa_finished);
    }
    *stream = made.get();
    s.streams.push_back(std::move(made));
    return paNoError;
}

int AudioLibrary::set_stream_finished_callback(AudioStream* stream,
                                               StreamFinishedCallback callback) {
    std::lock_guard lock(state_->mutex);
    if (!find_open(*state_, stream))
        return paBadStreamPtr;
    // Release pairs with the acquire in AudioStream::report_finished.
    stream->finished.store(callback, std::memory_order_release);
    if (stream->backend == AudioStream::Backend::Wasapi)
        stream->wasapi->set_finished_callback(callback);
    return paNoError;
}

int AudioLibrary::start_stream(AudioStream* stream) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (!find_open(s, stream))
        return paBadStreamPtr;
    if (stream->backend == AudioStream::Backend::Wasapi)
        return wasapi_host_api::start_stream(*stream);
    if (stream->set_aside.load(std::memory_order_relaxed))
        return paDeviceUnavailable;
    if (stream->started)
        return paStreamIsNotStopped;
    stream->stop_requested = false;
    stream->callback_ended.store(false, std::memory_order_relaxed); // the callback is idle
    stream->finish_pending.store(true, std::memory_order_release);  // pairs with report_finished
    const PaError err = Pa_StartStream(stream->pa_stream);
    if (err != paNoError) {
        stream->finish_pending.store(false, std::memory_order_relaxed);
        return err;
    }
    stream->started = true;
    return paNoError;
}

int AudioLibrary::stop_stream(AudioStream* stream) {
    return halt_stream(stream, &Pa_StopStream);
}

int AudioLibrary::abort_stream(AudioStream* stream) {
    return halt_stream(stream, &Pa_AbortStream);
}

int AudioLibrary::close_stream(AudioStream* stream) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    const auto it = std::find_if(s.streams.begin(), s.streams.end(),
                                 [stream](const auto& open) { return open.get() == stream; });
    if (it == s.streams.end())
        return paBadStreamPtr;
    PaError err = paNoError;
    if (stream->backend == AudioStream::Backend::Wasapi) {
        stream->wasapi.reset(); // stops it first when it runs
    } else if (backend_died(s, *stream)) {
        // PortAudio may still call the trampolines: the record lives on.
        s.set_aside.push_back(std::move(*it));
    } else {
        stream->stop_requested = true;
        err = Pa_CloseStream(stream->pa_stream);
    }
    s.streams.erase(it);
    return err;
}

int AudioLibrary::is_stream_active(AudioStream* stream) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (!find_open(s, stream))
        return is_set_aside(s, stream) ? 0 : paBadStreamPtr;
    if (stream->backend == AudioStream::Backend::Wasapi)
        return stream->wasapi->active() ? 1 : 0;
    if (backend_died(s, *stream))
        return 0;
    return Pa_IsStreamActive(stream->pa_stream);
}

std::optional<AudioStreamInfo> AudioLibrary::stream_info(AudioStream* stream) const {
    std::lock_guard lock(state_->mutex);
    if (!find_open(*state_, stream))
        return std::nullopt;
    AudioStreamInfo out;
    if (stream->backend == AudioStream::Backend::Wasapi) {
        out.input_latency = stream->wasapi->input_latency();
        out.output_latency = stream->wasapi->output_latency();
        out.sample_rate = stream->wasapi->config().sample_rate;
        return out;
    }
    const PaStreamInfo* info = Pa_GetStreamInfo(stream->pa_stream);
    if (!info)
        return std::nullopt;
    out.input_latency = info->inputLatency;
    out.output_latency = info->outputLatency;
    out.sample_rate = info->sampleRate;
    return out;
}

int AudioLibrary::stream_host_api_type(AudioStream* stream) const {
    std::lock_guard lock(state_->mutex);
    return find_open(*state_, stream) ? stream->host_api_type : 0;
}

int AudioLibrary::wasapi_device_mix_format(void* buffer, unsigned int size, int device) const {
    std::lock_guard lock(state_->mutex);
    if (state_->initialisations == 0)
        return paNotInitialized;
    return wasapi_host_api::mix_format(*state_, buffer, size, device);
}

int AudioLibrary::wasapi_frames_per_host_buffer(AudioStream* stream, unsigned int* input,
                                                unsigned int* output) const {
    std::lock_guard lock(state_->mutex);
    if (!find_open(*state_, stream))
        return paBadStreamPtr;
    if (stream->backend != AudioStream::Backend::Wasapi)
        return paIncompatibleStreamHostApi;
    const auto frames = static_cast<unsigned int>(stream->wasapi->host_frames());
    if (input)
        *input = stream->wasapi->config().capture_channels > 0 ? frames : 0;
    if (output)
        *output = stream->wasapi->config().render_channels > 0 ? frames : 0;
    return paNoError;
}

int AudioLibrary::wasapi_device_endpoint(int device, std::string* endpoint_id) const {
    std::lock_guard lock(state_->mutex);
    const sim::EndpointSpec* endpoint = nullptr;
    if (const int err = wasapi_host_api::device_endpoint(*state_, device, &endpoint))
        return err;
    if (endpoint_id)
        *endpoint_id = endpoint->id;
    return paNoError;
}

int AudioLibrary::wasapi_device_role(int device) const {
    std::lock_guard lock(state_->mutex);
    const sim::EndpointSpec* endpoint = nullptr;
    if (const int err = wasapi_host_api::device_endpoint(*state_, device, &endpoint))
        return err;
    return static_cast<int>(endpoint->form_factor);
}

int AudioLibrary::open_stream_count() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->streams.size());
}

void AudioLibrary::inject_backend_inactive_for_test(AudioStream* stream) {
    std::lock_guard lock(state_->mutex);
    if (find_open(*state_, stream))
        stream->injected_inactive = true;
}

} // namespace sorvel
