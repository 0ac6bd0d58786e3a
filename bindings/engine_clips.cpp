// Members of AudioEngine: see engine_members.h for the groups. Audio-file and latency-test
// nodes, the graph lock, the publication generations, the command queue and the render
// guards. These members end the class.
//
// Only lock_audio_graph releases the interpreter lock; every other entry keeps it, which
// also keeps the media registry's unlocked count from overlapping a change to it.
#include "bindings/checked_arg.h"
#include "bindings/engine_members.h"
#include "bindings/engine_reads.h"
#include "bindings/interpreter_lock.h"

#include "engine/core/audio_engine.h"
#include "engine/nodes/audio_file_node.h"
#include "engine/nodes/latency_test_node.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

// The most channels a clip's media may have: as many as an audio file can carry.
constexpr std::int32_t kMaxClipChannels = 1024;

// [control] Copies the whole little-endian float samples of the payload, unless the key
// already names resident media (then the payload is not read). A channel count or a sample
// rate that no media has is refused before anything is taken.
// The parameters are converted here (checked_arg.h): a mismatch next to a large payload
// raises a short TypeError.
std::uint32_t
create_clip(AudioEngine& e, const Checked<py::bytes>& sample_bytes_arg,
            const Checked<std::int32_t>& channels_arg, const Checked<std::int32_t>& sample_rate_arg,
            const Checked<double>& start_beat_arg, const Checked<double>& duration_beats_arg,
            const Checked<double>& source_offset_sec_arg, const Checked<float>& gain_arg,
            const Checked<std::int32_t>& track_index_arg, const Checked<bool>& audible_arg,
            const Checked<std::string>& media_key_arg) {
    // This name goes into each conversion below together with the parameter's own name, so keep it
    // equal to the name registered in bind_engine_clips. The conversions run in parameter order,
    // and one that throws ends the call before the engine has been touched.
    constexpr const char* kName = "create_audio_file_node";
    // The py::bytes handle holds its own reference, which keeps the payload's buffer alive until
    // the copy further down is done. Converting and reading it needs the interpreter lock, one
    // more reason why this entry does not release it.
    const py::bytes sample_bytes = sample_bytes_arg.get(kName, "sample_bytes");
    const std::int32_t channels = channels_arg.get(kName, "channels");
    const std::int32_t sample_rate = sample_rate_arg.get(kName, "sample_rate");
    const double start_beat = start_beat_arg.get(kName, "start_beat");
    const double duration_beats = duration_beats_arg.get(kName, "duration_beats");
    const double source_offset_sec = source_offset_sec_arg.get(kName, "source_offset_sec");
    const float gain = gain_arg.get(kName, "gain");
    const std::int32_t track_index = track_index_arg.get(kName, "track_index");
    const bool audible = audible_arg.get(kName, "audible");
    const std::string media_key = media_key_arg.get(kName, "media_key");
    // The range is tested while the value is still signed. The call at the end casts it to
    // unsigned, where -1 would become 4294967295. 1 and 1024 pass, while 0 and 1025 raise
    // ValueError.
    if (channels < 1 || channels > kMaxClipChannels)
        throw py::value_error("create_audio_file_node: channels must be 1 to " +
                              std::to_string(kMaxClipChannels) + " (got " +
                              std::to_string(channels) + ")");
    // 1 is the lowest accepted rate; 0 and negative values raise ValueError, so the later cast to
    // unsigned keeps the value. Both range checks stand before the payload copy, so a refused call
    // costs no large allocation.
    if (sample_rate < 1)
        throw py::value_error("create_audio_file_node: sample_rate must be positive (got " +
                              std::to_string(sample_rate) + ")");
    // This stays empty when the key names resident media. The engine then receives no samples and
    // has only the key to find the existing media by.
    std::vector<float> samples;
    // An empty key is never looked up, because the first test already decides: a clip without a
    // key always copies its payload. With a key, the payload is read only if the engine does not
    // hold that media yet. The interpreter lock stays held from this check to the create call, so
    // no other Python thread can change the answer in between.
    if (media_key.empty() || !e.has_resident_media(media_key)) {
        char* data = nullptr;
        Py_ssize_t size = 0;
        // The call yields a pointer into the bytes object, not a copy, so it must not be freed or
        // kept after the handle is gone. Asking for the size as well allows zero bytes inside the
        // payload, which float samples often contain. On failure Python's error is already set,
        // and error_already_set carries it to the caller.
        if (PyBytes_AsStringAndSize(sample_bytes.ptr(), &data, &size) != 0)
            throw py::error_already_set();
        // Integer division drops an incomplete sample at the end: 10 bytes give 10 / 4 = 2 floats,
        // and 8 bytes are copied. A payload under 4 bytes gives none.
        samples.resize(static_cast<std::size_t>(size) / sizeof(float));
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // a length of zero. Copying bytes, rather than reading the payload through a float
        // pointer, also avoids relying on its alignment.
        if (!samples.empty())
            std::memcpy(samples.data(), data, samples.size() * sizeof(float));
    }
    // Moving the samples passes the buffer on without a second copy of what may be a long
    // recording. The two casts cannot change a value, since both numbers were checked to be
    // positive above. The track index goes through unchanged, including the default of -1.
    return static_cast<std::uint32_t>(e.create_audio_file_node(
        std::move(samples), static_cast<std::uint32_t>(channels),
        static_cast<std::uint32_t>(sample_rate), start_beat, duration_beats, source_offset_sec,
        gain, track_index, audible, media_key));
}

} // namespace

// Entries bound as plain member pointers go straight to the engine. A lambda appears where the
// call needs something around it: a StructureRead held during a lookup or count, the Python object
// itself, or a result to discard. Default arguments become Python objects while this function
// runs, so GraphLockReason has to be registered with pybind11 before it is called.
void bind_engine_clips(EngineClass& cls) {
    // pybind11 passes the engine as create_clip's first parameter, and the ten names that follow
    // are matched to the remaining parameters by position. A reordered parameter therefore needs
    // its py::arg moved too. The first seven are required; the last three have defaults.
    cls.def("create_audio_file_node", &create_clip, py::arg("sample_bytes"), py::arg("channels"),
            py::arg("sample_rate"), py::arg("start_beat"), py::arg("duration_beats"),
            py::arg("source_offset_sec"), py::arg("gain"), py::arg("track_index") = -1,
            py::arg("audible") = true, py::arg("media_key") = std::string(),
            "Create an audio file node for clip playback. Returns node ID.")
        .def("destroy_audio_file_node", &AudioEngine::destroy_audio_file_node, py::arg("node_id"))
        .def("destroy_all_audio_file_nodes", &AudioEngine::destroy_all_audio_file_nodes)
        .def("create_latency_test_node", &AudioEngine::create_latency_test_node, py::arg("node_id"),
             py::arg("latency_samples"),
             "Create an engine-owned LatencyTestNode at node_id with the given latency, added to "
             "the graph (caller wires edges). Returns node_id.")
        .def("destroy_latency_test_node", &AudioEngine::destroy_latency_test_node,
             py::arg("node_id"))
        .def(
            "latency_test_node",
            [](py::object self, std::uint32_t id) {
                // The lambda takes self as a Python object, not as an engine reference, because
                // the helper needs the owner of the node as well as the engine. The inner lambda
                // captures only the id, by value, and receives the engine from the helper.
                return engine_node_reference(std::move(self), [id](AudioEngine& e) {
                    // Declared before the lookup so that it is still alive while the node is found
                    // and the result is formed; it is destroyed only when the inner lambda
                    // returns.
                    const StructureRead read(e);
                    return found_node(e.latency_test_node(id));
                });
            },
            py::arg("node_id"))
        .def(
            "lock_audio_graph",
            [](AudioEngine& e, GraphLockReason reason, const std::string& lock_site) {
                // The call guard takes effect after the arguments are converted, so the body works
                // on C++ values and touches no Python object while the interpreter lock is
                // released. Other Python threads can run during the wait for the callback.
                e.lock_audio_graph_from_python(reason, lock_site);
            },
            py::arg("reason") = GraphLockReason::ControlExplicit,
            py::arg("lock_site") = std::string("python.lock_audio_graph"),
            py::call_guard<GilRelease>(),
            "Pause graph processing (waits up to 2 callback epochs). Bracket structural node "
            "changes with lock/unlock. P2: pass a GraphLockReason so the forced-silence window "
            "is attributed (defaults to ControlExplicit for untagged Python callers). A0: "
            "lock_site names the exact initiating call site.")
        .def(
            "unlock_audio_graph",
            [](AudioEngine& e) { static_cast<void>(e.unlock_audio_graph_from_python()); },
            "Resume graph processing after lock_audio_graph().")
        .def_property_readonly("command_drain_epoch", &AudioEngine::command_drain_epoch,
                               "Monotonic counter, +1 per drain_commands() pass. Fence: wait "
                               "queue-empty, then wait for the epoch to advance once more.")
        .def_property_readonly("timeline_generation", &AudioEngine::timeline_generation,
                               "P11c monotonic count of prepared tempo/event generations "
                               "published at a callback block boundary (or synchronously "
                               "while the stream is stopped).")
        .def_property_readonly("clip_warp_generation", &AudioEngine::clip_warp_generation,
                               "P11d monotonic count of prepared node-local clip-warp "
                               "generations published at a callback block boundary (or "
                               "synchronously while the stream is stopped).")
        .def_property_readonly("mix_pdc_generation", &AudioEngine::mix_pdc_generation,
                               "P11e monotonic count of prepared bypass/PDC generations "
                               "published at a callback block boundary (or synchronously "
                               "while the stream is stopped).")
        .def_property_readonly("audio_clip_gate_generation",
                               &AudioEngine::audio_clip_gate_generation,
                               "P11f monotonic count of coherent resident audio-clip "
                               "audibility generations published at a callback block boundary "
                               "(or synchronously while the stream is stopped).")
        .def_property_readonly("command_queue_empty", &AudioEngine::command_queue_empty,
                               "True when the UI\u2192audio command queue holds no pending "
                               "commands.")
        .def("flush_command_queue", &AudioEngine::flush_command_queue,
             "Drain pending commands from the calling thread. Only valid while the stream is "
             "stopped; returns False (no-op) when the audio thread owns the queue.")
        .def("flush_command_queue_locked", &AudioEngine::flush_command_queue_locked,
             "Drain pending commands from the calling thread while the graph is locked "
             "(lock_audio_graph). Applies queued bus/plugin commands during a held-lock rebuild "
             "so the graph is fully wired before audio resumes. Returns False (no-op) if the "
             "graph is not locked.")
        .def(
            "audio_file_node",
            [](py::object self, std::uint32_t id) {
                // Same pattern as latency_test_node above: the owner goes to the helper, and the
                // lookup runs inside the inner lambda. Keep the two alike when changing either.
                return engine_node_reference(std::move(self), [id](AudioEngine& e) {
                    const StructureRead read(e);
                    return found_node(e.audio_file_node(id));
                });
            },
            py::arg("node_id"))
        .def_property_readonly("audio_file_node_count",
                               [](AudioEngine& e) {
                                   // The guard must be a named local. An unnamed temporary would
                                   // end at its own semicolon, before the count is read.
                                   const StructureRead read(e);
                                   return e.audio_file_node_count();
                               })
        .def_property_readonly(
            "audio_media_buffer_count",
            [](AudioEngine& e) {
                // The guard spans only this one read, so the number is a snapshot: a clip created
                // or destroyed right after the return makes it out of date.
                const StructureRead read(e);
                return e.audio_media_buffer_count();
            },
            "P11f live decoded-media buffers shared by resident clip nodes.")
        .def_property_readonly(
            "audio_media_cache_key_count",
            [](AudioEngine& e) {
                // Do not add a GilRelease to this entry. The registry count relies on the
                // interpreter lock, as the note at the top of the file says, and releasing it
                // would let a create or destroy from another Python thread overlap the count.
                const StructureRead read(e);
                return e.audio_media_cache_key_count();
            },
            "EF10d live decoded-media registry keys; expired keys are pruned "
            "when their last clip node is destroyed.")
        .def_property_readonly("offline_render_active", &AudioEngine::offline_render_active,
                               "True while an offline render session holds the engine. "
                               "Control-thread structural mutation is rejected (RuntimeError) "
                               "and safe-point drains defer (return False) until it ends.")
        .def_property_readonly("structural_ops_rejected", &AudioEngine::structural_ops_rejected,
                               "Count of structural entries rejected/deferred because a render "
                               "session was active (diagnostic counter).")
        .def("cancel_active_renders", &AudioEngine::cancel_active_renders,
             "Signal every in-flight offline render to cancel (sets each renderer's cancel "
             "flag). The bridge's teardown order calls this, then waits for "
             "offline_render_active to clear, then stops/closes/shuts down the engine \u2014 so "
             "no render traverses the graph while it is torn down.")
        .def_property_readonly("commands_dropped", &AudioEngine::commands_dropped,
                               "Count of UI->audio command pushes dropped because the 256-slot "
                               "command queue was full (\u00a73.6 backpressure signal).")
        .def_property_readonly("plugin_inserts_ignored", &AudioEngine::plugin_inserts_ignored,
                               "Count of cmd_insert_plugin commands ignored because the node "
                               "was already in a chain or a track's instrument: a plug-in node "
                               "runs in one slot only.")
        .def_property_readonly("capture_events_dropped", &AudioEngine::capture_events_dropped,
                               "Count of real-take MIDI capture events dropped at the per-track "
                               "capacity cap (C1.2 \u2014 a capture flooded past "
                               "kCaptureReserve).");
}

} // namespace sorvel::bindings
