// The offline renderer over a real engine: the file equals the same project run block by block
// through test blocks, passes run in 512-frame blocks with progress after each, every way out
// of a render (failure, cancel, a throwing progress callable, an interrupt) leaves the engine as
// before, and a plug-in that stays in offline mode after the file is in place does not fail it.
#include "engine/core/audio_engine.h"
#include "engine/core/offline_render_factory.h"
#include "engine/nodes/metronome.h"
#include "engine/plugins/plugin_node.h"
#include "engine/render/render_output.h"
#include "tests/cpp/fixtures/scripted_backend.h"
#include "tests/cpp/fixtures/test_inserts.h"
#include "tests/cpp/fixtures/test_nodes.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/stderr_capture.h"
#include "tests/cpp/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

constexpr double kRate = 44100.0; // the engine's rate before any stream

std::string temp_path(const std::string& name) {
    return test::process_temp_dir().file("offline_renderer_" + name);
}

// A short project: two clips (one stereo sine, one mono saw) and accented metronome clicks.
void build_project(AudioEngine& engine) {
    std::vector<float> sine(2 * 30000);
    for (std::size_t i = 0; i < 30000; ++i)
        sine[2 * i] = sine[2 * i + 1] =
            static_cast<float>(0.3 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / kRate));
    std::vector<float> saw(20000);
    for (std::size_t i = 0; i < saw.size(); ++i)
        saw[i] = static_cast<float>((i % 100) / 100.0 - 0.5) * 0.2f;
    engine.create_audio_file_node(sine, 2, 44100, 0.25, 1.0, 0.0, 0.8f);
    engine.create_audio_file_node(saw, 1, 48000, 1.0, 0.75, 0.05, 1.0f);
    for (int beat = 0; beat < 3; ++beat) {
        ScheduledEvent click;
        click.type = EventType::MetronomeClick;
        click.beat_position = beat;
        click.sample_position = static_cast<std::int64_t>(beat * kRate / 2.0);
        click.data1 = beat == 0 ? 1 : 0;
        engine.event_scheduler().add_event(click);
    }
    engine.event_scheduler().sort();
}

std::vector<float> read_float_wav(const std::string& path, SF_INFO& info) {
    info = SF_INFO{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr);
    if (!f)
        return {};
    std::vector<float> out(static_cast<std::size_t>(info.frames * info.channels));
    sf_read_float(f, out.data(), static_cast<sf_count_t>(out.size()));
    sf_close(f);
    return out;
}

RenderConfig wav_request(const std::string& name) {
    RenderConfig config;
    config.output_path = temp_path(name);
    config.include_metronome = true;
    config.tail_seconds = 0.1;
    return config;
}

TEST(OfflineRenderer, FileEqualsTheSameProjectRunThroughTestBlocks) {
    AudioEngine offline_engine;
    build_project(offline_engine);
    auto renderer = offline_renderer_from_engine(offline_engine);
    const RenderConfig config = wav_request("equal.wav");
    const RenderResult result = renderer->render(config, {});
    ASSERT_TRUE(result.success) << result.error;
    SF_INFO info;
    const std::vector<float> file = read_float_wav(config.output_path, info);
    // End: one beat past the last event or clip end (beat 2 + 1 = 3 beats) plus the tail.
    const auto expected_frames = static_cast<std::int64_t>(3 * kRate / 2.0) + 4410;
    EXPECT_EQ(result.total_frames, expected_frames);
    ASSERT_EQ(info.frames, expected_frames);

    AudioEngine live_engine;
    build_project(live_engine);
    live_engine.metronome()->set_enabled(true);
    live_engine.cmd_play();
    std::vector<float> live;
    while (static_cast<std::int64_t>(live.size() / 2) < expected_frames) {
        const std::vector<float> block = live_engine.render_test_block(512);
        live.insert(live.end(), block.begin(), block.end());
    }
    live.resize(file.size());
    float peak = 0.0f;
    for (std::size_t i = 0; i < file.size(); ++i) {
        ASSERT_EQ(file[i], live[i]) << "sample " << i;
        peak = std::max(peak, std::abs(file[i]));
    }
    EXPECT_GT(peak, 0.1f); // the project is audible, so the equality means something
}

TEST(OfflineRenderer, PassRunsFullBlocksThenTheRestWithProgressAfterEach) {
    AudioEngine engine;
    auto renderer = offline_renderer_from_engine(engine);
    RenderConfig config = wav_request("blocks.wav");
    config.end_beat = 0.0;
    config.tail_seconds = 1300.5 / kRate; // 1300 frames
    std::vector<RenderProgress> reports;
    const RenderResult result =
        renderer->render(config, [&](const RenderProgress& p) { reports.push_back(p); });
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_EQ(result.total_frames, 1300);
    ASSERT_EQ(reports.size(), 3u);
    const std::int64_t rendered[] = {512, 1024, 1300};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(reports[i].frames_rendered, rendered[i]);
        EXPECT_EQ(reports[i].total_frames, 1300);
    }
    EXPECT_FLOAT_EQ(reports[2].percentage, 100.0f);
    EXPECT_EQ(engine.transport().position_samples(), 0);
    EXPECT_FALSE(engine.transport().is_playing());
    EXPECT_TRUE(engine.graph().solo_node_ids().empty());
}

struct RefusalCase : test::NamedCase {
    RenderConfig config;
    std::string error;
};

RefusalCase refusal(const char* name, void (*edit)(RenderConfig&), std::string error) {
    RenderConfig config = wav_request(std::string("refused_") + name + ".wav");
    edit(config);
    return RefusalCase{{name}, config, std::move(error)};
}

class OfflineRendererRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Each refusal leaves nothing behind: no file, the gate and graph lock free, the transport
// where it was, the metronome flag as it was, and a good render afterwards.
TEST_P(OfflineRendererRefusal, ReportsAndLeavesTheEngineAsItWas) {
    AudioEngine engine;
    build_project(engine);
    engine.transport().seek_to_beat(1.5);
    const std::int64_t position = engine.transport().position_samples();
    engine.metronome()->set_enabled(false);
    auto renderer = offline_renderer_from_engine(engine);
    std::remove(GetParam().config.output_path.c_str());

    const RenderResult result = renderer->render(GetParam().config, {});
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, GetParam().error);
    EXPECT_EQ(std::fopen(GetParam().config.output_path.c_str(), "rb"), nullptr);
    EXPECT_FALSE(renderer->is_rendering());
    EXPECT_FALSE(engine.offline_render_active());
    EXPECT_EQ(engine.graph_lock_depth(), 0);
    EXPECT_EQ(engine.transport().position_samples(), position);
    EXPECT_FALSE(engine.metronome()->enabled());

    const RenderResult again = renderer->render(wav_request("after_refusal.wav"), {});
    EXPECT_TRUE(again.success) << again.error;
}

INSTANTIATE_TEST_SUITE_P(
    Table, OfflineRendererRefusal,
    ::testing::Values(
        refusal(
            "nothing", [](RenderConfig& c) { c.end_beat = 0.0, c.tail_seconds = 0.0; },
            "Nothing to render (empty project or invalid range)"),
        refusal(
            "range_reversed",
            [](RenderConfig& c) { c.start_beat = 2.0, c.end_beat = 1.0, c.tail_seconds = 0.0; },
            "Nothing to render (empty project or invalid range)"),
        refusal(
            "one_channel", [](RenderConfig& c) { c.channels = 1; },
            "Render channels must be 2 (got 1); use mono for a one-channel file"),
        refusal(
            "rate_nan", [](RenderConfig& c) { c.sample_rate = NAN; }, "Invalid render sample rate"),
        refusal(
            "rate_below_one", [](RenderConfig& c) { c.sample_rate = 0.5; },
            "Invalid render sample rate"),
        refusal(
            "flac_rate_too_high",
            [](RenderConfig& c) { c.format = RenderFormat::FLAC, c.sample_rate = 1048576.0; },
            "Invalid render sample rate"),
        refusal(
            "unknown_format", [](RenderConfig& c) { c.format = static_cast<RenderFormat>(7); },
            "Failed to write output file: " + temp_path("refused_unknown_format.wav") +
                ": unknown file format"),
        refusal(
            "missing_directory",
            [](RenderConfig& c) { c.output_path = temp_path("no_such_dir/x.wav"); },
            "Failed to write output file: " + temp_path("no_such_dir/x.wav") +
                ": No such file or directory"),
        refusal(
            "stem_in_missing_directory",
            [](RenderConfig& c) {
                c.output_path = temp_path("no_such_dir/x.wav");
                c.source = RenderSource::Stems;
                c.stems.resize(1);
                c.stems[0].name = "one";
            },
            "Failed to write stem file: " + temp_path("no_such_dir/x_one.wav") +
                ": No such file or directory")),
    test::CaseName());

TEST(OfflineRenderer, ThrowingProgressPropagatesAfterTheEngineIsRestored) {
    AudioEngine engine;
    build_project(engine);
    engine.transport().seek_to_beat(0.5);
    const std::int64_t position = engine.transport().position_samples();
    engine.transport().set_loop(0.0, 2.0, LoopState::Enabled);
    engine.metronome()->set_enabled(false);
    auto renderer = offline_renderer_from_engine(engine);
    int calls = 0;
    EXPECT_THROW(renderer->render(wav_request("throws.wav"),
                                  [&](const RenderProgress&) {
                                      if (++calls == 2)
                                          throw std::runtime_error("stop here");
                                  }),
                 std::runtime_error);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(renderer->is_rendering());
    EXPECT_FALSE(engine.offline_render_active());
    EXPECT_EQ(engine.graph_lock_depth(), 0);
    EXPECT_EQ(engine.transport().position_samples(), position);
    EXPECT_FALSE(engine.transport().is_playing());
    EXPECT_TRUE(engine.transport().loop_enabled());
    EXPECT_FALSE(engine.metronome()->enabled());
    EXPECT_TRUE(engine.graph().solo_node_ids().empty());
    EXPECT_TRUE(renderer->render(wav_request("after_throw.wav"), {}).success);
}

TEST(OfflineRenderer, CancelEndsThePassBeforeItsNextBlock) {
    AudioEngine engine;
    build_project(engine);
    auto renderer = offline_renderer_from_engine(engine);
    const RenderConfig config = wav_request("cancelled.wav");
    std::remove(config.output_path.c_str());
    int calls = 0;
    const RenderResult result = renderer->render(config, [&](const RenderProgress&) {
        ++calls;
        engine.cancel_active_renders();
    });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(std::fopen(config.output_path.c_str(), "rb"), nullptr);
    // A cancel made while idle does not reach the next render.
    renderer->cancel();
    EXPECT_TRUE(renderer->render(config, {}).success);
}

// Catches a cancel flag that the pass does not read between blocks, or a render that never
// returns once cancelled from another thread.
TEST(OfflineRendererConcurrency, CancelFromAnotherThreadEndsTheRender) {
    AudioEngine engine;
    build_project(engine);
    auto renderer = offline_renderer_from_engine(engine);
    RenderConfig config = wav_request("cancel_thread.wav");
    config.tail_seconds = 600.0; // far longer than the test may run
    std::atomic<std::int64_t> rendered{0};
    RenderResult result;
    std::thread render_thread([&] {
        result = renderer->render(config, [&](const RenderProgress& p) {
            // Release pairs with the acquire loads below: the waiter sees the pass running.
            rendered.store(p.frames_rendered, std::memory_order_release);
        });
    });
    while (rendered.load(std::memory_order_acquire) < 4096)
        std::this_thread::yield();
    EXPECT_TRUE(renderer->is_rendering());
    EXPECT_TRUE(engine.offline_render_active());
    engine.cancel_active_renders();
    render_thread.join();
    EXPECT_TRUE(result.cancelled);
    EXPECT_LT(rendered.load(std::memory_order_acquire), 600 * 44100);
    EXPECT_FALSE(renderer->is_rendering());
    EXPECT_FALSE(engine.offline_render_active());
}

// Catches an interrupt check that runs on every block (taking the caller's lock each time) or
// never, and a true answer that does not end the render as cancel does. Each progress report
// takes a millisecond, so a tenth of a second spans many blocks.
TEST(OfflineRenderer, TheInterruptCheckRunsEveryTenthOfASecondAndEndsTheRenderAsCancelDoes) {
    using Clock = std::chrono::steady_clock;
    AudioEngine engine;
    build_project(engine);
    auto renderer = offline_renderer_from_engine(engine);
    RenderConfig config = wav_request("interrupted.wav");
    config.tail_seconds = 120.0; // minutes of render time at a millisecond a block
    std::ofstream(config.output_path, std::ios::binary) << "old take";
    std::int64_t reports = 0;
    std::vector<std::int64_t> reports_at_check;
    std::vector<Clock::time_point> checks;
    const RenderResult result = renderer->render(
        config,
        [&](const RenderProgress&) {
            ++reports;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        [&] {
            checks.push_back(Clock::now());
            reports_at_check.push_back(reports);
            return checks.size() == 3;
        });
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.success);
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_EQ(reports_at_check[0], 1) << "the first check comes after the first block";
    for (std::size_t i = 1; i < checks.size(); ++i) {
        EXPECT_GE(checks[i] - checks[i - 1], std::chrono::milliseconds(99)) << i;
        EXPECT_GT(reports_at_check[i] - reports_at_check[i - 1], 1) << i;
    }
    EXPECT_EQ(reports, reports_at_check.back()) << "a block ran after the interrupt";
    std::ifstream in(config.output_path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old take");
    EXPECT_FALSE(renderer->is_rendering());
    EXPECT_FALSE(engine.offline_render_active());
    EXPECT_EQ(engine.graph_lock_depth(), 0);
}

// What comes after the last block, and how the render is stopped there.
struct LateStopCase : test::NamedCase {
    std::function<void(RenderConfig&)> output;
    // Else cancel(), from the first check for an interrupt after the last block (a check that
    // only the steps after the last block make: a cancel before them ends any render).
    bool by_interrupt;
};

class OfflineRendererLateStop : public ::testing::TestWithParam<LateStopCase> {};

// Catches a render that looked for cancel() and an interrupt only between blocks: stopped
// after its last block (while it resampled, dithered or wrote), it replaced the target anyway
// and reported success, or raised the interrupt only once the file was in place. Now it ends
// as cancelled, every old file as it was and no temporary left.
TEST_P(OfflineRendererLateStop, EndsCancelledWithTheOldFileInPlace) {
    const LateStopCase& c = GetParam();
    AudioEngine engine;
    build_project(engine);
    auto renderer = offline_renderer_from_engine(engine);
    RenderConfig config = wav_request("late_stop_" + c.name + ".wav");
    c.output(config);
    std::ofstream(config.output_path, std::ios::binary) << "old take";
    const auto temporaries = [&] {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(
                 std::filesystem::path(config.output_path).parent_path()))
            n += entry.path().filename().string().rfind(".sorvel-", 0) == 0;
        return n;
    };
    bool last_block = false;
    int late_checks = 0;
    const RenderResult result = renderer->render(
        config, [&](const RenderProgress& p) { last_block = p.frames_rendered == p.total_frames; },
        [&] {
            if (!last_block)
                return false;
            ++late_checks;
            if (!c.by_interrupt)
                renderer->cancel();
            return c.by_interrupt;
        });
    ASSERT_TRUE(last_block) << "stopped before its last block";
    EXPECT_GE(late_checks, 1) << "nothing looked for an interrupt after the last block";
    EXPECT_TRUE(result.cancelled) << result.error;
    EXPECT_FALSE(result.success);
    std::ifstream in(config.output_path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old take");
    EXPECT_EQ(temporaries(), 0);
    EXPECT_FALSE(renderer->is_rendering());
    EXPECT_FALSE(engine.offline_render_active());
}

std::vector<LateStopCase> late_stop_cases() {
    const auto sinc = [](RenderConfig& c) {
        c.sample_rate = 96000.0;
        c.resample_quality = ResampleQuality::Sinc;
    };
    const auto flac = [](RenderConfig& c) {
        c.format = RenderFormat::FLAC;
        c.bit_depth = RenderBitDepth::PCM24;
    };
    const auto dithered_mono = [](RenderConfig& c) {
        c.bit_depth = RenderBitDepth::PCM16;
        c.dither = DitherType::TPDF;
        c.normalize = NormalizeMode::Peak;
        c.mono = true;
    };
    return {{{"sinc_resample_cancelled"}, sinc, false},
            {{"sinc_resample_interrupted"}, sinc, true},
            {{"flac_write_cancelled"}, flac, false},
            {{"flac_write_interrupted"}, flac, true},
            {{"dithered_mono_cancelled"}, dithered_mono, false},
            {{"dithered_mono_interrupted"}, dithered_mono, true}};
}

INSTANTIATE_TEST_SUITE_P(Table, OfflineRendererLateStop, ::testing::ValuesIn(late_stop_cases()),
                         test::CaseName{});

// Catches a render that reported failure after its file had replaced the target: a plug-in
// that refuses to go back to realtime processing after the last block can no longer undo the
// file, so the render succeeds, the trouble is logged and the node's last_error tells it.
TEST(OfflineRenderer, ARefusedSwitchBackAfterTheFileIsInPlaceIsLoggedNotAFailure) {
    AudioEngine engine;
    build_project(engine);
    auto node = std::make_unique<PluginNode>();
    auto backend = std::make_unique<test::ScriptedBackend>();
    backend->refuse_realtime = true;
    node->id = 267;
    node->set_backend_for_test(std::move(backend));
    ASSERT_TRUE(node->prepare(kRate, 512));
    PluginNode* plugin = node.get();
    engine._adopt_plugin_node_for_test(std::move(node));
    engine.cmd_insert_plugin(PluginTarget::Master, 0, 0, 267); // a plug-in the render takes
    ASSERT_TRUE(engine.flush_command_queue());
    auto renderer = offline_renderer_from_engine(engine);
    const RenderConfig config = wav_request("switch_back.wav");
    std::ofstream(config.output_path, std::ios::binary) << "old take";

    RenderResult result;
    std::string log;
    {
        const test::StderrCapture capture;
        result = renderer->render(config, {});
        log = capture.text();
    }
    EXPECT_TRUE(result.success) << result.error;
    EXPECT_EQ(result.error, "");
    SF_INFO info;
    EXPECT_EQ(static_cast<std::int64_t>(read_float_wav(config.output_path, info).size() / 2),
              result.total_frames);
    EXPECT_NE(log.find("[sorvel] the render's files are in place, but failed to restore plugin"),
              std::string::npos)
        << log;
    EXPECT_EQ(plugin->last_error(), "the plug-in refused the switch to realtime render mode");
    EXPECT_FALSE(renderer->is_rendering());
    EXPECT_FALSE(engine.offline_render_active());
    EXPECT_EQ(engine.graph_lock_depth(), 0);
}

TEST(OfflineRenderer, SecondRenderMeanwhileIsRefused) {
    AudioEngine engine;
    auto first = offline_renderer_from_engine(engine);
    auto second = offline_renderer_from_engine(engine);
    RenderConfig config = wav_request("busy.wav");
    config.tail_seconds = 0.05;
    std::string same_error, other_error;
    const RenderResult result = first->render(config, [&](const RenderProgress&) {
        if (!same_error.empty())
            return;
        same_error = first->render(config, {}).error;
        other_error = second->render(config, {}).error;
    });
    EXPECT_TRUE(result.success) << result.error;
    EXPECT_EQ(same_error, "Render already in progress");
    EXPECT_EQ(other_error, "Render session busy: another render is in progress");
}

TEST(OfflineRenderer, StemsWriteOneFileEachWithProgressRisingOnce) {
    AudioEngine engine;
    build_project(engine);
    auto renderer = offline_renderer_from_engine(engine);
    RenderConfig config = wav_request("stems.wav");
    config.source = RenderSource::Stems;
    for (const char* name : {"Clip/A", "ClipB", "Click"}) {
        StemDescriptor stem;
        stem.name = name;
        config.stems.push_back(stem);
    }
    config.stems[0].node_ids = {1000};
    config.stems[1].node_ids = {1001};
    config.stems[2].node_ids = {1};
    std::vector<float> percentages;
    const RenderResult result = renderer->render(
        config, [&](const RenderProgress& p) { percentages.push_back(p.percentage); });
    ASSERT_TRUE(result.success) << result.error;
    const std::vector<std::string> expected = {
        temp_path("stems_Clip_A.wav"), temp_path("stems_ClipB.wav"), temp_path("stems_Click.wav")};
    EXPECT_EQ(result.output_paths, expected);
    for (std::size_t i = 1; i < percentages.size(); ++i)
        ASSERT_GT(percentages[i], percentages[i - 1]);
    EXPECT_FLOAT_EQ(percentages.back(), 100.0f);
    // Each stem holds only its own source: the three files add up to the master mix.
    std::vector<std::vector<float>> stems;
    SF_INFO info;
    for (const std::string& path : expected)
        stems.push_back(read_float_wav(path, info));
    config.source = RenderSource::MasterMix;
    config.output_path = temp_path("stems_master.wav");
    ASSERT_TRUE(renderer->render(config, {}).success);
    const std::vector<float> master = read_float_wav(config.output_path, info);
    ASSERT_EQ(stems[0].size(), master.size());
    for (std::size_t i = 0; i < master.size(); ++i)
        ASSERT_NEAR(stems[0][i] + stems[1][i] + stems[2][i], master[i], 1e-6f) << i;
}

struct CommitFailureCase : test::NamedCase {
    bool stems;
    std::string cause; // why the target that became a folder was refused
};

class OfflineRendererCommitFailure : public ::testing::TestWithParam<CommitFailureCase> {};

// Catches a render that reported success for files its commit could not put in place (the
// error text set, success True), and a stems render that listed its stems in output_paths
// although none was in place: a target replaced by a folder after the last block fails the
// render, every other target keeps its file, and nothing of the render is left.
TEST_P(OfflineRendererCommitFailure, ATargetThatBecameAFolderFailsTheRenderAsAWhole) {
    const CommitFailureCase& c = GetParam();
    AudioEngine engine;
    build_project(engine);
    auto renderer = offline_renderer_from_engine(engine);
    const test::TempDir dir;
    RenderConfig config = wav_request("unused.wav");
    config.output_path = dir.file("mix.wav");
    std::vector<std::string> targets = {config.output_path};
    if (c.stems) {
        config.source = RenderSource::Stems;
        targets.clear();
        for (const char* name : {"A", "B"}) {
            StemDescriptor stem;
            stem.name = name;
            stem.node_ids = {name[0] == 'A' ? 1000u : 1001u};
            config.stems.push_back(stem);
            targets.push_back(stem_output_path(config, stem));
        }
    }
    for (const std::string& target : targets)
        std::ofstream(target, std::ios::binary) << "old take";
    const std::string& turned = targets.back();
    const RenderResult result = renderer->render(config, [&](const RenderProgress& p) {
        if (p.percentage < 100.0f)
            return;
        std::filesystem::remove(turned);
        std::filesystem::create_directory(turned);
        std::ofstream(turned + "/inside.txt") << "kept";
    });
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.error, std::string(c.stems ? "Failed to write stem file: "
                                                : "Failed to write output file: ") +
                                turned + ": " + c.cause);
    EXPECT_TRUE(result.output_paths.empty());
    EXPECT_TRUE(std::filesystem::is_directory(turned));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected_names =
        c.stems ? std::vector<std::string>{"mix_A.wav", "mix_B.wav"}
                : std::vector<std::string>{"mix.wav"};
    EXPECT_EQ(names, expected_names) << "a temporary was left";
    if (c.stems) {
        std::ifstream in(targets.front(), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old take");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OfflineRendererCommitFailure,
    ::testing::Values(CommitFailureCase{{"single_file"}, false, "Is a directory"},
                      CommitFailureCase{{"stems"}, true, "not a regular file"}),
    test::CaseName{});

// A render whose length changes under it (the engine's rate, or the tempo between two stems,
// changed by a caller that reaches past the engine's gate) writes nothing more and says so,
// leaving the target as it was. Catches a render that reported success for a file cut short
// or stretched.
struct ChangedLengthCase : test::NamedCase {
    bool stems;
};

class OfflineRendererChangedLength : public ::testing::TestWithParam<ChangedLengthCase> {};

TEST_P(OfflineRendererChangedLength, WritesNothingAndFails) {
    AudioEngine engine;
    build_project(engine);
    auto renderer = offline_renderer_from_engine(engine);
    RenderConfig config = wav_request("changed.wav");
    std::string target = config.output_path;
    if (GetParam().stems) {
        config.source = RenderSource::Stems;
        config.stems.resize(2);
        config.stems[0].name = "one";
        config.stems[1].name = "two";
        target = temp_path("changed_two.wav");
    }
    std::ofstream(target, std::ios::binary) << "old take";
    bool changed = false;
    const RenderResult result = renderer->render(config, [&](const RenderProgress& p) {
        if (changed)
            return;
        if (!GetParam().stems && p.frames_rendered >= 1024) {
            engine.transport().set_sample_rate(96000.0);
            changed = true;
        } else if (GetParam().stems && p.frames_rendered == p.total_frames) {
            engine.tempo_map().set_default_bpm(60.0); // the next stem's pass is longer
            changed = true;
        }
    });
    ASSERT_TRUE(changed);
    EXPECT_FALSE(result.success);
    EXPECT_NE(result.error.find("Render length changed while rendering"), std::string::npos)
        << result.error;
    EXPECT_NE(result.error.find(target), std::string::npos) << result.error;
    std::ifstream in(target, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == "old take")
        << "the target was replaced";
}

INSTANTIATE_TEST_SUITE_P(Cases, OfflineRendererChangedLength,
                         ::testing::Values(ChangedLengthCase{{"engine_rate"}, false},
                                           ChangedLengthCase{{"tempo_between_stems"}, true}),
                         test::CaseName());

// A latent plug-in bypassed for the render: the render compensates and trims for the mix it
// plays, so both tracks' impulses land on their timeline frame.
struct BypassCase : test::NamedCase {
    PluginTarget target; // where the 64-frame plug-in sits (track 0's channel, or the master)
};

class OfflineRendererBypass : public ::testing::TestWithParam<BypassCase> {};

TEST_P(OfflineRendererBypass, KeepsEverySampleAtItsTimelineFrame) {
    constexpr std::uint64_t kImpulseAt = 4800;
    AudioEngine engine;
    engine._install_track_nodes_for_test(2);
    for (std::int32_t t = 0; t < 2; ++t) {
        engine._adopt_node_for_test(std::make_unique<test::ImpulseNode>(3900 + t, kImpulseAt));
        engine.graph().connect(3900 + t, AudioEngine::kInsertPointIdBase + t);
    }
    auto latent = std::make_unique<test::DelayInsert>(266, 64);
    PluginNode* plugin = latent.get();
    engine._adopt_plugin_node_for_test(std::move(latent));
    engine.cmd_insert_plugin(GetParam().target, 0, 99, 266);
    ASSERT_TRUE(engine.flush_command_queue());
    engine.solve_and_apply_pdc();
    ASSERT_EQ(engine.max_pipeline_latency_samples(), 64);

    auto renderer = offline_renderer_from_engine(engine);
    RenderConfig config;
    config.output_path = temp_path(std::string("bypass_") + GetParam().name + ".wav");
    config.end_beat = 0.5; // 11025 frames
    config.tail_seconds = 0.0;
    config.bypass_fx = true;
    const RenderResult result = renderer->render(config, {});
    ASSERT_TRUE(result.success) << result.error;
    SF_INFO info;
    const std::vector<float> file = read_float_wav(config.output_path, info);
    ASSERT_EQ(info.frames, 11025);
    std::vector<std::int64_t> sounding;
    for (std::int64_t f = 0; f < info.frames; ++f)
        if (file[static_cast<std::size_t>(2 * f)] != 0.0f)
            sounding.push_back(f);
    EXPECT_EQ(sounding, std::vector<std::int64_t>{kImpulseAt});
    EXPECT_FALSE(plugin->is_bypassed());
    EXPECT_EQ(engine.max_pipeline_latency_samples(), 64); // the live mix is solved again
}

INSTANTIATE_TEST_SUITE_P(Table, OfflineRendererBypass,
                         ::testing::Values(BypassCase{{"OnATrack"}, PluginTarget::Channel},
                                           BypassCase{{"OnTheMaster"}, PluginTarget::Master}),
                         test::CaseName{});

} // namespace
} // namespace sorvel
