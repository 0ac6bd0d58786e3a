// An offline render and the plug-ins it renders: a plug-in whose blocks a fault keeps from it,
// before or during the render, one that answers a block with failure or is left inactive, in
// process or in its sandbox worker, and a sandboxed one that does not take the switch to
// offline processing fail the render naming it and the cause and leave an existing file as it
// was, and the next render of the same renderer starts afresh; a plug-in the application
// bypassed, a placeholder it made and a plug-in the live budget bypassed render as in live
// play, the last as if the budget had never tripped. A plug-in node whose output cannot reach
// the render's outputs takes no part in it, whatever its fault.
#include "engine/common/block_wait_watch.h"
#include "engine/core/audio_engine.h"
#include "engine/core/offline_render_factory.h"
#include "engine/platform/interpreter_rule.h"
#include "engine/platform/thread.h"
#include "engine/plugins/plugin_node.h"
#include "engine/render/render_output.h"
#include "tests/cpp/fixtures/scripted_backend.h"
#include "tests/cpp/fixtures/test_nodes.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/sandbox_rig.h"
#include "tests/cpp/support/temp_dir.h"
#include "tests/cpp/support/wav_take.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/types.h>

namespace sorvel {
namespace {

constexpr std::int32_t kPluginId = 266;
constexpr std::uint64_t kImpulseAt = 4800;    // track 0, through the plug-in
constexpr std::uint64_t kDryImpulseAt = 6000; // track 1, without plug-in
constexpr double kEndBeat = 0.5;              // 11025 frames at the engine's 44100
constexpr std::int32_t kFaultFromBlock = 3;

std::string temp_path(const std::string& name) {
    return test::process_temp_dir().file("render_plugin_failures_" + name);
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Two tracks with an impulse each; a plug-in of gain 0.5 on track 0's inserts: a scripted one
// (its output `latency` frames late), or the sandbox test worker's under `scenario`.
struct Project {
    AudioEngine engine;
    PluginNode* plugin = nullptr;
    test::ScriptedBackend* backend = nullptr; // null for the sandboxed plug-in

    explicit Project(std::int32_t latency = 0, const std::string& scenario = "") {
        engine._install_track_nodes_for_test(2);
        for (std::int32_t t = 0; t < 2; ++t) {
            engine._adopt_node_for_test(
                std::make_unique<test::ImpulseNode>(3900 + t, t == 0 ? kImpulseAt : kDryImpulseAt));
            engine.graph().connect(3900 + t, AudioEngine::kInsertPointIdBase + t);
        }
        auto node = std::make_unique<PluginNode>();
        node->id = kPluginId;
        if (scenario.empty()) {
            auto owned_backend = std::make_unique<test::ScriptedBackend>();
            backend = owned_backend.get();
            backend->gain = 0.5f;
            backend->latency = latency;
            backend->delays_by_latency = true;
            node->set_backend_for_test(std::move(owned_backend));
        } else {
            EXPECT_TRUE(node->load_sandboxed("/plug-ins/Test.vst3", scenario, 4096,
                                             test::sandbox_test_worker(), ""))
                << node->last_error();
        }
        EXPECT_TRUE(node->prepare(44100.0, 512));
        plugin = node.get();
        engine._adopt_plugin_node_for_test(std::move(node));
        engine.cmd_insert_plugin(PluginTarget::Channel, 0, 0, kPluginId);
        EXPECT_TRUE(engine.flush_command_queue());
        engine.solve_and_apply_pdc();
    }

    // Silent blocks through the plug-in as the audio thread runs them during live play.
    void play_live(int blocks) {
        const ScopedThreadRole live(ThreadRole::Audio);
        std::vector<float> samples(2 * 256, 0.0f);
        for (int i = 0; i < blocks; ++i) {
            AudioBlock block{samples.data(), 256, 2};
            plugin->process(block, 256);
        }
    }
};

RenderConfig wav_request(const std::string& name) {
    RenderConfig config;
    config.output_path = temp_path(name);
    config.end_beat = kEndBeat;
    config.tail_seconds = 0.0;
    return config;
}

// Makes the request one stem of track 0 (its insert point and its events); the stem's file.
std::string ask_for_track0_stem(RenderConfig& config) {
    config.source = RenderSource::Stems;
    StemDescriptor stem;
    stem.name = "Track0";
    stem.node_ids = {AudioEngine::kInsertPointIdBase};
    stem.track_indices = {0};
    config.stems = {stem};
    return stem_output_path(config, stem);
}

// The frames of a stereo file whose left sample is not 0, with those samples.
std::vector<std::pair<std::int64_t, float>> sounding(const std::string& path) {
    int channels = 0;
    const std::vector<float> file = test::read_take(path, channels);
    EXPECT_EQ(channels, 2) << path;
    std::vector<std::pair<std::int64_t, float>> out;
    for (std::size_t f = 0; 2 * f < file.size(); ++f)
        if (const float v = file[2 * f]; v != 0.0f)
            out.emplace_back(static_cast<std::int64_t>(f), v);
    return out;
}

struct FailureCase : test::NamedCase {
    // Live play before the render (the audio thread's blocks and the application's calls).
    std::function<void(Project&)> before;
    // What the scripted plug-in starts to do at the render's kFaultFromBlock (null: nothing).
    std::function<void(test::ScriptedBackend&)> during;
    bool stems = false; // one stem of track 0 instead of the master mix
    std::string cause;
    // The node's live state tells of the fault too: it bypassed itself. A failure the plug-in
    // answered and an inactive instance leave it in the signal.
    bool auto_bypassed = true;
    // Not empty: the plug-in runs in the sandbox test worker under this scenario, which no
    // later call mends (no second render).
    std::string scenario;
};

class OfflineRenderPluginFailure : public ::testing::TestWithParam<FailureCase> {};

// A plug-in left unprocessed by a fault fails the render with its cause, writes nothing over
// the existing file, and once the fault is mended the same renderer renders it. Catches a
// render that reported success over a plug-in it passed through (faulted, answering a block
// with failure, inactive, or a sandboxed one that refused the offline switch), one that failed
// without the cause (an in-process plug-in refusing the offline switch), a stem render that
// did so (its failure flag not set), a render that left out a plug-in live play hears (on a
// track whose strip is routed to no other node), and a failure kept into the renderer's next
// render.
TEST_P(OfflineRenderPluginFailure, FailsNamingTheCauseAndKeepsTheFile) {
    const FailureCase& c = GetParam();
    Project p(0, c.scenario);
    if (c.before)
        c.before(p);
    auto renderer = offline_renderer_from_engine(p.engine);
    RenderConfig config = wav_request(c.name + ".wav");
    const std::string target = c.stems ? ask_for_track0_stem(config) : config.output_path;
    const std::string existing = "the file of an earlier render";
    write_bytes(target, existing);
    int blocks = 0;
    const auto progress = [&](const RenderProgress&) {
        if (c.during && ++blocks == kFaultFromBlock)
            c.during(*p.backend);
    };

    const RenderResult failed = renderer->render(config, progress);
    EXPECT_FALSE(failed.success);
    EXPECT_FALSE(failed.cancelled);
    EXPECT_EQ(failed.error,
              "Plug-in '" + p.plugin->plugin_name() + "' failed during the render: " + c.cause);
    EXPECT_TRUE(failed.output_paths.empty());
    EXPECT_EQ(read_bytes(target), existing);
    EXPECT_EQ(p.plugin->is_auto_bypassed(), c.auto_bypassed);
    EXPECT_FALSE(p.plugin->is_offline_placeholder());
    EXPECT_FALSE(renderer->is_rendering());
    if (!p.backend)
        return;

    p.backend->throw_in_process = false;
    p.backend->report_failure = false;
    p.backend->refuse_activation = false;
    p.backend->refuse_offline = false;
    p.plugin->clear_auto_bypass();
    if (!p.plugin->is_loaded()) {
        ASSERT_TRUE(p.engine.refresh_plugin_after_state_restore(kPluginId));
    }
    const RenderResult mended = renderer->render(config, {});
    ASSERT_TRUE(mended.success) << mended.error;
    EXPECT_NE(read_bytes(target), existing);
}

std::vector<FailureCase> failure_cases() {
    const auto throws = [](test::ScriptedBackend& b) { b.throw_in_process = true; };
    const auto fails = [](test::ScriptedBackend& b) { b.report_failure = true; };
    // Live, a reactivation the plug-in refused (the sandbox test worker's refuse-reactivate
    // scenario refuses it too): the node stays, its instance inactive.
    const auto reactivation_refused = [](Project& p) {
        if (p.backend)
            p.backend->refuse_activation = true;
        ASSERT_FALSE(p.engine.refresh_plugin_after_state_restore(kPluginId));
    };
    const std::string exception = "auto-bypassed after an exception in process()";
    const std::string failed = "process() reported a failure";
    const std::string inactive = "the plug-in is not active";
    return {
        {{"ExceptionDuringTheRender"}, nullptr, throws, false, exception},
        {{"ExceptionDuringAStem"}, nullptr, throws, true, exception},
        // Live play hears the track through its strip, which ends the graph.
        {{"ExceptionOnATrackRoutedToNoNode"},
         [](Project& p) {
             p.engine.graph().disconnect(AudioEngine::kStripIdBase, AudioEngine::kMasterStripId);
         },
         throws,
         false,
         exception},
        {{"ExceptionInLivePlayBefore"},
         [](Project& p) {
             p.backend->throw_in_process = true;
             p.play_live(1);
             p.backend->throw_in_process = false;
         },
         nullptr,
         false,
         exception},
        {{"ForcedBefore"},
         [](Project& p) { p.plugin->force_auto_bypass_for_test(); },
         nullptr,
         true,
         "auto-bypassed by a test"},
        {{"FailedBlockDuringTheRender"}, nullptr, fails, false, failed, false},
        {{"FailedBlockDuringAStem"}, nullptr, fails, true, failed, false},
        {{"InactiveAfterARefusedReactivation"},
         reactivation_refused,
         nullptr,
         false,
         inactive,
         false},
        {{"SwitchToOfflineRefused"},
         [](Project& p) { p.backend->refuse_offline = true; },
         nullptr,
         false,
         "the plug-in refused the switch to offline render mode",
         false},
        {{"SandboxedFailedBlockDuringTheRender"},
         nullptr,
         nullptr,
         false,
         failed,
         false,
         "fail-run:" + std::to_string(kFaultFromBlock)},
        {{"SandboxedInactiveAfterARefusedReactivation"},
         reactivation_refused,
         nullptr,
         false,
         inactive,
         false,
         "refuse-reactivate"},
        {{"SandboxedSwitchToOfflineRefused"},
         nullptr,
         nullptr,
         false,
         "the plug-in refused the switch to offline render mode",
         false,
         "refuse-offline"},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, OfflineRenderPluginFailure, ::testing::ValuesIn(failure_cases()),
                         test::CaseName{});

struct PassThroughCase : test::NamedCase {
    std::function<void(Project&, RenderConfig&)> set_up;
    // Not empty: the plug-in runs in the sandbox test worker under this scenario, and its
    // fault is the loss of its worker (killed before the render). Else it threw in live play.
    std::string scenario;
};

class OfflineRenderPluginPassThrough : public ::testing::TestWithParam<PassThroughCase> {};

// Plug-ins the application took out of the signal render as they play live: passed through,
// and the render succeeds although the plug-in had faulted (thrown, or lost its sandbox worker).
// Catches a render failed over a plug-in the project does not ask for: one that threw, and a
// bypassed sandboxed one whose worker was gone.
TEST_P(OfflineRenderPluginPassThrough, RendersDryAndSucceeds) {
    const PassThroughCase& c = GetParam();
    Project p(0, c.scenario);
    if (c.scenario.empty()) {
        p.backend->throw_in_process = true;
        p.play_live(1); // faulted in live play
    } else {
        const auto pid = static_cast<pid_t>(p.plugin->sandbox_worker_pid());
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        for (int i = 0; i < 2000 && p.plugin->sandbox_worker_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(p.plugin->sandbox_worker_running());
    }
    RenderConfig config = wav_request(c.name + ".wav");
    c.set_up(p, config);
    auto renderer = offline_renderer_from_engine(p.engine);
    const RenderResult result = renderer->render(config, {});
    ASSERT_TRUE(result.success) << result.error;
    const auto heard = sounding(config.output_path);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].first, static_cast<std::int64_t>(kImpulseAt));
    EXPECT_EQ(heard[0].second, heard[1].second); // not through the plug-in's gain
}

INSTANTIATE_TEST_SUITE_P(
    Table, OfflineRenderPluginPassThrough,
    ::testing::Values(PassThroughCase{{"BypassedByTheApplication"},
                                      [](Project& p, RenderConfig&) { p.plugin->bypass(true); }},
                      PassThroughCase{{"EveryPlugInBypassedForTheRender"},
                                      [](Project&, RenderConfig& c) { c.bypass_fx = true; }},
                      PassThroughCase{{"PlaceholderTheApplicationMade"},
                                      [](Project& p, RenderConfig&) {
                                          p.plugin->load_offline_placeholder(
                                              "/missing/Gone.vst3", "uid", "vst3", "Gone",
                                              "not found", false, false);
                                      }},
                      PassThroughCase{{"SandboxedBypassedByTheApplicationWorkerLost"},
                                      [](Project& p, RenderConfig&) { p.plugin->bypass(true); },
                                      "echo:0.5"},
                      PassThroughCase{{"SandboxedEveryPlugInBypassedForTheRenderWorkerLost"},
                                      [](Project&, RenderConfig& c) { c.bypass_fx = true; },
                                      "echo:0.5"}),
    test::CaseName{});

// Where the second plug-in node of an outsider case sits when the render starts.
enum class Outside { NeverInserted, RemovedFromItsChain, OnATrackNoStemHears };

struct OutsiderCase : test::NamedCase {
    Outside where;
    // Empty: an in-process plug-in that threw in live play (auto-bypassed). Otherwise the
    // sandbox test worker under this scenario, whose worker the case loses before the render
    // with a parameter edit (crash@control) or which would hang on its first block.
    std::string scenario;
};

class OfflineRenderPluginOutside : public ::testing::TestWithParam<OutsiderCase> {};

// A plug-in node whose output cannot reach the render's outputs takes no part in it: the
// render neither processes it, switches it to offline processing nor waits for it, and its
// fault, lost worker or hang neither fails nor delays the render, in process and sandboxed.
// Catches a render that watched, switched and processed every plug-in node of the engine (an
// outsider's fault failed every render, a hanging sandboxed one added the worker's limit).
TEST_P(OfflineRenderPluginOutside, TakesNoPartAndTheRenderSucceeds) {
    const OutsiderCase& c = GetParam();
    const test::ScopedSandboxLimits limits;
    Project p;
    constexpr std::int32_t kOutsiderId = 270;
    auto node = std::make_unique<PluginNode>();
    node->id = kOutsiderId;
    test::ScriptedBackend* backend = nullptr;
    if (c.scenario.empty()) {
        auto owned = std::make_unique<test::ScriptedBackend>();
        backend = owned.get();
        node->set_backend_for_test(std::move(owned));
    } else {
        ASSERT_TRUE(node->load_sandboxed("/plug-ins/Outsider.vst3", c.scenario, 4096,
                                         test::sandbox_test_worker(), ""))
            << node->last_error();
    }
    ASSERT_TRUE(node->prepare(44100.0, 512));
    PluginNode* outsider = node.get();
    p.engine._adopt_plugin_node_for_test(std::move(node));
    if (c.where != Outside::NeverInserted) {
        p.engine.cmd_insert_plugin(PluginTarget::Channel, 1, 0, kOutsiderId);
        ASSERT_TRUE(p.engine.flush_command_queue());
    }
    if (backend) {
        backend->throw_in_process = true;
        const ScopedThreadRole live(ThreadRole::Audio);
        std::vector<float> samples(2 * 256, 0.0f);
        AudioBlock block{samples.data(), 256, 2};
        outsider->process(block, 256);
        ASSERT_TRUE(outsider->is_auto_bypassed());
    } else if (c.scenario == "crash@control") {
        outsider->set_parameter(0, 0.5, false, 0);
        ASSERT_FALSE(outsider->sandbox_worker_running());
    }
    if (c.where == Outside::RemovedFromItsChain) {
        p.engine.cmd_remove_plugin(PluginTarget::Channel, 1, 0);
        ASSERT_TRUE(p.engine.flush_command_queue());
    }
    const int calls_before = backend ? backend->process_calls : 0;

    RenderConfig config = wav_request(c.name + ".wav");
    const std::string target =
        c.where == Outside::OnATrackNoStemHears ? ask_for_track0_stem(config) : config.output_path;
    auto renderer = offline_renderer_from_engine(p.engine);
    const RenderResult result = renderer->render(config, {});
    ASSERT_TRUE(result.success) << result.error;
    const auto heard = sounding(target);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard[0].first, static_cast<std::int64_t>(kImpulseAt));
    if (c.where != Outside::OnATrackNoStemHears) {
        ASSERT_EQ(heard.size(), 2u);
        EXPECT_EQ(heard[1].first, static_cast<std::int64_t>(kDryImpulseAt));
        EXPECT_EQ(heard[0].second, 0.5f * heard[1].second); // track 0 through its plug-in
    }
    if (backend) {
        EXPECT_EQ(backend->process_calls, calls_before) << "processed by the render";
        EXPECT_EQ(backend->mode_switches, 0) << "switched by the render";
        EXPECT_TRUE(outsider->is_auto_bypassed()); // its live state is left as it was
    } else if (c.scenario != "crash@control") {
        EXPECT_TRUE(outsider->sandbox_worker_running()) << "the render sent it a block";
        EXPECT_FALSE(outsider->is_offline_placeholder());
    }

    // The plug-in in the render is still watched: its own fault fails the render.
    p.backend->throw_in_process = true;
    const RenderResult failed = renderer->render(config, {});
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(failed.error, "Plug-in '" + p.plugin->plugin_name() +
                                "' failed during the render: auto-bypassed after an exception "
                                "in process()");
}

INSTANTIATE_TEST_SUITE_P(
    Table, OfflineRenderPluginOutside,
    ::testing::Values(
        OutsiderCase{{"NeverInsertedFaulted"}, Outside::NeverInserted, ""},
        OutsiderCase{{"RemovedAfterAFault"}, Outside::RemovedFromItsChain, ""},
        OutsiderCase{{"FaultedOnATrackNoStemHears"}, Outside::OnATrackNoStemHears, ""},
        OutsiderCase{{"SandboxedNeverInsertedWorkerLost"}, Outside::NeverInserted, "crash@control"},
        OutsiderCase{{"SandboxedRemovedWorkerLost"}, Outside::RemovedFromItsChain, "crash@control"},
        OutsiderCase{{"SandboxedNeverInsertedWouldHang"}, Outside::NeverInserted, "hang@process"},
        OutsiderCase{{"SandboxedRemovedWouldHang"}, Outside::RemovedFromItsChain, "hang@process"},
        OutsiderCase{{"SandboxedOnATrackNoStemHearsWouldHang"},
                     Outside::OnATrackNoStemHears,
                     "hang@process"}),
    test::CaseName{});

// How a render whose sandboxed plug-in hangs in a block is stopped.
enum class StopBy { Cancel, Interrupt };

struct HungBlockCase : test::NamedCase {
    StopBy by;
};

// Stops a render the first time its wait for a sandboxed block asks the render: the caller's
// interrupt answers true, or a canceller thread woken then calls cancel(). Notes when the stop
// was made, how often the wait asked and whether it asked holding an engine lock.
class StopInsideABlock {
public:
    explicit StopInsideABlock(StopBy by) : by_(by) {}

    // Renders `config` with the stop armed; returns once the canceller has ended.
    RenderResult render(OfflineRenderer& renderer, const RenderConfig& config) {
        // Called between blocks, and from inside a block's wait (its watch installed).
        const OfflineRenderer::InterruptFn interrupted = [&] {
            if (current_block_wait_watch() == nullptr)
                return false;
            engine_lock_held_ = engine_lock_held_ || holds_engine_lock();
            ++checks_in_the_wait_;
            const std::lock_guard lock(mutex_);
            if (!in_wait_) {
                in_wait_ = true;
                stopped_at_ = std::chrono::steady_clock::now();
                woken_.notify_all();
            }
            return by_ == StopBy::Interrupt;
        };
        std::thread canceller([&] {
            if (by_ != StopBy::Cancel)
                return;
            std::unique_lock lock(mutex_);
            woken_.wait_for(lock, std::chrono::seconds(30), [&] { return in_wait_; });
            stopped_at_ = std::chrono::steady_clock::now();
            renderer.cancel();
        });
        const RenderResult result = renderer.render(config, {}, interrupted);
        returned_ = std::chrono::steady_clock::now();
        canceller.join();
        return result;
    }

    // From the stop to the render's return.
    std::chrono::steady_clock::duration stop_to_return() const { return returned_ - stopped_at_; }
    int checks_in_the_wait() const { return checks_in_the_wait_; }
    bool engine_lock_held() const { return engine_lock_held_; }

private:
    const StopBy by_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool in_wait_ = false;
    std::chrono::steady_clock::time_point stopped_at_;
    std::chrono::steady_clock::time_point returned_;
    int checks_in_the_wait_ = 0;
    bool engine_lock_held_ = false;
};

class OfflineRenderHungBlockConcurrency : public ::testing::TestWithParam<HungBlockCase> {};

// Catches a render whose wait for a hung sandboxed block heard neither cancel() nor the
// caller's interrupt until the worker's limit ran out (5 s). The wait asks the render between
// slices of 20 ms and the caller's interrupt check every 100 ms, holding no engine lock for
// it; the render then ends as cancelled, the file kept, the worker left as it is: only once its
// block misses the limit is it handled as hung, here by the next render, which fails naming it.
TEST_P(OfflineRenderHungBlockConcurrency, CancelOrInterruptEndsTheWaitAtOnce) {
    const HungBlockCase& c = GetParam();
    Project p(0, "hang@process");
    auto renderer = offline_renderer_from_engine(p.engine);
    const RenderConfig config = wav_request(c.name + ".wav");
    const std::string existing = "the file of an earlier render";
    write_bytes(config.output_path, existing);

    StopInsideABlock stop(c.by);
    const RenderResult result = stop.render(*renderer, config);

    ASSERT_GE(stop.checks_in_the_wait(), 1) << "the wait never asked the render";
    EXPECT_FALSE(stop.engine_lock_held());
    EXPECT_TRUE(result.cancelled) << result.error;
    EXPECT_FALSE(result.success);
    // About a tenth of a second, on a loaded machine far more; never the worker's 5 s.
    EXPECT_LT(stop.stop_to_return(), std::chrono::milliseconds(2500));
    EXPECT_EQ(read_bytes(config.output_path), existing);
    EXPECT_FALSE(renderer->is_rendering());
    EXPECT_FALSE(p.engine.offline_render_active());
    // The block's limit has not run out yet: nothing tells the hang from a slow block.
    EXPECT_TRUE(p.plugin->sandbox_worker_running());
    EXPECT_EQ(p.plugin->last_error(), "");

    const RenderResult next = renderer->render(config, {});
    EXPECT_FALSE(next.success);
    EXPECT_FALSE(next.cancelled);
    EXPECT_EQ(next.error, "Plug-in '" + p.plugin->plugin_name() +
                              "' failed during the render: sandbox worker hung during audio block");
    EXPECT_FALSE(p.plugin->sandbox_worker_running()); // handled as hung
    EXPECT_EQ(read_bytes(config.output_path), existing);
}

class OfflineRenderSlowBlockConcurrency : public ::testing::TestWithParam<HungBlockCase> {};

// Catches a cancel or interrupt that ended a healthy worker because it met one of its blocks
// in flight: the node went offline with its state, and every later render failed naming it.
// The worker's every block takes 200 ms (slow, far inside the limit); the render is stopped
// inside one, ends as cancelled without waiting for it, and the block's answer is collected
// later: the next render succeeds through the same worker. (What the audio thread does while
// the answer is owed is the host's test's: this worker's blocks are too slow for live play.)
TEST_P(OfflineRenderSlowBlockConcurrency, StopDuringABlockKeepsTheWorker) {
    const HungBlockCase& c = GetParam();
    Project p(0, "slow-block:200");
    const std::int64_t pid = p.plugin->sandbox_worker_pid();
    auto renderer = offline_renderer_from_engine(p.engine);
    RenderConfig config = wav_request(c.name + "_slow.wav");
    config.end_beat = 0.1; // five blocks
    const std::string existing = "the file of an earlier render";
    write_bytes(config.output_path, existing);

    StopInsideABlock stop(c.by);
    const RenderResult result = stop.render(*renderer, config);

    EXPECT_TRUE(result.cancelled) << result.error;
    EXPECT_FALSE(result.success);
    EXPECT_LT(stop.stop_to_return(), std::chrono::milliseconds(2500));
    EXPECT_EQ(read_bytes(config.output_path), existing);
    EXPECT_TRUE(p.plugin->sandbox_worker_running());
    EXPECT_EQ(p.plugin->sandbox_worker_pid(), pid);
    EXPECT_EQ(p.plugin->last_error(), "");
    EXPECT_FALSE(p.plugin->is_offline_placeholder());
    EXPECT_FALSE(p.plugin->is_auto_bypassed());

    const RenderResult next = renderer->render(config, {});
    EXPECT_TRUE(next.success) << next.error;
    EXPECT_EQ(p.plugin->sandbox_worker_pid(), pid);
    EXPECT_NE(read_bytes(config.output_path), existing);
}

INSTANTIATE_TEST_SUITE_P(Table, OfflineRenderSlowBlockConcurrency,
                         ::testing::Values(HungBlockCase{{"Cancel"}, StopBy::Cancel},
                                           HungBlockCase{{"Interrupt"}, StopBy::Interrupt}),
                         test::CaseName{});

INSTANTIATE_TEST_SUITE_P(Table, OfflineRenderHungBlockConcurrency,
                         ::testing::Values(HungBlockCase{{"Cancel"}, StopBy::Cancel},
                                           HungBlockCase{{"Interrupt"}, StopBy::Interrupt}),
                         test::CaseName{});

// A latent plug-in the live budget bypassed is rendered as if the budget had never tripped:
// processed, and compensated in the render's mix so that both impulses land on their timeline
// frame; live, it stays bypassed and counts no latency. Catches the budget trip carried into
// the render, and a render that processed the plug-in without compensating its latency.
TEST(OfflineRenderPluginBudget, TripOfLivePlayRendersAsIfItHadNotTripped) {
    Project p(64);
    p.plugin->set_budget_us(0.1);
    p.backend->spin_ticks = 2; // two clock ticks a block: over half of 0.1 us, however loaded
    p.play_live(PluginNode::kGraceBlocks + 3);
    ASSERT_EQ(p.plugin->auto_bypass_cause(), PluginFault::OverBudget);
    p.backend->spin_ticks = 0;
    p.engine.solve_and_apply_pdc();
    ASSERT_EQ(p.engine.max_pipeline_latency_samples(), 0);

    auto renderer = offline_renderer_from_engine(p.engine);
    const RenderConfig config = wav_request("budget_trip.wav");
    const RenderResult result = renderer->render(config, {});
    ASSERT_TRUE(result.success) << result.error;
    const auto heard = sounding(config.output_path);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].first, static_cast<std::int64_t>(kImpulseAt));
    EXPECT_EQ(heard[1].first, static_cast<std::int64_t>(kDryImpulseAt));
    EXPECT_EQ(heard[0].second, 0.5f * heard[1].second); // through the plug-in's gain

    EXPECT_EQ(p.plugin->auto_bypass_cause(), PluginFault::OverBudget);
    EXPECT_EQ(p.engine.max_pipeline_latency_samples(), 0); // the live mix is solved again
}

} // namespace
} // namespace sorvel
