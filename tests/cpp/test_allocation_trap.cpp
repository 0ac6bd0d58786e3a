#include "tests/cpp/support/allocation_trap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

// Keeps the compiler from eliding a new/delete pair that the test makes on purpose.
thread_local void* volatile g_sink = nullptr;

void allocate_and_free_int() {
    int* p = new int(42);
    g_sink = p;
    delete static_cast<int*>(g_sink);
}

// Proves the trap fires: if it could not, every "zero allocations" test would pass vacuously.
TEST(AllocationTrap, CatchesNewAndDeleteInsideARealtimeSection) {
    const auto count = test::count_realtime_allocations([] { allocate_and_free_int(); });
    EXPECT_EQ(count, 2u); // the allocation and the free
}

TEST(AllocationTrap, CatchesMallocWhenHooked) {
    if (!test::malloc_hooks_active())
        GTEST_SKIP() << "the sanitizer owns malloc in this build; operator new is still trapped";
    const auto count = test::count_realtime_allocations([] {
        g_sink = std::malloc(16);
        std::free(g_sink);
    });
    EXPECT_EQ(count, 2u);
}

TEST(AllocationTrap, IgnoresCodeOutsideSectionsAndSanctionedEscapes) {
    test::AllocationTrap trap;
    std::vector<int> outside(100); // not in a section
    {
        rt::ScopedRealtimeSection section;
        SORVEL_RT_ALLOW_ALLOCATION("test of the escape");
        std::vector<int> allowed(100);
    }
    {
        rt::ScopedRealtimeSection section;
        int stack_only[16] = {};
        stack_only[3] = 1;
        EXPECT_EQ(stack_only[3], 1);
    }
    EXPECT_EQ(trap.violations(), 0u);
}

TEST(AllocationTrap, UnarmedTrapCountsNothing) {
    rt::ScopedRealtimeSection section;
    const auto before = rt::trap_state().violations.load();
    auto p = std::make_unique<int>(1);
    EXPECT_EQ(rt::trap_state().violations.load(), before);
}

// Two threads allocating inside sections at once must both be counted; a lost update in the
// violation counter would hide allocations made by graph workers.
TEST(AllocationTrapConcurrency, CountsSectionsOnEveryThread) {
    constexpr int kPerThread = 2000;
    test::AllocationTrap trap;
    auto work = [] {
        rt::ScopedRealtimeSection section;
        for (int i = 0; i < kPerThread; ++i)
            allocate_and_free_int();
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(trap.violations(), 4u * kPerThread);
}

} // namespace
} // namespace sorvel
