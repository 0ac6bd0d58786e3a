// The engine's device callback on a real JACK stream (our own server on its dummy driver):
// callbacks arrive and allocate nothing, telemetry reads back, and a stalling node produces
// deadline misses and under-run flags.
#include "engine/core/audio_engine.h"
#include "engine/devices/audio_library.h"
#include "engine/devices/device_lists.h"
#include "engine/platform/clock.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

// Busy-waits `ticks` performance-counter ticks in every `period`-th block.
class PeriodicStallNode final : public AudioNode {
public:
    PeriodicStallNode(std::uint64_t period, std::uint64_t ticks) : period_(period), ticks_(ticks) {
        id = 3703;
        num_inputs = 0;
        num_outputs = 2;
    }
    void process(AudioBlock&, std::uint64_t) override {
        if (++blocks_ % period_ != 0)
            return;
        const std::uint64_t end = qpc_now() + ticks_;
        while (qpc_now() < end) {
        }
    }

private:
    std::uint64_t period_;
    std::uint64_t ticks_;
    std::uint64_t blocks_ = 0;
};

class JackDeviceCallbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (AudioLibrary::instance().backend_pinned())
            GTEST_SKIP() << "an earlier test in this process set a stream aside; ctest runs "
                            "each test in a process of its own";
        test::install_alsa_null_config(::testing::TempDir());
        ASSERT_TRUE(server_.start()) << server_.error();
        engine_ = std::make_unique<AudioEngine>();
        engine_->initialize();
    }
    void TearDown() override {
        engine_.reset(); // stops and closes the stream before the server goes
        EXPECT_TRUE(server_.stop()) << "a stream is still open on the server";
    }

    // Opens a 48000 Hz, 256-frame output stream on the server with the engine's callback and
    // starts it.
    void start_stream() {
        int device = -1;
        for (const auto& d : enumerate_devices())
            if (d.host_api_type == "jack" && d.max_output_channels >= 2)
                device = d.index;
        ASSERT_GE(device, 0);
        AudioStreamParameters out{device, 2, kSampleFormatFloat32, 0.0, nullptr};
        AudioStream* stream = nullptr;
        ASSERT_EQ(AudioLibrary::instance().open_stream(
                      &stream, nullptr, &out, 48000.0, 256, kStreamFlagClipOff,
                      &AudioEngine::pa_stream_callback, engine_.get()),
                  audio_error::kNoError);
        engine_->_attach_stream_for_test(stream);
        engine_->start();
    }

    bool wait_for_epoch(std::uint64_t epoch, int timeout_ms) {
        return test::StreamProbe::wait_until([&] { return engine_->callback_epoch() >= epoch; },
                                             timeout_ms);
    }

    test::JackServer server_;
    std::unique_ptr<AudioEngine> engine_;
};

// Thousands of callbacks of the running engine (sine on, the built-in nodes in the graph)
// allocate and free nothing, and the telemetry of those callbacks reads back in order.
TEST_F(JackDeviceCallbackTest, CallbacksArriveWithoutAllocating) {
    engine_->set_sine_enabled(true);
    start_stream();
    ASSERT_TRUE(wait_for_epoch(8, 20000)) << "no callbacks arrived";
    std::uint64_t violations = 0;
    std::uint64_t counted = 0;
    {
        test::AllocationTrap trap;
        const std::uint64_t from = engine_->callback_epoch();
        ASSERT_TRUE(wait_for_epoch(from + 2000, 90000)) << "callbacks stopped arriving";
        counted = engine_->callback_epoch() - from;
        violations = trap.violations();
    }
    std::printf("callbacks under the trap: %llu, allocations: %llu\n",
                static_cast<unsigned long long>(counted),
                static_cast<unsigned long long>(violations));
    EXPECT_EQ(violations, 0u);

    const auto records = engine_->get_callback_telemetry();
    ASSERT_GE(records.size(), 2000u);
    EXPECT_LE(records.size(), 4096u);
    std::vector<double> arrivals;
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].frame_count, 256u);
        if (i > 0) {
            EXPECT_GT(records[i].seq, records[i - 1].seq);
            EXPECT_GE(records[i].steady_time_ns, records[i - 1].steady_time_ns);
            arrivals.push_back(records[i].inter_arrival_us);
        }
    }
    std::nth_element(arrivals.begin(), arrivals.begin() + arrivals.size() / 2, arrivals.end());
    const double median = arrivals[arrivals.size() / 2];
    std::printf("median inter-arrival: %.1f us (period 5333.3 us)\n", median);
    EXPECT_GT(median, 500.0);
    EXPECT_LT(median, 50000.0);
    EXPECT_EQ(engine_->get_audio_stats().last_callback_frame_count, 256u);
}

// A node that stalls every eighth block for 20 ms (almost four periods) makes those
// callbacks miss their deadline, and the server's late cycles reach the callback as
// under-run flags.
TEST_F(JackDeviceCallbackTest, StallNodeGivesDeadlineMissesAndStatusFlags) {
    engine_->_adopt_node_for_test(std::make_unique<PeriodicStallNode>(8, 200'000));
    start_stream();
    ASSERT_TRUE(wait_for_epoch(160, 90000)) << "callbacks stopped arriving";
    const auto stats = engine_->get_audio_stats();
    std::uint64_t flagged = 0;
    for (const auto& r : engine_->get_callback_telemetry())
        flagged += (r.status_flags & 0xF) != 0 ? 1 : 0;
    std::printf("callbacks %llu, deadline misses %llu, xruns %llu, flagged records %llu\n",
                static_cast<unsigned long long>(stats.callback_count),
                static_cast<unsigned long long>(stats.deadline_miss_count),
                static_cast<unsigned long long>(stats.xrun_count),
                static_cast<unsigned long long>(flagged));
    EXPECT_GE(stats.deadline_miss_count, 10u);
    EXPECT_GE(stats.callback_max_us, 20000.0);
    EXPECT_GE(stats.xrun_count, 1u);
    EXPECT_EQ(stats.xrun_count, flagged);
}

class JackDeviceCallbackConcurrencyTest : public JackDeviceCallbackTest {};

// Control threads read the statistics and telemetry, reset the statistics and switch the
// telemetry and the sine while the callback runs: no data race (the TSan pass runs this), and
// every record read back is whole. Catches a counter or record shared without an atomic.
TEST_F(JackDeviceCallbackConcurrencyTest, ReadersRaceRunningCallbacks) {
    start_stream();
    ASSERT_TRUE(wait_for_epoch(4, 20000)) << "no callbacks arrived";
    const std::uint64_t until = engine_->callback_epoch() + 400;
    std::atomic<std::uint64_t> bad{0};
    // Bounded, so that callbacks ending early fail the test with what the engine saw instead
    // of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto running = [&] {
        return engine_->callback_epoch() < until && std::chrono::steady_clock::now() < deadline;
    };
    auto reader = [&] {
        std::uint64_t since = 0;
        while (running()) {
            const AudioStats stats = engine_->get_audio_stats();
            if (stats.callback_p99_us < 0.0)
                bad.fetch_add(1, std::memory_order_relaxed);
            for (const auto& r : engine_->get_callback_telemetry(since)) {
                if (r.frame_count != 256 || r.seq <= since)
                    bad.fetch_add(1, std::memory_order_relaxed);
                since = r.seq;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    };
    std::thread a(reader), b(reader);
    for (int i = 0; running(); ++i) {
        engine_->set_callback_telemetry_enabled(i % 3 != 0);
        engine_->set_sine_enabled(i % 2 == 0);
        if (i % 5 == 0)
            engine_->reset_audio_stats();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    a.join();
    b.join();
    const DeviceEvents events = engine_->get_device_events();
    ASSERT_GE(engine_->callback_epoch(), until)
        << "callbacks stopped: stream died " << events.stream_died << ", device gone "
        << events.device_gone << ", callbacks " << engine_->get_audio_stats().callback_count;
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT(engine_->callback_telemetry_count(), 0u);
}

} // namespace
} // namespace sorvel
