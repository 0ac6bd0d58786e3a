// Audio clips of a playing engine: a simulated stream is running (so the engine counts as
// live) and a test thread plays the device, calling the engine's callback block after block.
// Gating clips on and off ramps without a click, clips are created and destroyed while the
// blocks run, and the gate apply allocates nothing.
#include "engine/core/audio_engine.h"
#include "engine/nodes/audio_file_node.h"
#include "engine/platform/sim/audio_system.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/sim_render_stream.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

constexpr unsigned long kBlock = 256;
// At least 5 s of a paced device; the clips' sources last 60 s.
constexpr std::size_t kRecordBlocks = 10000;

class LiveClipRig {
public:
    LiveClipRig() {
        EXPECT_TRUE(test::prepare_stepped_render_endpoint("{render-clips}", "Clip Speakers (Sim)"));
        engine_ = std::make_unique<AudioEngine>();
        engine_->initialize();
        record_.resize(kRecordBlocks * kBlock);
    }
    ~LiveClipRig() {
        stop_device();
        engine_.reset();
        sim::AudioSystem::instance().reset();
    }

    AudioEngine& engine() { return *engine_; }

    // A mono clip of a constant from beat 0, long enough for the whole test.
    std::int32_t add_constant_clip(float value) {
        return engine_->create_audio_file_node(std::vector<float>(48000 * 60, value), 1, 48000, 0.0,
                                               10000.0, 0.0, 1.0f);
    }

    // Starts the (never stepped) stream and the thread that plays the device.
    void start_device() {
        AudioStream* stream = test::open_sim_render_stream("Clip Speakers (Sim)",
                                                           &test::StreamProbe::callback, &probe_);
        ASSERT_NE(stream, nullptr);
        engine_->_attach_stream_for_test(stream);
        engine_->start();
        ASSERT_TRUE(engine_->is_running());
        device_ = std::thread([this] { play_device(); });
    }
    void stop_device() {
        stop_.store(true, std::memory_order_relaxed);
        if (device_.joinable())
            device_.join();
    }
    // Waits (bounded) until the device has played `more` blocks beyond now.
    bool wait_blocks(std::size_t more) {
        const std::size_t target = blocks() + more;
        return test::StreamProbe::wait_until([&] { return blocks() >= target; }, 20000);
    }
    std::size_t blocks() const { return played_.load(std::memory_order_acquire); }
    // The left channel of every recorded block; read after stop_device.
    std::vector<float> recorded() const {
        return {record_.begin(), record_.begin() + static_cast<std::ptrdiff_t>(
                                                       std::min(blocks(), kRecordBlocks) * kBlock)};
    }

private:
    // Paced like a device (a block about every half millisecond), so that the clip's source
    // outlasts the test; records the left channel into storage made beforehand.
    void play_device() {
        std::vector<float> out(2 * kBlock);
        while (!stop_.load(std::memory_order_relaxed)) {
            AudioEngine::pa_stream_callback(nullptr, out.data(), kBlock, nullptr, 0, engine_.get());
            const std::size_t n = played_.load(std::memory_order_relaxed);
            if (n < kRecordBlocks) {
                for (std::size_t i = 0; i < kBlock; ++i)
                    record_[n * kBlock + i] = out[2 * i];
            }
            // Release: pairs with blocks()'s acquire load, publishing the recorded block.
            played_.store(n + 1, std::memory_order_release);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    test::StreamProbe probe_;
    std::unique_ptr<AudioEngine> engine_;
    std::vector<float> record_;
    std::atomic<std::size_t> played_{0};
    std::atomic<bool> stop_{false};
    std::thread device_;
};

// Largest step between neighbouring samples from `from` on.
float largest_step(const std::vector<float>& x, std::size_t from) {
    float step = 0.0f;
    for (std::size_t i = from + 1; i < x.size(); ++i)
        step = std::max(step, std::abs(x[i] - x[i - 1]));
    return step;
}

// Catches a gate that switches a sounding clip at once (a click) instead of ramping.
TEST(EngineClipsLiveConcurrency, GatingOffAndOnMidPlaybackRampsWithoutAClick) {
    LiveClipRig rig;
    const std::int32_t clip = rig.add_constant_clip(0.5f);
    ASSERT_NO_FATAL_FAILURE(rig.start_device());
    rig.engine().cmd_play();
    ASSERT_TRUE(rig.wait_blocks(20));
    const std::size_t playing_from = rig.blocks();
    ASSERT_TRUE(rig.wait_blocks(5));

    EXPECT_TRUE(rig.engine().cmd_publish_audio_clip_gates({}));
    EXPECT_EQ(rig.engine().audio_clip_gate_generation(), 1u);
    ASSERT_TRUE(rig.wait_blocks(10));
    const std::int32_t on[] = {clip};
    EXPECT_TRUE(rig.engine().cmd_publish_audio_clip_gates(on));
    ASSERT_TRUE(rig.wait_blocks(10));
    rig.stop_device();
    ASSERT_LT(rig.blocks(), kRecordBlocks) << "the device ran past the recording";

    const std::vector<float> x = rig.recorded();
    const std::size_t from = playing_from * kBlock;
    const float level = x[from];
    ASSERT_GT(level, 0.05f);
    EXPECT_FALSE(rig.engine().stream_died());
    // A 64-frame ramp moves by level / 64 per sample; a hard switch by the whole level.
    EXPECT_LT(largest_step(x, from), level / 64.0f * 1.5f);
    const auto first_silent =
        std::find(x.begin() + static_cast<std::ptrdiff_t>(from), x.end(), 0.0f);
    ASSERT_NE(first_silent, x.end()) << "the clip never went silent";
    const auto ramp_start = std::find_if(x.begin() + static_cast<std::ptrdiff_t>(from), x.end(),
                                         [&](float v) { return v < level; });
    EXPECT_LE(first_silent - ramp_start, 64);
    EXPECT_FLOAT_EQ(x.back(), level); // back on, at the full level
}

// Catches a destroyed clip that a running block could still reach. Levels are read from
// blocks played well before each edit, never from the silent blocks of a graph-lock window.
TEST(EngineClipsLiveConcurrency, ClipsCreatedAndDestroyedWhileBlocksRun) {
    LiveClipRig rig;
    rig.add_constant_clip(0.125f);
    ASSERT_NO_FATAL_FAILURE(rig.start_device());
    rig.engine().cmd_play();
    ASSERT_TRUE(rig.wait_blocks(10));
    const std::size_t quiet_at = rig.blocks() - 2;
    const std::int32_t loud = rig.add_constant_clip(0.25f); // under the graph lock, live
    ASSERT_TRUE(rig.wait_blocks(10));
    const std::size_t both_at = rig.blocks() - 2;
    rig.engine().destroy_audio_file_node(static_cast<std::uint32_t>(loud));
    EXPECT_EQ(rig.engine().audio_file_node(static_cast<std::uint32_t>(loud)), nullptr);
    ASSERT_TRUE(rig.wait_blocks(10));
    const std::size_t alone_at = rig.blocks() - 2;
    rig.engine().destroy_all_audio_file_nodes();
    ASSERT_TRUE(rig.wait_blocks(10));
    rig.stop_device();

    const std::vector<float> x = rig.recorded();
    const float quiet = x[quiet_at * kBlock];
    ASSERT_GT(quiet, 0.0f);
    EXPECT_NEAR(x[both_at * kBlock], 3.0f * quiet, 1e-4f);
    EXPECT_NEAR(x[alone_at * kBlock], quiet, 1e-5f);
    EXPECT_EQ(x.back(), 0.0f);
    EXPECT_GE(rig.engine().graph_lock_acquire_count(), 3u);
    EXPECT_FALSE(rig.engine().stream_died());
    EXPECT_EQ(rig.engine().audio_file_node_count(), 0u);
}

// The gate apply a callback runs (ramps while playing) allocates nothing.
TEST(EngineClipsLiveConcurrency, GateApplyAllocatesNothing) {
    LiveClipRig rig;
    const std::int32_t a = rig.add_constant_clip(0.5f);
    rig.add_constant_clip(0.5f);
    AudioStream* stream =
        test::open_sim_render_stream("Clip Speakers (Sim)", &test::StreamProbe::callback, nullptr);
    ASSERT_NE(stream, nullptr);
    rig.engine()._attach_stream_for_test(stream);
    rig.engine().start();
    const std::int32_t on[] = {a};
    auto publisher = std::async(std::launch::async,
                                [&] { return rig.engine().cmd_publish_audio_clip_gates(on); });
    ASSERT_TRUE(test::StreamProbe::wait_until(
        [&] { return rig.engine().clip_gates_pending() == PublicationState::Pending; }, 10000));
    const std::uint64_t allocations =
        test::count_realtime_allocations([&] { rig.engine().apply_pending_audio_clip_gates(); });
    EXPECT_TRUE(publisher.get());
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(rig.engine().audio_clip_gate_generation(), 1u);
    EXPECT_FALSE(rig.engine().stream_died());
}

} // namespace
} // namespace sorvel
