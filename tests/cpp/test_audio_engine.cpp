// AudioEngine construction, environment settings, lifecycle and destruction order.
#include "engine/core/audio_engine.h"
#include "engine/nodes/input_node.h"
#include "engine/nodes/master_strip.h"
#include "engine/nodes/metronome.h"
#include "engine/nodes/sfizz_node.h"
#include "tests/cpp/fixtures/engine_doubles.h"
#include "tests/cpp/fixtures/pool_start.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/scoped_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sorvel {
namespace {

using Edge = std::pair<std::int32_t, std::int32_t>;

TEST(AudioEngineConstruction, BuiltInNodesEdgesAndDefaults) {
    AudioEngine engine;
    std::vector<std::int32_t> ids;
    for (const AudioNode* node : engine.graph().nodes())
        ids.push_back(node->id);
    // Vector equality compares order too, so this pins the sequence in which the graph holds its
    // nodes, 1, 4, 3, 5, and not just which ids exist. A change that only reorders the built-in
    // nodes fails here.
    EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 4, 3, 5}));

    std::vector<Edge> edges;
    for (const Connection& c : engine.graph().connections())
        edges.emplace_back(c.source_id, c.dest_id);
    // Each edge ends at node 3, the master strip: the metronome (1), the sfizz node (4) and the
    // input node (5) feed it directly.
    EXPECT_EQ(edges, (std::vector<Edge>{{1, 3}, {4, 3}, {5, 3}}));

    // These four compare addresses: the accessors must hand out the nodes the graph itself owns,
    // under their fixed ids, not separate objects.
    EXPECT_EQ(engine.metronome(), engine.graph().find_node(1));
    EXPECT_EQ(engine.master_strip(), engine.graph().find_node(3));
    EXPECT_EQ(engine.sfizz_node(), engine.graph().find_node(4));
    EXPECT_EQ(engine.input_node(), engine.graph().find_node(5));
    EXPECT_EQ(engine.sample_rate(), 44100.0);
    EXPECT_EQ(engine.telemetry_sample_rate(), 44100.0);
    EXPECT_EQ(engine.engine_block_frames(), 256);
    EXPECT_EQ(engine.shared_block_frames(), 512u);
    EXPECT_EQ(engine.processing_channels(), 2);
    EXPECT_EQ(engine.tempo_map().default_bpm(), 120.0);
    EXPECT_EQ(engine.transport().tempo(), 120.0);
    EXPECT_EQ(engine.transport().time_sig_numerator(), 4);
    EXPECT_EQ(engine.transport().time_sig_denominator(), 4);
    EXPECT_EQ(engine.transport().sample_rate(), 44100.0);
    for (std::int32_t track : engine.channel_track_map())
        EXPECT_EQ(track, -1);
    // Bus ids start at 100, well above the built-in ids 1 to 5, so the first bus cannot collide
    // with a built-in node.
    EXPECT_EQ(engine.next_bus_id(), 100);
    EXPECT_FALSE(engine.is_initialized());
    EXPECT_FALSE(engine.is_running());
    EXPECT_FALSE(engine.has_stream());
    EXPECT_TRUE(engine.command_queue_empty());
    EXPECT_TRUE(engine.default_live_source_node_ids().empty());
    EXPECT_EQ(engine.input_gain(), 1.0f);
    EXPECT_EQ(engine.input_latency_samples(), 0);
    EXPECT_EQ(engine.output_latency_samples(), 0);
    EXPECT_TRUE(engine.midi_input()->has_backend());
    EXPECT_TRUE(engine.midi_output()->has_backend());
    // The strip's chain points at the engine's own slot storage. The check is by address, because
    // equal contents in two separate stores would not keep the two in step.
    EXPECT_EQ(engine.master_strip()->chain().slots(), &engine.master_slots());
    // The executor's scratch is ready for blocks of the shared size before any stream.
    EXPECT_NE(engine.executor().probe_scratch(), nullptr);
    EXPECT_TRUE(engine.timing_hooks().parallel_costs.load());
    EXPECT_GT(engine.seconds_per_tick(), 0.0);
}

// One row sets a single variable but states the expected value of both switches, so it also shows
// that the other switch keeps its default.
struct EnvCase : test::NamedCase {
    const char* variable;
    const char* value; // null: unset
    bool gating_on;
    bool profiler_on;
};

class AudioEngineEnvironment : public ::testing::TestWithParam<EnvCase> {};

TEST_P(AudioEngineEnvironment, ReadAtConstruction) {
    const EnvCase& c = GetParam();
    // Both variables are cleared first, so a value from the surrounding shell cannot leak into a
    // row. The row's own setting has to come after them, or it would be cleared again, and the
    // engine has to come last because it reads the environment while it is constructed.
    test::ScopedEnv gating("SORVEL_IDLE_GATING", nullptr);
    test::ScopedEnv profiler("SORVEL_NODE_PROFILER", nullptr);
    test::ScopedEnv env(c.variable, c.value);
    AudioEngine engine;
    EXPECT_EQ(engine.graph().idle_gating(), c.gating_on);
    EXPECT_EQ(engine.timing_hooks().node_profiler.load(), c.profiler_on);
    // The window start doubles as a sign of profiling: it is nonzero exactly when the profiler is
    // on.
    EXPECT_EQ(engine.profiler_window_start() != 0, c.profiler_on);
}

// The two switches have opposite defaults: unset or empty leaves gating on and the profiler off.
// For gating, "0.5" and "0yes" turn it off just like "0", so a leading 0 is enough and the text
// need not be exactly "0".
INSTANTIATE_TEST_SUITE_P(
    Table, AudioEngineEnvironment,
    ::testing::Values(EnvCase{{"gating_unset"}, "SORVEL_IDLE_GATING", nullptr, true, false},
                      EnvCase{{"gating_0"}, "SORVEL_IDLE_GATING", "0", false, false},
                      EnvCase{{"gating_0_5"}, "SORVEL_IDLE_GATING", "0.5", false, false},
                      EnvCase{{"gating_zero_first"}, "SORVEL_IDLE_GATING", "0yes", false, false},
                      EnvCase{{"gating_1"}, "SORVEL_IDLE_GATING", "1", true, false},
                      EnvCase{{"gating_empty"}, "SORVEL_IDLE_GATING", "", true, false},
                      EnvCase{{"profiler_unset"}, "SORVEL_NODE_PROFILER", nullptr, true, false},
                      EnvCase{{"profiler_0"}, "SORVEL_NODE_PROFILER", "0", true, false},
                      EnvCase{{"profiler_empty"}, "SORVEL_NODE_PROFILER", "", true, false},
                      EnvCase{{"profiler_yes"}, "SORVEL_NODE_PROFILER", "yes", true, true},
                      EnvCase{{"profiler_1"}, "SORVEL_NODE_PROFILER", "1", true, true}),
    test::CaseName{});

// The text of the std::runtime_error that fn throws, or "(no exception)".
template <class Fn>
std::string runtime_error_text(Fn&& fn) {
    // Only std::runtime_error is turned into text. Another exception type passes through and fails
    // the test, and a call that does not throw yields the marker string, which then shows up in
    // the failed comparison.
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

// An engine over the recording library, its log shared with probe nodes.
struct LifecycleRig {
    // Declaration order matters: the library is built from the log, so the log comes first.
    // Members are destroyed in reverse, so the engine goes first, while the library it calls
    // during teardown and the log still exist.
    std::shared_ptr<test::CallLog> log = std::make_shared<test::CallLog>();
    std::shared_ptr<test::RecordingAudioLibrary> library =
        std::make_shared<test::RecordingAudioLibrary>(log);
    std::unique_ptr<AudioEngine> engine = std::make_unique<AudioEngine>();

    // The swap happens before any initialize(), so the recording library receives the engine's
    // calls from the first one on.
    LifecycleRig() { engine->_set_audio_library_for_test(library); }
    void open_running_stream() {
        engine->initialize();
        // The stream has to be attached before start(), which throws without one. Attaching leaves
        // no log entry, so this helper adds just "initialize" and "start".
        engine->_attach_stream_for_test(test::fake_stream_handle());
        engine->start();
    }
};

// The default library is the device facade: the engine initialises it and gives its
// initialisation back at shutdown.
TEST(AudioEngineLifecycle, DefaultLibraryIsTheDeviceFacade) {
    // Only null ALSA devices, and no JACK server is started for this probe of the real library.
    test::ScopedEnv no_start("JACK_NO_START_SERVER", "1");
    test::ScopedEnv no_server("JACK_DEFAULT_SERVER", "sorvel-test-no-such-server");
    test::install_alsa_null_config(::testing::TempDir());
    AudioEngine engine;
    engine.initialize();
    EXPECT_TRUE(engine.is_initialized());
    engine.shutdown();
    EXPECT_FALSE(engine.is_initialized());
}

TEST(AudioEngineLifecycle, InitializeFailureKeepsStateAndSecondCallDoesNothing) {
    LifecycleRig rig;
    rig.library->initialize_error = -9999;
    EXPECT_EQ(runtime_error_text([&] { rig.engine->initialize(); }),
              "Pa_Initialize failed: test error -9999");
    EXPECT_FALSE(rig.engine->is_initialized());
    rig.library->initialize_error = 0;
    rig.engine->initialize();
    rig.engine->initialize();
    EXPECT_TRUE(rig.engine->is_initialized());
    // Three calls leave two entries: the failed attempt and the successful one. The third returns
    // before reaching the library, so initialisations do not pile up against the single terminate
    // at shutdown.
    EXPECT_EQ(rig.log->entries(), (std::vector<std::string>{"initialize", "initialize"}));
}

TEST(AudioEngineLifecycle, StartWithoutStreamThrows) {
    LifecycleRig rig;
    rig.engine->initialize();
    EXPECT_EQ(runtime_error_text([&] { rig.engine->start(); }), "No stream open");
    EXPECT_FALSE(rig.engine->is_running());
}

TEST(AudioEngineLifecycle, StartRefusedByLibrary) {
    LifecycleRig rig;
    rig.engine->initialize();
    rig.engine->_attach_stream_for_test(test::fake_stream_handle());
    rig.library->start_error = -7;
    EXPECT_EQ(runtime_error_text([&] { rig.engine->start(); }),
              "Pa_StartStream failed: test error -7");
    // The running flag must not be set until the library has accepted the start; after a refusal
    // the engine still counts as stopped.
    EXPECT_FALSE(rig.engine->is_running());
}

TEST(AudioEngineLifecycle, StartStopCloseShutdownSequence) {
    LifecycleRig rig;
    rig.open_running_stream();
    EXPECT_TRUE(rig.engine->is_running());
    EXPECT_FALSE(rig.engine->stop_requested());
    rig.engine->start(); // running already: nothing
    rig.engine->stop();
    EXPECT_FALSE(rig.engine->is_running());
    EXPECT_TRUE(rig.engine->stop_requested());
    rig.engine->stop(); // stopped already: nothing
    rig.engine->start();
    rig.engine->close_stream();
    EXPECT_FALSE(rig.engine->has_stream());
    EXPECT_FALSE(rig.engine->is_running());
    rig.engine->close_stream(); // no stream: only the worker pool
    rig.engine->shutdown();
    EXPECT_FALSE(rig.engine->is_initialized());
    EXPECT_FALSE(rig.engine->midi_input()->has_backend());
    // The second "start" is the restart after stop(), and the "stop" behind it comes from
    // close_stream(), which stops a running stream before closing it. The repeated start, stop and
    // close calls add no entries.
    EXPECT_EQ(rig.log->entries(), (std::vector<std::string>{"initialize", "start", "stop", "start",
                                                            "stop", "close", "terminate"}));
    // A new initialisation takes the MIDI backend again.
    rig.engine->initialize();
    EXPECT_TRUE(rig.engine->midi_input()->has_backend());
}

TEST(AudioEngineLifecycle, ShutdownOfNeverInitialisedEngineReleasesMidiOnly) {
    LifecycleRig rig;
    test::start_pool_for_test(rig.engine->executor(), 512, 2, 1);
    // The last argument above is the worker count. Asserting 1 here gives the later check for 0
    // its meaning, since a pool that never started would pass it too.
    ASSERT_EQ(rig.engine->executor().report().worker_count, 1);
    rig.engine->shutdown();
    EXPECT_FALSE(rig.engine->midi_input()->has_backend());
    // Only the input side gives up its backend at shutdown; the output side keeps its own.
    EXPECT_TRUE(rig.engine->midi_output()->has_backend());
    EXPECT_EQ(rig.engine->executor().report().worker_count, 0);
    EXPECT_TRUE(rig.log->entries().empty());
}

TEST(AudioEngineLifecycle, CloseStreamStopsWorkerPoolAfterStream) {
    LifecycleRig rig;
    rig.open_running_stream();
    test::start_pool_for_test(rig.engine->executor(), 512, 2, 2);
    rig.engine->close_stream();
    EXPECT_EQ(rig.engine->executor().report().worker_count, 0);
    // There is no "terminate" at the end: closing the stream ends the workers but leaves the
    // library initialised.
    EXPECT_EQ(rig.log->entries(),
              (std::vector<std::string>{"initialize", "start", "stop", "close"}));
}

// Destroying a running engine: the stream stops and closes and the worker pool ends before
// the first node is deleted. Catches a teardown that frees nodes under a live callback.
TEST(AudioEngineLifecycle, RunningEngineDestroyedStopsStreamBeforeNodes) {
    LifecycleRig rig;
    // The probe writes its log entry when it is deleted, with the worker count read from the
    // executor at that moment. "workers 0" therefore proves the pool had ended by then.
    rig.engine->_adopt_node_for_test(
        std::make_unique<test::LifecycleProbeNode>(3600, rig.log, &rig.engine->executor()));
    rig.open_running_stream();
    test::start_pool_for_test(rig.engine->executor(), 512, 2, 2);
    ASSERT_EQ(rig.engine->executor().report().worker_count, 2);
    // Only the engine is destroyed here; the rig still holds the log, so the entries written
    // during teardown can be read afterwards.
    rig.engine.reset();
    EXPECT_EQ(rig.log->entries(),
              (std::vector<std::string>{"initialize", "start", "stop", "close", "terminate",
                                        "node deleted (workers 0)"}));
}

// A device callback of a stream set aside under a slow block may still run inside the engine
// after its stream is closed: shutdown waits for it before it lets the MIDI backend go, and the
// engine's end of device use says whether its memory may be freed.
TEST(AudioEngineLifecycle, ShutdownWaitsForADeviceCallbackStillInsideTheEngine) {
    LifecycleRig rig;
    rig.open_running_stream();
    rig.engine->close_stream();
    rig.library->callbacks_inside.store(1, std::memory_order_release);
    // The clock starts before the thread exists, so its whole 300 ms sleep falls inside the
    // measured span. A correct shutdown cannot come out shorter, however the threads are
    // scheduled.
    const auto start = std::chrono::steady_clock::now();
    std::thread block([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        rig.library->callbacks_inside.store(0, std::memory_order_release);
    });
    rig.engine->shutdown();
    const auto waited = std::chrono::steady_clock::now() - start;
    // The join comes before the checks and is required in any case, because destroying a joinable
    // std::thread terminates the program.
    block.join();
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_FALSE(rig.engine->midi_input()->has_backend());
    EXPECT_TRUE(rig.engine->end_device_use());
}

TEST(AudioEngineLifecycle, ACallbackThatStaysInsideKeepsWhatItReaches) {
    LifecycleRig rig;
    rig.open_running_stream();
    rig.library->callbacks_inside.store(1, std::memory_order_release);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(rig.engine->end_device_use());
    // The wait is bounded: with the count stuck at 1 the call gives up after at least two wait
    // periods and returns false, meaning the engine's memory must not be freed yet.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * AudioEngine::kDeviceCallbackWait);
    EXPECT_FALSE(rig.engine->is_initialized());
    // The block may still read the MIDI rings.
    EXPECT_TRUE(rig.engine->midi_input()->has_backend());
    rig.library->callbacks_inside.store(0, std::memory_order_release);
    // A failed attempt is not final. Once the count is back at 0, the same call succeeds.
    EXPECT_TRUE(rig.engine->end_device_use());
}

TEST(AudioEngineLifecycle, InputAccessorsFollowTheInputNode) {
    AudioEngine engine;
    engine.set_input_gain(0.5f);
    engine.set_input_monitoring(true);
    EXPECT_EQ(engine.input_gain(), 0.5f);
    EXPECT_TRUE(engine.input_monitoring());
    // The gain was set through the engine and is read from the node, so both must refer to one
    // value. 0.5 differs from the default of 1 and is exact in float, which allows plain equality.
    EXPECT_EQ(engine.input_node()->gain(), 0.5f);
}

} // namespace
} // namespace sorvel
