// A sandboxed block whose job is stopped while the worker still works on it: the wait ends at
// once, the worker lives on, and the block's answer is owed. Whatever meets the host next
// collects it first: a control thread's block, state or parameter call waits for it within the
// block's limit and then runs as usual; the audio thread never waits for it (its block passes
// while the answer is on its way); teardown ends the worker within its bounds. A worker whose
// owed block misses the limit is handled as hung then, and only then, by any of them.
#include "engine/common/block_wait_watch.h"
#include "engine/platform/thread.h"
#include "engine/sandbox/plugin_sandbox_host.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/sandbox_rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::int32_t kFrames = 256;

// Says stop from a moment on, as a render's cancel would.
class StopFrom final : public BlockWaitWatch {
public:
    explicit StopFrom(Clock::time_point at) : at_(at) {}
    bool stop_requested() const noexcept override { return Clock::now() >= at_; }
    bool caller_check_due() const noexcept override { return false; }
    bool check_caller() noexcept override { return stop_requested(); }

private:
    Clock::time_point at_;
};

std::vector<float> constant_block(float value) {
    return std::vector<float>(2 * kFrames, value);
}

// Sends one block of `host` and stops its wait 50 ms in; the time the call took.
Clock::duration stopped_block(PluginSandboxHost& host) {
    StopFrom watch(Clock::now() + milliseconds(50));
    const ScopedBlockWaitWatch watched(&watch);
    std::vector<float> block = constant_block(0.5f);
    const auto t0 = Clock::now();
    EXPECT_FALSE(host.process_block(block.data(), kFrames, 0.0));
    return Clock::now() - t0;
}

// Whether the plug-in answers a block as the echo at 0.5 does, and how long the call took.
bool block_heard(PluginSandboxHost& host, Clock::duration* took = nullptr) {
    std::vector<float> block = constant_block(0.5f);
    const auto t0 = Clock::now();
    const bool ok = host.process_block(block.data(), kFrames, 0.0);
    if (took)
        *took = Clock::now() - t0;
    return ok && block[0] == 0.25f && block.back() == 0.25f;
}

struct OwedCase : test::NamedCase {
    std::string uid; // the test worker's plug-in
    // What meets the host after the stopped block; checks what it should.
    std::function<void(std::unique_ptr<PluginSandboxHost>&, long pid)> next;
};

class PluginSandboxOwedAnswerConcurrency : public ::testing::TestWithParam<OwedCase> {
protected:
    test::ScopedSandboxLimits limits_; // a block's limit of 1.5 s
};

// Catches a stop that ended a worker in the middle of a block it was answering (the plug-in
// and its state gone for good), and an owed answer read as the answer to a later request.
TEST_P(PluginSandboxOwedAnswerConcurrency, TheNextUserCollectsTheAnswer) {
    const OwedCase& c = GetParam();
    auto host = std::make_unique<PluginSandboxHost>();
    ASSERT_TRUE(
        host->start("/plug-ins/Test.vst3", c.uid, kFrames, test::sandbox_test_worker(), "", 30.0))
        << host->last_error();
    const long pid = static_cast<long>(host->worker_pid());

    EXPECT_LT(stopped_block(*host), milliseconds(1000)) << "the stop ended the wait late";
    EXPECT_FALSE(host->failed()) << host->last_error();
    EXPECT_TRUE(host->is_worker_running());
    c.next(host, pid);
}

void next_block_is_heard(std::unique_ptr<PluginSandboxHost>& host, long pid) {
    EXPECT_TRUE(block_heard(*host)) << host->last_error();
    EXPECT_TRUE(block_heard(*host)) << host->last_error();
    EXPECT_EQ(static_cast<long>(host->worker_pid()), pid);
}

void state_and_parameters_are_kept(std::unique_ptr<PluginSandboxHost>& host, long pid) {
    EXPECT_DOUBLE_EQ(host->get_parameter(0), 0.5);
    EXPECT_TRUE(host->set_parameter(0, 0.25, 0, 0.0)) << host->last_error();
    const std::vector<std::uint8_t> saved = host->get_component_state();
    EXPECT_EQ(std::string(saved.begin(), saved.end()), "0.250000") << host->last_error();
    EXPECT_FALSE(host->failed());
    EXPECT_EQ(static_cast<long>(host->worker_pid()), pid);
}

void audio_thread_never_waits(std::unique_ptr<PluginSandboxHost>& host, long pid) {
    const ScopedThreadRole live(ThreadRole::Audio);
    int passed = 0;
    bool heard = false;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!heard && Clock::now() < deadline) {
        Clock::duration took{};
        heard = block_heard(*host, &took);
        if (!heard) {
            ++passed;
            ASSERT_FALSE(host->failed()) << host->last_error();
            EXPECT_LT(took, milliseconds(50)) << "the audio thread waited for the answer";
            std::this_thread::sleep_for(milliseconds(10));
        }
    }
    EXPECT_TRUE(heard);
    EXPECT_GE(passed, 1) << "the answer was in before the audio thread came";
    EXPECT_EQ(static_cast<long>(host->worker_pid()), pid);
}

void switch_back_does_not_wait(std::unique_ptr<PluginSandboxHost>& host, long pid) {
    std::int32_t latency = -1;
    std::int64_t tail = -1;
    const auto t0 = Clock::now();
    EXPECT_TRUE(host->set_offline_mode(false, latency, tail)) << host->last_error();
    EXPECT_LT(Clock::now() - t0, milliseconds(150)) << "the switch waited for the block";
    EXPECT_EQ(latency, 0);
    EXPECT_EQ(tail, 0);
    EXPECT_TRUE(block_heard(*host)) << host->last_error();
    EXPECT_TRUE(host->set_offline_mode(true, latency, tail)) << host->last_error();
    EXPECT_EQ(static_cast<long>(host->worker_pid()), pid);
}

void teardown_is_bounded(std::unique_ptr<PluginSandboxHost>& host, long pid) {
    const auto t0 = Clock::now();
    host.reset();
    // The quit waits for the block's end (or 2 s), the kill 2 s at most.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(test::process_gone(pid));
}

void hung_block_fails_the_next_call_at_its_limit(std::unique_ptr<PluginSandboxHost>& host,
                                                 long pid) {
    const auto t0 = Clock::now();
    EXPECT_FALSE(block_heard(*host));
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, milliseconds(1000)) << "handled as hung before its limit";
    EXPECT_LT(took, std::chrono::seconds(4));
    EXPECT_TRUE(host->failed());
    EXPECT_EQ(host->last_error(), "sandbox worker hung during audio block");
    EXPECT_FALSE(host->is_worker_running());
    host.reset();
    EXPECT_TRUE(test::process_gone(pid));
}

void hung_block_fails_the_audio_thread_at_its_limit(std::unique_ptr<PluginSandboxHost>& host,
                                                    long pid) {
    const ScopedThreadRole live(ThreadRole::Audio);
    const auto t0 = Clock::now();
    while (!host->failed() && Clock::now() - t0 < std::chrono::seconds(10)) {
        EXPECT_FALSE(block_heard(*host));
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_GE(Clock::now() - t0, milliseconds(1000)) << "handled as hung before its limit";
    EXPECT_EQ(host->last_error(), "sandbox worker hung during audio block");
    host.reset();
    EXPECT_TRUE(test::process_gone(pid));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PluginSandboxOwedAnswerConcurrency,
    ::testing::Values(
        OwedCase{{"NextBlock"}, "slow-block:400", next_block_is_heard},
        OwedCase{{"StateAndParameters"}, "slow-block:400", state_and_parameters_are_kept},
        OwedCase{{"AudioThread"}, "slow-block:400", audio_thread_never_waits},
        OwedCase{{"SwitchBack"}, "slow-block:400", switch_back_does_not_wait},
        OwedCase{{"Teardown"}, "slow-block:400", teardown_is_bounded},
        OwedCase{{"HungTeardown"}, "hang@process", teardown_is_bounded},
        OwedCase{{"HungNextBlock"}, "hang@process", hung_block_fails_the_next_call_at_its_limit},
        OwedCase{
            {"HungAudioThread"}, "hang@process", hung_block_fails_the_audio_thread_at_its_limit}),
    test::CaseName{});

} // namespace
} // namespace sorvel
