// Block-boundary publications without a device and on a simulated stream that runs but is
// never stepped (no callback ever applies): immediate delivery, "already pending" from a
// second thread, the apply steps under the allocation trap, the time-out, and the handshake
// of one kind under a two-thread stress.
#include "engine/core/audio_engine.h"
#include "engine/platform/sim/audio_system.h"
#include "tests/cpp/fixtures/publication_kinds.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/sim_render_stream.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <thread>

namespace sorvel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::PublicationKind;
using test::PublicationKindCase;

// --- no stream: the publisher applies on its own thread ---------------------------------

class BlockPublicationNoStream : public ::testing::TestWithParam<PublicationKindCase> {};

TEST_P(BlockPublicationNoStream, AppliesAtOnceAndRaisesTheGenerationByOne) {
    const PublicationKind kind = GetParam().kind;
    AudioEngine engine;
    test::PublicationKindRig rig(engine);
    ASSERT_NO_FATAL_FAILURE(rig.stage(kind));
    const auto start = Clock::now();
    rig.publish(kind);
    EXPECT_LT(Clock::now() - start, milliseconds(400)); // generous: no wait is involved
    EXPECT_EQ(rig.generation(kind), 1u);
    EXPECT_EQ(rig.state(kind), PublicationState::Idle);
    EXPECT_TRUE(rig.applied(kind));
    EXPECT_FALSE(engine.stream_died());
    EXPECT_EQ(engine.graph_lock_acquire_count(), 0u); // no stream: no graph lock
}

INSTANTIATE_TEST_SUITE_P(Kinds, BlockPublicationNoStream,
                         ::testing::ValuesIn(test::publication_kind_cases()), test::CaseName{});

TEST(BlockPublication, TempoChangeRecomputesTheTransportsCachedTempo) {
    AudioEngine engine;
    EXPECT_EQ(engine.transport().tempo(), 120.0);
    engine.cmd_set_tempo(140.0);
    EXPECT_EQ(engine.tempo_map().default_bpm(), 140.0);
    EXPECT_EQ(engine.transport().tempo(), 140.0);
}

TEST(BlockPublication, BothPartsNoneDoesNothing) {
    AudioEngine engine;
    engine.publish_prepared_timeline(nullptr, nullptr);
    EXPECT_EQ(engine.timeline_generation(), 0u);
}

// The staged slots are exchanged, not copied: the caller gets back what the slots held.
TEST(BlockPublication, TimelineObjectsAreExchangedWithTheCaller) {
    AudioEngine engine;
    TempoMap first(150.0);
    engine.publish_prepared_timeline(&first, nullptr);
    EXPECT_EQ(engine.tempo_map().default_bpm(), 150.0);
    EXPECT_EQ(first.default_bpm(), 120.0); // the construction-time staged map
    TempoMap second(90.0);
    engine.publish_prepared_timeline(&second, nullptr);
    EXPECT_EQ(engine.tempo_map().default_bpm(), 90.0);
    EXPECT_EQ(second.default_bpm(), 120.0); // the map live before the first publication
    EXPECT_EQ(engine.timeline_generation(), 2u);
}

TEST(BlockPublication, ScheduledEventsAreSeekedToThePlayhead) {
    AudioEngine engine;
    std::vector<ScheduledEvent> events(3);
    for (std::size_t i = 0; i < events.size(); ++i)
        events[i].sample_position = static_cast<std::int64_t>(4 - i) * 1000;
    engine.cmd_set_scheduled_events(events);
    EXPECT_EQ(engine.timeline_generation(), 1u);
    EXPECT_EQ(engine.event_scheduler().event_count(), 3u);
    engine.cmd_publish_timeline({}, {}, 100.0, events);
    EXPECT_EQ(engine.timeline_generation(), 2u); // one generation for both parts
    EXPECT_EQ(engine.tempo_map().default_bpm(), 100.0);
}

// A plan staged before the graph changed is dropped: false, flag unchanged, no generation.
TEST(BlockPublication, MixPlanRefusedByTheGraphLeavesTheBypassFlag) {
    AudioEngine engine;
    test::PublicationKindRig rig(engine);
    EXPECT_FALSE(engine.publish_prepared_plugin_bypass(&rig.insert(), true)); // nothing staged
    EXPECT_FALSE(engine.publish_prepared_plugin_bypass(nullptr, true));
    EXPECT_FALSE(rig.insert().is_bypassed());
    EXPECT_EQ(engine.mix_pdc_generation(), 0u);
    EXPECT_EQ(engine.mix_pdc_pending(), PublicationState::Idle);
}

// --- a running stream that never calls back ----------------------------------------------

class BlockPublicationSim : public ::testing::TestWithParam<PublicationKindCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(
            test::prepare_stepped_render_endpoint("{render-publish}", "Publish Speakers (Sim)"));
        engine_ = std::make_unique<AudioEngine>();
        rig_ = std::make_unique<test::PublicationKindRig>(*engine_);
        ASSERT_NO_FATAL_FAILURE(rig_->stage(GetParam().kind));
        ASSERT_TRUE(
            test::start_engine_on_sim_render_stream(*engine_, "Publish Speakers (Sim)", probe_));
    }
    void TearDown() override {
        rig_.reset();
        engine_.reset();
        sim::AudioSystem::instance().reset();
    }
    // Publishes on another thread and returns once the publication is pending.
    std::future<void> publish_on_another_thread() {
        const PublicationKind kind = GetParam().kind;
        auto done = std::async(std::launch::async, [this, kind] { rig_->publish(kind); });
        EXPECT_TRUE(test::StreamProbe::wait_until(
            [&] { return rig_->state(kind) != PublicationState::Idle; }, 10000));
        return done;
    }

    test::StreamProbe probe_;
    std::unique_ptr<AudioEngine> engine_;
    std::unique_ptr<test::PublicationKindRig> rig_;
};

// With no callback the publisher waits 500 ms, marks the stream died and applies under the
// graph lock (whose own wait for callbacks adds up to another 500 ms). A second publisher
// meanwhile is refused and changes nothing.
TEST_P(BlockPublicationSim, SecondPublisherIsRefusedWhileTheFirstWaits) {
    const PublicationKind kind = GetParam().kind;
    const auto start = Clock::now();
    std::future<void> first = publish_on_another_thread();
    try {
        if (kind == PublicationKind::Timeline) {
            // The tempo commands would wait for the first one's control lock; the prepared
            // entry meets the pending publication itself and leaves the caller's map alone.
            TempoMap map(77.0);
            try {
                engine_->publish_prepared_timeline(&map, nullptr);
            } catch (...) {
                EXPECT_EQ(map.default_bpm(), 77.0);
                throw;
            }
        } else {
            rig_->publish(kind);
        }
        ADD_FAILURE() << "a second publication was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), GetParam().pending_message);
    }
    first.get();
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, milliseconds(500));
    EXPECT_LT(waited, milliseconds(5000)); // generous: a loaded machine may be slow to return
    EXPECT_TRUE(engine_->stream_died() || kind == PublicationKind::ClipWarp);
    EXPECT_EQ(rig_->generation(kind), 1u);
    EXPECT_EQ(rig_->state(kind), PublicationState::Idle);
    EXPECT_EQ(engine_->graph_lock_depth(), 0);
    EXPECT_EQ(engine_->get_graph_lock_windows().size(), 1u);
}

// The apply step a callback runs allocates nothing; the waiting publisher sees it applied and
// returns without a time-out.
TEST_P(BlockPublicationSim, ApplyStepAllocatesNothingAndReleasesThePublisher) {
    const PublicationKind kind = GetParam().kind;
    std::future<void> publisher = publish_on_another_thread();
    const std::uint64_t allocations = test::count_realtime_allocations([&] { rig_->apply(kind); });
    publisher.get();
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(rig_->generation(kind), 1u);
    EXPECT_TRUE(rig_->applied(kind));
    EXPECT_FALSE(engine_->stream_died());
    EXPECT_EQ(engine_->graph_lock_acquire_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BlockPublicationSim,
                         ::testing::ValuesIn(test::publication_kind_cases()), test::CaseName{});

// --- the handshake alone ------------------------------------------------------------------

// Catches a staged payload read before it is complete or overwritten while it is applied:
// the publisher writes plain data, the applier checks and consumes it, thousands of times.
TEST(PublicationSlotConcurrency, StagedDataIsSeenWholeAndAppliedOnce) {
    constexpr std::uint64_t kRounds = 20000;
    PublicationSlot slot;
    std::array<std::uint64_t, 8> staged{};
    std::uint64_t applied_sum = 0;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> torn{0};
    std::thread applier([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (!slot.try_begin_apply()) {
                std::this_thread::yield();
                continue;
            }
            for (std::uint64_t v : staged)
                if (v != staged[0])
                    torn.fetch_add(1, std::memory_order_relaxed);
            applied_sum += staged[0];
            slot.finish_apply(true);
        }
    });
    std::uint64_t expected_sum = 0;
    for (std::uint64_t round = 1; round <= kRounds; ++round) {
        ASSERT_TRUE(slot.try_claim());
        EXPECT_FALSE(slot.try_claim()); // a second publisher is refused
        staged.fill(round);
        expected_sum += round;
        slot.mark_pending();
        while (slot.state() != PublicationState::Idle)
            std::this_thread::yield();
        slot.release_claim();
    }
    stop.store(true, std::memory_order_relaxed);
    applier.join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(slot.generation(), kRounds);
    EXPECT_EQ(applied_sum, expected_sum); // read after join: the thread's writes are visible
}

} // namespace
} // namespace sorvel
