// The executor's environment settings, parsed strictly, and their effect on an executor.
#include "engine/graph/executor/executor_settings.h"
#include "engine/graph/executor/graph_executor.h"
#include "tests/cpp/fixtures/parallel_rig.h"
#include "tests/cpp/fixtures/pool_start.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/scoped_env.h"

#include <gtest/gtest.h>

namespace sorvel {
namespace {

// A null env stands for an unset variable, and a preference of -1 for the automatic choice.
struct WorkerCountCase : test::NamedCase {
    const char* env = nullptr;
    std::int32_t preference = -1;
    int cores = 1;
    std::int32_t expected = 0;
};

class GraphWorkerCount : public ::testing::TestWithParam<WorkerCountCase> {};

// The first usable source decides: a valid environment text, then a preference of 0 or more, then
// the core count.
TEST_P(GraphWorkerCount, FollowsEnvironmentThenPreferenceThenCores) {
    const WorkerCountCase& c = GetParam();
    EXPECT_EQ(graph_worker_count_from(c.env, c.preference, c.cores), c.expected);
}

// The environment text must be a number to its last character; leading blanks and a sign are
// accepted, but "4x" and "4 " fall through to the preference of 2. A number that parses is clamped
// to 0 to 32, so "-3" gives 0 and "100" gives 32, whereas "99999999999" is ignored instead of
// clamped. The automatic choice leaves one core free: 8 cores give 7, 1 gives 0, and 64 would give
// 63 but stops at 32.
INSTANTIATE_TEST_SUITE_P(
    Table, GraphWorkerCount,
    ::testing::Values(WorkerCountCase{{"env_3_beats_preference"}, "3", 10, 8, 3},
                      WorkerCountCase{{"env_0"}, "0", 10, 8, 0},
                      WorkerCountCase{{"env_negative_clamps_to_0"}, "-3", 10, 8, 0},
                      WorkerCountCase{{"env_100_clamps_to_32"}, "100", -1, 8, 32},
                      WorkerCountCase{{"env_leading_blank_and_sign"}, " +7", -1, 8, 7},
                      WorkerCountCase{{"env_trailing_letter_ignored"}, "4x", 2, 8, 2},
                      WorkerCountCase{{"env_trailing_blank_ignored"}, "4 ", 2, 8, 2},
                      WorkerCountCase{{"env_empty_ignored"}, "", 2, 8, 2},
                      WorkerCountCase{{"env_hex_ignored"}, "0x10", 2, 8, 2},
                      WorkerCountCase{{"env_out_of_range_ignored"}, "99999999999", 2, 8, 2},
                      WorkerCountCase{{"env_sign_only_ignored"}, "-", -1, 8, 7},
                      WorkerCountCase{{"preference_40_gives_32"}, nullptr, 40, 8, 32},
                      WorkerCountCase{{"preference_0"}, nullptr, 0, 8, 0},
                      WorkerCountCase{{"automatic_one_core"}, nullptr, -1, 1, 0},
                      WorkerCountCase{{"automatic_eight_cores"}, nullptr, -1, 8, 7},
                      WorkerCountCase{{"automatic_many_cores"}, nullptr, -1, 64, 32}),
    test::CaseName());

// Null stands for an unset variable; the table also tries the empty string, which must give the
// same result.
struct PolicyCase : test::NamedCase {
    const char* safe_mode = nullptr;
    const char* parallel = nullptr;
    ParallelPolicy expected = ParallelPolicy::NoOverride;
};

class ParallelPolicyFromEnvironment : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(ParallelPolicyFromEnvironment, SafeModeWinsThenParallelGraph) {
    const PolicyCase& c = GetParam();
    EXPECT_EQ(parallel_policy_from(c.safe_mode, c.parallel), c.expected);
}

// Safe mode can only force parallel work off: "0" or an empty value hands the decision on to the
// second variable and never turns anything on. That variable works both ways, and its first
// character decides, so "00" forces off like "0" while "yes" forces on.
INSTANTIATE_TEST_SUITE_P(
    Table, ParallelPolicyFromEnvironment,
    ::testing::Values(
        PolicyCase{{"nothing_set"}, nullptr, nullptr, ParallelPolicy::NoOverride},
        PolicyCase{{"safe_mode_beats_parallel"}, "1", "1", ParallelPolicy::ForcedOff},
        PolicyCase{{"safe_mode_any_word"}, "true", nullptr, ParallelPolicy::ForcedOff},
        PolicyCase{{"safe_mode_0_leaves_preference"}, "0", nullptr, ParallelPolicy::NoOverride},
        PolicyCase{{"safe_mode_empty"}, "", "1", ParallelPolicy::ForcedOn},
        PolicyCase{{"parallel_0"}, nullptr, "0", ParallelPolicy::ForcedOff},
        PolicyCase{{"parallel_00"}, nullptr, "00", ParallelPolicy::ForcedOff},
        PolicyCase{{"parallel_word"}, nullptr, "yes", ParallelPolicy::ForcedOn},
        PolicyCase{{"parallel_empty"}, nullptr, "", ParallelPolicy::NoOverride}),
    test::CaseName());

TEST(ExecutorSettings, FlagsNeedANonEmptyValueNotStartingWithZero) {
    EXPECT_FALSE(env_flag_enabled(nullptr));
    EXPECT_FALSE(env_flag_enabled(""));
    EXPECT_FALSE(env_flag_enabled("0"));
    EXPECT_FALSE(env_flag_enabled("0yes"));
    EXPECT_TRUE(env_flag_enabled("1"));
    EXPECT_TRUE(env_flag_enabled("no")); // only the first character counts
}

// Catches a block that looks at the graph's cost or the pool although safe mode forbids it.
TEST(ExecutorSettings, SafeModeKeepsEveryBlockSerialWhateverThePreference) {
    test::ScopedEnv safe("SORVEL_SAFE_MODE", "1");
    // The second variable and the preference below both ask for parallel blocks, so safe mode has
    // to beat the two together.
    test::ScopedEnv parallel("SORVEL_PARALLEL_GRAPH", "1");
    test::ParallelRig rig({24, 3, 0.1, 3}, 2);
    rig.executor.set_parallel_preference(true);
    for (int b = 0; b < 4; ++b)
        EXPECT_TRUE(rig.run_block(64));
    const GraphExecutorReport r = rig.executor.report();
    EXPECT_FALSE(r.parallel_graph_requested);
    EXPECT_FALSE(r.parallel_graph_enabled);
    EXPECT_FALSE(r.automatic_serial_fallback_latched);
    EXPECT_EQ(r.blocks_run_inline, 4u);
    // Counts cannot be negative, so a zero sum means none of the three reasons was recorded: the
    // blocks ran inline by policy, not because a parallel attempt or a cost check turned them
    // down.
    EXPECT_EQ(r.parallel_fallbacks + r.blocks_serial_threshold + r.blocks_serial_unprofiled, 0u);
}

TEST(ExecutorSettings, ParallelGraphOverridesThePreference) {
    // Safe mode has to be out of the way here, since it beats SORVEL_PARALLEL_GRAPH and would
    // force the blocks below to run serially.
    test::ScopedEnv safe("SORVEL_SAFE_MODE", nullptr);
    {
        test::ScopedEnv parallel("SORVEL_PARALLEL_GRAPH", "1");
        test::ParallelRig rig({24, 3, 0.1, 3}, 1);
        // The preference says no, so the parallel block counted below can only come from the
        // variable.
        rig.executor.set_parallel_preference(false);
        EXPECT_TRUE(rig.executor.parallel_enabled());
        EXPECT_TRUE(rig.run_block(64));
        EXPECT_EQ(rig.executor.report().blocks_run_parallel, 1u);
    }
    {
        // With no override the preference decides, and the same rig settings now start out serial.
        test::ScopedEnv parallel("SORVEL_PARALLEL_GRAPH", nullptr);
        test::ParallelRig rig({24, 3, 0.1, 3}, 1);
        rig.executor.set_parallel_preference(false);
        EXPECT_FALSE(rig.executor.parallel_enabled());
        EXPECT_TRUE(rig.run_block(64));
        rig.executor.set_parallel_preference(true); // takes effect at the next block
        EXPECT_TRUE(rig.run_block(64));
        const GraphExecutorReport r = rig.executor.report();
        // One block on each side of the switch: the first ran inline under the false preference,
        // the second in parallel, and the change did not alter the count already made.
        EXPECT_EQ(r.blocks_run_inline, 1u);
        EXPECT_EQ(r.blocks_run_parallel, 1u);
    }
}

TEST(ExecutorSettings, SchedulerTraceIsReadWhenThePoolStarts) {
    // The variable must be set before the pool starts, because that is when it is read; setting it
    // later would leave this pool's figures as they were.
    test::ScopedEnv trace("SORVEL_GRAPH_TRACE_SCHEDULER", "1");
    GraphExecutor executor;
    executor.create();
    test::start_pool_for_test(executor, 64, 2, 1);
    // The terms add up to 102784 bytes: 20480 + 32768 + 16384 + 32768 + 384. The comparison is
    // exact, so a change to the size of any buffer counted here has to be carried into this sum.
    EXPECT_EQ(executor.report().scheduler_bytes,
              20480u + 32768u + 4 * 4096 + 2 * (4 * 4096) + 192 * 2);
}

} // namespace
} // namespace sorvel
