// The audio-library facade over PortAudio: loading and initialisation, holders and lists. Its
// streams live in audio_library_streams.cpp; with audio_library_portaudio.h, the only files of
// the project that see <portaudio.h>. The simulated WASAPI host interface lives in
// wasapi_host_api.cpp.
#include "engine/devices/audio_library_portaudio.h"
#include "engine/devices/bounded_call.h"
#include "engine/devices/quiet_backends.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace sorvel {

using portaudio_side::close_all_streams;
using portaudio_side::ready;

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

// Terminating waits on a JACK server; one that does not return in time spoils its copy.
constexpr auto kTerminateBudget = std::chrono::seconds(2);
constexpr auto kConfirmBudget = std::chrono::milliseconds(200);

// Runs one PortAudio call that probes the back ends (initialise, terminate) quietly.
template <class Call>
PaError quiet_call(Call call) {
    ScopedQuietBackends quiet;
    return call();
}

// Loads PortAudio: the system's copy first, a fresh copy after one was spoilt.
PortAudioInstance* load_instance(AudioLibrary::State& s) {
    auto made = std::make_unique<PortAudioInstance>();
    std::string error;
    void* library = load_shared_library(kPortAudioLibrary, !s.instances.empty(), &error);
    if (!library || !made->bind(library)) {
        std::fprintf(stderr, "AudioLibrary: cannot load %s: %s\n", kPortAudioLibrary,
                     error.empty() ? "a call is missing" : error.c_str());
        return nullptr;
    }
    s.instances.push_back(std::move(made));
    return s.instances.back().get();
}

bool has_jack_host_api(const PortAudioInstance& pa) {
    for (PaHostApiIndex i = 0; i < std::max(pa.Pa_GetHostApiCount(), 0); ++i)
        if (const PaHostApiInfo* info = pa.Pa_GetHostApiInfo(i); info && info->type == paJACK)
            return true;
    return false;
}

// Initialises the copy in use (loading one when there is none) and takes its tables.
PaError initialise_portaudio(AudioLibrary::State& s) {
    if (!s.pa)
        s.pa = load_instance(s);
    if (!s.pa)
        return paNotInitialized;
    PortAudioInstance& pa = *s.pa;
    if (!pa.initialised) {
        if (const PaError err = quiet_call([&] { return pa.Pa_Initialize(); }); err != paNoError)
            return err;
        pa.initialised = true;
        if (has_jack_host_api(pa))
            pa.watch.open();
    }
    s.pa_host_api_count = std::max(pa.Pa_GetHostApiCount(), 0);
    s.pa_device_count = std::max(pa.Pa_GetDeviceCount(), 0);
    return paNoError;
}

// Ends the copy in use. A copy that lost its server or is spoilt, or whose server does not
// answer, is left as it is (never called again) and the next initialisation loads a fresh one.
PaError terminate_portaudio(AudioLibrary::State& s) {
    PortAudioInstance* pa = ready(s);
    if (!pa)
        return paNoError;
    // PortAudio asserts when its JACK client cannot be closed: the server must answer first.
    if (!pa->lost() && pa->watch.confirm_alive(kConfirmBudget)) {
        const std::optional<int> done =
            run_bounded([call = pa->Pa_Terminate] { return quiet_call(call); }, kTerminateBudget);
        if (done) {
            pa->initialised = false;
            pa->watch.close();
            return *done;
        }
    }
    // Its watch stays open too: libjack may crash closing a client whose server is gone.
    pa->spoilt = true;
    s.pa = nullptr;
    return paNoError;
}

} // namespace

PortAudioInstance* portaudio_side::ready(const AudioLibrary::State& s) {
    return s.pa && s.pa->initialised ? s.pa : nullptr;
}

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
        if (const PaError err = initialise_portaudio(s); err != paNoError)
            return err;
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
    close_all_streams(s);
    wasapi_host_api::drop_snapshot(s);
    s.pa_host_api_count = 0;
    s.pa_device_count = 0;
    return terminate_portaudio(s);
}

bool AudioLibrary::renew_after_server_loss() {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (s.initialisations == 0 || !s.streams.empty() || !s.pa || !s.pa->lost())
        return false;
    terminate_portaudio(s);
    wasapi_host_api::drop_snapshot(s);
    s.pa_host_api_count = 0;
    s.pa_device_count = 0;
    // The holders keep their counts: the library stays initialised for them, on the new copy
    // (with no PortAudio devices should it fail to initialise).
    initialise_portaudio(s);
    wasapi_host_api::take_snapshot(s);
    return true;
}

std::string AudioLibrary::server_loss_text() const {
    std::lock_guard lock(state_->mutex);
    const State& s = *state_;
    if (!s.pa || !s.pa->lost())
        return {};
    if (s.pa->watch.lost())
        return "the JACK server was lost; the audio library reconnects once every stream is "
               "closed";
    return "the audio server stopped answering; the audio library reconnects once every "
           "stream is closed";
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
    return state_->pa && state_->pa->lost();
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
    const PortAudioInstance* pa = ready(s);
    const PaHostApiIndex pa_default =
        pa && s.pa_host_api_count > 0 ? pa->Pa_GetDefaultHostApi() : -1;
    return pa_default >= 0 ? pa_default : s.wasapi_host_api_index();
}

std::optional<AudioHostApiRecord> AudioLibrary::host_api_info(int host_api) const {
    std::lock_guard lock(state_->mutex);
    const State& s = *state_;
    if (s.initialisations == 0 || host_api < 0)
        return std::nullopt;
    if (host_api == s.wasapi_host_api_index())
        return wasapi_host_api::host_api_record(s);
    if (host_api > s.pa_host_api_count || !ready(s))
        return std::nullopt;
    const PaHostApiInfo* info = s.pa->Pa_GetHostApiInfo(host_api);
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
    return ready(s) ? s.pa->Pa_HostApiDeviceIndexToDeviceIndex(host_api, index) : paInvalidHostApi;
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
    if (const PaDeviceIndex d = ready(s) ? s.pa->Pa_GetDefaultInputDevice() : paNoDevice; d >= 0)
        return d;
    return s.wasapi_default_input >= 0 ? s.wasapi_device_base() + s.wasapi_default_input
                                       : paNoDevice;
}

int AudioLibrary::default_output_device() const {
    std::lock_guard lock(state_->mutex);
    const State& s = *state_;
    if (s.initialisations == 0)
        return paNoDevice;
    if (const PaDeviceIndex d = ready(s) ? s.pa->Pa_GetDefaultOutputDevice() : paNoDevice; d >= 0)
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
    if (!s.is_pa_device(device) || !ready(s))
        return std::nullopt;
    const PaDeviceInfo* info = s.pa->Pa_GetDeviceInfo(device);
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
    State& s = *state_;
    // The texts are the library's constants, read without initialising it; the first copy's
    // serve every copy. Loaded here, it becomes the copy the next initialisation uses.
    if (s.instances.empty())
        s.pa = load_instance(s);
    const PortAudioInstance* pa = s.instances.empty() ? nullptr : s.instances[0].get();
    return pa ? pa->Pa_GetErrorText(error) : "Unknown error";
}

int AudioLibrary::wasapi_device_mix_format(void* buffer, unsigned int size, int device) const {
    std::lock_guard lock(state_->mutex);
    if (state_->initialisations == 0)
        return paNotInitialized;
    return wasapi_host_api::mix_format(*state_, buffer, size, device);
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

} // namespace sorvel