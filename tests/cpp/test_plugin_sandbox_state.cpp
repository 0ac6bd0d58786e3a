// A sandboxed plug-in's component and controller states cross the sandbox whole in both
// directions, in one exchange or in parts through the payload area, and a state that cannot
// cross whole fails with its reason and is never cut. Caught faults: the worker copied at most
// the payload area and reported that length, so a larger state came back cut without a word;
// the host refused to send one larger than the payload area and said nothing why.
#include "engine/sandbox/plugin_sandbox_host.h"
#include "tests/cpp/fixtures/sandbox_worker/state_pattern.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/sandbox_rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace sorvel {
namespace {

constexpr std::int64_t kMiB = 1048576;

bool start(PluginSandboxHost& host, const std::string& uid) {
    return host.start("/plug-ins/Test.vst3", uid, 256, test::sandbox_test_worker(), "", 30.0);
}

struct SizeCase : test::NamedCase {
    std::int64_t bytes;
};

class PluginSandboxStateSize : public ::testing::TestWithParam<SizeCase> {
protected:
    test::ScopedSandboxLimits limits_;
};

TEST_P(PluginSandboxStateSize, StatesCrossWholeBothWays) {
    const std::int64_t n = GetParam().bytes;
    PluginSandboxHost host;
    ASSERT_TRUE(start(host, "state:" + std::to_string(n))) << host.last_error();
    const auto t0 = std::chrono::steady_clock::now();
    // Out of the worker: the plug-in's own state of n bytes.
    EXPECT_TRUE(host.get_component_state() == test::state_pattern(n)) << host.last_error();
    // Into the worker and back: other bytes of the same length, each state its own.
    for (const bool component : {true, false}) {
        const std::vector<std::uint8_t> state = test::state_pattern(n, component ? 99 : 200);
        if (component) {
            EXPECT_TRUE(host.set_component_state(state)) << host.last_error();
            EXPECT_TRUE(host.get_component_state() == state) << host.last_error();
        } else {
            EXPECT_TRUE(host.set_controller_state(state)) << host.last_error();
            EXPECT_TRUE(host.get_controller_state() == state) << host.last_error();
        }
    }
    EXPECT_FALSE(host.failed());
    EXPECT_EQ(host.last_error(), "");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%lld bytes: five transfers in %.3f s\n", static_cast<long long>(n), seconds);
    // The link still serves ordinary requests.
    std::vector<float> block(2 * 256, 0.5f);
    EXPECT_TRUE(host.process_block(block.data(), 256, 0.25)) << host.last_error();
}

INSTANTIATE_TEST_SUITE_P(Sizes, PluginSandboxStateSize,
                         ::testing::Values(SizeCase{{"Empty"}, 0}, SizeCase{{"OneByte"}, 1},
                                           SizeCase{{"PayloadArea"}, kMiB},
                                           SizeCase{{"PayloadAreaAndOne"}, kMiB + 1},
                                           SizeCase{{"TwoMiBAndThree"}, 2 * kMiB + 3},
                                           SizeCase{{"EightMiB"}, 8 * kMiB}),
                         test::CaseName{});

// One large state there and back. Sixty-four parts each way; fresh memory is slow to touch on
// some machines, so the table above stops at 8 MiB.
TEST(PluginSandboxState, ASixtyFourMebibyteStateCrossesWholeThereAndBack) {
    test::ScopedSandboxLimits limits;
    PluginSandboxHost host;
    ASSERT_TRUE(start(host, "state:0")) << host.last_error();
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<std::uint8_t> state = test::state_pattern(64 * kMiB - 3, 42);
    EXPECT_TRUE(host.set_component_state(state)) << host.last_error();
    EXPECT_TRUE(host.get_component_state() == state) << host.last_error();
    std::printf("64 MiB - 3 bytes there and back in %.3f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_FALSE(host.failed());
}

struct LyingCase : test::NamedCase {
    std::string uid;
    std::string error;
};

class PluginSandboxStateLies : public ::testing::TestWithParam<LyingCase> {
protected:
    test::ScopedSandboxLimits limits_;
};

// A reply whose lengths do not add up gives no state at all, and the link stays up.
TEST_P(PluginSandboxStateLies, AReplyThatDoesNotAddUpGivesNothing) {
    PluginSandboxHost host;
    ASSERT_TRUE(start(host, GetParam().uid)) << host.last_error();
    EXPECT_TRUE(host.get_component_state().empty());
    EXPECT_EQ(host.last_error(), GetParam().error);
    EXPECT_FALSE(host.failed());
    const std::string state = "0.5";
    EXPECT_TRUE(host.set_component_state({state.begin(), state.end()}));
    EXPECT_EQ(host.last_error(), "") << "the next transfer clears the reason";
}

INSTANTIATE_TEST_SUITE_P(
    Table, PluginSandboxStateLies,
    ::testing::Values(
        LyingCase{{"LengthAboveTheLargest"},
                  "bad-length:1073741825",
                  "a component state of 1073741825 bytes is larger than the sandbox carries "
                  "(1073741824 bytes)"},
        LyingCase{{"NegativeLength"},
                  "bad-length:-5",
                  "sandbox worker sent an inconsistent component state"},
        LyingCase{{"LongerThanSent"},
                  "bad-length:5000000",
                  "sandbox worker sent an inconsistent component state"},
        LyingCase{{"ShorterThanSent"},
                  "bad-length:3",
                  "sandbox worker sent an inconsistent component state"},
        LyingCase{{"PayloadBeyondTheArea"},
                  "bad-payload:1048577",
                  "sandbox worker sent an inconsistent component state"},
        LyingCase{{"PayloadNegative"},
                  "bad-payload:-1",
                  "sandbox worker sent an inconsistent component state"},
        LyingCase{{"PayloadShort"},
                  "bad-payload:3",
                  "sandbox worker sent an inconsistent component state"},
        // A three-part state whose first reply is true and whose later parts lie about their
        // length. Catches a host that trusts a later part's length (it copied past the
        // payload area, or kept a short part, and crashed or returned a cut state).
        LyingCase{{"LaterPartBeyondTheArea"},
                  "bad-part:1048577",
                  "sandbox worker sent an inconsistent component state"},
        LyingCase{{"LaterPartNegative"},
                  "bad-part:-1",
                  "sandbox worker sent an inconsistent component state"},
        LyingCase{{"LaterPartShort"},
                  "bad-part:3",
                  "sandbox worker sent an inconsistent component state"}),
    test::CaseName{});

} // namespace
} // namespace sorvel
