// _sorvel_sim: sets up and steps the simulated Windows audio world from pytest, holds the audio
// library as a test holder, records streams opened through the audio-library facade, and runs a
// private JACK server. Not part of the product module; the registration list of sorvel_engine
// is unaffected. It imports sorvel_engine first and then shares its facade and world.
#include "bindings/shared_singletons.h"
#include "engine/devices/audio_library.h"
#include "engine/platform/sim/audio_system.h"
#include "engine/platform/thread.h"
#include "tests/cpp/support/jack_keys.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/stream_probe.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace py = pybind11;

namespace {

using sorvel::AudioLibrary;
namespace sim = sorvel::sim;

// The bindings below fetch the world through this one accessor, so what one call sets up is there
// for the next call, from whichever test it comes.
sim::AudioSystem& world() {
    return sim::AudioSystem::instance();
}

// Never destroyed: it may outlive the facade at interpreter exit.
sorvel::AudioLibraryHolder& test_holder() {
    // Made on the first call and the same object from then on, so hold_library and release_library
    // name the same holder to the facade.
    static auto* holder = new sorvel::AudioLibraryHolder;
    return *holder;
}

// The match is exact and case-sensitive. Another spelling raises ValueError in Python instead of
// falling back to a default flow.
sim::DataFlow flow_named(const std::string& flow) {
    if (flow == "render")
        return sim::DataFlow::Render;
    if (flow == "capture")
        return sim::DataFlow::Capture;
    throw py::value_error("flow must be 'render' or 'capture'");
}

// Same rule as flow_named: exact names only, and ValueError for the rest, so a misspelt role
// cannot silently change another role's default endpoint.
sim::Role role_named(const std::string& role) {
    if (role == "console")
        return sim::Role::Console;
    if (role == "multimedia")
        return sim::Role::Multimedia;
    if (role == "communications")
        return sim::Role::Communications;
    throw py::value_error("unknown role");
}

sim::EndpointCall call_named(const std::string& call) {
    // Built once, then searched in order. A new EndpointCall stays out of reach of inject_failure
    // until it has a row here.
    static const std::pair<const char*, sim::EndpointCall> names[] = {
        {"get_id", sim::EndpointCall::GetId},
        {"get_state", sim::EndpointCall::GetState},
        {"query_endpoint", sim::EndpointCall::QueryEndpoint},
        {"activate", sim::EndpointCall::Activate},
        {"get_mix_format", sim::EndpointCall::GetMixFormat},
        {"get_device_period", sim::EndpointCall::GetDevicePeriod},
        {"is_format_supported", sim::EndpointCall::IsFormatSupported},
        {"initialize", sim::EndpointCall::Initialize},
        {"start", sim::EndpointCall::Start},
        {"create_enumerator", sim::EndpointCall::CreateEnumerator},
        {"register_notification", sim::EndpointCall::RegisterNotification},
        {"unregister_notification", sim::EndpointCall::UnregisterNotification},
        {"enum_endpoints", sim::EndpointCall::EnumEndpoints},
        {"get_count", sim::EndpointCall::GetCount},
        {"get_default_endpoint", sim::EndpointCall::GetDefaultEndpoint},
    };
    // call is a std::string, so == compares the text and not the pointer held in the table.
    for (const auto& [name, value] : names)
        if (call == name)
            return value;
    throw py::value_error("unknown endpoint call");
}

// One output stream opened through the facade with the recording probe as its callback.
class ProbeStream {
public:
    // Opens the stream but does not start it. A failed open throws, which Python sees as
    // RuntimeError; the destructor does not run for an object whose constructor threw, so close()
    // is not called in that case.
    ProbeStream(int device, int channels, double sample_rate, unsigned long frames,
                std::int64_t wasapi_flags) {
        // Set before open_stream, which receives the probe's address as callback data; the probe
        // has its channel count by the time a callback can run.
        probe_.output_channels = channels;
        // The braces zero every field that is not set below.
        sim::WasapiStreamInfo info{};
        info.size = sizeof info;
        info.host_api_type = sim::kWasapiHostApiType;
        info.version = 1;
        // The default of -1 would become 0xFFFFFFFF here, but the struct is then not handed over:
        // the parameters below take its address only for flags of 0 or more. Passing 0 therefore
        // differs from passing -1: it supplies the struct with no flag set.
        info.flags = static_cast<std::uint32_t>(wasapi_flags);
        sorvel::AudioStreamParameters out{device, channels, sorvel::kSampleFormatFloat32, 0.0,
                                          wasapi_flags >= 0 ? &info : nullptr};
        auto& library = AudioLibrary::instance();
        // The null pointer ahead of &out leaves the input side out, so the stream is output only.
        // &probe_ stays in use while the stream is open, so this object must neither move nor die
        // before close().
        const int err = library.open_stream(&stream_, nullptr, &out, sample_rate, frames,
                                            sorvel::kStreamFlagClipOff,
                                            &sorvel::test::StreamProbe::callback, &probe_);
        if (err != sorvel::audio_error::kNoError)
            throw std::runtime_error("open_stream failed: " + std::to_string(err));
        // Registered between open and the first start, so the end of the very first run is already
        // reported to the probe.
        library.set_stream_finished_callback(stream_, &sorvel::test::StreamProbe::finished);
    }
    // The body runs before the members are destroyed, so probe_ still exists while the stream
    // closes. After an explicit close() this call finds a null stream and does nothing.
    ~ProbeStream() { close(); }

    // Start, stop and abort return the library's code. Once the stream is closed they return a
    // fixed negative code without calling the library, so a test can use them after close().
    int start() { return stream_ ? AudioLibrary::instance().start_stream(stream_) : -9988; }
    int stop() { return stream_ ? AudioLibrary::instance().stop_stream(stream_) : -9988; }
    int abort() { return stream_ ? AudioLibrary::instance().abort_stream(stream_) : -9988; }
    // A closed stream reads as 0, not active, where the methods above return an error code.
    int active() { return stream_ ? AudioLibrary::instance().is_stream_active(stream_) : 0; }
    // A second call returns kBadStreamPtr and leaves the library alone.
    int close() {
        if (!stream_)
            return sorvel::audio_error::kBadStreamPtr;
        const int err = AudioLibrary::instance().close_stream(stream_);
        // Cleared even when close_stream reports an error, so the same pointer is never handed to
        // the library again.
        stream_ = nullptr;
        return err;
    }
    // The counts and blocks() come from the probe and not from the stream, so they can still be
    // read after close().
    std::uint64_t callbacks() const { return probe_.callbacks(); }
    std::uint64_t finished_count() const { return probe_.finished_count(); }
    // (frames, flags, current_time) of every block so far.
    std::vector<std::tuple<unsigned long, unsigned long, double>> blocks() const {
        // Plain tuples, because pybind11 turns them into a Python list of tuples without a
        // registered record class.
        std::vector<std::tuple<unsigned long, unsigned long, double>> out;
        for (const auto& r : probe_.records())
            out.emplace_back(r.frames, r.flags, r.current_time);
        return out;
    }

private:
    sorvel::test::StreamProbe probe_;
    // Null means closed; each method that calls the library with the stream tests this first.
    sorvel::AudioStream* stream_ = nullptr;
};

} // namespace

PYBIND11_MODULE(_sorvel_sim, m) {
    // If the import fails it throws, and this module's initialisation ends before anything is
    // shared or registered.
    py::module_::import("sorvel_engine"); // publishes the shared objects first
    sorvel::bindings::share_process_singletons();

    // ---- the simulated world ----
    m.def("reset", [] { world().reset(); });
    m.def("fail_next_audio_library_check",
          [] { return sorvel::AudioLibrary::instance().fail_next_jack_call_check_for_test(); });
    m.def("audio_library_check_failed",
          [] { return sorvel::AudioLibrary::instance().library_check_failed_for_test(); });
    m.def(
        "add_endpoint",
        [](const std::string& id, const std::string& name, const std::string& flow,
           std::uint32_t state, std::int32_t form_factor, std::uint16_t channels,
           std::uint16_t bits, std::uint32_t sample_rate, std::int64_t default_period,
           std::int64_t minimum_period) {
            // The spec is complete before the world sees it, and flow_named may raise on the way,
            // so a bad flow name adds no endpoint.
            sim::EndpointSpec spec;
            spec.id = id;
            spec.name = name;
            spec.flow = flow_named(flow);
            spec.state = state;
            // Cast without a check, so a test can give an endpoint a form factor that no
            // enumerator names.
            spec.form_factor = static_cast<sim::FormFactor>(form_factor);
            spec.mix_channels = channels;
            spec.mix_bits_per_sample = bits;
            spec.mix_sample_rate = sample_rate;
            // Periods count units of 100 ns: the default of 100000 is 10 ms, or 480 frames at
            // 48000 Hz, and the minimum of 30000 is 3 ms, or 144 frames.
            spec.default_period_100ns = default_period;
            spec.minimum_period_100ns = minimum_period;
            // A refusal becomes ValueError, so a test's setup cannot go on without its endpoint.
            // The state, unplug, remove and format calls below hand the world's result back
            // instead.
            if (sim::failed(world().add_endpoint(spec)))
                throw py::value_error("endpoint refused");
        },
        py::arg("id"), py::arg("name"), py::arg("flow") = "render",
        py::arg("state") = sim::kDeviceStateActive, py::arg("form_factor") = 1,
        py::arg("channels") = 2, py::arg("bits") = 32, py::arg("sample_rate") = 48000,
        py::arg("default_period_100ns") = 100000, py::arg("minimum_period_100ns") = 30000);
    m.def("set_endpoint_state", [](const std::string& id, std::uint32_t state) {
        return world().set_endpoint_state(id, state);
    });
    m.def("unplug", [](const std::string& id) { return world().unplug(id); });
    m.def("remove_endpoint", [](const std::string& id) { return world().remove_endpoint(id); });
    m.def("set_mix_format", [](const std::string& id, std::uint16_t channels, std::uint16_t bits,
                               std::uint32_t sample_rate) {
        return world().set_mix_format(id, channels, bits, sample_rate);
    });
    // Plays interleaved float frames on a render endpoint, as a stream would.
    m.def("play", [](const std::string& id, const std::vector<float>& frames, int channels) {
        // The sign test comes first because it also keeps zero out of the modulo. Six values on 2
        // channels are 3 frames; five values raise ValueError. An empty list passes as 0 frames.
        if (channels <= 0 || frames.size() % static_cast<std::size_t>(channels) != 0)
            throw py::value_error("frames must hold whole frames");
        return world().play(id, frames.data(), frames.size() / static_cast<std::size_t>(channels),
                            channels);
    });
    m.def("device_position", [](const std::string& id) { return world().device_position(id); });
    // Waits with the interpreter lock released, so other Python threads can run meanwhile.
    m.def(
        "wait_notifications_delivered", [] { world().wait_notifications_delivered(); },
        py::call_guard<py::gil_scoped_release>());
    // The calling thread's COM apartment: "mta", "sta" or "none".
    m.def("set_thread_apartment", [](const std::string& apartment) {
        // The last branch throws, so an unknown name leaves the lambda before the world is called.
        const sim::Apartment value = apartment == "mta"   ? sim::Apartment::Mta
                                     : apartment == "sta" ? sim::Apartment::Sta
                                     : apartment == "none"
                                         ? sim::Apartment::None
                                         : throw py::value_error("unknown apartment");
        // Applies to the calling thread alone, so a test must call this on the very thread whose
        // apartment it wants to set.
        world().set_thread_apartment_for_test(sorvel::current_thread_id(), value);
    });
    // Both names are resolved before the call is made, so a wrong flow or role raises and leaves
    // the defaults as they were.
    m.def("set_default_endpoint",
          [](const std::string& flow, const std::string& role, const std::string& id) {
              return world().set_default_endpoint(flow_named(flow), role_named(role), id);
          });
    // The code arrives unsigned so that Python can pass the usual hexadecimal form: 0x80004005 is
    // 2147500037, more than a signed 32-bit argument accepts. An unknown call name raises and
    // injects nothing.
    m.def(
        "inject_failure",
        [](const std::string& id, const std::string& call, std::uint32_t hresult, int count) {
            world().inject_failure(id, call_named(call), static_cast<sim::Hresult>(hresult), count);
        },
        py::arg("id"), py::arg("call"), py::arg("hresult"), py::arg("count") = -1);
    m.def("clear_failures", [] { world().clear_failures(); });
    m.def("set_pacing", [](const std::string& pacing) {
        // With other names refused here, the choice below needs to tell only two values apart;
        // without this check a typo would mean real time.
        if (pacing != "stepped" && pacing != "realtime")
            throw py::value_error("pacing must be 'stepped' or 'realtime'");
        world().set_pacing(pacing == "stepped" ? sim::Pacing::Stepped : sim::Pacing::RealTime);
    });
    m.def("script_blocks",
          [](const std::string& id,
             const std::vector<std::tuple<unsigned long, double, std::uint32_t>>& blocks) {
              // Each tuple is read by position as flags, offset and stall, and the script keeps
              // the order of the list.
              std::vector<sim::BlockScript> script;
              for (const auto& [flags, offset, stall] : blocks)
                  script.push_back({flags, offset, stall});
              return world().script_blocks(id, script);
          });
    m.def("worst_fill_delay_ns",
          [](const std::string& id) { return world().worst_fill_delay_ns(id); });
    m.def(
        "step",
        [](const std::string& id, int blocks) {
            // Released inside the body, after the arguments were converted. The guard ends with
            // the lambda, so the lock is held again when pybind11 converts the result.
            py::gil_scoped_release unlocked;
            return world().step(id, blocks);
        },
        py::arg("id"), py::arg("blocks"));

    // ---- the audio library ----
    m.def("hold_library", [] { return AudioLibrary::instance().initialize(test_holder()); });
    m.def("release_library", [] { return AudioLibrary::instance().terminate(test_holder()); });
    m.def("library_initialised", [] { return AudioLibrary::instance().initialised(); });
    m.def("load_audio_library_for_test", [](const std::string& soname) {
        AudioLibrary::instance().load_library_for_test(soname);
    });
    m.def("open_stream_count", [] { return AudioLibrary::instance().open_stream_count(); });

    // Stop, abort and close let go of the interpreter lock, so other Python threads can run during
    // them; start and active keep it. Leaving wasapi_flags at -1 opens the stream without WASAPI
    // settings.
    py::class_<ProbeStream>(m, "ProbeStream")
        .def(py::init<int, int, double, unsigned long, std::int64_t>(), py::arg("device"),
             py::arg("channels") = 2, py::arg("sample_rate") = 48000.0,
             py::arg("frames_per_buffer") = 256, py::arg("wasapi_flags") = -1)
        .def("start", &ProbeStream::start)
        .def("stop", &ProbeStream::stop, py::call_guard<py::gil_scoped_release>())
        .def("abort", &ProbeStream::abort, py::call_guard<py::gil_scoped_release>())
        .def("close", &ProbeStream::close, py::call_guard<py::gil_scoped_release>())
        .def("active", &ProbeStream::active)
        .def_property_readonly("callbacks", &ProbeStream::callbacks)
        .def_property_readonly("finished_count", &ProbeStream::finished_count)
        .def("blocks", &ProbeStream::blocks);

    // ---- test servers ----
    py::class_<sorvel::test::JackServer>(m, "JackServer")
        .def(py::init<>())
        .def("start", &sorvel::test::JackServer::start,
             py::arg("timeout_ms") = sorvel::test::JackServer::kStartTimeoutMs,
             py::call_guard<py::gil_scoped_release>())
        .def("stop", &sorvel::test::JackServer::stop, py::call_guard<py::gil_scoped_release>())
        .def("start_named", &sorvel::test::JackServer::start_named, py::arg("name"),
             py::arg("timeout_ms") = sorvel::test::JackServer::kStartTimeoutMs,
             py::call_guard<py::gil_scoped_release>())
        .def_property("period_frames", &sorvel::test::JackServer::period_frames,
                      &sorvel::test::JackServer::set_period_frames)
        .def_property("start_stall_ms", &sorvel::test::JackServer::start_stall_ms,
                      &sorvel::test::JackServer::set_start_stall_ms)
        .def("pause", &sorvel::test::JackServer::pause)
        .def("resume", &sorvel::test::JackServer::resume)
        .def("end_with_signal", &sorvel::test::JackServer::end_with_signal, py::arg("signal"),
             py::call_guard<py::gil_scoped_release>())
        .def_property_readonly("pid", &sorvel::test::JackServer::pid)
        .def_property_readonly("running", &sorvel::test::JackServer::running)
        .def_property_readonly("name", &sorvel::test::JackServer::name)
        .def_property_readonly("error", &sorvel::test::JackServer::error);
    m.def("install_alsa_null_config", &sorvel::test::install_alsa_null_config);

    // A JACK client that plays notes into an engine's MIDI input and listens to its output.
    using Keys = sorvel::test::JackKeysAndEars;
    // Opening, closing and listening release the interpreter lock. note_on and note_off share
    // request() and differ only in the enumerator. pybind11 passes the class object to a static
    // property's getter, hence the unused parameter of source_name.
    py::class_<Keys>(m, "JackKeysAndEars")
        .def(py::init<>())
        .def("open", &Keys::open, py::call_guard<py::gil_scoped_release>())
        .def("close", &Keys::close, py::call_guard<py::gil_scoped_release>())
        .def("listen_to_the_engine", &Keys::listen_to_the_engine,
             py::call_guard<py::gil_scoped_release>())
        .def("note_on", [](Keys& k) { k.request(Keys::Request::NoteOn); })
        .def("note_off", [](Keys& k) { k.request(Keys::Request::NoteOff); })
        .def_property_readonly("keys_connected", &Keys::keys_connected)
        .def_property_readonly("sent_frame", &Keys::sent_frame)
        .def_property_readonly("heard_frame", &Keys::heard_frame)
        .def_property_readonly("last_sample", &Keys::last_sample)
        .def_property_readonly("period_peak", &Keys::period_peak)
        .def_property_readonly("error", &Keys::error)
        .def_property_readonly_static("source_name",
                                      [](const py::object&) { return Keys::kSourceName; });
}
