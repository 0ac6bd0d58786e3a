// The engine's device callback, called directly as the audio library calls it and over a
// stepped simulated stream: clocks, status flags, silence while the graph is locked, the
// oversize guard, channel maps, telemetry, the test sine's start frame and allocation-free
// steady state.
#include "engine/core/audio_engine.h"
#include "engine/devices/audio_library.h"
#include "engine/platform/sim/audio_system.h"
#include "tests/cpp/fixtures/test_inserts.h"
#include "tests/cpp/fixtures/test_nodes.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/sim_render_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace sorvel {
namespace {

constexpr float kLeft = 0.25f;
constexpr float kRight = -0.5f;

// Adds kLeft to channel 0 and kRight to channel 1 of every frame.
class StereoConstantNode final : public AudioNode {
public:
    StereoConstantNode() {
        id = 3701;
        num_inputs = 0;
        num_outputs = 2;
    }
    void process(AudioBlock& block, std::uint64_t frames) override {
        for (std::uint64_t i = 0; i < frames; ++i) {
            block.samples[i * 2] += kLeft;
            block.samples[i * 2 + 1] += kRight;
        }
    }
};

class CallbackRig {
public:
    CallbackRig() : engine_(std::make_unique<AudioEngine>()) {}
    AudioEngine& engine() { return *engine_; }
    int call(const float* input, float* output, unsigned long frames, StreamCallbackFlags flags = 0,
             const StreamTimeInfo* time = nullptr) {
        return AudioEngine::pa_stream_callback(input, output, frames, time, flags, engine_.get());
    }
    // One callback over a device output of `channels`, prefilled with a value the callback
    // must overwrite; returns the device output.
    std::vector<float> render(std::uint64_t frames, std::int32_t channels,
                              const float* input = nullptr, StreamCallbackFlags flags = 0) {
        std::vector<float> out(frames * static_cast<std::uint64_t>(channels), 9.0f);
        EXPECT_EQ(call(input, out.data(), static_cast<unsigned long>(frames), flags), 0);
        return out;
    }

private:
    std::unique_ptr<AudioEngine> engine_;
};

DeviceChannelLayout output_layout(std::int32_t device_channels, std::vector<std::int32_t> map,
                                  std::uint64_t scratch = 512) {
    DeviceChannelLayout layout;
    layout.device_output_channels = device_channels;
    layout.output_channel_map = std::move(map);
    layout.scratch_capacity_frames = scratch;
    return layout;
}

// With identity maps every callback advances the frame clock by its frames, and the k-th
// block starts at 256 (k - 1); each return raises the epoch once.
TEST(DeviceCallback, FrameClockAndEpochAdvancePerBlock) {
    CallbackRig rig;
    for (int k = 1; k <= 5; ++k) {
        rig.render(256, 2);
        EXPECT_EQ(rig.engine().block_start_frame(), 256u * static_cast<std::uint64_t>(k - 1));
    }
    EXPECT_EQ(rig.engine().stream_frame_clock(), 1280u);
    EXPECT_EQ(rig.engine().callback_epoch(), 5u);
    EXPECT_EQ(rig.engine().callback_block_frames(), 256u);
    EXPECT_NE(rig.engine().audio_thread_id(), 0u);
    const AudioStats stats = rig.engine().get_audio_stats();
    EXPECT_EQ(stats.callback_count, 5u);
    EXPECT_EQ(stats.callback_telemetry_count, 5u);
    EXPECT_EQ(stats.last_callback_frame_count, 256u);
    EXPECT_EQ(stats.xrun_count, 0u);
}

struct FlagCase : test::NamedCase {
    StreamCallbackFlags flags;
    std::uint64_t xruns;
};

class DeviceCallbackFlags : public ::testing::TestWithParam<FlagCase> {};

// Any of the four under- and overflow flags counts one under-run per callback, however many
// are set; priming does not.
TEST_P(DeviceCallbackFlags, CountOnePerCallback) {
    CallbackRig rig;
    rig.render(64, 2, nullptr, GetParam().flags);
    EXPECT_EQ(rig.engine().xrun_count(), GetParam().xruns);
    const auto records = rig.engine().get_callback_telemetry();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status_flags, GetParam().flags);
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceCallbackFlags,
                         ::testing::Values(FlagCase{{"none"}, 0, 0},
                                           FlagCase{{"input_underflow"}, kInputUnderflow, 1},
                                           FlagCase{{"input_overflow_and_output_underflow"},
                                                    kInputOverflow | kOutputUnderflow,
                                                    1},
                                           FlagCase{{"all_four"}, 0xF, 1},
                                           FlagCase{{"priming_only"}, kPrimingOutput, 0}),
                         test::CaseName{});

// While the graph lock is held every callback outputs zeros, counts its frames as silence,
// leaves the command ring alone and takes no timing statistics.
TEST(DeviceCallback, LockedGraphGivesSilenceAndLeavesTheRing) {
    CallbackRig rig;
    AudioEngine& engine = rig.engine();
    engine._adopt_node_for_test(std::make_unique<StereoConstantNode>());
    engine._set_graph_lock_depth_for_test(1);
    engine.cmd_set_master_gain(0.5f);
    const std::uint64_t pending = engine.command_ring().pending();
    for (int k = 0; k < 3; ++k) {
        const auto out = rig.render(128, 2);
        for (float s : out)
            ASSERT_EQ(s, 0.0f);
    }
    EXPECT_EQ(engine.command_ring().pending(), pending);
    EXPECT_EQ(engine.silence_callback_count(), 3u);
    EXPECT_EQ(engine.silence_frame_count(), 384u);
    EXPECT_EQ(engine.callback_epoch(), 3u);
    EXPECT_EQ(engine.get_audio_stats().callback_count, 0u);
    const auto records = engine.get_callback_telemetry();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[2].graph_locked);

    engine._set_graph_lock_depth_for_test(0);
    const auto out = rig.render(128, 2);
    EXPECT_NE(out[0], 0.0f);
    EXPECT_TRUE(engine.command_ring().empty());
    EXPECT_EQ(engine.get_audio_stats().callback_count, 1u);
    EXPECT_EQ(engine.silence_frame_count(), 384u);
}

struct MapCase : test::NamedCase {
    std::int32_t device_channels;
    std::vector<std::int32_t> map;
    std::vector<float> frame; // the expected device frame
};

class DeviceCallbackOutputMap : public ::testing::TestWithParam<MapCase> {};

// The engine's stereo block reaches the device channels the map names: L and R on the first
// two entries, the mono sum on a single entry, every other channel silent.
TEST_P(DeviceCallbackOutputMap, ScattersTheEngineBlock) {
    const MapCase& c = GetParam();
    CallbackRig rig;
    rig.engine().set_device_channel_layout(output_layout(c.device_channels, c.map));
    rig.engine()._adopt_node_for_test(std::make_unique<StereoConstantNode>());
    const auto out = rig.render(64, c.device_channels);
    const auto channels = static_cast<std::size_t>(c.device_channels);
    for (std::size_t i = 0; i < 64; ++i)
        for (std::size_t ch = 0; ch < channels; ++ch)
            ASSERT_EQ(out[i * channels + ch], c.frame[ch]) << "frame " << i << " channel " << ch;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceCallbackOutputMap,
    ::testing::Values(MapCase{{"identity"}, 2, {0, 1}, {kLeft, kRight}},
                      MapCase{{"swapped"}, 2, {1, 0}, {kRight, kLeft}},
                      MapCase{{"mono_device"}, 1, {0}, {(kLeft + kRight) * 0.5f}},
                      MapCase{
                          {"mono_on_third_of_four"}, 4, {2}, {0, 0, (kLeft + kRight) * 0.5f, 0}},
                      MapCase{{"three_entries"}, 4, {3, 1, 0}, {0, kRight, 0, kLeft}},
                      MapCase{{"first_two_of_four"}, 4, {0, 1}, {kLeft, kRight, 0, 0}}),
    test::CaseName{});

struct InputCase : test::NamedCase {
    std::vector<std::int32_t> map;
    std::int32_t device_inputs;
    std::int32_t engine_inputs;
    float left, right; // the monitored input at the output
};

class DeviceCallbackInputMap : public ::testing::TestWithParam<InputCase> {};

// The device input reaches the input node through the input map (device channel k carries
// 0.1 (k + 1)); the node's monitoring adds it to the output.
TEST_P(DeviceCallbackInputMap, GathersTheMappedChannels) {
    const InputCase& c = GetParam();
    CallbackRig rig;
    DeviceChannelLayout layout = output_layout(2, {0, 1});
    layout.device_input_channels = c.device_inputs;
    layout.input_channel_map = c.map;
    layout.input_enabled = true;
    layout.input_channels = c.engine_inputs;
    rig.engine().set_device_channel_layout(layout);
    rig.engine().set_input_monitoring(true);
    std::vector<float> input(64 * static_cast<std::size_t>(c.device_inputs));
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = 0.1f * static_cast<float>(i % static_cast<std::size_t>(c.device_inputs) + 1);
    const auto out = rig.render(64, 2, input.data());
    EXPECT_FLOAT_EQ(out[0], c.left);
    EXPECT_FLOAT_EQ(out[1], c.right);
    EXPECT_FLOAT_EQ(out[126], c.left);
    EXPECT_FLOAT_EQ(out[127], c.right);
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceCallbackInputMap,
                         ::testing::Values(InputCase{{"identity"}, {0, 1}, 2, 2, 0.1f, 0.2f},
                                           InputCase{
                                               {"last_two_of_four"}, {2, 3}, 4, 2, 0.3f, 0.4f},
                                           InputCase{{"swapped"}, {1, 0}, 2, 2, 0.2f, 0.1f},
                                           InputCase{{"mono_from_fourth"}, {3}, 4, 1, 0.4f, 0.4f}),
                         test::CaseName{});

struct OversizeCase : test::NamedCase {
    std::vector<std::int32_t> output_map;
    std::vector<std::int32_t> input_map; // empty: no input
    std::uint64_t frames;
    bool silenced;
};

class DeviceCallbackOversize : public ::testing::TestWithParam<OversizeCase> {};

// A block larger than the scratch is silenced and counted as an under-run only when a map
// needs the scratch; the identity renders straight into the device buffer.
TEST_P(DeviceCallbackOversize, SilencesOnlyBlocksThatNeedTheScratch) {
    const OversizeCase& c = GetParam();
    CallbackRig rig;
    DeviceChannelLayout layout = output_layout(2, c.output_map, 128);
    if (!c.input_map.empty()) {
        layout.device_input_channels = 2;
        layout.input_channel_map = c.input_map;
        layout.input_enabled = true;
    }
    rig.engine().set_device_channel_layout(layout);
    rig.engine()._adopt_node_for_test(std::make_unique<StereoConstantNode>());
    const std::vector<float> input(c.frames * 2, 0.0f);
    const auto out = rig.render(c.frames, 2, c.input_map.empty() ? nullptr : input.data());
    EXPECT_EQ(rig.engine().xrun_count(), c.silenced ? 1u : 0u);
    EXPECT_EQ(rig.engine().callback_epoch(), 1u);
    EXPECT_EQ(rig.engine().stream_frame_clock(), c.frames);
    EXPECT_EQ(rig.engine().get_audio_stats().callback_count, c.silenced ? 0u : 1u);
    const float expected_left = c.silenced ? 0.0f : (c.output_map[0] == 0 ? kLeft : kRight);
    EXPECT_EQ(out[0], expected_left);
    EXPECT_EQ(out.back(), c.silenced ? 0.0f : (c.output_map[1] == 1 ? kRight : kLeft));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceCallbackOversize,
    ::testing::Values(OversizeCase{{"remap_fits"}, {1, 0}, {}, 128, false},
                      OversizeCase{{"remap_too_large"}, {1, 0}, {}, 256, true},
                      OversizeCase{{"identity_beyond_scratch"}, {0, 1}, {}, 512, false},
                      OversizeCase{{"input_remap_too_large"}, {0, 1}, {1, 0}, 256, true},
                      OversizeCase{{"input_identity_any_size"}, {0, 1}, {0, 1}, 256, false}),
    test::CaseName{});

// Telemetry records the callback's frames, flags and times; disabling it freezes the count
// and the frame count, and the first record after re-enabling has no inter-arrival time.
TEST(DeviceCallback, TelemetryFollowsTheSwitch) {
    CallbackRig rig;
    AudioEngine& engine = rig.engine();
    StreamTimeInfo time{1.0, 2.0, 3.0};
    std::vector<float> out(2 * 256);
    rig.call(nullptr, out.data(), 256, 0, &time);
    rig.call(nullptr, out.data(), 256, 0, nullptr);
    auto records = engine.get_callback_telemetry();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].seq, 1u);
    EXPECT_TRUE(records[0].time_info_valid);
    EXPECT_EQ(records[0].current_time, 2.0);
    EXPECT_EQ(records[0].output_buffer_dac_time, 3.0);
    EXPECT_EQ(records[0].inter_arrival_us, 0.0);
    EXPECT_FALSE(records[1].time_info_valid);
    EXPECT_EQ(records[1].frame_count, 256u);
    EXPECT_EQ(records[1].sample_rate, 44100.0);
    EXPECT_DOUBLE_EQ(records[1].expected_period_us, 256.0 / 44100.0 * 1e6);
    EXPECT_GE(records[1].steady_time_ns, records[0].steady_time_ns);

    engine.set_callback_telemetry_enabled(false);
    rig.call(nullptr, out.data(), 128);
    EXPECT_EQ(engine.callback_telemetry_count(), 2u);
    EXPECT_EQ(engine.last_callback_frame_count(), 256u);
    engine.set_callback_telemetry_enabled(true);
    rig.call(nullptr, out.data(), 64);
    records = engine.get_callback_telemetry(2);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].seq, 3u);
    EXPECT_EQ(records[0].inter_arrival_us, 0.0);
    EXPECT_EQ(engine.last_callback_frame_count(), 64u);
    EXPECT_TRUE(engine.get_callback_telemetry(3).empty());
}

// Enabling the sine records the first frame of the block that renders it, and that frame is
// a phase-zero rising edge, also when the sine is switched on again after a pause (the phase
// restarts instead of continuing where the last run stopped).
TEST(DeviceCallback, SineStartFrameIsAPhaseZeroEdge) {
    CallbackRig rig;
    AudioEngine& engine = rig.engine();
    const double step = 440.0 * 2.0 * std::numbers::pi / 44100.0;
    const float first = static_cast<float>(std::sin(step)) * 0.3f;
    for (std::uint64_t block : {3u, 7u}) {
        engine.set_sine_enabled(false);
        while (engine.stream_frame_clock() < block * 256)
            rig.render(std::min<std::uint64_t>(256, block * 256 - engine.stream_frame_clock()), 2);
        engine.set_sine_enabled(true);
        const auto out = rig.render(256, 2);
        EXPECT_EQ(engine.last_sine_start_frame(), static_cast<std::int64_t>(block * 256));
        EXPECT_EQ(out[0], 0.0f);
        EXPECT_EQ(out[1], 0.0f);
        EXPECT_EQ(out[2], first);
        EXPECT_EQ(out[3], first);
        rig.render(100, 2); // leaves the phase mid-cycle
    }
}

// A block longer than its real-time budget counts a deadline miss. The node busy-waits 7 ms,
// above the 5805 us of 256 frames at 44100 Hz, however loaded the machine is. A block without
// it may miss too on a loaded machine (an instrumented build takes milliseconds for one), so
// the stalled block is counted against the misses before it.
TEST(DeviceCallbackTiming, StallNodeMissesTheDeadline) {
    CallbackRig rig;
    rig.render(256, 2);
    const std::uint64_t misses_before = rig.engine().deadline_miss_count();
    rig.engine()._adopt_node_for_test(std::make_unique<test::BusyNode>(3702, 70'000));
    rig.render(256, 2);
    const AudioStats stats = rig.engine().get_audio_stats();
    EXPECT_EQ(stats.deadline_miss_count, misses_before + 1);
    EXPECT_GE(stats.callback_max_us, 7000.0);
    EXPECT_GE(stats.callback_p9999_us, 7000.0);
    rig.engine().reset_audio_stats();
    EXPECT_EQ(rig.engine().get_audio_stats().callback_count, 0u);
    EXPECT_EQ(rig.engine().deadline_miss_count(), 0u);
}

struct SteadyCase : test::NamedCase {
    std::vector<std::int32_t> output_map;
    std::vector<std::int32_t> input_map;
};

class DeviceCallbackSteadyState : public ::testing::TestWithParam<SteadyCase> {};

// Once the plan is built, callbacks allocate and free nothing, remapped or not, with the sine
// and input on.
TEST_P(DeviceCallbackSteadyState, AllocatesNothing) {
    CallbackRig rig;
    DeviceChannelLayout layout = output_layout(2, GetParam().output_map);
    layout.device_input_channels = 2;
    layout.input_channel_map = GetParam().input_map;
    layout.input_enabled = true;
    rig.engine().set_device_channel_layout(layout);
    rig.engine().set_input_monitoring(true);
    rig.engine().set_sine_enabled(true);
    std::vector<float> input(2 * 256, 0.1f), out(2 * 256);
    for (int i = 0; i < 4; ++i)
        rig.call(input.data(), out.data(), 256);
    const std::uint64_t violations = test::count_realtime_allocations([&] {
        for (int i = 0; i < 500; ++i)
            rig.call(input.data(), out.data(), 256);
    });
    EXPECT_EQ(violations, 0u);
    EXPECT_EQ(rig.engine().callback_epoch(), 504u);
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceCallbackSteadyState,
                         ::testing::Values(SteadyCase{{"identity"}, {0, 1}, {0, 1}},
                                           SteadyCase{{"remapped"}, {1, 0}, {1, 0}}),
                         test::CaseName{});

// The plug-in test block runs the node's own process on the caller's buffer with the
// executor's first scratch set, with the graph held for the call; unknown ids and missing
// buffers are refused.
TEST(DeviceCallback, PluginBlockRunsTheNodeOnTheCallersBuffer) {
    AudioEngine engine;
    test::InsertLog log;
    auto owned = std::make_unique<test::TestInsert>(200, &log);
    test::TestInsert* node = owned.get();
    node->mul = 2.0f;
    node->add = 0.5f;
    engine._adopt_plugin_node_for_test(std::move(owned));
    std::vector<float> buffer(2 * 32, 1.0f);
    EXPECT_FALSE(engine.process_plugin_block(201, buffer.data(), 32));
    EXPECT_FALSE(engine.process_plugin_block(200, nullptr, 32));
    EXPECT_EQ(node->processed, 0);
    ASSERT_TRUE(engine.process_plugin_block(200, buffer.data(), 32));
    EXPECT_EQ(node->processed, 1);
    EXPECT_EQ(node->seen_buffers, engine.executor().probe_scratch());
    for (float v : buffer)
        ASSERT_EQ(v, 2.5f);
    EXPECT_EQ(engine.graph_lock_depth(), 0);
}

// The layout setter refuses maps that would read or write outside the device's channels.
TEST(DeviceCallback, LayoutRefusesMapsOutsideTheDevice) {
    AudioEngine engine;
    EXPECT_THROW(engine.set_device_channel_layout(output_layout(2, {0, 2})), std::invalid_argument);
    EXPECT_THROW(engine.set_device_channel_layout(output_layout(2, {})), std::invalid_argument);
    DeviceChannelLayout layout = output_layout(2, {0, 1});
    layout.device_input_channels = 2;
    layout.input_channel_map = {0};
    layout.input_enabled = true;
    layout.input_channels = 2;
    EXPECT_THROW(engine.set_device_channel_layout(layout), std::invalid_argument);
    layout.input_channel_map = {0, -1};
    EXPECT_THROW(engine.set_device_channel_layout(layout), std::invalid_argument);
    EXPECT_EQ(engine.device_channel_layout().output_channel_map, (std::vector<std::int32_t>{0, 1}));
    EXPECT_FALSE(engine.input_enabled());
}

// Over a stepped simulated stream the engine's callback runs exactly once per step with the
// stream's block, and the clocks and counters add up.
TEST(SimDeviceCallbackTest, SteppedStreamRunsExactBlocks) {
    ASSERT_TRUE(
        test::prepare_stepped_render_endpoint("{render-callback}", "Callback Speakers (Sim)"));
    auto engine = std::make_unique<AudioEngine>();
    engine->initialize();
    AudioStream* stream = test::open_sim_render_stream(
        "Callback Speakers (Sim)", &AudioEngine::pa_stream_callback, engine.get());
    ASSERT_NE(stream, nullptr);
    engine->_attach_stream_for_test(stream);
    engine->start();
    auto& world = sim::AudioSystem::instance();
    EXPECT_EQ(world.step("{render-callback}", 10), 10);
    const std::uint32_t frames = engine->callback_block_frames();
    EXPECT_GT(frames, 0u);
    EXPECT_EQ(engine->callback_epoch(), 10u);
    EXPECT_EQ(engine->stream_frame_clock(), 10u * frames);
    EXPECT_EQ(engine->block_start_frame(), 9u * frames);
    EXPECT_EQ(engine->get_audio_stats().callback_count, 10u);
    const auto records = engine->get_callback_telemetry();
    ASSERT_EQ(records.size(), 10u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].seq, i + 1);
        EXPECT_EQ(records[i].frame_count, frames);
    }
    engine.reset();
    world.reset();
}

} // namespace
} // namespace sorvel
