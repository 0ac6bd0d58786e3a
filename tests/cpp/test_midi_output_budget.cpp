// The MIDI output budget: reservations within a limit, per output selection, with releases of
// an ended selection changing nothing; and the same under threads that reserve, release and
// start selections at once.
#include "engine/midi/midi_output_budget.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using Reservation = MidiOutputBudget::Reservation;

// One step on a budget whose selection starts at 1.
struct Step {
    enum class Kind { Reserve, Release, Select } kind;
    std::uint32_t selection = 1;
    std::uint32_t n = 0;
    Reservation expected = Reservation::Taken; // for Reserve
};

struct BudgetCase : test::NamedCase {
    std::uint32_t limit;
    std::vector<Step> steps;
    std::uint32_t count_after;
};

constexpr Step reserve(std::uint32_t n, Reservation expected, std::uint32_t selection = 1) {
    return {Step::Kind::Reserve, selection, n, expected};
}
constexpr Step release(std::uint32_t n, std::uint32_t selection = 1) {
    return {Step::Kind::Release, selection, n};
}
constexpr Step select() {
    return {Step::Kind::Select};
}

class MidiOutputBudgetEdges : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(MidiOutputBudgetEdges, CountsWithinTheLimitForTheCurrentSelection) {
    MidiOutputBudget budget;
    ASSERT_EQ(budget.start_selection(), 1u);
    const std::uint32_t limit = GetParam().limit;
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& s = GetParam().steps[i];
        switch (s.kind) {
        case Step::Kind::Reserve:
            EXPECT_EQ(budget.reserve(s.selection, s.n, limit), s.expected) << "step " << i;
            break;
        case Step::Kind::Release:
            budget.release(s.selection, s.n);
            break;
        case Step::Kind::Select:
            budget.start_selection();
            break;
        }
        EXPECT_LE(budget.count(), limit) << "step " << i;
    }
    EXPECT_EQ(budget.count(), GetParam().count_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MidiOutputBudgetEdges,
    ::testing::Values(
        BudgetCase{{"Empty"}, 4, {}, 0},
        BudgetCase{{"FillsToTheLimit"},
                   4,
                   {reserve(3, Reservation::Taken), reserve(1, Reservation::Taken),
                    reserve(1, Reservation::Full)},
                   4},
        BudgetCase{{"AWholeBatchOrNothing"},
                   4,
                   {reserve(3, Reservation::Taken), reserve(2, Reservation::Full)},
                   3},
        BudgetCase{{"MoreThanTheLimitAtOnce"}, 4, {reserve(5, Reservation::Full)}, 0},
        BudgetCase{{"LimitOne"},
                   1,
                   {reserve(1, Reservation::Taken), reserve(1, Reservation::Full), release(1),
                    reserve(1, Reservation::Taken)},
                   1},
        BudgetCase{{"ANewSelectionStartsEmpty"},
                   4,
                   {reserve(4, Reservation::Taken), select(), reserve(4, Reservation::Taken, 2)},
                   4},
        BudgetCase{{"AnEndedSelectionReservesNothing"},
                   4,
                   {select(), reserve(1, Reservation::Ended, 1)},
                   0},
        BudgetCase{{"AnEndedSelectionReleasesNothing"},
                   4,
                   {reserve(2, Reservation::Taken), select(), reserve(3, Reservation::Taken, 2),
                    release(2, 1)},
                   3},
        BudgetCase{{"NoReleaseBelowZero"},
                   4,
                   {reserve(1, Reservation::Taken), release(2), reserve(3, Reservation::Taken)},
                   4}),
    test::CaseName{});

// Catches a lost update or a count that passes the limit: two threads reserve and release
// under the current selection while a third starts selections. A thread's packets are counted
// for the selection it reserved under; after the last selection starts, nothing is left.
TEST(MidiOutputBudgetConcurrency, NoThreadPassesTheLimitOrFreesAnotherSelection) {
    constexpr std::uint32_t kLimit = 64;
    MidiOutputBudget budget;
    budget.start_selection();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> over_limit{0};
    std::atomic<std::uint64_t> taken{0};

    const auto sender = [&](std::uint32_t batch) {
        std::vector<std::uint32_t> held; // the selection of each batch this thread holds
        while (!stop.load(std::memory_order_relaxed)) {
            const std::uint32_t selection = budget.selection();
            if (budget.reserve(selection, batch, kLimit) == Reservation::Taken) {
                taken.fetch_add(1, std::memory_order_relaxed);
                held.push_back(selection);
            }
            if (budget.count() > kLimit)
                over_limit.fetch_add(1, std::memory_order_relaxed);
            if (held.size() >= 4 || (!held.empty() && held.size() % 2 == 0)) {
                budget.release(held.front(), batch);
                held.erase(held.begin());
            }
        }
        for (const std::uint32_t selection : held)
            budget.release(selection, batch);
    };
    std::thread a(sender, 3);
    std::thread b(sender, 5);
    std::thread selector([&] {
        for (int k = 0; k < 2000; ++k) {
            budget.start_selection();
            std::this_thread::yield();
        }
    });
    selector.join();
    // The senders go on under the last selection alone: their releases must bring it back to 0.
    const std::uint32_t last = budget.selection();
    const std::uint64_t taken_at_last = taken.load();
    while (taken.load() < taken_at_last + 10000)
        std::this_thread::yield();
    stop.store(true);
    a.join();
    b.join();
    EXPECT_EQ(over_limit.load(), 0u);
    EXPECT_EQ(budget.selection(), last);
    EXPECT_EQ(budget.count(), 0u);
}

} // namespace
} // namespace sorvel
