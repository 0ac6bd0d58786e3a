// Stream open, transactional replace, adoption, device events and the device-list refresh on
// the simulated WASAPI world, whose streams the tests step block by block.
#include "engine/core/audio_engine.h"
#include "engine/devices/audio_library.h"
#include "engine/nodes/latency_test_node.h"
#include "engine/nodes/master_strip.h"
#include "engine/platform/sim/audio_system.h"
#include "tests/cpp/fixtures/pool_start.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/sim_stream_world.h"
#include "tests/cpp/support/stream_probe.h"
#include "tests/cpp/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace sorvel {
namespace {

// The fixture adds two helpers to the shared simulated-world fixture, which supplies engine_, the
// endpoint indices and args(). One turns the exception of a refused open into a string, so a
// refusal and a success can be compared in one expression. The other runs audio blocks on the
// test's own thread, so a test knows how many callbacks have happened at each check.
class SimStreamOpenTest : public test::SimStreamEngineTest {
protected:
    // Drops the result of a successful open but leaves the stream open, so a caller that gets "(no
    // exception)" holds a stream afterwards. Only std::runtime_error is turned into text; a
    // std::invalid_argument is a logic_error and would escape to the test.
    static std::string open_error(AudioEngine& engine, const StreamRequestArgs& a) {
        try {
            engine.open_stream(a);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(no exception)";
    }
    // Runs `blocks` blocks of the endpoint's stepped stream on this thread.
    static bool step(const char* endpoint, int blocks) {
        // A run that ends early, for example 1 block of 2, gives false, so callers must check the
        // result before relying on the callbacks.
        return sim::AudioSystem::instance().step(endpoint, blocks) == blocks;
    }
};

TEST_F(SimStreamOpenTest, OpenAdoptsTheStreamAtTheNegotiatedRateAndLeavesItStopped) {
    StreamRequestArgs a = args(speakers_);
    a.sample_rate = 44100.0; // the shared endpoint mixes at 48000
    const StreamOpenResult r = engine_->open_stream(a);
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.is_open);
    EXPECT_FALSE(r.is_running);
    EXPECT_EQ(r.error_code, "none");
    EXPECT_EQ(r.requested_sample_rate, 44100.0);
    EXPECT_EQ(r.effective_sample_rate, 48000.0);
    EXPECT_TRUE(r.rate_negotiated);
    // The engine moves to 48000 itself, as the node checks below show, so nothing has to convert
    // 44100 to the device rate.
    EXPECT_FALSE(r.app_resampling_active);
    // No callback has run yet, so 256 is still the requested size and not a measured one.
    EXPECT_TRUE(r.callback_geometry_pending);
    EXPECT_EQ(r.effective_frames_per_buffer, 256);
    EXPECT_EQ(r.host_api_type, "wasapi");
    EXPECT_EQ(r.mode, "wasapi-shared");
    EXPECT_EQ(r.input_device, -1);
    EXPECT_GT(r.host_output_frames, 0);
    // The scratch capacity has a floor of 8192 frames and follows the host buffer only beyond it:
    // 1024 host frames give 8192, 10000 would give 10000.
    EXPECT_EQ(engine_->scratch_capacity_frames(),
              static_cast<std::uint64_t>(std::max(8192, r.host_output_frames)));
    // Every node runs at the stream's rate.
    EXPECT_EQ(engine_->sample_rate(), 48000.0);
    EXPECT_EQ(engine_->transport().sample_rate(), 48000.0);
    EXPECT_EQ(engine_->engine_block_frames(), 256);
    EXPECT_TRUE(engine_->has_stream());
    EXPECT_FALSE(engine_->is_running());

    // The stream opened above is still there, so the same valid request is now refused. This text
    // has no "<code>: " prefix, unlike the refusal of a bad request.
    EXPECT_EQ(open_error(*engine_, a), "Stream already open");
}

// Follows the worker pool through open, start, stop and close. The pool belongs to the open stream
// and not to its running state: stop keeps both workers, and only close takes the count to 0.
TEST_F(SimStreamOpenTest, AdoptionStartsTheGraphWorkersAndCloseStopsThem) {
    // The count is set before the open because adopting the stream is what starts the workers.
    engine_->set_graph_worker_count(2);
    const StreamOpenResult r = test::open_stream(*engine_, args(speakers_));
    ASSERT_TRUE(r.success);
    EXPECT_EQ(engine_->executor().report().worker_count, 2);
    engine_->start();
    EXPECT_TRUE(step(test::kSimSpeakersId, 4));
    engine_->stop();
    EXPECT_EQ(engine_->executor().report().worker_count, 2); // a stopped stream keeps its pool
    engine_->close_stream();
    const GraphExecutorReport closed = engine_->executor().report();
    EXPECT_EQ(closed.worker_count, 0);
    // Each started thread must be accounted for, either as joined or as a join that timed out.
    // With two workers, 2 + 0 and 1 + 1 both balance; a sum below 2 would mean a thread was lost.
    EXPECT_EQ(closed.threads_started, closed.threads_joined + closed.join_timeouts);
}

TEST_F(SimStreamOpenTest, StreamStateShowsTheCallbackGeometryOnceABlockRan) {
    engine_->open_stream(args(speakers_));
    StreamOpenResult s = engine_->stream_state();
    EXPECT_TRUE(s.callback_geometry_pending);
    EXPECT_EQ(s.effective_frames_per_buffer, 256);
    engine_->start();
    ASSERT_TRUE(step(test::kSimSpeakersId, 1));
    s = engine_->stream_state();
    EXPECT_TRUE(s.is_running);
    EXPECT_FALSE(s.callback_geometry_pending);
    // From the first block on, the reported size comes from what the callback received, so it is
    // compared with the engine's callback size and not with the requested 256.
    EXPECT_EQ(s.effective_frames_per_buffer,
              static_cast<std::int32_t>(engine_->callback_block_frames()));
    EXPECT_GT(s.effective_frames_per_buffer, 0);
}

TEST_F(SimStreamOpenTest, ARefusedOpenThrowsTheCodeAndMessage) {
    // The second argument of args() is the buffer size; 0 lies just below the accepted range.
    EXPECT_EQ(open_error(*engine_, args(speakers_, 0)),
              "invalid_buffer_size: Buffer size must be in 1..65536 frames");
    EXPECT_FALSE(engine_->has_stream());
    // This engine never had initialize() called, and that is reported before the otherwise valid
    // request is considered.
    AudioEngine idle;
    EXPECT_EQ(open_error(idle, args(speakers_)), "Engine not initialized");
}

TEST_F(SimStreamOpenTest, AFailedEventDrivenOpenRetriesInPollingOnlyWhenAllowed) {
    // One injected failure is used up by one open attempt. Polling is not allowed here, so the
    // event-driven attempt is the only one and its error reaches the caller.
    engine_->inject_stream_open_failures_for_test(1);
    const std::string text(AudioLibrary::instance().error_text(-9985));
    EXPECT_EQ(open_error(*engine_, args(speakers_)), "device_unavailable: " + text);
    EXPECT_FALSE(engine_->has_stream());

    // The earlier failure is spent, so a new one is needed. The event-driven attempt takes it and
    // the polling attempt that follows finds none left.
    engine_->inject_stream_open_failures_for_test(1);
    StreamRequestArgs a = args(speakers_);
    a.allow_polling_fallback = true;
    const StreamOpenResult r = engine_->open_stream(a);
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.polling);
    EXPECT_FALSE(r.event_driven);
    // An event-driven shared stream has the flags 16; polling adds 8, which gives 24.
    EXPECT_EQ(r.wasapi_flags, 16u + 8u);
    EXPECT_EQ(r.polling_reason, "event-driven open failed with device_unavailable (-9985)");
    // The reason is also kept in the active request, so it can still be read after the open's
    // result is gone.
    EXPECT_EQ(engine_->active_request().polling_reason, r.polling_reason);
}

TEST_F(SimStreamOpenTest, InjectedFailureCountsAreNeverNegative) {
    engine_->inject_stream_open_failures_for_test(2);
    // The rejected call must leave the waiting count at 2; clearing it or adding -1 would let one
    // of the next two opens succeed.
    EXPECT_THROW(engine_->inject_stream_open_failures_for_test(-1), std::invalid_argument);
    // Two failures are still waiting: two opens fail, the third opens.
    EXPECT_NE(open_error(*engine_, args(speakers_)), "(no exception)");
    EXPECT_NE(open_error(*engine_, args(speakers_)), "(no exception)");
    EXPECT_EQ(open_error(*engine_, args(speakers_)), "(no exception)");
}

// One row per number of injected open failures during a replace of a running stream.
struct ReplaceCase {
    const char* name;
    // Each attempt uses up one failure, in the order parallel open, sequential open, restore. With
    // 1 the sequential open succeeds, with 2 the old stream is restored, and with 3 the restore
    // fails too and no stream is left.
    int failures;
    bool success;
    bool restored;
    // Stands for open and running alike, because the stream was running before the replace and
    // whichever stream survives must run on.
    bool open_after;
    // A restored stream still reports the code of the failed open; only a failed restore changes
    // it to restore_failed.
    const char* code;
};

// GoogleTest finds this function by argument-dependent lookup and prints the row's name instead of
// its raw bytes.
void PrintTo(const ReplaceCase& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one the fixture already has.
class SimStreamReplaceTest : public SimStreamOpenTest,
                             public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(SimStreamReplaceTest, RunningStreamIsReplacedOrRestored) {
    const ReplaceCase& c = GetParam();
    engine_->open_stream(args(speakers_));
    engine_->start();
    ASSERT_TRUE(step(test::kSimSpeakersId, 2));

    // Injected after the first open, which would otherwise use up a failure and shift every row by
    // one attempt.
    engine_->inject_stream_open_failures_for_test(c.failures);
    // Device and block size both differ from the running stream, so the checks below can tell the
    // new stream from the restored one.
    const StreamOpenResult r = engine_->replace_stream(args(quad_, 512));
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_EQ(r.previous_stream_restored, c.restored);
    // Preserved means the old stream was never closed. In these rows the sequential attempt needed
    // it closed first, so even a restored stream is one that was opened again.
    EXPECT_FALSE(r.previous_stream_preserved);
    EXPECT_FALSE(r.used_parallel_open); // a failure always comes first
    EXPECT_EQ(r.is_open, c.open_after);
    EXPECT_EQ(r.is_running, c.open_after);
    EXPECT_EQ(engine_->has_stream(), c.open_after);
    EXPECT_EQ(engine_->is_running(), c.open_after);
    if (!c.open_after) {
        EXPECT_TRUE(r.error_message.ends_with("; previous stream could not be restored"))
            << r.error_message;
    }
    const StreamOpenResult state = engine_->stream_state();
    if (c.success) {
        EXPECT_EQ(state.output_device, quad_);
        EXPECT_EQ(engine_->engine_block_frames(), 512);
        // Stepping the endpoint shows that a stream really runs on it, which the result flags
        // alone do not prove.
        EXPECT_TRUE(step(test::kSimQuadId, 1));
    } else if (c.restored) {
        EXPECT_EQ(state.output_device, speakers_);
        EXPECT_EQ(engine_->engine_block_frames(), 256);
        EXPECT_TRUE(step(test::kSimSpeakersId, 1));
    }
    // Counted by the library and not by the engine, so a stream left behind by a failed attempt or
    // a forgotten close would show up as an extra one.
    EXPECT_EQ(AudioLibrary::instance().open_stream_count(), c.open_after ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SimStreamReplaceTest,
    ::testing::Values(ReplaceCase{"OneSequentialSuccess", 1, true, false, true, "none"},
                      ReplaceCase{"TwoRestored", 2, false, true, true, "device_unavailable"},
                      ReplaceCase{"ThreeRestoreFailed", 3, false, false, false, "restore_failed"}),
    test::CaseName{});

// With nothing in the way the first attempt succeeds while the old stream is still open. The final
// count of 1 shows that the old one was closed afterwards.
TEST_F(SimStreamOpenTest, ReplaceWithoutFailuresOpensInParallel) {
    engine_->open_stream(args(speakers_));
    engine_->start();
    const StreamOpenResult r = engine_->replace_stream(args(quad_));
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.used_parallel_open);
    EXPECT_TRUE(r.is_running);
    EXPECT_EQ(AudioLibrary::instance().open_stream_count(), 1);
}

TEST_F(SimStreamOpenTest, ARefusedReplaceKeepsTheRunningStreamUntouched) {
    engine_->open_stream(args(speakers_));
    engine_->start();
    // A buffer size of 0 fails validation, so the replace ends before it reaches the running
    // stream.
    const StreamOpenResult invalid = engine_->replace_stream(args(quad_, 0));
    EXPECT_FALSE(invalid.success);
    EXPECT_EQ(invalid.error_code, "invalid_buffer_size");
    EXPECT_TRUE(invalid.previous_stream_preserved);
    EXPECT_TRUE(invalid.is_open);
    EXPECT_TRUE(invalid.is_running);

    // A definite refusal of the parallel attempt (out of memory is not "device busy").
    sim::AudioSystem::instance().inject_failure(test::kSimQuadId, sim::EndpointCall::Initialize,
                                                sim::kEOutOfMemory, 1);
    const StreamOpenResult refused = engine_->replace_stream(args(quad_));
    EXPECT_FALSE(refused.success);
    // Only one failure was injected, so a sequential attempt would have found the endpoint working
    // again. The failed result therefore shows that this error ends the replace after the parallel
    // attempt, while the old stream is still open.
    EXPECT_EQ(refused.error_code, "insufficient_memory");
    EXPECT_TRUE(refused.previous_stream_preserved);
    EXPECT_TRUE(refused.is_running);
    EXPECT_TRUE(engine_->is_running());
    EXPECT_EQ(engine_->stream_state().output_device, speakers_);
    // The old stream must still process blocks, not merely be reported as running.
    EXPECT_TRUE(step(test::kSimSpeakersId, 1));
}

// Without a stream a replace acts as a plain open, but a failure comes back as a result where
// open_stream would throw.
TEST_F(SimStreamOpenTest, ReplaceWithoutAStreamOpensButNeverThrows) {
    engine_->inject_stream_open_failures_for_test(1);
    const StreamOpenResult failed = engine_->replace_stream(args(speakers_));
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(failed.error_code, "none"); // the request itself is valid
    // As the code stays "none", the failed open's own code is found only in the message, in the
    // same form that open_stream puts in its exception.
    EXPECT_EQ(failed.error_message,
              std::string("device_unavailable: ") + AudioLibrary::instance().error_text(-9985));
    EXPECT_FALSE(failed.is_open);

    const StreamOpenResult opened = engine_->replace_stream(args(speakers_));
    EXPECT_TRUE(opened.success);
    // There was no running stream to take over from, so the new one waits for start() as after a
    // plain open.
    EXPECT_FALSE(opened.is_running);

    AudioEngine idle;
    EXPECT_EQ(idle.replace_stream(args(speakers_)).error_code, "not_initialized");
}

TEST_F(SimStreamOpenTest, StopDoesNotRaiseStreamDiedButAnUnplugDoes) {
    engine_->open_stream(args(speakers_));
    engine_->start();
    ASSERT_TRUE(step(test::kSimSpeakersId, 1));
    engine_->stop();
    // A requested stop also ends the callbacks, and must not be mistaken for a lost device.
    EXPECT_FALSE(engine_->get_device_events().stream_died);

    engine_->start();
    ASSERT_TRUE(step(test::kSimSpeakersId, 1));
    ASSERT_TRUE(sim::AudioSystem::instance().unplug(test::kSimSpeakersId));
    // The flag is polled so that the test does not depend on it being set by the time unplug()
    // returns.
    ASSERT_TRUE(test::StreamProbe::wait_until([&] { return engine_->stream_died(); }, 10000));
    EXPECT_TRUE(engine_->get_device_events().stream_died);
    // A dead stream no longer counts as running, even before anything has halted it.
    EXPECT_FALSE(engine_->is_running());

    // Halting has to return soon although the device is gone, so it is timed. The steady clock
    // keeps a change of the system time out of the measurement.
    const auto t0 = std::chrono::steady_clock::now();
    engine_->halt_stream_after_device_loss();
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(elapsed, std::chrono::seconds(2));
    EXPECT_TRUE(engine_->has_stream()); // closed later by close_stream
    EXPECT_FALSE(engine_->is_running());
    engine_->close_stream();
    EXPECT_FALSE(engine_->has_stream());

    // A fresh open clears the flags.
    engine_->open_stream(args(quad_));
    // The speakers are unplugged, so the new stream is on the quad endpoint. A flag left from the
    // old stream would make this healthy one look dead.
    EXPECT_FALSE(engine_->get_device_events().stream_died);
}

struct EventCase {
    const char* kind;
    // Matters only for sample_rate_changed, where a positive value becomes the new rate and 0.0
    // stands for no value given, which reports 96000.
    double value;
    // Filled by position: the four flags stream_died, device_gone, default_output_changed and
    // sample_rate_changed, then the new rate. Reordering the members of DeviceEvents would
    // silently change the meaning of the rows.
    DeviceEvents expected;
};

// The value is printed as well because two rows share the kind sample_rate_changed.
void PrintTo(const EventCase& c, std::ostream* os) {
    *os << c.kind << " " << c.value;
}

class DeviceEventInjection : public ::testing::TestWithParam<EventCase> {};

// Runs on an engine that was never initialised, so the flags work without a device or a stream.
// All five members are compared, so an event that also sets a neighbour's flag fails.
TEST_P(DeviceEventInjection, SetsOneFlagAndClearResetsAll) {
    AudioEngine engine;
    engine.inject_device_event_for_test(GetParam().kind, GetParam().value);
    const DeviceEvents e = engine.get_device_events();
    const DeviceEvents& x = GetParam().expected;
    EXPECT_EQ(e.stream_died, x.stream_died);
    EXPECT_EQ(e.device_gone, x.device_gone);
    EXPECT_EQ(e.default_output_changed, x.default_output_changed);
    EXPECT_EQ(e.sample_rate_changed, x.sample_rate_changed);
    EXPECT_EQ(e.new_sample_rate, x.new_sample_rate);
    engine.clear_device_events();
    const DeviceEvents cleared = engine.get_device_events();
    EXPECT_FALSE(cleared.stream_died || cleared.device_gone || cleared.default_output_changed ||
                 cleared.sample_rate_changed);
    // The rate has to be cleared with its flag, or a later reader could take 96000 from an event
    // that was already handled.
    EXPECT_EQ(cleared.new_sample_rate, 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DeviceEventInjection,
    ::testing::Values(EventCase{"stream_died", 0.0, {true, false, false, false, 0.0}},
                      EventCase{"device_gone", 0.0, {false, true, false, false, 0.0}},
                      EventCase{"default_output_changed", 0.0, {false, false, true, false, 0.0}},
                      EventCase{"sample_rate_changed", 0.0, {false, false, false, true, 96000.0}},
                      EventCase{
                          "sample_rate_changed", 44100.0, {false, false, false, true, 44100.0}}));

TEST(DeviceEventInjectionErrors, AnUnknownKindThrowsAndChangesNothing) {
    AudioEngine engine;
    // The kinds must match exactly: these differ from a real one by a capital letter, a trailing
    // space, being empty, or being only its beginning.
    for (const char* kind : {"Stream_died", "stream_died ", "", "device"}) {
        try {
            engine.inject_device_event_for_test(kind);
            // Reached only when nothing was thrown; it records the failure and lets the remaining
            // kinds run.
            ADD_FAILURE() << kind;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("unknown device event kind: ") + kind);
        }
    }
    // The first two kinds are near misses of stream_died, so this is the flag that a looser
    // comparison would set.
    EXPECT_FALSE(engine.get_device_events().stream_died);
}

struct ReconfigureCase {
    double rate;
    std::int32_t block;
};

void PrintTo(const ReconfigureCase& c, std::ostream* os) {
    *os << c.rate << " Hz, " << c.block << " frames";
}

class ReconfigureProcessingArguments : public ::testing::TestWithParam<ReconfigureCase> {};

TEST_P(ReconfigureProcessingArguments, AreRefusedBeforeAnythingChanges) {
    AudioEngine engine;
    EXPECT_THROW(engine.reconfigure_processing(GetParam().rate, GetParam().block),
                 std::invalid_argument);
    // 44100 Hz and 256 frames are what a new engine starts with, so finding them here shows that
    // neither value was stored, not even the valid one of the pair.
    EXPECT_EQ(engine.sample_rate(), 44100.0);
    EXPECT_EQ(engine.engine_block_frames(), 256);
}

// Each row pairs one bad value with a good one, so both arguments are checked on their own. NaN
// has its own row because a test such as rate <= 0 is false for it and would let it through.
INSTANTIATE_TEST_SUITE_P(Bad, ReconfigureProcessingArguments,
                         ::testing::Values(ReconfigureCase{0.0, 256}, ReconfigureCase{48000.0, 0},
                                           ReconfigureCase{-1.0, 256}, ReconfigureCase{48000.0, -5},
                                           ReconfigureCase{std::nan(""), 256}));

// With no stream to match, any valid format is accepted. Rendering 1024 frames yields 2048
// samples, two for each frame.
TEST(ReconfigureProcessing, WithoutAStreamEveryNodeTakesTheNewFormat) {
    AudioEngine engine;
    EXPECT_TRUE(engine.reconfigure_processing(96000.0, 1024));
    EXPECT_EQ(engine.sample_rate(), 96000.0);
    EXPECT_EQ(engine.telemetry_sample_rate(), 96000.0);
    EXPECT_EQ(engine.transport().sample_rate(), 96000.0);
    EXPECT_EQ(engine.engine_block_frames(), 1024);
    EXPECT_EQ(engine.shared_block_frames(), 1024u);
    // The graph renders blocks of the new size.
    EXPECT_EQ(engine.render_test_block(1024).size(), 2048u);
}

// A latency that changed since the last solve (a node prepared anew reports another) is
// compensated once the processing configuration is applied.
TEST(ReconfigureProcessing, SolvesTheCompensationAgain) {
    AudioEngine engine;
    // Two paths run side by side into the master strip, one 100 samples late and one with no
    // latency, so the second must be delayed by 100 - 0 = 100 to line up.
    engine.create_latency_test_node(3600, 100);
    engine.create_latency_test_node(3601, 0);
    engine.graph().connect(3600, AudioEngine::kMasterStripId);
    engine.graph().connect(3601, AudioEngine::kMasterStripId);
    engine.solve_and_apply_pdc();
    ASSERT_EQ(engine.pdc_max_comp_delay_samples(), 100);
    // The test asks for no new solve here; reconfigure_processing has to do it. Otherwise the old
    // delay of 100 would leave the paths 200 samples apart.
    engine.latency_test_node(3600)->set_latency(300);
    EXPECT_TRUE(engine.reconfigure_processing(48000.0, 256));
    EXPECT_EQ(engine.pdc_max_comp_delay_samples(), 300);
    EXPECT_EQ(engine.max_pipeline_latency_samples(), 300);
}

// While a stream is open its format is fixed, so only matching values are accepted. A mismatch is
// an invalid_argument, while a matching call at the wrong time is a runtime_error.
TEST_F(SimStreamOpenTest, ReconfigureMustMatchAnOpenStreamAndNeedsItStopped) {
    engine_->open_stream(args(speakers_));
    EXPECT_THROW(engine_->reconfigure_processing(44100.0, 256), std::invalid_argument);
    EXPECT_THROW(engine_->reconfigure_processing(48000.0, 512), std::invalid_argument);
    // Rates are compared with a tolerance: 0.2 Hz off the stream's 48000 still counts as the same
    // rate.
    EXPECT_TRUE(engine_->reconfigure_processing(48000.2, 256));
    engine_->start();
    // The values match the stream exactly, so the running state alone causes this refusal.
    EXPECT_THROW(engine_->reconfigure_processing(48000.0, 256), std::runtime_error);
}

// A refresh needs every stream of the process closed, whoever opened it; with none open it reads
// the device tables anew also while another holder has the library initialised (which keeps its
// initialisation), so an endpoint added since is listed.
TEST_F(SimStreamOpenTest, RefreshNeedsEveryStreamClosedAndRenewsWhoeverHoldsTheLibrary) {
    engine_->open_stream(args(speakers_));
    EXPECT_FALSE(engine_->refresh_device_list());
    engine_->close_stream();

    // A second engine in the same process shares the audio library, which makes it both another
    // stream owner and another holder of the initialisation.
    AudioEngine other;
    other.set_graph_worker_count(0);
    other.initialize();
    other.open_stream(args(quad_));
    const int before = AudioLibrary::instance().device_count();
    // The endpoint appears after the library has read its device tables, so it can be listed only
    // once they are read again.
    sim::EndpointSpec late;
    late.id = "{sim-late}";
    late.name = "Sim Late";
    late.flow = sim::DataFlow::Render;
    ASSERT_EQ(sim::AudioSystem::instance().add_endpoint(late), sim::kSOk);
    // engine_ has no stream of its own any more; the one opened by the other engine is enough to
    // refuse.
    EXPECT_FALSE(engine_->refresh_device_list());
    EXPECT_EQ(AudioLibrary::instance().device_count(), before);
    other.close_stream();

    EXPECT_TRUE(engine_->refresh_device_list());
    EXPECT_TRUE(engine_->is_initialized());
    EXPECT_TRUE(other.is_initialized());
    EXPECT_EQ(AudioLibrary::instance().device_count(), before + 1);
    // The quad index was looked up before the refresh, and must still lead to a usable device for
    // the engine that did not ask for it.
    EXPECT_TRUE(other.probe_stream(args(quad_)).supported);
    // Leaves engine_ as the only holder, so the refresh below covers that case as well.
    other.shutdown();

    EXPECT_TRUE(engine_->refresh_device_list());
    EXPECT_TRUE(engine_->is_initialized());
    EXPECT_TRUE(engine_->probe_stream(args(speakers_)).supported);
}

// Probes take no engine lock: they run beside replaces of a running stream on another thread.
// Catches a probe that reads the stream state a replace is changing.
TEST_F(SimStreamOpenTest, ConcurrencyProbesRunBesideReplaces) {
    engine_->open_stream(args(speakers_));
    engine_->start();
    std::atomic<bool> started{false}, done{false};
    // Relaxed counting is enough, because the total is read only after the join, which orders all
    // of the prober's increments before that read.
    std::atomic<int> supported{0};
    std::thread prober([&] {
        started.store(true, std::memory_order_release);
        do {
            if (engine_->probe_stream(args(quad_)).supported)
                supported.fetch_add(1, std::memory_order_relaxed);
        } while (!done.load(std::memory_order_acquire));
    });
    // The replaces start once the prober runs (a loaded machine may start it late), and the
    // prober makes at least one probe, also when the replaces are over before it gets a turn.
    // Acquire pairs with the prober's release.
    while (!started.load(std::memory_order_acquire))
        std::this_thread::yield();
    int replaced = 0;
    for (int i = 0; i < 8; ++i) {
        // The stream starts on the speakers, so even rounds go to quad and odd ones back, and each
        // of the eight is a real change of device. A failure is recorded without leaving the test,
        // since returning here would destroy a thread that is still joinable and end the process.
        const auto r = engine_->replace_stream(args(i % 2 == 0 ? quad_ : speakers_));
        if (r.success)
            ++replaced;
        else
            ADD_FAILURE() << "replace " << i << ": " << r.error_code << ": " << r.error_message;
    }
    // Release pairs with the prober's acquire: it stops after the last replace.
    done.store(true, std::memory_order_release);
    // The prober uses engine_ and the local atomics by reference, so it must have ended before the
    // test returns.
    prober.join();
    EXPECT_EQ(replaced, 8);
    EXPECT_GT(supported.load(std::memory_order_relaxed), 0);
    EXPECT_TRUE(engine_->is_running());
}

TEST_F(SimStreamOpenTest, TheAsioControlPanelIsNeverAvailable) {
    // Returns the text for any engine, so the same call can be repeated as the engine's state
    // changes.
    auto message = [](AudioEngine& engine) {
        try {
            engine.show_asio_control_panel(0, 0);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("(no exception)");
    };
    AudioEngine idle;
    // The three answers have an order: an uninitialised engine comes first, then an open stream or
    // a recording, and only an idle engine is told that ASIO is absent.
    EXPECT_EQ(message(idle), "Engine not initialized");
    EXPECT_EQ(message(*engine_), "ASIO is absent from this product build");
    const char* const closed_text =
        "The ASIO control panel is available only while playback and recording are closed";
    // A multitrack recording runs on test blocks without a stream, from the input last opened.
    DeviceChannelLayout layout;
    // One input, mapped to device channel 0, is the least that gives the recording a source.
    layout.device_input_channels = 1;
    layout.input_channel_map = {0};
    layout.input_enabled = true;
    layout.input_channels = 1;
    engine_->set_device_channel_layout(layout);
    const test::TempDir take_dir;
    ASSERT_TRUE(engine_->start_recording(take_dir.file("asio_panel_take.wav")));
    EXPECT_EQ(message(*engine_), closed_text);
    engine_->stop_recording();
    // The first answer returns once the recording ends, which shows that the recording alone had
    // blocked the panel.
    EXPECT_EQ(message(*engine_), "ASIO is absent from this product build");
    engine_->open_stream(args(speakers_));
    // The stream is open but was never started, and that is already enough to block the panel.
    EXPECT_EQ(message(*engine_), closed_text);
}

} // namespace
} // namespace sorvel
