// The audio-library facade's streams over PortAudio: the trampolines, the calls that wait on a
// server with a bounded wait, streams set aside, and the watchdog that marks running streams
// lost.
#include "engine/devices/audio_library_portaudio.h"
#include "engine/platform/bounded_call.h"
#include "engine/platform/clock.h"
#include "engine/platform/interpreter_rule.h"
#include "engine/platform/jack_library_gate.h"
#include "engine/platform/thread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

namespace sorvel {

using portaudio_side::call_budget;
using portaudio_side::call_in_copy;
using portaudio_side::kAnswerBudget;
using portaudio_side::kConfirmBudget;
using portaudio_side::keep_for_the_process;
using portaudio_side::note_call_cause;
using portaudio_side::reach_of;
using portaudio_side::ready;
using portaudio_side::tidy_set_aside_streams;
using portaudio_side::unusable_reason;

namespace {

// An open or a start that waits longer is given up on.
constexpr auto kOpenBudget = std::chrono::milliseconds(5000);
// A running stream whose last block is older than this plus one of its blocks is not handed to
// a call that waits on its server: the server is paused or gone, and the call would wait with it.
constexpr std::uint64_t kQuietNs = 250'000'000;
// A running stream without a block for this long, and for this many of its blocks, lost its
// server.
constexpr std::uint64_t kLostNs = 500'000'000;
constexpr std::uint64_t kLostBlocks = 3;
constexpr auto kWatchdogPeriod = std::chrono::milliseconds(40);
// How long a control thread that sets a stream aside waits for a trampoline already past its
// set-aside check. The trampoline runs the engine's whole block, which a slow plug-in can hold
// far longer than this; the record stays, and the engine that owns the callback waits for it
// (callbacks_running) before it frees anything the block reaches.
constexpr auto kTrampolineWait = std::chrono::milliseconds(200);

std::uint64_t lost_after_ns(const AudioStream& stream) {
    return std::max(kLostNs, kLostBlocks * stream.block_ns);
}

std::uint64_t quiet_after_ns(const AudioStream& stream) {
    return kQuietNs + stream.block_ns;
}

// Counts a trampoline in for the length of its body.
class TrampolineScope {
public:
    explicit TrampolineScope(AudioStream& stream) : stream_(stream) {
        // Sequentially consistent: pairs with set_aside_stream's store of the flag and load of
        // this count.
        stream_.in_trampoline.fetch_add(1, std::memory_order_seq_cst);
    }
    ~TrampolineScope() {
        stream_.in_trampoline.fetch_sub(1, std::memory_order_release); // pairs with the wait
    }
    TrampolineScope(const TrampolineScope&) = delete;
    TrampolineScope& operator=(const TrampolineScope&) = delete;

private:
    AudioStream& stream_;
};

// ---- PortAudio trampolines ---------------------------------------------------------------
// [audio] PortAudio's callback thread. A stream set aside no longer reaches the engine: it
// only asks PortAudio to stop.
int pa_callback(const void* input, void* output, unsigned long frames,
                const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags, void* user) {
    auto* stream = static_cast<AudioStream*>(user);
    const TrampolineScope inside(*stream);
    // Sequentially consistent: see TrampolineScope.
    if (stream->set_aside.load(std::memory_order_seq_cst))
        return paAbort;
    stream->last_callback_ns.store(steady_now_ns(), std::memory_order_relaxed);
    // Halted without the library: silence until the library's own stop (see AudioStream::muted).
    // Sequentially consistent: see TrampolineScope.
    if (stream->muted.load(std::memory_order_seq_cst)) {
        if (output)
            std::memset(output, 0,
                        frames * static_cast<unsigned long>(stream->output_channels) *
                            sizeof(float));
        return paContinue;
    }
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

// [audio] or [control] PortAudio's stream-finished notification; a stream set aside was
// reported finished when it was set aside.
void pa_finished(void* user) {
    auto* stream = static_cast<AudioStream*>(user);
    const TrampolineScope inside(*stream);
    if (!stream->set_aside.load(std::memory_order_seq_cst)) // see TrampolineScope
        stream->report_finished();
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
          const AudioStreamParameters* output) REQUIRES(state.mutex) {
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

AudioStream* find_open(const AudioLibrary::State& s, AudioStream* stream) REQUIRES(s.mutex) {
    return AudioLibrary::State::find_open(s.streams_under_facade(), stream);
}

bool is_set_aside(const AudioLibrary::State& s, AudioStream* stream) REQUIRES(s.mutex) {
    const AudioLibrary::State::StreamList& aside = s.aside_under_facade();
    return std::any_of(aside.begin(), aside.end(),
                       [stream](const auto& record) { return record.get() == stream; });
}

// Waits (at most kTrampolineWait) for a trampoline already past its checks to leave, once the
// caller has raised a flag that keeps later ones from the engine.
void wait_for_trampoline(const AudioStream& stream) {
    const auto until = std::chrono::steady_clock::now() + kTrampolineWait;
    // Acquire pairs with the release decrement in ~TrampolineScope.
    while (stream.in_trampoline.load(std::memory_order_acquire) != 0 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
}

// Takes the stream out of the library's hands: the library is not called with it again (only
// closed, by tidy_set_aside_streams, once its user closed it and its server answers), its
// trampolines stop reaching the engine, and it is reported finished once (a lost device when no
// stop was asked for).
void set_aside_stream(AudioStream& stream) {
    if (!stream.set_aside.exchange(true, std::memory_order_seq_cst)) // see TrampolineScope
        wait_for_trampoline(stream);
    stream.started.store(false, std::memory_order_relaxed);
    stream.report_finished();
}

// Takes the engine off a stream its user halted while another call kept the library, on a
// server that still serves it: its callbacks play silence from now on (a callback already past
// its check is waited for), it counts as stopped by its user, and it is reported finished once,
// as the library's stop reports it. The stream stays with the library, which owes it its stop.
void mute_stream(AudioStream& stream) {
    stream.stop_requested.store(true, std::memory_order_relaxed);
    if (!stream.muted.exchange(true, std::memory_order_seq_cst)) // see TrampolineScope
        wait_for_trampoline(stream);
    stream.report_finished();
}

// Whether a stream's calls reach its copy's JACK side (its client, its server): a JACK stream's
// do; those of a stream of another host interface reach nothing of it (see
// PortAudioInstance::serves_other_host_apis). So only a JACK stream's silence tells of a server
// (paused or gone): a stream of another host interface tells its own device's loss (it goes
// inactive: backend_died), and its blocks may pause on a loaded machine for longer than the
// silences below.
bool on_jack(const AudioStream& stream) {
    return reach_of(stream) == portaudio_side::Reach::JackClient;
}

// Whether a running JACK stream has had no block for the quiet time: its server is paused or
// gone, and a call that waits on it would wait with it.
bool gone_quiet(const AudioStream& stream) {
    if (!on_jack(stream) || !stream.started.load(std::memory_order_relaxed) ||
        stream.stop_requested.load(std::memory_order_relaxed))
        return false;
    const std::uint64_t last = stream.last_callback_ns.load(std::memory_order_relaxed);
    const std::uint64_t now = steady_now_ns();
    return now > last && now - last >= quiet_after_ns(stream);
}

// Whether the copy of a stream may be called with it now: a JACK stream's copy still has its
// server and no call left running in it; another host interface's copy is served whatever its
// JACK side met, so that a JACK call of another engine given up on in the copy halts no healthy
// ALSA stream there.
bool copy_serves(const AudioStream& stream) {
    const PortAudioInstance& pa = *stream.instance;
    return on_jack(stream) ? !pa.gone() && !pa.busy() : pa.serves_other_host_apis();
}

// Whether the copy's JACK server went away under a stream that reaches it: heard from the
// server's notification (or its socket) or from the copy's client being shut down. Read
// holding the list lock alone, as the watchdog reads.
bool jack_side_lost(const AudioStream& stream) {
    // Acquire pairs with the release store in relay_client_shutdown.
    return on_jack(stream) && (stream.instance->watch.told_lost() ||
                               stream.instance->client_dropped.load(std::memory_order_acquire));
}

// Whether a PortAudio stream may still be handed to a call that waits on its server: it is not
// set aside, its copy serves it (copy_serves), and a running stream still gets blocks.
bool answering(const AudioStream& stream) {
    return !stream.set_aside.load(std::memory_order_relaxed) && stream.instance &&
           copy_serves(stream) && !gone_quiet(stream);
}

// The dead-back-end guard. A PortAudio stream that went inactive although it was started, not
// asked to stop and not ended by its callback lost its back end (a JACK server that died).
// PortAudio 19.6 hangs in stop, abort and close on such a stream, so it is set aside.
bool backend_died(AudioStream& stream) {
    if (stream.backend != AudioStream::Backend::PortAudio)
        return false;
    // Relaxed: a value; whoever set it (a call of the stream's owner, the watchdog, a halt
    // without the library) publishes nothing with it.
    if (stream.set_aside.load(std::memory_order_relaxed))
        return true;
    // Acquire pairs with the release store in pa_callback.
    if (!stream.started.load(std::memory_order_relaxed) ||
        stream.stop_requested.load(std::memory_order_relaxed) ||
        stream.callback_ended.load(std::memory_order_acquire))
        return false;
    const int active =
        stream.injected_inactive ? 0 : stream.instance->Pa_IsStreamActive(stream.pa_stream);
    if (active != 0)
        return false;
    set_aside_stream(stream);
    return true;
}

// Runs a stop, abort or close of a PortAudio stream on a thread of its own, for at most the
// call budget. False when the stream had to be set aside instead: its server is paused or
// gone, or the call did not return in time (it may finish later; nothing of ours is freed).
bool bounded_stream_call(AudioStream& stream, PaError (*call)(PaStream*), PaError& result) {
    if (backend_died(stream) || !answering(stream)) {
        set_aside_stream(stream);
        return false;
    }
    // A close asserts when the server is gone (it cannot unregister the stream's ports): the
    // server of a JACK stream must answer first. The watch has normally heard of a death
    // already. A close of another host interface's stream takes it out of the library's list of
    // open streams, which a call left running in the copy (an open) may change as it returns: it
    // waits, set aside, until no call runs (tidy_set_aside_streams).
    const bool closing = call == stream.instance->Pa_CloseStream;
    if (closing && (on_jack(stream) ? !stream.instance->watch.confirm_alive(kConfirmBudget)
                                    : stream.instance->busy())) {
        set_aside_stream(stream);
        return false;
    }
    // A stop of it left running still stops it: nothing more to do.
    if (!closing && stream.halt_under_way.load(std::memory_order_acquire)) // see halt_under_way
        return false;
    const bool halt_off_jack = !closing && !on_jack(stream);
    if (halt_off_jack)
        stream.halt_under_way.store(true, std::memory_order_relaxed); // read by its own thread
    stream.stop_requested.store(true, std::memory_order_relaxed);
    // The record outlives a call left running: a stream set aside is freed only once no call
    // runs in its copy, and one closed while its halt runs is set aside (the copy is busy).
    const BoundedResult done = call_in_copy(
        *stream.instance, call_budget(stream), reach_of(stream),
        [call, pa = stream.pa_stream, closing, halt_off_jack, record = &stream] {
            const PaError err = call(pa);
            if (closing && err == paNoError)
                record->closed_late.store(true, std::memory_order_release); // see closed_late
            if (halt_off_jack)
                record->halt_under_way.store(false, std::memory_order_release); // see the flag
            return err;
        });
    stream.started.store(false, std::memory_order_relaxed);
    // A halt of a stream whose device needs no server, left running on a loaded machine, stops
    // the stream once it returns: its callbacks reach the engine no more meanwhile, and the next
    // start waits for it (wait_for_halt_under_way).
    if (!done.returned() && halt_off_jack && stream.silenceable) {
        mute_stream(stream);
        return false;
    }
    // A call that returned because the server went away is no proof of a usable stream.
    if (!done.returned() || (on_jack(stream) && stream.instance->watch.lost())) {
        set_aside_stream(stream);
        return false;
    }
    result = *done.value;
    return true;
}

// [control, facade mutex] Waits at most `limit` for a halt of the stream left running past its
// bound to return (see AudioStream::halt_under_way); true once none runs.
bool wait_for_halt_under_way(const AudioStream& stream, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // Acquire pairs with the release store of the thread that ran the halt.
    while (stream.halt_under_way.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Marks open PortAudio streams lost when their copy's JACK server went away or no block came for
// the silence that marks a loss while they run; the engine learns it through the finished
// notification. The watchdog runs it holding the list lock only, so that a call holding the
// facade mutex on a server that stopped answering delays no loss: it reads only what the list
// lock keeps (the records, their atomics, and the watch of their copy, which changes only while
// the copy has no stream in the list).
void mark_lost_streams(AudioLibrary::State& s) REQUIRES(s.list_mutex) {
    const std::uint64_t now = steady_now_ns();
    for (const auto& stream : s.streams_under_list()) {
        if (stream->backend != AudioStream::Backend::PortAudio ||
            !stream->started.load(std::memory_order_relaxed) ||
            stream->stop_requested.load(std::memory_order_relaxed) ||
            stream->set_aside.load(std::memory_order_relaxed))
            continue;
        // Acquire pairs with the release store in pa_callback: a callback that ended the
        // stream is no loss.
        if (stream->callback_ended.load(std::memory_order_acquire))
            continue;
        // A block in progress (a slow one) is no silence. Acquire pairs with the release
        // decrement in ~TrampolineScope.
        const bool in_block = stream->in_trampoline.load(std::memory_order_acquire) != 0;
        const std::uint64_t last = stream->last_callback_ns.load(std::memory_order_relaxed);
        const bool silent =
            on_jack(*stream) && !in_block && now > last && now - last >= lost_after_ns(*stream);
        // Every watchdog period: the server is not connected to at that pace.
        if (silent || jack_side_lost(*stream))
            set_aside_stream(*stream);
    }
}

// How often the watchdog closes the streams their users closed while set aside (every this many
// of its periods), and how long it waits then for a server's answer while it holds the facade
// mutex: a paused server keeps that question waiting, and later rounds pass its copy by until the
// question is answered.
constexpr int kTidyPeriods = 5;
constexpr auto kTidyAnswerBudget = std::chrono::milliseconds(50);

// [the watchdog] Closes the streams their users closed while set aside (tidy_set_aside_streams)
// once their server answers, without waiting for the next call into the library: their JACK
// clients' ports and threads leave a living server then, also in an application that makes no
// further call. Only tries the facade mutex: a call that holds it goes first.
void tidy_in_background(AudioLibrary::State& s) EXCLUDES(s.mutex, s.list_mutex) {
    RuledTryLock lock(s.mutex);
    if (!lock.take(LockTake::Try))
        return;
    std::vector<PortAudioInstance*> copies;
    for (const auto& stream : s.aside_under_facade())
        if (std::find(copies.begin(), copies.end(), stream->instance) == copies.end())
            copies.push_back(stream->instance);
    for (PortAudioInstance* pa : copies)
        if (!pa->watch.waiting_for_answer())
            tidy_set_aside_streams(s, *pa, kTidyAnswerBudget);
}

void run_watchdog(AudioLibrary::State& s) {
    set_current_thread_name("sorvel-pa-watch");
    for (int period = 1;; ++period) {
        bool tidy = false;
        {
            const PlainLock lock(s.list_mutex);
            if (s.watchdog_stop)
                return;
            s.watchdog_wake.wait_for(s.list_mutex, kWatchdogPeriod);
            if (s.watchdog_stop)
                return;
            mark_lost_streams(s);
            tidy = period % kTidyPeriods == 0 && !s.aside_under_list().empty();
        }
        if (tidy)
            tidy_in_background(s);
    }
}

// The host-interface type of a PortAudio request's device, or 0.
int request_host_api_type(const PortAudioInstance& pa, const AudioStreamParameters* input,
                          const AudioStreamParameters* output) {
    const PaDeviceInfo* device = pa.Pa_GetDeviceInfo(output ? output->device : input->device);
    const PaHostApiInfo* api = device ? pa.Pa_GetHostApiInfo(device->hostApi) : nullptr;
    return api ? api->type : 0;
}

// A copy that cannot serve a JACK stream (its server is gone or does not answer, or it broke)
// answers for its JACK devices without being asked: its own answer would be an unrelated error
// (an invalid sample rate, say), or a wait on the server.
bool jack_request_refused(const AudioLibrary::State& s, const PortAudioInstance& pa,
                          const AudioStreamParameters* input, const AudioStreamParameters* output)
    REQUIRES(s.mutex) {
    return unusable_reason(s, pa) && request_host_api_type(pa, input, output) == paJACK;
}

// The error of a JACK open or start that failed: one whose server went away meanwhile (the
// library then reports whatever its JACK calls ran into: no memory, a host error) or stopped
// answering reads as an unavailable device.
PaError jack_call_error(PortAudioInstance& pa, PaError err) {
    if (err == paNoError)
        return err;
    if (pa.gone())
        return paDeviceUnavailable;
    if (!pa.watch.confirm_alive(kConfirmBudget)) {
        portaudio_side::note_no_answer();
        return paDeviceUnavailable;
    }
    return err;
}

// A JACK server that does not answer an open or a start in time is paused, or still ending: a
// terminated server can take seconds to close its socket while it tells its clients. The call
// fails either way; a further wait for the loss lets its error name a server that ended.
constexpr auto kLossVerdictWait = std::chrono::milliseconds(3000);

void settle_loss_verdict(PortAudioInstance& pa) {
    if (!pa.watch.lost())
        pa.watch.wait_for_loss(kLossVerdictWait);
}

// Whether the server of a JACK open or start answers now (see settle_loss_verdict).
bool answers_for_call(PortAudioInstance& pa) {
    if (pa.watch.confirm_alive(kAnswerBudget))
        return true;
    settle_loss_verdict(pa);
    portaudio_side::note_no_answer();
    return false;
}

// Opens the PortAudio side of `made`. An open left running (on a server that stopped answering
// in the middle of it) breaks the copy and keeps the record for the process, since the library
// may still open the stream and call its trampolines.
PaError open_pa_stream(AudioLibrary::State& s, std::unique_ptr<AudioStream>& made,
                       const AudioStreamParameters* input, const AudioStreamParameters* output,
                       double sample_rate, unsigned long frames_per_buffer, unsigned long flags)
    REQUIRES(s.mutex) {
    PortAudioInstance* pa = ready(s);
    if (!pa)
        return paNotInitialized;
    made->host_api_type = request_host_api_type(*pa, input, output);
    const bool jack = made->host_api_type == paJACK;
    if (jack) {
        tidy_set_aside_streams(s, *pa, kAnswerBudget);
        // A server that is paused would hold the open; one that is gone fails it at once.
        if (jack_request_refused(s, *pa, input, output) || !answers_for_call(*pa))
            return paDeviceUnavailable;
    }
    made->block_ns =
        sample_rate > 0.0
            ? static_cast<std::uint64_t>(static_cast<double>(frames_per_buffer) * 1e9 / sample_rate)
            : 0;
    const PaStreamParameters in = input ? to_pa(*input) : PaStreamParameters{};
    const PaStreamParameters out = output ? to_pa(*output) : PaStreamParameters{};
    auto opened = std::make_shared<PaStream*>(nullptr);
    // An open given up on that completes later was abandoned: nobody will use its stream, so it
    // closes it at once, while the server that just answered it still does. Left open, a JACK
    // stream's ports would stay on the server until the copy is given back.
    const BoundedResult done =
        call_in_copy(*pa, kOpenBudget, reach_of(*made),
                     [open = pa->Pa_OpenStream, close = pa->Pa_CloseStream, opened, in, out,
                      has_in = input != nullptr, has_out = output != nullptr, sample_rate,
                      frames_per_buffer, flags, record = made.get()] {
                         const PaError err =
                             open(opened.get(), has_in ? &in : nullptr, has_out ? &out : nullptr,
                                  sample_rate, frames_per_buffer, flags, &pa_callback, record);
                         if (!claim_bounded_result() && err == paNoError)
                             static_cast<void>(close(*opened));
                         return err;
                     });
    if (!done.returned()) {
        pa->broken = true;
        made->set_aside.store(true, std::memory_order_seq_cst); // see TrampolineScope
        keep_for_the_process(std::move(made));
        if (jack)
            settle_loss_verdict(*pa);
        return paDeviceUnavailable;
    }
    if (*done.value != paNoError)
        return jack ? jack_call_error(*pa, *done.value) : *done.value;
    made->pa_stream = *opened;
    made->instance = pa;
    made->output_channels = output ? output->channel_count : 0;
    made->silenceable = !output || output->sample_format == paFloat32;
    made->backend = AudioStream::Backend::PortAudio;
    if (const PaStreamInfo* info = pa->Pa_GetStreamInfo(made->pa_stream))
        made->sample_rate = info->sampleRate;
    pa->Pa_SetStreamFinishedCallback(made->pa_stream, &pa_finished);
    return paNoError;
}

// Adds a closed stream's record to the streams set aside, which the library may still call.
void keep_set_aside(AudioLibrary::State& s, std::unique_ptr<AudioStream> stream) REQUIRES(s.mutex)
    EXCLUDES(s.list_mutex) {
    const PlainLock list(s.list_mutex);
    s.aside_to_change().push_back(std::move(stream));
}

// Takes an open stream's record out of the open list and hands it over.
std::unique_ptr<AudioStream> take_from_list(AudioLibrary::State& s, AudioStream* stream)
    REQUIRES(s.mutex) EXCLUDES(s.list_mutex) {
    const PlainLock list(s.list_mutex);
    AudioLibrary::State::StreamList& open = s.streams_to_change();
    const auto it = std::find_if(open.begin(), open.end(),
                                 [stream](const auto& record) { return record.get() == stream; });
    std::unique_ptr<AudioStream> taken = std::move(*it);
    open.erase(it);
    return taken;
}

// Whether a stop, abort or close of `stream` is worth waiting for the facade mutex: the stream is
// open and not set aside and, on PortAudio, not quiet. A stream whose server stopped answering
// would only be set aside once the mutex came, and the call that holds the mutex may be waiting
// on that same server.
bool worth_waiting(const AudioLibrary::State& s, AudioStream* stream) EXCLUDES(s.list_mutex) {
    const PlainLock list(s.list_mutex);
    return AudioLibrary::State::find_open(s.streams_under_list(), stream) &&
           !stream->close_requested && !stream->set_aside.load(std::memory_order_relaxed) &&
           (stream->backend == AudioStream::Backend::Wasapi || !gone_quiet(*stream));
}

enum class Halting { Stop, Abort, Close };

// Whether a PortAudio stream halted without the library can stay with it (mute_stream): its
// server still serves it (blocks come, no loss heard), and its callback can play silence in its
// format. Read holding the list lock alone, as the watchdog reads.
bool served_without_library(const AudioStream& stream) {
    return !stream.set_aside.load(std::memory_order_relaxed) && stream.silenceable &&
           !gone_quiet(stream) && !jack_side_lost(stream);
}

// [control] A stop, abort or close made while another call keeps the facade mutex, without
// calling the library: a PortAudio stream its server still serves is taken off the engine at once
// and keeps its place with the library, which owes it its stop (mute_stream, made by the next call
// that holds the mutex: complete_owed_halt); one that went quiet or lost its server is taken out
// of the library's hands as a loss takes it (set_aside_stream); a WASAPI stream, which needs no
// library call, is stopped. A closed one waits in the open list, marked, for the next call that
// holds the mutex (collect_closed_streams). kBadStreamPtr for a stream that is not open.
int halt_without_library(AudioLibrary::State& s, AudioStream* stream, Halting halting)
    EXCLUDES(s.list_mutex) {
    const PlainLock list(s.list_mutex); // keeps the record while it is used
    if (!AudioLibrary::State::find_open(s.streams_under_list(), stream) || stream->close_requested)
        return paBadStreamPtr;
    if (stream->backend == AudioStream::Backend::Wasapi) {
        static_cast<void>(wasapi_host_api::stop_stream(*stream));
    } else if (served_without_library(*stream)) {
        mute_stream(*stream);
        // Owed whether or not the stream reads as started: a start under way on the thread
        // that keeps the library may start it after this. A stop of a stopped stream does no
        // harm. A close's stop comes with the close.
        if (halting != Halting::Close)
            stream->owed_halt.store(halting == Halting::Abort ? AudioStream::kHaltAbort
                                                              : AudioStream::kHaltStop,
                                    std::memory_order_relaxed);
    } else {
        set_aside_stream(*stream);
    }
    if (halting == Halting::Close)
        stream->close_requested = true;
    return paNoError;
}

// [control, facade mutex] Makes the library's own stop or abort that a halt made without the
// library owes the stream (halt_without_library). One that cannot be made (its server stopped
// answering since) sets the stream aside, as any stop does.
void complete_owed_halt(AudioLibrary::State& s, AudioStream& stream) REQUIRES(s.mutex)
    EXCLUDES(s.list_mutex) {
    int owed = 0;
    {
        const PlainLock list(s.list_mutex);
        owed = stream.owed_halt.exchange(0, std::memory_order_relaxed);
    }
    if (owed == 0 || stream.backend != AudioStream::Backend::PortAudio)
        return;
    PaError ignored = paNoError;
    bounded_stream_call(stream,
                        owed == AudioStream::kHaltAbort ? stream.instance->Pa_AbortStream
                                                        : stream.instance->Pa_StopStream,
                        ignored);
}

} // namespace

void portaudio_side::collect_closed_streams(AudioLibrary::State& s) {
    for (const auto& stream : s.streams_under_facade())
        complete_owed_halt(s, *stream);
    std::vector<std::unique_ptr<AudioStream>> closed;
    {
        const PlainLock list(s.list_mutex);
        AudioLibrary::State::StreamList& open = s.streams_to_change();
        const auto first_closed = std::stable_partition(
            open.begin(), open.end(), [](const auto& stream) { return !stream->close_requested; });
        std::move(first_closed, open.end(), std::back_inserter(closed));
        open.erase(first_closed, open.end());
    }
    for (auto& stream : closed) {
        PaError ignored = paNoError;
        if (stream->backend == AudioStream::Backend::Wasapi)
            stream->wasapi.reset(); // the record goes with the list
        // One that stayed with the library (mute_stream) is closed through it now, like any
        // close; the record of one it closed goes with the list.
        else if (stream->set_aside.load(std::memory_order_relaxed) ||
                 !bounded_stream_call(*stream, stream->instance->Pa_CloseStream, ignored))
            keep_set_aside(s, std::move(stream));
    }
}

void portaudio_side::close_all_streams(AudioLibrary::State& s) {
    // Out of the list first: the watchdog and halts made without the facade mutex see them no
    // more.
    std::vector<std::unique_ptr<AudioStream>> closing;
    {
        const PlainLock list(s.list_mutex);
        closing.swap(s.streams_to_change());
    }
    for (auto& stream : closing) {
        PaError ignored = paNoError;
        if (stream->backend == AudioStream::Backend::Wasapi)
            stream->wasapi.reset();
        else if (!bounded_stream_call(*stream, stream->instance->Pa_CloseStream, ignored))
            keep_set_aside(s, std::move(stream));
    }
}

AudioLibrary::State::~State() {
    {
        const PlainLock list(list_mutex);
        watchdog_stop = true;
    }
    watchdog_wake.notify_all();
    if (watchdog.joinable())
        watchdog.join();
    // A call given up on may still finish inside a PortAudio copy and reach these records; the
    // process keeps them.
    for (auto& stream : aside)
        keep_for_the_process(std::move(stream));
    for (auto& stream : streams)
        keep_for_the_process(std::move(stream));
    for (auto& instance : instances)
        keep_for_the_process(std::move(instance));
}

// ---- streams -------------------------------------------------------------------------------

// Stop or abort: the simulated back end stops either way; a PortAudio stream whose server is
// paused or gone is set aside instead of waited on, and one that another call keeps the library
// from is halted without it (halt_without_library).
int AudioLibrary::halt_stream(AudioStream* stream, bool abort) {
    State& s = *state_;
    portaudio_side::BoundedFacadeLock lock(s);
    // Beyond the wait, or at once for a stream that went quiet, it does without the library.
    if (!lock.take([&s, stream] { return worth_waiting(s, stream); }))
        return halt_without_library(s, stream, abort ? Halting::Abort : Halting::Stop);
    if (!find_open(s, stream))
        return paBadStreamPtr;
    if (stream->backend == AudioStream::Backend::Wasapi)
        return wasapi_host_api::stop_stream(*stream);
    complete_owed_halt(s, *stream);
    if (stream->muted.load(std::memory_order_relaxed))
        return paNoError; // stopped by the halt it owed
    PaError err = paNoError;
    bounded_stream_call(
        *stream, abort ? stream->instance->Pa_AbortStream : stream->instance->Pa_StopStream, err);
    return err;
}

int AudioLibrary::is_format_supported(const AudioStreamParameters* input,
                                      const AudioStreamParameters* output,
                                      double sample_rate) const {
    State& s = *state_;
    const RuledLock lock(s.mutex);
    note_call_cause(nullptr);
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
    if (!ready(s))
        return paNotInitialized;
    const bool jack = request_host_api_type(*s.pa, input, output) == paJACK;
    if (jack_request_refused(s, *s.pa, input, output))
        return paDeviceUnavailable;
    // The library answers from what it knows of the server; an open would wait on it. A server
    // that does not answer now fails the probe as it would fail the open.
    if (jack && !s.pa->watch.confirm_alive(kAnswerBudget)) {
        portaudio_side::note_no_answer();
        return paDeviceUnavailable;
    }
    // The library's JACK answer reads the copy's libjack's view of the server (see call_in_copy);
    // its gate stays closed while a call of the copy waits on a server that stopped answering.
    const JackLibraryGate::SharedUse gate(kAnswerBudget, JackLibraryGate::Use::ClientCalls,
                                          s.pa->jack->gate);
    if (!gate.held())
        return paDeviceUnavailable;
    if (jack && s.pa->watch.call_check().server_gone())
        return paDeviceUnavailable;
    return s.pa->Pa_IsFormatSupported(input ? &in : nullptr, output ? &out : nullptr, sample_rate);
}

int AudioLibrary::open_stream(AudioStream** stream, const AudioStreamParameters* input,
                              const AudioStreamParameters* output, double sample_rate,
                              unsigned long frames_per_buffer, unsigned long flags,
                              AudioStreamCallback callback, void* user_data) {
    State& s = *state_;
    const RuledLock lock(s.mutex);
    s.open_hold.pass();
    note_call_cause(nullptr);
    portaudio_side::collect_closed_streams(s);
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
    } else if (PaError err =
                   open_pa_stream(s, made, input, output, sample_rate, frames_per_buffer, flags);
               err != paNoError) {
        // A copy set down for good in the middle of the open, beside a server that listens, is
        // renewed and the open made once more: the next open on a living server plays.
        AudioStreamParameters in_again{}, out_again{};
        if (!portaudio_side::renew_for_open(s, input, output, in_again, out_again))
            return err;
        if (!made) { // kept for the process by the open left running
            made = std::make_unique<AudioStream>();
            made->callback = callback;
            made->user_data = user_data;
        }
        err = open_pa_stream(s, made, input ? &in_again : nullptr, output ? &out_again : nullptr,
                             sample_rate, frames_per_buffer, flags);
        if (err != paNoError)
            return err;
    }
    *stream = made.get();
    const PlainLock list(s.list_mutex);
    s.streams_to_change().push_back(std::move(made));
    return paNoError;
}

int AudioLibrary::set_stream_finished_callback(AudioStream* stream,
                                               StreamFinishedCallback callback) {
    State& s = *state_;
    const RuledLock lock(s.mutex);
    if (!find_open(s, stream))
        return paBadStreamPtr;
    // Release pairs with the acquire in AudioStream::report_finished.
    stream->finished.store(callback, std::memory_order_release);
    if (stream->backend == AudioStream::Backend::Wasapi)
        stream->wasapi->set_finished_callback(callback);
    return paNoError;
}

int AudioLibrary::start_stream(AudioStream* stream) {
    State& s = *state_;
    const RuledLock lock(s.mutex);
    note_call_cause(nullptr);
    if (!find_open(s, stream))
        return paBadStreamPtr;
    if (stream->backend == AudioStream::Backend::Wasapi)
        return wasapi_host_api::start_stream(*stream);
    complete_owed_halt(s, *stream);
    PortAudioInstance& pa = *stream->instance;
    if (stream->set_aside.load(std::memory_order_relaxed) || !copy_serves(*stream))
        return paDeviceUnavailable;
    if (stream->started.load(std::memory_order_relaxed))
        return paStreamIsNotStopped;
    // A halt left running on a loaded machine stops the stream as it returns; the start follows.
    if (!wait_for_halt_under_way(*stream, kOpenBudget))
        return paDeviceUnavailable;
    // Stopped through the library now: its callbacks reach the engine again.
    stream->muted.store(false, std::memory_order_seq_cst); // see TrampolineScope
    const bool jack = stream->host_api_type == paJACK;
    if (jack && !answers_for_call(pa))
        return paDeviceUnavailable; // the start would wait on a paused server
    stream->stop_requested.store(false, std::memory_order_relaxed);
    stream->callback_ended.store(false, std::memory_order_relaxed); // the callback is idle
    stream->finish_pending.store(true, std::memory_order_release);  // pairs with report_finished
    // The watchdog counts the quiet time from here until the first block.
    stream->last_callback_ns.store(steady_now_ns(), std::memory_order_relaxed);
    const BoundedResult done =
        call_in_copy(pa, kOpenBudget, reach_of(*stream),
                     [start = pa.Pa_StartStream, ps = stream->pa_stream] { return start(ps); });
    // A start left running (its server stopped answering in the middle), or one whose server
    // died under it, leaves a stream that never plays: set aside, without a finished report.
    const bool failed_server = !done.returned() || (jack && pa.watch.lost());
    const PaError err = failed_server ? paDeviceUnavailable
                        : jack        ? jack_call_error(pa, *done.value)
                                      : *done.value;
    if (err != paNoError) {
        stream->finish_pending.store(false, std::memory_order_relaxed);
        if (failed_server)
            set_aside_stream(*stream);
        if (!done.returned() && jack)
            settle_loss_verdict(pa);
        return err;
    }
    stream->started.store(true, std::memory_order_relaxed);
    if (!s.watchdog.joinable())
        s.watchdog = std::thread([&s] { run_watchdog(s); });
    return paNoError;
}

int AudioLibrary::stop_stream(AudioStream* stream) {
    return halt_stream(stream, false);
}

int AudioLibrary::abort_stream(AudioStream* stream) {
    return halt_stream(stream, true);
}

int AudioLibrary::close_stream(AudioStream* stream) {
    State& s = *state_;
    portaudio_side::BoundedFacadeLock lock(s);
    if (!lock.take([&s, stream] { return worth_waiting(s, stream); }))
        return halt_without_library(s, stream, Halting::Close);
    portaudio_side::collect_closed_streams(s); // also makes the halts owed to open streams
    if (!find_open(s, stream))
        return paBadStreamPtr;
    PaError err = paNoError;
    if (stream->backend == AudioStream::Backend::Wasapi) {
        stream->wasapi.reset(); // stops it first when it runs
    } else if (!bounded_stream_call(*stream, stream->instance->Pa_CloseStream, err)) {
        // PortAudio may still call the trampolines: the record lives on until the library
        // closes the stream, now if its server lives on and answers.
        PortAudioInstance& pa = *stream->instance;
        keep_set_aside(s, take_from_list(s, stream));
        tidy_set_aside_streams(s, pa, kConfirmBudget);
        return err;
    }
    take_from_list(s, stream);
    return err;
}

int AudioLibrary::is_stream_active(AudioStream* stream) {
    State& s = *state_;
    const RuledLock lock(s.mutex);
    if (!find_open(s, stream))
        return is_set_aside(s, stream) ? 0 : paBadStreamPtr;
    if (stream->backend == AudioStream::Backend::Wasapi)
        return stream->wasapi->active() ? 1 : 0;
    if (backend_died(*stream))
        return 0;
    complete_owed_halt(s, *stream);
    if (stream->muted.load(std::memory_order_relaxed))
        return 0; // stopped by its user, as far as it is concerned
    return stream->instance->Pa_IsStreamActive(stream->pa_stream);
}

std::optional<AudioStreamInfo> AudioLibrary::stream_info(AudioStream* stream) const {
    const State& s = *state_;
    const RuledLock lock(s.mutex);
    if (!find_open(s, stream))
        return std::nullopt;
    AudioStreamInfo out;
    if (stream->backend == AudioStream::Backend::Wasapi) {
        out.input_latency = stream->wasapi->input_latency();
        out.output_latency = stream->wasapi->output_latency();
        out.sample_rate = stream->wasapi->config().sample_rate;
        return out;
    }
    if (stream->set_aside.load(std::memory_order_relaxed))
        return std::nullopt;
    const PaStreamInfo* info = stream->instance->Pa_GetStreamInfo(stream->pa_stream);
    if (!info)
        return std::nullopt;
    out.input_latency = info->inputLatency;
    out.output_latency = info->outputLatency;
    out.sample_rate = info->sampleRate;
    return out;
}

int AudioLibrary::stream_host_api_type(AudioStream* stream) const {
    const State& s = *state_;
    const RuledLock lock(s.mutex);
    return find_open(s, stream) ? stream->host_api_type : 0;
}

int AudioLibrary::wasapi_frames_per_host_buffer(AudioStream* stream, unsigned int* input,
                                                unsigned int* output) const {
    const State& s = *state_;
    const RuledLock lock(s.mutex);
    if (!find_open(s, stream))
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

bool AudioLibrary::callbacks_running(const void* user_data) const {
    const State& s = *state_;
    // The list lock only: an engine that ends waits here, and a call into a server that stopped
    // answering may hold the facade mutex for seconds.
    const PlainLock list(s.list_mutex);
    // Sequentially consistent: pairs with the trampoline's increment before its set-aside check
    // (TrampolineScope), so a trampoline that will still enter the engine is seen here once the
    // stream was set aside or closed. A record whose count reads 0 has no callback inside, and
    // one set aside lets none in again.
    const auto inside = [user_data](const std::unique_ptr<AudioStream>& stream) {
        return stream->user_data == user_data &&
               stream->in_trampoline.load(std::memory_order_seq_cst) != 0;
    };
    const State::StreamList& open = s.streams_under_list();
    const State::StreamList& aside = s.aside_under_list();
    return std::any_of(open.begin(), open.end(), inside) ||
           std::any_of(aside.begin(), aside.end(), inside);
}

int AudioLibrary::open_stream_count() const {
    const State& s = *state_;
    const RuledLock lock(s.mutex);
    const PlainLock list(s.list_mutex);
    const State::StreamList& open = s.streams_under_list();
    return static_cast<int>(std::count_if(
        open.begin(), open.end(), [](const auto& stream) { return !stream->close_requested; }));
}

TestHold& AudioLibrary::open_hold_for_test() noexcept {
    return state_->open_hold;
}

TestHold& AudioLibrary::copy_call_hold_for_test() noexcept {
    return portaudio_side::copy_call_hold();
}

void AudioLibrary::inject_backend_inactive_for_test(AudioStream* stream) {
    State& s = *state_;
    const RuledLock lock(s.mutex);
    if (find_open(s, stream))
        stream->injected_inactive = true;
}

} // namespace sorvel
