// The simulated "Windows WASAPI" host interface of the audio-library facade: its device table
// (taken from the simulated audio system when the library initialises, as the real host
// interface takes it from the endpoint enumerator) and its streams.
#include "engine/devices/audio_library_state.h"

#include <algorithm>
#include <cstring>

namespace sorvel::wasapi_host_api {

namespace {

using sim::WasapiStreamInfo;

bool is_render(const WasapiDevice& d) {
    return d.endpoint.flow == sim::DataFlow::Render;
}

int channels_of(const WasapiDevice& d) {
    return static_cast<int>(d.endpoint.mix_channels);
}

// The settings a request carries for this host interface; none when it carries none.
// kIncompatibleHostApiSpecificStreamInfo for a record of another shape.
int read_stream_info(const AudioStreamParameters& side, const WasapiStreamInfo** info) {
    *info = nullptr;
    // Without a record the flags read as 0, which means shared mode at the mix rate.
    if (!side.host_api_specific)
        return audio_error::kNoError;
    const auto* record = static_cast<const WasapiStreamInfo*>(side.host_api_specific);
    if (record->size != sizeof(WasapiStreamInfo) ||
        record->host_api_type != sim::kWasapiHostApiType || record->version != 1)
        return audio_error::kIncompatibleHostApiSpecificStreamInfo;
    *info = record;
    return audio_error::kNoError;
}

// One checked side of a request. The slot stays -1 for a side that was not asked for, and callers
// test that to skip it.
struct Side {
    int slot = -1;
    int channels = 0;
    std::uint32_t flags = 0;
};

// Checks one side of a request against its device; fills `side`.
int check_side(const AudioLibrary::State& state, const AudioStreamParameters& params,
               bool wants_render, double sample_rate, Side* side) REQUIRES(state.mutex) {
    // params.device is a library-wide device number; the slot is its place in wasapi_devices,
    // negative for a device that is not in this table.
    const int slot = state.wasapi_slot(params.device);
    if (slot < 0)
        return audio_error::kInvalidDevice;
    const WasapiDevice& device = state.wasapi_devices[static_cast<std::size_t>(slot)];
    if (is_render(device) != wants_render)
        return audio_error::kInvalidChannelCount; // a render endpoint has no input channels
    // Fewer channels than the mix format has are accepted, more are not: a stereo endpoint takes 1
    // or 2.
    if (params.channel_count <= 0 || params.channel_count > channels_of(device))
        return audio_error::kInvalidChannelCount;
    if (params.sample_format != kSampleFormatFloat32)
        return audio_error::kSampleFormatNotSupported;
    const WasapiStreamInfo* info = nullptr;
    if (const int err = read_stream_info(params, &info); err != audio_error::kNoError)
        return err;
    const std::uint32_t flags = info ? info->flags : 0;
    // Tested before the cast: turning a negative double such as -48000 into an unsigned integer is
    // undefined.
    if (sample_rate <= 0.0)
        return audio_error::kInvalidSampleRate;
    const auto rate = static_cast<std::uint32_t>(sample_rate);
    // Refuses fractional rates: 44100.5 is cut to 44100 and no longer matches.
    if (static_cast<double>(rate) != sample_rate)
        return audio_error::kInvalidSampleRate;
    // Exclusive mode takes only the rates the endpoint lists and ignores auto-convert. Shared mode
    // takes the mix rate, or another one with auto-convert: at a mix rate of 48000, 44100 passes
    // only with that flag.
    if (flags & sim::kWasapiExclusive) {
        const auto& rates = device.endpoint.exclusive_rates;
        if (std::find(rates.begin(), rates.end(), rate) == rates.end())
            return audio_error::kInvalidSampleRate;
    } else if (rate != device.endpoint.mix_sample_rate && !(flags & sim::kWasapiAutoConvert)) {
        return audio_error::kInvalidSampleRate;
    }
    // Written only after every check has passed, so a refused side stays as it was.
    side->slot = slot;
    side->channels = params.channel_count;
    side->flags = flags;
    return audio_error::kNoError;
}

int check_request(const AudioLibrary::State& state, const AudioStreamParameters* input,
                  const AudioStreamParameters* output, double sample_rate, Side* in_side,
                  Side* out_side) REQUIRES(state.mutex) {
    if (!input && !output)
        return audio_error::kInvalidDevice;
    // The output goes first, so its error is the one returned when both sides are bad.
    if (output)
        if (const int err = check_side(state, *output, true, sample_rate, out_side))
            return err;
    if (input)
        if (const int err = check_side(state, *input, false, sample_rate, in_side))
            return err;
    // One stream has one share mode. Other flags may differ between the sides; open_stream then
    // follows the output.
    if (input && output &&
        (in_side->flags & sim::kWasapiExclusive) != (out_side->flags & sim::kWasapiExclusive))
        return audio_error::kBadIODeviceCombination;
    return audio_error::kNoError;
}

} // namespace

// Rebuilds the device table from the system's active endpoints. Requests are checked against this
// table first; the live system is asked only afterwards, by is_format_supported and open_stream.
void take_snapshot(AudioLibrary::State& state) {
    auto& system = sim::AudioSystem::instance();
    state.wasapi_devices.clear();
    state.wasapi_default_input = kNoAudioDevice;
    state.wasapi_default_output = kNoAudioDevice;
    const std::string default_render =
        system.default_endpoint(sim::DataFlow::Render, sim::Role::Console);
    const std::string default_capture =
        system.default_endpoint(sim::DataFlow::Capture, sim::Role::Console);
    for (const auto& endpoint : system.endpoints()) {
        if (endpoint.state != sim::kDeviceStateActive)
            continue; // the host interface lists active endpoints only
        // The slot is the place the endpoint is about to take, so skipped endpoints leave no gap:
        // active, inactive, active become slots 0 and 1. A default endpoint that is not active
        // never gets here, and its default stays kNoAudioDevice.
        const int slot = static_cast<int>(state.wasapi_devices.size());
        if (endpoint.id == default_render)
            state.wasapi_default_output = slot;
        if (endpoint.id == default_capture)
            state.wasapi_default_input = slot;
        state.wasapi_devices.push_back(WasapiDevice{endpoint});
    }
}

// The defaults go together with the table, since they are slots in it.
void drop_snapshot(AudioLibrary::State& state) {
    state.wasapi_devices.clear();
    state.wasapi_default_input = kNoAudioDevice;
    state.wasapi_default_output = kNoAudioDevice;
}

AudioHostApiRecord host_api_record(const AudioLibrary::State& state) {
    AudioHostApiRecord record;
    record.type_id = kHostApiTypeWasapi;
    record.name = "Windows WASAPI";
    record.device_count = static_cast<int>(state.wasapi_devices.size());
    // Defaults are stored as slots and reported as library-wide numbers: base 5 and slot 2 give 7.
    // Without a default the record keeps its initial value.
    const int base = state.wasapi_device_base();
    if (state.wasapi_default_input >= 0)
        record.default_input_device = base + state.wasapi_default_input;
    if (state.wasapi_default_output >= 0)
        record.default_output_device = base + state.wasapi_default_output;
    return record;
}

// The slot is not checked; the caller must pass one from 0 to the table's size minus 1.
AudioDeviceRecord device_record(const AudioLibrary::State& state, int slot) {
    const WasapiDevice& device = state.wasapi_devices[static_cast<std::size_t>(slot)];
    AudioDeviceRecord record;
    record.name = device.endpoint.name;
    record.host_api = state.wasapi_host_api_index();
    // From units of 100 ns to seconds: 100000 becomes 0.01. The high latency is given as twice
    // this, here 0.02.
    const double low = static_cast<double>(device.endpoint.default_period_100ns) / 1e7;
    if (is_render(device)) {
        record.max_output_channels = channels_of(device);
        record.default_low_output_latency = low;
        record.default_high_output_latency = 2.0 * low;
    } else {
        record.max_input_channels = channels_of(device);
        record.default_low_input_latency = low;
        record.default_high_input_latency = 2.0 * low;
    }
    record.default_sample_rate = device.endpoint.mix_sample_rate;
    return record;
}

// Answers in two stages: the request against the device table, then each requested endpoint
// against the live system, which may have changed since the table was taken.
int is_format_supported(const AudioLibrary::State& state, const AudioStreamParameters* input,
                        const AudioStreamParameters* output, double sample_rate) {
    Side in_side, out_side;
    if (const int err = check_request(state, input, output, sample_rate, &in_side, &out_side))
        return err;
    auto& system = sim::AudioSystem::instance();
    for (const Side* side : {&out_side, &in_side}) {
        if (side->slot < 0)
            continue;
        const auto& id = state.wasapi_devices[static_cast<std::size_t>(side->slot)].endpoint.id;
        const auto current = system.endpoint(id);
        if (!current || current->state != sim::kDeviceStateActive)
            return audio_error::kDeviceUnavailable;
        if (const sim::Hresult hr = system.call(id, sim::EndpointCall::IsFormatSupported);
            sim::failed(hr))
            return error_from_hresult(hr);
    }
    return audio_error::kNoError;
}

// Checks the request, opens the backend stream and only then fills in the caller's stream object,
// so a refused request or failed open leaves it untouched. Its callback and user_data must be set
// beforehand, as they are handed to the backend here.
int open_stream(AudioLibrary::State& state, AudioStream& stream, const AudioStreamParameters* input,
                const AudioStreamParameters* output, double sample_rate,
                unsigned long frames_per_buffer) {
    Side in_side, out_side;
    if (const int err = check_request(state, input, output, sample_rate, &in_side, &out_side))
        return err;
    sim::StreamConfig config;
    if (out_side.slot >= 0) {
        config.render_endpoint =
            state.wasapi_devices[static_cast<std::size_t>(out_side.slot)].endpoint.id;
        config.render_channels = out_side.channels;
    }
    if (in_side.slot >= 0) {
        config.capture_endpoint =
            state.wasapi_devices[static_cast<std::size_t>(in_side.slot)].endpoint.id;
        config.capture_channels = in_side.channels;
    }
    // With both sides present the output's flags decide polling and priority; check_request has
    // already made sure that the exclusive flag agrees.
    const std::uint32_t flags = out_side.slot >= 0 ? out_side.flags : in_side.flags;
    config.exclusive = (flags & sim::kWasapiExclusive) != 0;
    config.polling = (flags & sim::kWasapiPolling) != 0;
    config.sample_rate = sample_rate;
    config.frames_per_buffer = frames_per_buffer;
    const WasapiStreamInfo* info = nullptr;
    // The result can be dropped: check_side has already accepted this same record.
    read_stream_info(out_side.slot >= 0 ? *output : *input, &info);
    // A priority in the record counts only with its flag set. Otherwise exclusive streams get
    // kWasapiThreadPriorityProAudio and shared ones 1.
    config.thread_priority = info && (info->flags & sim::kWasapiThreadPriority)
                                 ? info->thread_priority
                                 : (config.exclusive ? sim::kWasapiThreadPriorityProAudio : 1);
    config.callback = stream.callback;
    config.user_data = stream.user_data;
    std::shared_ptr<sim::WasapiStream> opened;
    if (const sim::Hresult hr = sim::AudioSystem::instance().open_stream(config, &opened);
        sim::failed(hr))
        return error_from_hresult(hr);
    stream.backend = AudioStream::Backend::Wasapi;
    stream.host_api_type = kHostApiTypeWasapi;
    stream.wasapi = std::move(opened);
    stream.sample_rate = sample_rate;
    // Diagnostics belong to the render side, so a capture-only stream gets no block and
    // diagnostics_of answers kBadStreamPtr for it.
    if (out_side.slot >= 0) {
        RenderStreamShape shape;
        shape.event_driven = !config.polling;
        shape.shared_mode = !config.exclusive;
        shape.has_input = in_side.slot >= 0;
        shape.requested_priority = config.thread_priority;
        stream.diagnostics = std::make_unique<WasapiRenderDiagnosticsBlock>(shape);
        // The backend gets a plain pointer; the block stays owned by the stream object and must
        // outlive the backend's use of it.
        stream.wasapi->set_render_hooks(stream.diagnostics.get());
    }
    return audio_error::kNoError;
}

int start_stream(AudioStream& stream) {
    // The render endpoint stands for a stream with both sides; a capture-only stream has just the
    // other.
    const std::string& id = stream.wasapi->config().render_endpoint.empty()
                                ? stream.wasapi->config().capture_endpoint
                                : stream.wasapi->config().render_endpoint;
    // kENotFound is let through here, leaving the verdict to the stream's own start().
    if (const sim::Hresult hr = sim::AudioSystem::instance().call(id, sim::EndpointCall::Start);
        sim::failed(hr) && hr != sim::kENotFound)
        return error_from_hresult(hr);
    const sim::Hresult hr = stream.wasapi->start();
    // Mapped by hand, because error_from_hresult would make it kUnanticipatedHostError.
    if (hr == sim::kAudclntENotStopped)
        return audio_error::kStreamIsNotStopped;
    return sim::failed(hr) ? error_from_hresult(hr) : audio_error::kNoError;
}

int stop_stream(AudioStream& stream) {
    if (!stream.wasapi->started())
        return audio_error::kStreamIsStopped;
    stream.wasapi->stop();
    return audio_error::kNoError;
}

// On success the result is the number of bytes written, not kNoError.
int mix_format(const AudioLibrary::State& state, void* buffer, unsigned int size, int device) {
    if (!buffer)
        return audio_error::kBadBufferPtr;
    const int slot = state.wasapi_slot(device);
    // Tells a device of the other kind, known to is_pa_device, from a number that belongs to no
    // device.
    if (slot < 0)
        return state.is_pa_device(device) ? audio_error::kIncompatibleStreamHostApi
                                          : audio_error::kInvalidDevice;
    const auto& endpoint = state.wasapi_devices[static_cast<std::size_t>(slot)].endpoint;
    if (const sim::Hresult hr =
            sim::AudioSystem::instance().call(endpoint.id, sim::EndpointCall::GetMixFormat);
        sim::failed(hr))
        return error_from_hresult(hr);
    const sim::WaveFormatExtensible format = sim::wave_format_of(sim::mix_format_of(endpoint));
    // A short buffer gets the front part: size 16 copies 16 bytes. A larger one is filled only as
    // far as the record goes.
    const unsigned int copied = std::min<unsigned int>(size, sizeof(format));
    std::memcpy(buffer, &format, copied);
    return static_cast<int>(copied);
}

// Hands out a pointer into the device table, good only until take_snapshot or drop_snapshot next
// clears it. On an error the out pointer is not written.
int device_endpoint(const AudioLibrary::State& state, int device, const sim::EndpointSpec** out) {
    if (state.initialisations == 0)
        return audio_error::kNotInitialized;
    const int slot = state.wasapi_slot(device);
    if (slot < 0)
        return state.is_pa_device(device) ? audio_error::kIncompatibleStreamHostApi
                                          : audio_error::kInvalidDevice;
    *out = &state.wasapi_devices[static_cast<std::size_t>(slot)].endpoint;
    return audio_error::kNoError;
}

// Folds host results into the library's smaller set of errors; a result with no case of its own
// becomes kUnanticipatedHostError.
int error_from_hresult(sim::Hresult hr) {
    switch (hr) {
    case sim::kAudclntEDeviceInvalidated:
    case sim::kAudclntEDeviceInUse:
    case sim::kENotFound:
        return audio_error::kDeviceUnavailable;
    // In a format query or an open, check_side has refused bad channel counts and sample formats
    // before the host is asked, which leaves the rate to blame.
    case sim::kAudclntEUnsupportedFormat:
        return audio_error::kInvalidSampleRate;
    case sim::kEOutOfMemory:
        return audio_error::kInsufficientMemory;
    default:
        return audio_error::kUnanticipatedHostError;
    }
}

} // namespace sorvel::wasapi_host_api

namespace sorvel {

namespace {

// The stream's diagnostics block, or the error that answers for it.
int diagnostics_of(const AudioLibrary::State& state, AudioStream* stream,
                   WasapiRenderDiagnosticsBlock** out) REQUIRES(state.mutex) {
    // Looked up before anything here is read through the pointer, so one that is not among the
    // open streams gets an error.
    if (!AudioLibrary::State::find_open(state.streams_under_facade(), stream))
        return audio_error::kBadStreamPtr;
    if (stream->backend != AudioStream::Backend::Wasapi)
        return audio_error::kIncompatibleStreamHostApi;
    if (!stream->diagnostics)
        return audio_error::kBadStreamPtr;
    *out = stream->diagnostics.get();
    return audio_error::kNoError;
}

} // namespace

int AudioLibrary::wasapi_render_diagnostics(AudioStream* stream,
                                            PaWasapiRenderDiagnostics* record) const {
    const State& s = *state_;
    // Held to the end: diagnostics_of needs the mutex, and the block it returns belongs to the
    // stream.
    const RuledLock lock(s.mutex);
    WasapiRenderDiagnosticsBlock* block = nullptr;
    if (const int err = diagnostics_of(s, stream, &block))
        return err;
    return block->snapshot(record, stream->wasapi->active(), stream->wasapi->render_client());
}

int AudioLibrary::wasapi_reset_render_diagnostics(AudioStream* stream) {
    State& s = *state_;
    const RuledLock lock(s.mutex);
    WasapiRenderDiagnosticsBlock* block = nullptr;
    if (const int err = diagnostics_of(s, stream, &block))
        return err;
    return block->reset();
}

int AudioLibrary::wasapi_set_render_diagnostics_enabled(AudioStream* stream, int enabled) {
    State& s = *state_;
    const RuledLock lock(s.mutex);
    WasapiRenderDiagnosticsBlock* block = nullptr;
    if (const int err = diagnostics_of(s, stream, &block))
        return err;
    return block->set_enabled(enabled != 0);
}

int AudioLibrary::wasapi_arm_render_stall(AudioStream* stream, int milliseconds) {
    State& s = *state_;
    const RuledLock lock(s.mutex);
    WasapiRenderDiagnosticsBlock* block = nullptr;
    if (const int err = diagnostics_of(s, stream, &block))
        return err;
    // The range of the milliseconds is not checked here; the block gets the value together with
    // the stream's active state, and its answer is returned.
    return block->arm_stall(milliseconds, stream->wasapi->active());
}

int AudioLibrary::wasapi_realtime_thread_info(AudioStream* stream,
                                              PaWasapiRealtimeThreadInfo* info) const {
    const State& s = *state_;
    const RuledLock lock(s.mutex);
    // Comes before the stream check, so a null record with a bad stream answers kBadBufferPtr.
    if (!info)
        return audio_error::kBadBufferPtr;
    WasapiRenderDiagnosticsBlock* block = nullptr;
    if (const int err = diagnostics_of(s, stream, &block))
        return err;
    block->thread_info(info);
    return audio_error::kNoError;
}

} // namespace sorvel
