// A sandboxed plug-in node on a running block loop while its worker crashes, aborts, hangs,
// exits or scribbles over the shared region, during an audio block, during a control command
// or while loading: the node must leave at most a few blocks (never more than 3) neither wet
// nor dry, end offline passing audio through, and leave no process, mapping, file or
// descriptor behind. No block, the failing one included, allocates, and the failure's text
// reads back whole.
#include "engine/platform/thread.h"
#include "engine/plugins/plugin_node.h"
#include "tests/cpp/fixtures/vst3_instance_rig.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/sandbox_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <tuple>
#include <vector>

namespace sorvel {
namespace {

constexpr std::int32_t kFrames = 256;
constexpr double kGain = 0.5; // the test worker's gain before any fault

enum class BlockKind : std::uint8_t { Wet, Dry, Other };

// Runs the node block after block on an audio-role thread (about one block per millisecond)
// and classifies every block against its input.
class BlockLoop {
public:
    explicit BlockLoop(PluginNode& node) : node_(node) {
        kinds_.resize(kMaxBlocks);
        allocations_.resize(kMaxBlocks);
        thread_ = std::thread([this] { run(); });
    }
    ~BlockLoop() { stop(); }

    void stop() {
        stop_.store(true, std::memory_order_relaxed);
        if (thread_.joinable())
            thread_.join();
    }
    // Acquire pairs with the release store of the count after each block's kind.
    std::size_t count() const { return count_.load(std::memory_order_acquire); }
    BlockKind kind(std::size_t i) const { return kinds_[i]; }
    // Allocations and frees the node made while processing block i.
    std::uint64_t allocations(std::size_t i) const { return allocations_[i]; }
    bool wait_for_blocks(std::size_t n) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (count() < n)
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }

private:
    static constexpr std::size_t kMaxBlocks = 1 << 16;

    void run() {
        ScopedThreadRole role(ThreadRole::Audio);
        std::vector<float> input(2 * kFrames), samples(2 * kFrames);
        std::uint64_t phase = 0;
        while (!stop_.load(std::memory_order_relaxed) && count() < kMaxBlocks) {
            for (std::size_t i = 0; i < input.size(); ++i)
                input[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(phase + i)));
            phase += input.size();
            samples = input;
            AudioBlock block{samples.data(), kFrames, 2};
            const std::uint64_t allocations =
                test::count_realtime_allocations([&] { node_.process(block, kFrames); });
            bool wet = true, dry = true;
            for (std::size_t i = 0; i < input.size(); ++i) {
                wet = wet && samples[i] == static_cast<float>(input[i] * kGain);
                dry = dry && samples[i] == input[i];
            }
            const std::size_t n = count_.load(std::memory_order_relaxed);
            kinds_[n] = wet ? BlockKind::Wet : dry ? BlockKind::Dry : BlockKind::Other;
            allocations_[n] = allocations;
            count_.store(n + 1, std::memory_order_release);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    PluginNode& node_;
    std::vector<BlockKind> kinds_;
    std::vector<std::uint64_t> allocations_;
    std::atomic<std::size_t> count_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

enum class Phase { Load, Process, Control };

struct FaultCase : test::NamedCase {
    std::string fault;
    Phase phase;
    std::string error; // the node's text after a fault while running; empty: not checked
};

class PluginSandboxFaultConcurrency : public ::testing::TestWithParam<FaultCase> {
protected:
    // A fault while loading fails the start, by a time-out for a worker that never answers.
    test::ScopedSandboxLimits limits_{GetParam().phase == Phase::Load ? test::kStartMeantToTimeOutS
                                                                      : 0.0};
};

TEST_P(PluginSandboxFaultConcurrency, NodeGoesDryAndTheHostKeepsNothing) {
    const FaultCase& c = GetParam();
    const char* phase_text = c.phase == Phase::Load      ? "load"
                             : c.phase == Phase::Process ? "process"
                                                         : "control";
    const std::string uid = c.fault + "@" + phase_text;
    const int fds_before = test::open_fd_count();
    long pid = 0;
    std::string region;
    {
        PluginNode node;
        const bool loaded =
            node.load_sandboxed("/plug-ins/Test.vst3", uid, 4096, test::sandbox_test_worker(), "");
        if (c.phase == Phase::Load) {
            EXPECT_FALSE(loaded);
            EXPECT_FALSE(node.is_sandboxed());
            EXPECT_FALSE(node.last_error().empty());
        } else {
            ASSERT_TRUE(loaded) << node.last_error();
            ASSERT_TRUE(node.prepare(48000.0, kFrames)) << node.last_error();
            pid = static_cast<long>(node.sandbox_worker_pid());
            region = node.sandbox_region_path();
            EXPECT_GT(pid, 0);
        }
        BlockLoop loop(node);
        std::size_t fault_at = 0;
        if (c.phase == Phase::Control) {
            ASSERT_TRUE(loop.wait_for_blocks(5));
            const std::size_t before = loop.count();
            EXPECT_FALSE(node.set_parameter(0, 0.25, false, 0));
            fault_at = loop.count();
            if (c.fault == "hang" || c.fault == "garbage") {
                EXPECT_GE(fault_at - before, 10u)
                    << "blocks go on (skipped) while a control command waits for the worker";
            }
        }
        ASSERT_TRUE(loop.wait_for_blocks(fault_at + 10));
        loop.stop();
        // Before the fault the worker's gain shows; from at most 3 blocks after it on, the
        // block leaves as it came.
        std::size_t first_dry = loop.count();
        for (std::size_t i = 0; i < loop.count(); ++i)
            if (loop.kind(i) == BlockKind::Dry) {
                first_dry = i;
                break;
            }
        if (c.phase == Phase::Control) {
            for (std::size_t i = 0; i < first_dry; ++i)
                EXPECT_EQ(loop.kind(i), BlockKind::Wet) << "block " << i;
            EXPECT_LE(first_dry, fault_at);
        } else {
            EXPECT_LT(first_dry, 3u);
        }
        const std::size_t settle = c.phase == Phase::Control ? fault_at : first_dry;
        for (std::size_t i = settle; i < loop.count(); ++i)
            ASSERT_EQ(loop.kind(i), BlockKind::Dry) << "block " << i;
        for (std::size_t i = 0; i < loop.count(); ++i)
            ASSERT_EQ(loop.allocations(i), 0u) << "block " << i;
        if (c.phase != Phase::Load) {
            EXPECT_TRUE(node.is_offline_placeholder());
            EXPECT_TRUE(node.is_sandboxed());
            EXPECT_EQ(node.offline_reason().rfind("sandbox worker ", 0), 0u)
                << node.offline_reason();
            EXPECT_EQ(node.last_error(), c.error);
            EXPECT_FALSE(node.sandbox_worker_running());
            EXPECT_FALSE(test::maps_mention(region));
            EXPECT_FALSE(test::path_exists(region));
        }
    }
    EXPECT_TRUE(test::process_gone(pid));
    EXPECT_EQ(test::open_fd_count(), fds_before);
}

std::vector<FaultCase> fault_matrix() {
    // How each fault ends the exchange: "exited ... (code N)" (a death by a signal gives its
    // exception code) or "hung ..." (a scribbling worker never answers).
    struct Fault {
        const char* name;
        const char* ending;
    };
    const Fault faults[] = {{"crash", "exited # (code -1073741819)"},
                            {"abort", "exited # (code 1073741845)"},
                            {"hang", "hung #"},
                            {"exit", "exited # (code 3)"},
                            {"garbage", "hung #"}};
    std::vector<FaultCase> cases;
    for (const Fault& fault : faults)
        for (const auto& [phase, name, during] :
             {std::tuple{Phase::Process, "process", "during audio block"},
              std::tuple{Phase::Control, "control", "during control command"},
              std::tuple{Phase::Load, "load", ""}}) {
            FaultCase c;
            c.name = std::string(fault.name) + "_" + name;
            c.fault = fault.name;
            c.phase = phase;
            if (phase != Phase::Load) {
                std::string ending = fault.ending;
                ending.replace(ending.find('#'), 1, during);
                c.error = "sandbox worker " + ending;
            }
            cases.push_back(c);
        }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Matrix, PluginSandboxFaultConcurrency, ::testing::ValuesIn(fault_matrix()),
                         test::CaseName{});

// The test worker's pass-through scenario: 32 frames of latency, a tail of 100.
void load_latency_worker(PluginNode& node) {
    ASSERT_TRUE(node.load_sandboxed("/plug-ins/Test.vst3", "latency:32:100", 4096,
                                    test::sandbox_test_worker(), ""))
        << node.last_error();
}

TEST(PluginSandboxNode, SteadyBlocksAllocateNothingAndEventsAreDroppedAndCounted) {
    test::ScopedSandboxLimits limits;
    PluginNode node;
    ASSERT_NO_FATAL_FAILURE(load_latency_worker(node));
    EXPECT_EQ(node.plugin_name(), "Test latency");
    EXPECT_EQ(node.latency_samples(), 32);
    EXPECT_EQ(node.tail_samples(), 100);
    ASSERT_TRUE(node.prepare(48000.0, kFrames));
    EXPECT_TRUE(node.is_loaded());
    EXPECT_TRUE(node.requires_callback_thread());
    EXPECT_EQ(node.sandbox_launch_mode(), "frozen-sentinel");
    EXPECT_TRUE(node.sandbox_job_owned());
    EXPECT_TRUE(node.sandbox_work_file_path().empty());
    std::vector<float> samples(2 * kFrames, 0.25f);
    AudioBlock block{samples.data(), kFrames, 2};
    ScopedThreadRole role(ThreadRole::Audio);
    node.process(block, kFrames); // first block outside the trap
    const std::uint64_t allocations = test::count_realtime_allocations([&] {
        for (int i = 0; i < 50; ++i)
            node.process(block, kFrames);
    });
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(samples[0], 0.25f) << "the latency worker passes audio through";
    ScheduledEvent note;
    node.handle_event(note, 0);
    EXPECT_EQ(node.pending_event_count(), 0);
    EXPECT_EQ(node.sandbox_events_dropped(), 1u);
    EXPECT_NE(node.consume_diagnostics().find("sandboxed plug-ins receive no MIDI events"),
              std::string::npos);
}

// A worker that died between two blocks is found by the next block on the audio thread,
// which takes the node offline and records the reason without allocating; the texts read
// back whole on the control thread.
TEST(PluginSandboxNode, WorkerDeathFoundByABlockIsRecordedWithoutAllocating) {
    test::ScopedSandboxLimits limits;
    PluginNode node;
    ASSERT_NO_FATAL_FAILURE(load_latency_worker(node));
    ASSERT_TRUE(node.prepare(48000.0, kFrames));
    std::vector<float> samples(2 * kFrames, 0.25f);
    AudioBlock block{samples.data(), kFrames, 2};
    {
        ScopedThreadRole role(ThreadRole::Audio);
        node.process(block, kFrames); // first block outside the trap
    }
    const auto pid = static_cast<pid_t>(node.sandbox_worker_pid());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (node.sandbox_worker_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_FALSE(node.sandbox_worker_running());

    std::uint64_t allocations = 0;
    {
        ScopedThreadRole role(ThreadRole::Audio);
        allocations = test::count_realtime_allocations([&] { node.process(block, kFrames); });
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_TRUE(node.is_offline_placeholder());
    EXPECT_EQ(node.last_error(), "Sandbox worker exited before audio block");
    EXPECT_EQ(node.offline_reason(), "Sandbox worker exited before audio block");
    EXPECT_EQ(samples[0], 0.25f) << "the block passes through";
}

TEST(PluginSandboxNode, StateSurvivesTheWorkersDeath) {
    test::ScopedSandboxLimits limits;
    PluginNode node;
    ASSERT_TRUE(node.load_sandboxed("/plug-ins/Test.vst3", "exit@control", 4096,
                                    test::sandbox_test_worker(), ""));
    const std::string state = "0.75";
    EXPECT_TRUE(node.set_component_state({state.begin(), state.end()}));
    const std::vector<std::uint8_t> saved = node.get_component_state();
    EXPECT_EQ(std::string(saved.begin(), saved.end()), "0.750000");
    EXPECT_FALSE(node.set_parameter(0, 0.1, false, 0));
    EXPECT_TRUE(node.is_offline_placeholder());
    EXPECT_EQ(node.last_error(), "sandbox worker exited during control command (code 3)");
    EXPECT_EQ(node.get_component_state(), saved) << "the last state read comes from the cache";
    // No plug-in is left to take a state: refused, and the cache keeps the last one read.
    const std::string restored = "0.5";
    EXPECT_FALSE(node.set_component_state({restored.begin(), restored.end()}));
    EXPECT_FALSE(node.set_controller_state({restored.begin(), restored.end()}));
    EXPECT_EQ(node.get_component_state(), saved);
    EXPECT_FALSE(node.is_loaded());
}

// A node on the test worker's scenario `uid`, prepared for blocks of kFrames.
void load_prepared_test_worker(PluginNode& node, const std::string& uid) {
    ASSERT_TRUE(
        node.load_sandboxed("/plug-ins/Test.vst3", uid, 4096, test::sandbox_test_worker(), ""))
        << node.last_error();
    ASSERT_TRUE(node.prepare(48000.0, kFrames)) << node.last_error();
}

// Blocks processed without a device clock (on the offline renderer's thread, or on a control
// thread as process_plugin_block runs them) have no deadline and no budget: a block slower than
// the audio deadline is waited for and comes back wet, and blocks far over the callback budget
// do not bypass the plug-in; a worker that hangs or dies is still found, the node going
// offline with the cause. Catches the audio deadline (0.25 s) and the callback budget applied
// to processing without a device clock, which dropped a sandboxed plug-in out part-way through
// an offline render.
struct ClocklessCase : test::NamedCase {
    std::string uid;
    ThreadRole role;
    int blocks;
    std::string error; // empty: every block comes back wet and the node stays loaded
};

class PluginSandboxClockless : public ::testing::TestWithParam<ClocklessCase> {
protected:
    test::ScopedSandboxLimits limits_; // a control limit of 1.5 s finds the hung worker
};

TEST_P(PluginSandboxClockless, BlocksAreWaitedForAndAFailedWorkerIsFound) {
    const ClocklessCase& c = GetParam();
    PluginNode node;
    ASSERT_NO_FATAL_FAILURE(load_prepared_test_worker(node, c.uid));
    // Every block takes far more than half of this budget.
    node.set_budget_us(1.0);
    const ScopedThreadRole role(c.role);
    int wet = 0;
    for (int i = 0; i < c.blocks; ++i) {
        std::vector<float> samples(2 * kFrames, 0.5f);
        AudioBlock block{samples.data(), kFrames, 2};
        node.process(block, kFrames);
        wet += samples[0] == 0.25f && samples[2 * kFrames - 1] == 0.25f;
    }
    if (c.error.empty()) {
        EXPECT_EQ(wet, c.blocks);
        EXPECT_FALSE(node.is_auto_bypassed());
        EXPECT_FALSE(node.is_offline_placeholder());
        EXPECT_TRUE(node.sandbox_worker_running());
        EXPECT_EQ(node.last_error(), "");
        EXPECT_EQ(node.block_failure(), PluginFault::None);
    } else {
        EXPECT_EQ(wet, 0);
        EXPECT_TRUE(node.is_offline_placeholder());
        EXPECT_FALSE(node.sandbox_worker_running());
        EXPECT_EQ(node.last_error(), c.error);
        EXPECT_EQ(node.offline_reason(), c.error);
        // What a render reads of the lost worker: the block failed, and why.
        EXPECT_EQ(node.offline_state(), PluginOffline::WorkerLost);
        EXPECT_EQ(node.block_failure(), PluginFault::WorkerLost);
        EXPECT_EQ(node.block_failure_text(), c.error);
    }
}

std::vector<ClocklessCase> clockless_cases() {
    std::vector<ClocklessCase> cases;
    for (const auto& [role, role_name] :
         {std::pair{ThreadRole::Render, "Render"}, std::pair{ThreadRole::Unknown, "Control"}}) {
        const std::string r = role_name;
        // Past the 64 grace blocks, three over budget would trip the node.
        cases.push_back({{"OverBudget" + r}, "echo:0.5", role, PluginNode::kGraceBlocks + 6, ""});
        cases.push_back({{"SlowerThanTheAudioDeadline" + r}, "slow-block:400", role, 3, ""});
        cases.push_back({{"HungWorker" + r},
                         "hang@process",
                         role,
                         1,
                         "sandbox worker hung during audio block"});
        cases.push_back({{"DeadWorker" + r},
                         "exit@process",
                         role,
                         1,
                         "sandbox worker exited during audio block (code 3)"});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, PluginSandboxClockless, ::testing::ValuesIn(clockless_cases()),
                         test::CaseName{});

// A state read that fails (the worker dies or hangs during it, runs out the state limit, or
// the plug-in refuses) has set last_error to the cause before it returns, so the caller never
// takes the empty answer for an empty state; a read that ends the worker takes the node
// offline at once, offline_reason naming the cause. Catches a read whose worker died leaving
// last_error and offline_reason empty until the next call.
struct StateFaultCase : test::NamedCase {
    std::string uid;
    std::string error;
    bool ends_worker;
};

class PluginSandboxStateFault : public ::testing::TestWithParam<StateFaultCase> {
protected:
    void SetUp() override {
        // The hung read runs out a state limit of one second.
        SandboxTimeLimits l = sandbox_time_limits();
        l.state = 1.0;
        set_sandbox_time_limits_for_test(l);
    }
    test::ScopedSandboxLimits limits_; // restores the limits before it on destruction
};

TEST_P(PluginSandboxStateFault, AFailedReadNamesItsCauseBeforeItReturns) {
    const StateFaultCase& c = GetParam();
    PluginNode node;
    ASSERT_NO_FATAL_FAILURE(load_prepared_test_worker(node, c.uid));
    // A state restored before is kept by the node; the failed read must not hand it out as
    // if the plug-in had just given it.
    const std::string restored = "0.75";
    ASSERT_TRUE(node.set_component_state({restored.begin(), restored.end()}));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(node.get_component_state().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(node.last_error(), c.error);
    EXPECT_EQ(node.is_offline_placeholder(), c.ends_worker);
    EXPECT_EQ(node.sandbox_worker_running(), !c.ends_worker);
    EXPECT_EQ(node.offline_reason(), c.ends_worker ? c.error : "");
}

INSTANTIATE_TEST_SUITE_P(Table, PluginSandboxStateFault,
                         ::testing::Values(
                             StateFaultCase{
                                 {"WorkerCrashes"},
                                 "crash@state",
                                 "sandbox worker exited during control command (code -1073741819)",
                                 true},
                             StateFaultCase{{"WorkerExits"},
                                            "exit@state",
                                            "sandbox worker exited during control command (code 3)",
                                            true},
                             StateFaultCase{{"WorkerHangsPastTheLimit"},
                                            "hang@state",
                                            "sandbox worker hung during control command",
                                            true},
                             StateFaultCase{{"PluginRefuses"},
                                            "refuse-state",
                                            "the plug-in refused to save its component state",
                                            false}),
                         test::CaseName{});

// The product worker hosting a test gain effect: named, unity gain behind its latency.
void expect_product_worker_runs_gain(const std::string& path, const std::string& uid) {
    test::ScopedSandboxLimits limits;
    PluginNode node;
    ASSERT_TRUE(node.load_sandboxed(path, uid, 4096, test::sandbox_product_worker(), ""))
        << node.last_error();
    EXPECT_EQ(node.plugin_name(), "Sorvel Test Gain");
    EXPECT_FALSE(node.is_instrument());
    ASSERT_TRUE(node.prepare(48000.0, kFrames)) << node.last_error();
    EXPECT_EQ(node.latency_samples(), static_cast<std::int32_t>(test::kTestGainLatency));
    EXPECT_FALSE(node.negotiated_arrangement().empty());
    std::vector<float> v(2 * kFrames);
    ScopedThreadRole role(ThreadRole::Audio);
    for (int i = 0; i < 2; ++i) {
        std::fill(v.begin(), v.end(), 0.5f);
        AudioBlock b{v.data(), kFrames, 2};
        node.process(b, kFrames);
    }
    // Unity gain, delayed by the latency: the second block is all input.
    EXPECT_FLOAT_EQ(v[0], 0.5f);
    EXPECT_FLOAT_EQ(v[2 * kFrames - 1], 0.5f);
    EXPECT_FALSE(node.get_component_state().empty());
    EXPECT_TRUE(node.is_loaded());
}

TEST(PluginSandboxNode, ProductWorkerHostsTheVst3GainEffect) {
    expect_product_worker_runs_gain(
        test::test_plugin_path(test::kVst3GainBundle),
        test::vst3_class_uid_text(test::kVst3GainBundle, "Sorvel Test Gain"));
}

TEST(PluginSandboxNode, ProductWorkerHostsTheClapGainEffect) {
    expect_product_worker_runs_gain(test::test_plugin_path(test::kClapGainFile), test::kClapGainId);
}

TEST(PluginSandboxNode, ProductWorkerRefusesAModuleItCannotLoad) {
    test::ScopedSandboxLimits limits;
    PluginNode node;
    EXPECT_FALSE(node.load_sandboxed("/nonexistent/Missing.vst3", "00", 4096,
                                     test::sandbox_product_worker(), ""));
    EXPECT_EQ(node.last_error().rfind("sandbox worker fatal: ", 0), 0u) << node.last_error();
}

} // namespace
} // namespace sorvel
