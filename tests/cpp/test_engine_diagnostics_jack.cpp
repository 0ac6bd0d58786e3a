// The diagnostics on a running JACK stream: the node profiler, the critical path and the
// callback statistics find a deliberately slow node; the continuity probe played through a
// JACK loopback (the stream's outputs wired to its inputs) arrives unbroken, and every stalled
// block (a graph-lock window, which outputs silence) is found at its frame; reports read while
// callbacks run.
#include "engine/core/audio_engine.h"
#include "engine/devices/audio_library.h"
#include "tests/cpp/fixtures/test_nodes.h"
#include "tests/cpp/support/jack_loopback.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using test::BusyNode;
using test::JackServer;
using test::loop_stream_back;
using test::probe_signal;
using test::StreamProbe;

constexpr double kRate = 48000.0;
constexpr std::uint64_t kPeriod = 256;

// Streams on a private JACK server with the engine's callback; duplex when asked.
class JackDiagnosticsTest : public test::JackDuplexEngineTest {};

// 32 nodes, one of them about 40 times slower than the others: the profiler names it first,
// and the critical path and the callback statistics carry its cost.
TEST_F(JackDiagnosticsTest, SlowNodeAmongThirtyTwoIsNamedFirst) {
    open(false);
    // Serial: on a loaded machine, workers competing for the cores would stretch the small
    // nodes' wall-clock times as much as the slow one's.
    engine_->executor().set_worker_preference(0);
    constexpr std::int32_t kSlowId = 23;
    constexpr std::uint64_t kSlowTicks = 4000; // 400 us of a 5333 us period
    for (std::int32_t id = 10; id < 42; ++id)
        engine_->_adopt_node_for_test(
            std::make_unique<BusyNode>(id, id == kSlowId ? kSlowTicks : 100));
    engine_->set_node_profiling_enabled(true);
    ASSERT_TRUE(engine_->arm_critical_path({}, 0));
    engine_->start();
    wait_callbacks(60);
    engine_->stop();

    const NodeProfileReport r = engine_->node_profile_report();
    std::vector<NodeProfileRow> rows = r.nodes;
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.mean_us > b.mean_us; });
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].node_id, kSlowId) << "first: " << rows[0].kind << " " << rows[0].node_id;
    EXPECT_EQ(rows[0].kind, "other");
    EXPECT_GE(rows[0].min_us, 380.0);
    EXPECT_GE(r.graph.mean_us, 380.0);
    EXPECT_GE(r.callback.mean_us, r.graph.mean_us * 0.99);

    const CriticalPathReport cp = engine_->critical_path_report();
    EXPECT_GT(cp.blocks, 0u);
    EXPECT_GE(cp.cp_mean_us, 380.0) << "the critical path runs through the slow node";
    const AudioStats stats = engine_->get_audio_stats();
    EXPECT_GT(stats.callback_count, 0u);
    EXPECT_GE(stats.callback_max_us, 380.0);
}

struct Gap {
    std::uint64_t frame;  // capture frame where the signal stopped
    std::uint64_t length; // frames of silence before it resumed where it stopped
    bool operator==(const Gap&) const = default;
};

// Walks a capture against the probe signal: matching frames advance both; a run of silence
// after which the signal resumes where it stopped is a gap; anything else is a fault.
std::vector<Gap> find_gaps(const std::vector<float>& capture, std::uint64_t begin,
                           const std::vector<float>& expected, std::string& fault) {
    std::vector<Gap> gaps;
    std::uint64_t k = 0;
    for (std::uint64_t i = begin; i < capture.size() && k < expected.size();) {
        if (capture[i] == expected[k]) {
            ++i;
            ++k;
            continue;
        }
        const std::uint64_t start = i;
        while (i < capture.size() && capture[i] == 0.0f && capture[i] != expected[k])
            ++i;
        if (i == start || (i < capture.size() && capture[i] != expected[k])) {
            fault = "signal broken at capture frame " + std::to_string(i);
            return gaps;
        }
        gaps.push_back({start, i - start});
    }
    return gaps;
}

class JackContinuityTest : public JackDiagnosticsTest {
protected:
    // Starts the probe on a looped-back stream and a capture of `frames`.
    void start_probe_capture(std::uint64_t frames) {
        std::string why;
        ASSERT_TRUE(loop_stream_back(why)) << why;
        wait_callbacks(8); // the new connections are in place
        engine_->set_continuity_probe_enabled(true);
        engine_->start_continuity_capture(frames);
    }
    // The lag of the loopback behind the internal output, in frames; -1 when none matches.
    static std::int64_t loopback_lag(const ContinuityCaptureSnapshot& s) {
        const std::uint64_t at = 4 * kPeriod * 4;
        for (std::uint64_t lag = 0; lag <= 8 * kPeriod; ++lag) {
            bool same = true;
            for (std::uint64_t i = at; same && i < at + 2048; ++i)
                same = s.loopback_input[i] == s.internal_output[i - lag];
            if (same)
                return static_cast<std::int64_t>(lag);
        }
        return -1;
    }
};

// 10 s of probe signal (the dummy driver runs in real time, so the run is kept short).
TEST_F(JackContinuityTest, CleanPlaybackHasNoDiscontinuity) {
    open(true);
    engine_->start();
    wait_callbacks(4);
    constexpr std::uint64_t kFrames = 10 * 48000;
    start_probe_capture(kFrames);
    wait_callbacks(kFrames / kPeriod + 32);
    engine_->stop_continuity_capture();
    engine_->stop();
    const ContinuityCaptureSnapshot s = engine_->get_continuity_capture();
    ASSERT_GE(s.total_frames, kFrames);
    ASSERT_TRUE(s.loopback_available);
    const std::vector<float> expected =
        probe_signal(ContinuityProbeSettings{}, s.sample_rate,
                     s.probe_start_frame + s.retained_start_frame, s.internal_output.size());
    std::string fault;
    EXPECT_TRUE(find_gaps(s.internal_output, 0, expected, fault).empty()) << fault;
    EXPECT_TRUE(fault.empty()) << fault;
    const std::int64_t lag = loopback_lag(s);
    ASSERT_GE(lag, 0) << "the loopback never matched the output";
    std::printf("loopback lag %lld frames\n", static_cast<long long>(lag));
    for (std::uint64_t i = static_cast<std::uint64_t>(lag); i < s.loopback_input.size(); ++i)
        ASSERT_EQ(s.loopback_input[i], s.internal_output[i - lag]) << "loopback frame " << i;
}

// Three stalled blocks runs (graph-lock windows output silence and hold the probe back): each
// is found in the output and in the loopback at the frame the telemetry gives it.
TEST_F(JackContinuityTest, EveryStalledBlockIsFoundAtItsFrame) {
    open(true);
    engine_->start();
    wait_callbacks(4);
    start_probe_capture(48000 * 4);
    for (int gap = 0; gap < 3; ++gap) {
        wait_callbacks(20 + 7 * gap);
        const std::uint64_t silent = engine_->silence_callback_count();
        engine_->lock_audio_graph(GraphLockReason::ControlExplicit, "stall");
        ASSERT_TRUE(StreamProbe::wait_until(
            [&] { return engine_->silence_callback_count() >= silent + 1 + gap; }, 10000));
        engine_->unlock_audio_graph();
    }
    wait_callbacks(20);
    engine_->stop_continuity_capture();
    engine_->stop();
    const ContinuityCaptureSnapshot s = engine_->get_continuity_capture();
    ASSERT_EQ(s.dropped_frames, 0u);

    // Where the telemetry puts the silent blocks: block seq q starts at capture frame
    // (q - callback_seq_start - 1) x period.
    std::vector<Gap> expected_gaps;
    for (const CallbackTelemetry& t : engine_->get_callback_telemetry(s.callback_seq_start)) {
        if (t.seq > s.callback_seq_end || !t.graph_locked)
            continue;
        const std::uint64_t frame = (t.seq - s.callback_seq_start - 1) * kPeriod;
        if (!expected_gaps.empty() &&
            expected_gaps.back().frame + expected_gaps.back().length == frame)
            expected_gaps.back().length += kPeriod;
        else
            expected_gaps.push_back({frame, kPeriod});
    }
    ASSERT_EQ(expected_gaps.size(), 3u);

    const std::vector<float> expected = probe_signal(ContinuityProbeSettings{}, s.sample_rate,
                                                     s.probe_start_frame, s.internal_output.size());
    std::string fault;
    EXPECT_EQ(find_gaps(s.internal_output, 0, expected, fault), expected_gaps);
    EXPECT_TRUE(fault.empty()) << fault;

    const std::int64_t lag = loopback_lag(s);
    ASSERT_GE(lag, 0);
    std::vector<Gap> shifted = expected_gaps;
    for (Gap& g : shifted)
        g.frame += static_cast<std::uint64_t>(lag);
    // The loopback starts with the output `lag` frames later.
    std::vector<float> loop(s.loopback_input.begin() + lag, s.loopback_input.end());
    std::vector<Gap> found = find_gaps(loop, 0, expected, fault);
    for (Gap& g : found)
        g.frame += static_cast<std::uint64_t>(lag);
    EXPECT_EQ(found, shifted);
    EXPECT_TRUE(fault.empty()) << fault;
}

// Reports read on a control thread while callbacks fill the records they read.
TEST_F(JackDiagnosticsTest, ConcurrencyReportsReadWhileCallbacksRun) {
    open(false);
    for (std::int32_t id = 10; id < 18; ++id)
        engine_->_adopt_node_for_test(std::make_unique<BusyNode>(id, 50));
    engine_->set_node_profiling_enabled(true);
    engine_->start();
    std::atomic<bool> done{false};
    std::uint64_t reads = 0;
    std::thread reader([&] {
        while (!done.load(std::memory_order_acquire)) {
            const NodeProfileReport r = engine_->node_profile_report();
            const SleepReport s = engine_->sleep_report();
            const AudioStats a = engine_->get_audio_stats();
            if (r.nodes.size() < 8 || s.blocks > a.callback_count + 1000000)
                break;
            if (++reads % 16 == 0)
                engine_->reset_node_profile();
        }
    });
    wait_callbacks(40);
    done.store(true, std::memory_order_release);
    reader.join();
    engine_->stop();
    EXPECT_GT(reads, 0u);
    EXPECT_GT(engine_->sleep_report().blocks, 0u);
}

} // namespace
} // namespace sorvel
