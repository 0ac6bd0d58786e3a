// The audio-library facade over PortAudio: loading and initialisation, holders and lists. Its
// streams live in audio_library_streams.cpp; with audio_library_portaudio.h, the only files of
// the project that see <portaudio.h>. The simulated WASAPI host interface lives in
// wasapi_host_api.cpp.
#include "engine/devices/audio_library_portaudio.h"
#include "engine/devices/quiet_backends.h"
#include "engine/platform/bounded_call.h"
#include "engine/platform/jack_library_gate.h"
#include "engine/platform/jack_server_identity.h"
#include "engine/platform/leak_check.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

namespace sorvel {

using portaudio_side::close_all_streams;
using portaudio_side::collect_closed_streams;
using portaudio_side::ready;
using portaudio_side::settle_owed_terminations;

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

using portaudio_side::call_in_copy;
using portaudio_side::kAnswerBudget;
using portaudio_side::kConfirmBudget;
using portaudio_side::Reach;
using portaudio_side::tidy_set_aside_streams;
using portaudio_side::unusable_reason;

// Initialising and terminating wait on a JACK server (and initialising probes every ALSA card);
// one that does not return in time breaks its copy.
constexpr auto kInitialiseBudget = std::chrono::seconds(10);
constexpr auto kTerminateBudget = std::chrono::seconds(2);

bool has_jack_host_api(const PortAudioInstance& pa) {
    for (PaHostApiIndex i = 0; i < std::max(pa.Pa_GetHostApiCount(), 0); ++i)
        if (const PaHostApiInfo* info = pa.Pa_GetHostApiInfo(i); info && info->type == paJACK)
            return true;
    return false;
}

// Runs Pa_Initialize or Pa_Terminate of one copy, which probe the back ends; none when the call
// was given up on (the copy is then broken).
std::optional<PaError> whole_library_call(PortAudioInstance& pa, PaError (*call)(),
                                          std::chrono::milliseconds budget, Reach reach) {
    // Probing prints what it does not find; the scope lasts as long as the wait.
    ScopedQuietBackends quiet;
    // What a copy's initialisation allocates, its termination frees. A copy set down with its
    // server gone is never terminated (PortAudio would close clients libjack already dropped);
    // its code, and with it the only reference to those few kilobytes, is given back unended
    // (retire_copy).
    const BoundedResult done = call_in_copy(
        pa, budget, reach,
        [call] {
            const KnownLeakScope given_up_with_the_copy;
            return call();
        },
        JackLibraryGate::Use::ClientOpens);
    if (!done.returned())
        pa.broken = true;
    return done.value;
}

// Matches the watch, opened before the copy initialised, to what the copy found. A copy
// without JACK needs no watch, which is closed while its server answers. A copy that found a
// JACK server its watch did not (one that started, or failed, in between) cannot be told to
// have lost it: it is taken as lost now, and its next use takes a fresh copy.
void settle_watch(PortAudioInstance& pa) {
    if (has_jack_host_api(pa)) {
        if (!pa.watch.is_open())
            pa.watch.note_lost();
        return;
    }
    if (pa.watch.is_open() && pa.watch.confirm_alive(kAnswerBudget))
        pa.watch.close();
}

// Initialises one copy; false when the call was given up on (the copy is then broken).
bool initialise_copy(AudioLibrary::State& s, PortAudioInstance& pa, PaError& err)
    REQUIRES(s.mutex) {
    // A test's stand-ins for an initialisation that missed the server (see
    // fail_initialisations_for_test).
    using Missed = AudioLibrary::MissedInitialisation;
    bool refuse_jack_clients = false;
    bool fail_activation_check = false;
    if (s.initialisations_to_fail > 0) {
        --s.initialisations_to_fail;
        if (s.initialisations_missed == Missed::Fails) {
            err = paUnanticipatedHostError;
            return true;
        }
        refuse_jack_clients = s.initialisations_missed == Missed::FindsNoJack;
        fail_activation_check = s.initialisations_missed == Missed::FailsACheck;
    }
    pa.refuse_jack_clients.store(refuse_jack_clients, std::memory_order_relaxed);
    pa.fail_activation_check.store(fail_activation_check, std::memory_order_relaxed);
    const std::optional<PaError> done =
        whole_library_call(pa, pa.Pa_Initialize, kInitialiseBudget, Reach::CopyOnly);
    pa.refuse_jack_clients.store(false, std::memory_order_relaxed);
    pa.fail_activation_check.store(false, std::memory_order_relaxed);
    if (!done)
        return false;
    err = *done;
    return true;
}

// Ends one copy through the library, once nothing of it is left set aside or running and its
// server answers within `answer_budget`; false, changing nothing, otherwise. The copy's watch
// stays open: the copy is initialised again against the same server (a server replaced meanwhile
// makes the watch lost and the copy gone), and its libjack keeps its view of the server, which
// its last client's close would give up and the next open set up again. The last holder's end
// closes it (end_initialisation).
bool terminate_copy(AudioLibrary::State& s, PortAudioInstance& pa,
                    std::chrono::milliseconds answer_budget, PaError& err) REQUIRES(s.mutex) {
    // PortAudio asserts when its JACK client cannot be closed: the server must answer first.
    if (pa.gone() || !tidy_set_aside_streams(s, pa, answer_budget) || pa.busy() ||
        !pa.watch.confirm_alive(answer_budget))
        return false;
    const std::optional<PaError> done =
        whole_library_call(pa, pa.Pa_Terminate, kTerminateBudget, Reach::JackClient);
    // A copy whose server died meanwhile was not ended (or not for certain): it is set down.
    if (!done || pa.gone())
        return false;
    pa.initialised = false;
    err = *done;
    return true;
}

// A copy set down earlier while its server did not answer, ended now that it does, to serve
// again; null when there is none.
PortAudioInstance* recover_set_down_copy(AudioLibrary::State& s) REQUIRES(s.mutex) {
    for (const auto& pa : s.instances) {
        PaError ignored = paNoError;
        if (pa->initialised && terminate_copy(s, *pa, kAnswerBudget, ignored))
            return pa.get();
    }
    return nullptr;
}

// Initialises the copy in use (loading one when there is none) and takes its tables. A copy
// whose initialisation never returns, or fails once its JACK server went away in the middle of
// it (PortAudio then fails the whole initialisation), is replaced by a fresh one, once. One that
// missed a JACK server which listens once it is done (its initialisation failed, or it came
// without JACK: the server started or was replaced meanwhile, or, just started or loaded, it
// refused PortAudio's client or its activation for a moment) is initialised once more, so that
// the open or refresh that made it meets a running server. A copy whose initialisation failed
// is never ready: the lists hold no PortAudio device, and the next renewal tries again (with the
// same copy while its server lives on).
PaError initialise_portaudio(AudioLibrary::State& s) REQUIRES(s.mutex) {
    if (s.pa && !s.pa->initialised && s.pa->gone())
        s.pa = nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Asked only of a copy that missed JACK, and only before the last attempt.
        const auto once_more_for_jack = [attempt] {
            return attempt == 0 && JackServerIdentity::listening();
        };
        if (!s.pa)
            s.pa = recover_set_down_copy(s);
        if (!s.pa)
            s.pa = portaudio_side::load_copy(s);
        if (!s.pa)
            return paNotInitialized;
        PortAudioInstance& pa = *s.pa;
        if (!pa.initialised) {
            // The watch connects first, so that it watches the server the copy's JACK client
            // connects to or one that died before it: a server lost during the initialisation
            // then marks the copy gone instead of leaving it talking to a dead server.
            pa.watch.open();
            PaError err = paNoError;
            if (!initialise_copy(s, pa, err)) {
                s.pa = nullptr;
                continue;
            }
            if (err != paNoError) {
                if (pa.gone()) {
                    s.pa = nullptr;
                    continue;
                }
                if (once_more_for_jack())
                    continue;
                return err;
            }
            pa.initialised = true;
            settle_watch(pa);
            if (has_jack_host_api(pa)) {
                s.jack_server_awaited = false;
            } else if (once_more_for_jack()) {
                // Ended first; one that cannot be ended now is set down as a renewal sets it.
                PaError ignored = paNoError;
                if (!terminate_copy(s, pa, kAnswerBudget, ignored))
                    s.pa = nullptr;
                continue;
            }
        }
        s.pa_host_api_count = std::max(pa.Pa_GetHostApiCount(), 0);
        s.pa_device_count = std::max(pa.Pa_GetDeviceCount(), 0);
        return paNoError;
    }
    return paNotInitialized;
}

// Ends the copy in use. A copy that lost its server or broke, or whose server does not answer,
// is set down as it is (never called again, unless its server answers at a later
// initialisation) and the next initialisation takes another.
PaError terminate_portaudio(AudioLibrary::State& s) REQUIRES(s.mutex) {
    PortAudioInstance* pa = ready(s);
    if (!pa)
        return paNoError;
    // A server too slow to answer now only sets the copy down: the next initialisation ends it
    // then, with more patience.
    PaError err = paNoError;
    if (terminate_copy(s, *pa, kConfirmBudget, err))
        return err;
    if (pa->gone() && has_jack_host_api(*pa))
        s.jack_server_awaited = true;
    // A copy whose server is gone, or whose client its server shut down, is never used again:
    // its clients are ended through its own libjack once nothing of it runs.
    s.pa = nullptr;
    portaudio_side::release_set_down_copies(s);
    return paNoError;
}

// Ends (or sets down) the copy in use and initialises one in its place, the holders keeping
// their counts: the library stays initialised for them, with no PortAudio device should the
// initialisation fail.
PaError renew_portaudio(AudioLibrary::State& s) REQUIRES(s.mutex) {
    terminate_portaudio(s);
    wasapi_host_api::drop_snapshot(s);
    s.pa_host_api_count = 0;
    s.pa_device_count = 0;
    const PaError err = initialise_portaudio(s);
    wasapi_host_api::take_snapshot(s);
    // Copies set down earlier, whose calls or server held them then, may be given back now.
    portaudio_side::release_set_down_copies(s);
    return err;
}

// Whether the copy in use must be renewed before it serves a JACK stream, with no stream open:
// none is ready (an initialisation or renewal failed), it lost its server or broke, it was made
// while no JACK server ran and one listens now, or calls it gave up on still run while its
// server answers. Closes the streams it set aside on a server that lives on meanwhile.
bool renewal_due(AudioLibrary::State& s) REQUIRES(s.mutex) {
    PortAudioInstance* pa = ready(s);
    if (!pa || pa->gone())
        return true;
    if (!has_jack_host_api(*pa) && JackServerIdentity::listening())
        return true;
    if (tidy_set_aside_streams(s, *pa, kAnswerBudget) && !pa->busy())
        return false;
    // A paused server would hold a fresh copy's initialisation as well: wait for it.
    return pa->watch.confirm_alive(kAnswerBudget) || pa->gone();
}

// Gives back one initialisation; the last one of the process terminates the library, every
// stream still open going with it.
PaError end_initialisation(AudioLibrary::State& s) REQUIRES(s.mutex) {
    if (--s.initialisations > 0)
        return paNoError;
    close_all_streams(s);
    wasapi_host_api::drop_snapshot(s);
    s.pa_host_api_count = 0;
    s.pa_device_count = 0;
    const PaError err = terminate_portaudio(s);
    // With no holder left the copy watches no server: its watch is closed (while the server
    // answers), so that libjack joins the client's threads. Left open, they would end on their
    // own once the server stops, and stay unjoined for the life of the process.
    if (s.pa && !s.pa->initialised && s.pa->watch.is_open() && !s.pa->gone() &&
        s.pa->watch.confirm_alive(kConfirmBudget))
        s.pa->watch.close();
    return err;
}

} // namespace

void portaudio_side::settle_owed_terminations(AudioLibrary::State& s) {
    for (int owed = s.owed_terminations.exchange(0, std::memory_order_relaxed); owed > 0; --owed)
        if (s.initialisations > 0)
            end_initialisation(s);
}

bool portaudio_side::renew_for_open(AudioLibrary::State& s, const AudioStreamParameters* input,
                                    const AudioStreamParameters* output,
                                    AudioStreamParameters& input_again,
                                    AudioStreamParameters& output_again) {
    PortAudioInstance* pa = s.pa;
    if (!pa || !pa->initialised || !pa->gone() || !s.streams_under_facade().empty() ||
        !JackServerIdentity::listening())
        return false;
    // A call given up on that still waits on the copy's server tells of a server that is paused
    // (a paused one listens too), which would hold the fresh copy's initialisation for its whole
    // budget, twice: unless it answers now, the open fails instead. A server that replaced the
    // copy's is asked by the fresh copy.
    if (pa->busy() && !pa->watch.lost() && !pa->watch.confirm_alive(kAnswerBudget))
        return false;
    // The names are read before the renewal, which may give the old copy's tables back.
    auto jack_device_name = [pa](const AudioStreamParameters* side) -> std::optional<std::string> {
        const PaDeviceInfo* device = side ? pa->Pa_GetDeviceInfo(side->device) : nullptr;
        const PaHostApiInfo* api = device ? pa->Pa_GetHostApiInfo(device->hostApi) : nullptr;
        if (!api || api->type != paJACK || !device->name)
            return std::nullopt;
        return std::string(device->name);
    };
    const std::optional<std::string> in_name = jack_device_name(input);
    const std::optional<std::string> out_name = jack_device_name(output);
    if ((input && !in_name) || (output && !out_name))
        return false;
    renew_portaudio(s);
    const PortAudioInstance* fresh = ready(s);
    if (!fresh)
        return false;
    const PaDeviceIndex count = s.pa_device_count;
    auto same_device = [fresh, count](const AudioStreamParameters* side,
                                      const std::optional<std::string>& name,
                                      AudioStreamParameters& again) {
        if (!side)
            return true;
        for (PaDeviceIndex d = 0; d < count; ++d) {
            const PaDeviceInfo* device = fresh->Pa_GetDeviceInfo(d);
            const PaHostApiInfo* api = device ? fresh->Pa_GetHostApiInfo(device->hostApi) : nullptr;
            if (api && api->type == paJACK && device->name && *name == device->name) {
                again = *side;
                again.device = d;
                return true;
            }
        }
        return false;
    };
    return same_device(input, in_name, input_again) && same_device(output, out_name, output_again);
}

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
    State& s = *state_;
    const RuledLock lock(s.mutex);
    settle_owed_terminations(s);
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
    State& s = *state_;
    // A holder that ends (an engine deleted) waits for the facade mutex no longer than a stop or a
    // close does: its termination is then owed, made by the next call that holds the mutex.
    portaudio_side::BoundedFacadeLock lock(s);
    if (!lock.take([] { return true; })) {
        if (holder.count_ <= 0)
            return paNotInitialized;
        --holder.count_;
        s.owed_terminations.fetch_add(1, std::memory_order_relaxed);
        return paNoError;
    }
    settle_owed_terminations(s);
    if (holder.count_ <= 0 || s.initialisations <= 0)
        return paNotInitialized;
    --holder.count_;
    return end_initialisation(s);
}

bool AudioLibrary::renew_after_server_loss() {
    State& s = *state_;
    const RuledLock lock(s.mutex);
    settle_owed_terminations(s);
    collect_closed_streams(s);
    portaudio_side::release_set_down_copies(s);
    if (s.initialisations == 0 || !s.streams_under_facade().empty() || !renewal_due(s))
        return false;
    renew_portaudio(s);
    return true;
}

bool AudioLibrary::refresh_devices() {
    State& s = *state_;
    const RuledLock lock(s.mutex);
    settle_owed_terminations(s);
    collect_closed_streams(s);
    if (s.initialisations == 0 || !s.streams_under_facade().empty())
        return false;
    // A paused server would hold the initialisation: the tables are read once it answers.
    if (PortAudioInstance* pa = ready(s);
        pa && !pa->gone() && !pa->watch.confirm_alive(kAnswerBudget) && !pa->gone())
        return false;
    renew_portaudio(s);
    // A JACK server that listens and is not listed is a refresh left undone.
    const PortAudioInstance* pa = ready(s);
    return pa && (has_jack_host_api(*pa) || !JackServerIdentity::listening());
}

std::string AudioLibrary::server_loss_text() const {
    const State& s = *state_;
    const RuledLock lock(s.mutex);
    const char* reason = s.pa ? unusable_reason(s, *s.pa) : nullptr;
    // A call's own cause says more than the copy's state, and names the server.
    if (reason == portaudio_side::kStoppedAnswering)
        return portaudio_side::last_call_cause()
                   ? portaudio_side::last_call_cause()
                   : portaudio_side::no_answer_text(
                         "the audio library reconnects once every stream is closed");
    if (!reason && s.jack_server_awaited)
        reason = "the JACK server was lost; its devices are listed again once it runs";
    if (!reason && s.initialisations > 0 && !ready(s))
        reason = "the audio library failed to initialise again; the next device refresh or "
                 "stream open tries once more";
    if (!reason)
        reason = portaudio_side::last_call_cause();
    return reason ? reason : "";
}

bool AudioLibrary::held_by_others(const AudioLibraryHolder& holder) const {
    State& s = *state_;
    const RuledLock lock(s.mutex);
    settle_owed_terminations(s);
    return s.initialisations > holder.count_;
}

bool AudioLibrary::initialised() const {
    State& s = *state_;
    const RuledLock lock(s.mutex);
    settle_owed_terminations(s);
    return s.initialisations > 0;
}

bool AudioLibrary::backend_pinned() const {
    const State& s = *state_;
    const RuledLock lock(s.mutex);
    // A copy that lost its server or broke is replaced at the next use; only streams set aside
    // and calls given up on hold it.
    return s.pa && unusable_reason(s, *s.pa) == portaudio_side::kStoppedAnswering;
}

// ---- lists ---------------------------------------------------------------------------------

int AudioLibrary::host_api_count() const {
    const State& s = *state_;
    const RuledLock lock(s.mutex);
    if (s.initialisations == 0)
        return paNotInitialized;
    return s.pa_host_api_count + 1;
}

int AudioLibrary::default_host_api() const {
    const State& s = *state_;
    const RuledLock lock(s.mutex);
    if (s.initialisations == 0)
        return paNotInitialized;
    const PortAudioInstance* pa = ready(s);
    const PaHostApiIndex pa_default =
        pa && s.pa_host_api_count > 0 ? pa->Pa_GetDefaultHostApi() : -1;
    return pa_default >= 0 ? pa_default : s.wasapi_host_api_index();
}

std::optional<AudioHostApiRecord> AudioLibrary::host_api_info(int host_api) const {
    const State& s = *state_;
    const RuledLock lock(s.mutex);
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
    const State& s = *state_;
    const RuledLock lock(s.mutex);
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
    const State& s = *state_;
    const RuledLock lock(s.mutex);
    if (s.initialisations == 0)
        return paNotInitialized;
    return s.pa_device_count + static_cast<int>(s.wasapi_devices.size());
}

int AudioLibrary::default_input_device() const {
    const State& s = *state_;
    const RuledLock lock(s.mutex);
    if (s.initialisations == 0)
        return paNoDevice;
    if (const PaDeviceIndex d = ready(s) ? s.pa->Pa_GetDefaultInputDevice() : paNoDevice; d >= 0)
        return d;
    return s.wasapi_default_input >= 0 ? s.wasapi_device_base() + s.wasapi_default_input
                                       : paNoDevice;
}

int AudioLibrary::default_output_device() const {
    const State& s = *state_;
    const RuledLock lock(s.mutex);
    if (s.initialisations == 0)
        return paNoDevice;
    if (const PaDeviceIndex d = ready(s) ? s.pa->Pa_GetDefaultOutputDevice() : paNoDevice; d >= 0)
        return d;
    return s.wasapi_default_output >= 0 ? s.wasapi_device_base() + s.wasapi_default_output
                                        : paNoDevice;
}

std::optional<AudioDeviceRecord> AudioLibrary::device_info(int device) const {
    const State& s = *state_;
    const RuledLock lock(s.mutex);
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

void AudioLibrary::fail_initialisations_for_test(int count, MissedInitialisation missed) {
    State& s = *state_;
    const RuledLock lock(s.mutex);
    s.initialisations_to_fail = count;
    s.initialisations_missed = missed;
}

bool AudioLibrary::drop_jack_client_for_test(LibraryCheck handler_check) {
    State& s = *state_;
    const RuledLock lock(s.mutex);
    PortAudioInstance* pa = ready(s);
    // Acquire pairs with the release stores in watch_library_client.
    if (!pa || !pa->library_on_shutdown.load(std::memory_order_acquire))
        return false;
    // Relaxed: read by the relay below, on this thread.
    pa->fail_shutdown_check.store(handler_check == LibraryCheck::Fails, std::memory_order_relaxed);
    portaudio_side::relay_client_shutdown(pa);
    return true;
}

bool AudioLibrary::fail_next_jack_call_check_for_test() {
    State& s = *state_;
    const RuledLock lock(s.mutex);
    PortAudioInstance* pa = ready(s);
    if (!pa)
        return false;
    pa->fail_next_check.store(true, std::memory_order_relaxed); // read by the next call only
    return true;
}

bool AudioLibrary::library_check_failed_for_test() const {
    const State& s = *state_;
    const RuledLock lock(s.mutex);
    return std::any_of(s.instances.begin(), s.instances.end(), [](const auto& pa) {
        // Acquire pairs with the release increment of the call that failed it.
        return pa->failed_checks.load(std::memory_order_acquire) > 0;
    });
}

std::string AudioLibrary::error_text(int error) const {
    State& s = *state_;
    const RuledLock lock(s.mutex);
    // The texts are the library's constants, read without initialising it; one copy's serve
    // every copy, and the text is copied out before the lock goes, since a copy's code may be
    // given back after. Loaded here, a copy becomes the one the next initialisation uses.
    PortAudioInstance* pa = s.pa;
    for (const auto& copy : s.instances)
        if (!pa && !copy->retired)
            pa = copy.get();
    if (!pa)
        pa = s.pa = portaudio_side::load_copy(s);
    if (pa) {
        const char* text = pa->Pa_GetErrorText(error);
        return text ? text : "Unknown error";
    }
    // Only the loader knows why (a library that is not installed, say).
    if (!s.load_failure.empty())
        return "the audio library could not be loaded: " + s.load_failure;
    return "Unknown error";
}

void AudioLibrary::load_library_for_test(const std::string& soname) {
    State& s = *state_;
    const RuledLock lock(s.mutex);
    s.library_name = soname;
}

int AudioLibrary::wasapi_device_mix_format(void* buffer, unsigned int size, int device) const {
    const State& s = *state_;
    const RuledLock lock(s.mutex);
    if (s.initialisations == 0)
        return paNotInitialized;
    return wasapi_host_api::mix_format(s, buffer, size, device);
}

int AudioLibrary::wasapi_device_endpoint(int device, std::string* endpoint_id) const {
    const State& s = *state_;
    const RuledLock lock(s.mutex);
    const sim::EndpointSpec* endpoint = nullptr;
    if (const int err = wasapi_host_api::device_endpoint(s, device, &endpoint))
        return err;
    if (endpoint_id)
        *endpoint_id = endpoint->id;
    return paNoError;
}

int AudioLibrary::wasapi_device_role(int device) const {
    const State& s = *state_;
    const RuledLock lock(s.mutex);
    const sim::EndpointSpec* endpoint = nullptr;
    if (const int err = wasapi_host_api::device_endpoint(s, device, &endpoint))
        return err;
    return static_cast<int>(endpoint->form_factor);
}

} // namespace sorvel