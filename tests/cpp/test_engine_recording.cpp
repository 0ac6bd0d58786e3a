// The engine's recording, driven through its device callback block by block: takes of input
// channel ranges hold exactly the device input between the reported first and last stream
// frames, start refusals open nothing, the punch window gates whole blocks, and the shutdown
// paths stop a running recording.
#include "engine/core/audio_engine.h"

#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/file_size_limit.h"
#include "tests/cpp/support/temp_dir.h"
#include "tests/cpp/support/wav_take.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace sorvel {
namespace {

using test::read_take;

constexpr std::int32_t kInputs = 4;

// Device sample (stream frame f, channel c) of the simulated input.
float input_value(std::uint64_t f, std::int32_t c) {
    return static_cast<float>(f % 1000000) * 0.001f + static_cast<float>(c) * 2000.0f;
}

class EngineRecording : public ::testing::Test {
protected:
    void SetUp() override {
        engine_ = std::make_unique<AudioEngine>();
        set_inputs(kInputs);
        dir_ = temp_.path() + "/";
    }
    // The device layout of a stream with `inputs` input channels, as an adoption sets it.
    void set_inputs(std::int32_t inputs) {
        DeviceChannelLayout layout;
        layout.device_output_channels = 2;
        layout.output_channel_map = {0, 1};
        layout.device_input_channels = inputs;
        for (std::int32_t c = 0; c < inputs; ++c)
            layout.input_channel_map.push_back(c);
        layout.input_enabled = true;
        layout.input_channels = inputs;
        layout.scratch_capacity_frames = 512;
        engine_->set_device_channel_layout(layout);
    }
    // One device callback of n frames with the simulated input at the engine's frame clock.
    void callback(std::uint64_t n) {
        const std::uint64_t start = engine_->stream_frame_clock();
        const auto inputs = static_cast<std::uint64_t>(engine_->input_channels());
        std::vector<float> in(n * inputs), out(n * 2);
        for (std::uint64_t i = 0; i < n; ++i)
            for (std::uint64_t c = 0; c < inputs; ++c)
                in[i * inputs + c] = input_value(start + i, static_cast<std::int32_t>(c));
        AudioEngine::pa_stream_callback(in.data(), out.data(), n, nullptr, 0, engine_.get());
    }
    // Blocks of pseudo-random sizes (fixed seed) for about `frames` frames.
    void run(std::uint64_t frames, std::uint32_t seed = 7) {
        std::uint64_t done = 0;
        while (done < frames) {
            seed = seed * 1664525u + 1013904223u;
            const std::uint64_t n = 1 + (seed >> 20) % 512;
            callback(n);
            done += n;
        }
    }
    // The take equals the device input of its channel range over [first, last).
    void expect_take(const RecordingTargetResult& r) {
        int channels = 0;
        const std::vector<float> take = read_take(r.path, channels);
        ASSERT_EQ(channels, r.channels) << r.path;
        const auto first = static_cast<std::uint64_t>(engine_->recording_first_stream_frame());
        const auto last = static_cast<std::uint64_t>(engine_->recording_last_stream_frame());
        ASSERT_EQ(static_cast<std::uint64_t>(r.frames_written), last - first);
        ASSERT_EQ(take.size(), (last - first) * static_cast<std::uint64_t>(r.channels));
        for (std::uint64_t f = 0; f < last - first; ++f)
            for (std::int32_t c = 0; c < r.channels; ++c)
                ASSERT_EQ(take[f * r.channels + c], input_value(first + f, r.input_channel + c))
                    << r.path << " frame " << f << " channel " << c;
    }

    test::TempDir temp_; // first: it goes after the engine that writes into it
    std::unique_ptr<AudioEngine> engine_;
    std::string dir_;
};

TEST_F(EngineRecording, TakesHoldTheirChannelRangesBetweenTheReportedFrames) {
    std::printf("block sizes from seed 7\n");
    run(3000); // the stream runs before the take starts
    const std::vector<RecordingTargetSpec> targets{{0, 0, 1, dir_ + "a.wav"},
                                                   {3, 1, 2, dir_ + "b.wav"},
                                                   {1, 0, 4, dir_ + "c.wav"},
                                                   {2, 3, 1, dir_ + "d.wav"}};
    ASSERT_TRUE(engine_->start_multitrack_recording(targets));
    EXPECT_TRUE(engine_->is_recording());
    EXPECT_EQ(engine_->recording_file_path(), dir_ + "a.wav");
    const std::uint64_t started_at = engine_->stream_frame_clock();
    run(48000);
    const std::vector<RecordingTargetResult> results = engine_->stop_multitrack_recording();
    EXPECT_FALSE(engine_->is_recording());
    EXPECT_EQ(engine_->recording_first_stream_frame(), static_cast<std::int64_t>(started_at));
    EXPECT_EQ(engine_->recording_last_stream_frame(),
              static_cast<std::int64_t>(engine_->stream_frame_clock()));
    ASSERT_EQ(results.size(), targets.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].track_index, targets[i].track_index);
        EXPECT_EQ(results[i].input_channel, targets[i].input_channel);
        EXPECT_EQ(results[i].path, targets[i].path);
        EXPECT_TRUE(results[i].ok);
        expect_take(results[i]);
    }
    EXPECT_EQ(engine_->last_recording_results().size(), targets.size());
    EXPECT_EQ(engine_->recording_frames_written(), results[0].frames_written);
    EXPECT_EQ(engine_->recording_file_path(), dir_ + "a.wav");
    // A second stop empties the last results.
    EXPECT_TRUE(engine_->stop_multitrack_recording().empty());
    EXPECT_TRUE(engine_->last_recording_results().empty());
    EXPECT_EQ(engine_->recording_frames_written(), 0);
    EXPECT_EQ(engine_->recording_file_path(), "");
}

// A stream change to fewer input channels ends the takes it can no longer feed: the file is
// closed with what it holds, every frame the recording receives later counts as dropped for
// it, and it reports failure; the takes it still feeds go on.
TEST_F(EngineRecording, FewerInputsEndTheTakesTheyCannotFeed) {
    ASSERT_TRUE(engine_->start_multitrack_recording(
        {{0, 0, 2, dir_ + "kept.wav"}, {1, 2, 2, dir_ + "cut.wav"}}));
    run(2000);
    const std::int64_t held =
        engine_->recording_last_stream_frame() - engine_->recording_first_stream_frame();
    set_inputs(2);
    EXPECT_TRUE(engine_->is_recording());
    RecordWriter* cut = engine_->_recording_writer_for_test(1);
    ASSERT_NE(cut, nullptr);
    EXPECT_FALSE(cut->is_recording());
    const std::uint64_t clock = engine_->stream_frame_clock();
    run(1000, 3);
    EXPECT_EQ(cut->dropped_frames(), engine_->stream_frame_clock() - clock);
    const std::vector<RecordingTargetResult> results = engine_->stop_multitrack_recording();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0].ok);
    EXPECT_FALSE(results[1].ok);
    EXPECT_EQ(results[1].frames_written, held);
}

TEST_F(EngineRecording, FewerInputsThanEveryTakeEndTheRecording) {
    ASSERT_TRUE(engine_->start_recording(dir_ + "all.wav")); // all four inputs
    run(1000);
    set_inputs(2);
    EXPECT_FALSE(engine_->is_recording());
    ASSERT_EQ(engine_->last_recording_results().size(), 1u);
    EXPECT_FALSE(engine_->last_recording_results()[0].ok);
    EXPECT_GT(engine_->last_recording_results()[0].frames_written, 0);
}

// A stream change that ends takes finishes them (writer joined, header rewritten, file closed)
// after its graph-lock window, never while audio is held off; the finished file states what it
// holds. Catches a take finished inside the window.
class EngineRecordingCut : public EngineRecording,
                           public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(EngineRecordingCut, EndedTakesAreFinishedAfterTheGraphLockWindow) {
    ASSERT_TRUE(engine_->start_multitrack_recording(
        {{0, 0, 2, dir_ + "kept.wav"}, {1, 2, 2, dir_ + "cut.wav"}}));
    run(2000);
    std::vector<std::int32_t> depths_at_finish;
    for (std::size_t i = 0; i < 2; ++i)
        engine_->_recording_writer_for_test(i)->test_hooks().before_stop = [&] {
            depths_at_finish.push_back(engine_->graph_lock_depth());
        };
    const std::int32_t inputs = GetParam();
    set_inputs(inputs);
    const std::size_t ended = inputs < 2 ? 2u : 1u;
    ASSERT_EQ(depths_at_finish.size(), ended);
    for (const std::int32_t depth : depths_at_finish)
        EXPECT_EQ(depth, 0);
    EXPECT_EQ(engine_->graph_lock_depth(), 0);
    EXPECT_EQ(engine_->is_recording(), ended == 1u);
    if (engine_->is_recording())
        engine_->stop_multitrack_recording();
    const std::vector<RecordingTargetResult> results = engine_->last_recording_results();
    ASSERT_EQ(results.size(), 2u);
    int channels = 0;
    EXPECT_EQ(read_take(results[1].path, channels).size(),
              static_cast<std::size_t>(results[1].frames_written) * 2u);
    EXPECT_GT(results[1].frames_written, 0);
    EXPECT_FALSE(results[1].ok);
}

INSTANTIATE_TEST_SUITE_P(Inputs, EngineRecordingCut, ::testing::Values(2, 1, 0));

struct RefusalCase {
    const char* name;
    std::vector<RecordingTargetSpec> targets; // paths relative to the test's folder
};

class EngineRecordingRefusal : public EngineRecording,
                               public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(EngineRecordingRefusal, RefusedStartCreatesNoFile) {
    std::vector<RecordingTargetSpec> targets = GetParam().targets;
    for (RecordingTargetSpec& t : targets)
        if (!t.path.empty())
            t.path = dir_ + t.path;
    const std::uint64_t windows = engine_->graph_lock_window_count();
    EXPECT_FALSE(engine_->start_multitrack_recording(targets));
    EXPECT_FALSE(engine_->is_recording());
    EXPECT_EQ(engine_->graph_lock_window_count(), windows);
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineRecordingRefusal,
    ::testing::Values(RefusalCase{"empty", {}},
                      RefusalCase{"range_past_input", {{0, 0, 1, "a.wav"}, {1, 2, 3, "b.wav"}}},
                      RefusalCase{"negative_track", {{-1, 0, 1, "a.wav"}}},
                      RefusalCase{"negative_input", {{0, -1, 1, "a.wav"}}},
                      RefusalCase{"zero_channels", {{0, 0, 0, "a.wav"}}},
                      RefusalCase{"empty_path", {{0, 0, 1, "a.wav"}, {1, 0, 1, ""}}},
                      RefusalCase{"same_track", {{4, 0, 1, "a.wav"}, {4, 1, 1, "b.wav"}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A start refused because of one target leaves every file as it was: an existing take is
// not emptied and no new file stays, also when the refusal comes only as the files are opened
// (no room for a header) or from two paths that are one file (a hard link). Catches takes
// opened (and truncated) one after another before every target was checked, and a duplicate
// check that compared spellings of paths instead of files.
struct KeptFilesCase {
    const char* name;
    rlim_t file_size_limit;                   // 0: none
    std::vector<RecordingTargetSpec> targets; // paths relative to the test's folder
};

class EngineRecordingKeptFiles : public EngineRecording,
                                 public ::testing::WithParamInterface<KeptFilesCase> {};

std::map<std::string, std::string> folder_contents(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        out[entry.path().filename().string()] = {std::istreambuf_iterator<char>(in), {}};
    }
    return out;
}

TEST_P(EngineRecordingKeptFiles, RefusedStartChangesNoFile) {
    std::string take(104000, '\0');
    for (std::size_t i = 0; i < take.size(); ++i)
        take[i] = static_cast<char>(i * 7 + 3);
    std::ofstream(dir_ + "take.wav", std::ios::binary) << take;
    ASSERT_EQ(::link((dir_ + "take.wav").c_str(), (dir_ + "link.wav").c_str()), 0);
    const auto before = folder_contents(dir_);

    std::vector<RecordingTargetSpec> targets = GetParam().targets;
    for (RecordingTargetSpec& t : targets)
        t.path = dir_ + t.path;
    {
        std::optional<test::FileSizeLimit> limit;
        if (GetParam().file_size_limit > 0)
            limit.emplace(GetParam().file_size_limit);
        EXPECT_FALSE(engine_->start_multitrack_recording(targets));
    }
    EXPECT_FALSE(engine_->is_recording());
    EXPECT_TRUE(folder_contents(dir_) == before) << "a file was changed, made or left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineRecordingKeptFiles,
    ::testing::Values(
        KeptFilesCase{"hard_link", 0, {{0, 0, 1, "take.wav"}, {1, 1, 1, "link.wav"}}},
        KeptFilesCase{"hard_link_after_a_new_file",
                      0,
                      {{0, 0, 1, "new.wav"}, {1, 1, 1, "link.wav"}, {2, 2, 1, "take.wav"}}},
        KeptFilesCase{"no_room_for_a_header", 16, {{0, 0, 1, "take.wav"}, {1, 1, 1, "new.wav"}}},
        KeptFilesCase{
            "no_room_for_a_header_new_first", 16, {{0, 0, 1, "new.wav"}, {1, 1, 1, "take.wav"}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(EngineRecording, StartRefusalsKeepTheRunningRecordingAndTheLastResults) {
    ASSERT_TRUE(engine_->start_multitrack_recording({{0, 3, 1, dir_ + "edge.wav"}}));
    EXPECT_FALSE(engine_->start_recording(dir_ + "second.wav"));
    EXPECT_TRUE(engine_->is_recording());
    run(1000);
    ASSERT_EQ(engine_->stop_multitrack_recording().size(), 1u);
    // A target that cannot be opened is found before any file is opened: nothing runs, no
    // file is made for the earlier target, and the last results stay.
    EXPECT_FALSE(engine_->start_multitrack_recording(
        {{0, 0, 1, dir_ + "kept.wav"}, {1, 0, 1, dir_ + "missing/dir.wav"}}));
    EXPECT_FALSE(engine_->is_recording());
    EXPECT_FALSE(std::filesystem::exists(dir_ + "kept.wav"));
    ASSERT_EQ(engine_->last_recording_results().size(), 1u);
    EXPECT_EQ(engine_->last_recording_results()[0].path, dir_ + "edge.wav");
    // Without device input nothing starts.
    AudioEngine no_input;
    EXPECT_FALSE(no_input.start_recording(dir_ + "none.wav"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "none.wav"));
}

TEST_F(EngineRecording, StopWithoutTakeAudioGivesAnEmptyTakeThatIsNotOk) {
    ASSERT_TRUE(engine_->start_recording(dir_ + "empty.wav"));
    const std::vector<RecordingTargetResult> r = engine_->stop_multitrack_recording();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].channels, kInputs);
    EXPECT_EQ(r[0].frames_written, 0);
    EXPECT_FALSE(r[0].ok);
    EXPECT_EQ(std::filesystem::file_size(dir_ + "empty.wav"), 44u);
    EXPECT_EQ(engine_->recording_first_stream_frame(), -1);
}

struct PunchCase {
    const char* name;
    bool playing;
    double in_beat;
    double out_beat;
    bool expect_audio;
};

class EngineRecordingPunch : public EngineRecording,
                             public ::testing::WithParamInterface<PunchCase> {};

// Punch at 120 BPM in blocks of 400 frames: the take holds exactly the blocks whose start
// lies in [in, out) while the transport plays.
TEST_P(EngineRecordingPunch, OnlyBlocksStartingInsideTheWindowAreTaken) {
    const PunchCase& c = GetParam();
    engine_->cmd_set_tempo(120.0);
    engine_->cmd_set_punch(c.in_beat, c.out_beat, true);
    if (c.playing)
        engine_->cmd_play();
    callback(400); // the commands apply in this block's drain
    ASSERT_TRUE(engine_->punch_enabled());
    ASSERT_TRUE(engine_->start_recording(dir_ + "punch.wav"));
    std::uint64_t expected_frames = 0;
    std::int64_t expected_first = -1;
    for (int k = 0; k < 240; ++k) {
        const double beat = engine_->transport().position_beats();
        const bool inside = c.playing && beat >= c.in_beat && beat < c.out_beat;
        if (inside) {
            expected_frames += 400;
            if (expected_first < 0)
                expected_first = static_cast<std::int64_t>(engine_->stream_frame_clock());
        }
        callback(400);
    }
    const std::vector<RecordingTargetResult> r = engine_->stop_multitrack_recording();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].frames_written, static_cast<std::int64_t>(expected_frames));
    EXPECT_EQ(r[0].ok, c.expect_audio);
    EXPECT_EQ(engine_->recording_first_stream_frame(), expected_first);
    EXPECT_EQ(expected_frames > 0, c.expect_audio);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineRecordingPunch,
                         ::testing::Values(PunchCase{"inside", true, 0.5, 2.0, true},
                                           PunchCase{"stopped_transport", false, 0.0, 100.0, false},
                                           PunchCase{"window_passed", true, -3.0, 0.0, false},
                                           PunchCase{"window_ahead", true, 50.0, 60.0, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct MissedCase {
    const char* name;
    bool graph_lock_window;
    std::uint64_t block_frames;
    std::uint64_t expect_dropped;
};

class EngineRecordingMissed : public EngineRecording,
                              public ::testing::WithParamInterface<MissedCase> {};

// Device frames inside a take's span that never reach its file (blocks rendered as silence
// under a graph-lock window, the part of a block beyond the 512-frame capture) are counted
// as dropped and make the take not ok, instead of vanishing from a take that reports success.
TEST_P(EngineRecordingMissed, FramesThatNeverReachTheTakesCountAsDropped) {
    const MissedCase& c = GetParam();
    ASSERT_TRUE(engine_->start_multitrack_recording(
        {{0, 0, 2, dir_ + "missed_a.wav"}, {1, 3, 1, dir_ + "missed_b.wav"}}));
    run(2000);
    if (c.graph_lock_window)
        engine_->lock_audio_graph(GraphLockReason::TrackSetup, "gap in the take");
    callback(c.block_frames);
    if (c.graph_lock_window)
        engine_->unlock_audio_graph();
    run(2000, 3);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(engine_->_recording_writer_for_test(i)->dropped_frames(), c.expect_dropped);
    const std::int64_t span =
        engine_->recording_last_stream_frame() - engine_->recording_first_stream_frame();
    const std::vector<RecordingTargetResult> results = engine_->stop_multitrack_recording();
    ASSERT_EQ(results.size(), 2u);
    for (const RecordingTargetResult& r : results) {
        EXPECT_FALSE(r.ok) << r.path;
        EXPECT_EQ(r.frames_written, span - static_cast<std::int64_t>(c.expect_dropped));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineRecordingMissed,
                         ::testing::Values(MissedCase{"graph_lock_window", true, 300, 300},
                                           MissedCase{"block_beyond_capture", false, 1000, 488}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The shutdown paths stop a running recording and keep its results.
TEST_F(EngineRecording, ShutdownPathsStopARunningRecording) {
    for (int path = 0; path < 3; ++path) {
        const std::string file = dir_ + "take" + std::to_string(path) + ".wav";
        set_inputs(kInputs); // a new stream's input: closing the last one took its input away
        ASSERT_TRUE(engine_->start_multitrack_recording({{0, 0, 2, file}}));
        run(2000, 11u + static_cast<std::uint32_t>(path));
        if (path == 0)
            engine_->halt_stream_after_device_loss();
        else if (path == 1)
            engine_->close_stream();
        else
            engine_->shutdown();
        EXPECT_FALSE(engine_->is_recording()) << path;
        ASSERT_EQ(engine_->last_recording_results().size(), 1u);
        const RecordingTargetResult r = engine_->last_recording_results()[0];
        EXPECT_TRUE(r.ok) << path;
        expect_take(r);
    }
    // With nothing running they keep the last results.
    engine_->close_stream();
    EXPECT_EQ(engine_->last_recording_results().size(), 1u);
}

// A take that a stream's close or change ends keeps its result until someone hears of it: the
// next stop returns it (and last_recording_results keeps it), and only a stop after that one
// finds nothing. Catches the result lost to a stop that found no take running, while the file
// stayed on disk unreported.
class EngineRecordingEnded : public EngineRecording,
                             public ::testing::WithParamInterface<const char*> {
protected:
    void end_by(const std::string& how) {
        if (how == "close_stream")
            engine_->close_stream();
        else if (how == "shutdown")
            engine_->shutdown();
        else if (how == "device_loss")
            engine_->halt_stream_after_device_loss();
        else
            set_inputs(1); // a new stream without the take's channels
    }
};

TEST_P(EngineRecordingEnded, TheNextStopReportsTheTake) {
    ASSERT_TRUE(engine_->start_multitrack_recording({{3, 0, 2, dir_ + "ended.wav"}}));
    run(3000);
    end_by(GetParam());
    EXPECT_FALSE(engine_->is_recording());
    const std::vector<RecordingTargetResult> ended = engine_->last_recording_results();
    ASSERT_EQ(ended.size(), 1u);
    set_inputs(kInputs); // the stream is opened again

    const std::vector<RecordingTargetResult> stopped = engine_->stop_multitrack_recording();
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].path, dir_ + "ended.wav");
    EXPECT_EQ(stopped[0].frames_written, ended[0].frames_written);
    EXPECT_EQ(stopped[0].ok, GetParam() != std::string("fewer_inputs"));
    EXPECT_EQ(engine_->last_recording_results().size(), 1u);
    // The header states the frames reported, and the file holds them.
    EXPECT_EQ(std::filesystem::file_size(dir_ + "ended.wav"),
              44u + static_cast<std::uint64_t>(stopped[0].frames_written) * 2 * 4);
    expect_take(stopped[0]);

    EXPECT_TRUE(engine_->stop_multitrack_recording().empty());
    EXPECT_TRUE(engine_->last_recording_results().empty());
    // A new take clears what the engine ended too.
    ASSERT_TRUE(engine_->start_recording(dir_ + "next.wav"));
    EXPECT_TRUE(engine_->last_recording_results().empty());
    engine_->stop_multitrack_recording();
}

INSTANTIATE_TEST_SUITE_P(Ways, EngineRecordingEnded,
                         ::testing::Values("close_stream", "shutdown", "device_loss",
                                           "fewer_inputs"),
                         [](const auto& param_info) { return std::string(param_info.param); });

// The recording step of a steady-state callback allocates and frees nothing, whether the
// takes store the block or drop it.
TEST_F(EngineRecording, RecordingBlocksDoNotAllocate) {
    ASSERT_TRUE(engine_->start_multitrack_recording(
        {{0, 0, 2, dir_ + "rt_a.wav"}, {1, 2, 2, dir_ + "rt_b.wav"}}));
    run(2000); // first blocks and their one-time set-up outside the trap
    std::vector<float> in(256 * kInputs, 0.25f), out(256 * 2);
    const std::uint64_t allocations = test::count_realtime_allocations([&] {
        for (int k = 0; k < 50; ++k)
            AudioEngine::pa_stream_callback(in.data(), out.data(), 256, nullptr, 0, engine_.get());
    });
    EXPECT_EQ(allocations, 0u);
    engine_->stop_multitrack_recording();
}

// Destroying the engine closes a running take with a header that states its frames.
TEST_F(EngineRecording, DestructorClosesARunningTake) {
    ASSERT_TRUE(engine_->start_recording(dir_ + "destroyed.wav"));
    run(1000);
    const std::int64_t frames =
        engine_->recording_last_stream_frame() - engine_->recording_first_stream_frame();
    engine_.reset();
    int channels = 0;
    const std::vector<float> take = read_take(dir_ + "destroyed.wav", channels);
    EXPECT_EQ(channels, kInputs);
    EXPECT_EQ(take.size(), static_cast<std::size_t>(frames) * kInputs);
}

} // namespace
} // namespace sorvel
