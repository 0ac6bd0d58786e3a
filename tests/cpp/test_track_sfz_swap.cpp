// A bank switch on a running stream: the replacement instruments reach the live track
// samplers at one block boundary, the apply allocates nothing, and a held note rings on
// without a gap while new notes play the new bank.
#include "engine/core/audio_engine.h"
#include "engine/nodes/sfizz_node.h"
#include "engine/platform/sim/audio_system.h"
#include "tests/cpp/fixtures/sampler_node_bank.h"
#include "tests/cpp/fixtures/track_banks.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/sim_render_stream.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace sorvel {
namespace {

using test::TrackBanks;

float last_left(const std::vector<float>& block) {
    return block[block.size() - 2];
}

class SfzSwapConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(
            test::prepare_stepped_render_endpoint("{render-sfz-swap}", "Swap Speakers (Sim)"));
        engine_ = std::make_unique<AudioEngine>();
        engine_->set_channel_strip_count(2);
        engine_->setup_track_nodes(2, {}, first_.paths());
        engine_->track_sfizz_node(0)->handle_event(test::midi_event(EventType::NoteOn, 60, 127), 0);
        engine_->render_test_block(256);
        held_level_ = last_left(engine_->render_test_block(256));
        ASSERT_GT(held_level_, 0.0f);

        ASSERT_TRUE(
            test::start_engine_on_sim_render_stream(*engine_, "Swap Speakers (Sim)", probe_));
    }
    void TearDown() override {
        engine_.reset();
        sim::AudioSystem::instance().reset();
    }

    TrackBanks first_{2};
    TrackBanks second_{2, "zweite_bänk", 4};
    test::StreamProbe probe_;
    std::unique_ptr<AudioEngine> engine_;
    float held_level_ = 0.0f;
};

// The callback's apply step (run here by hand, as the stream never calls back) swaps every
// instrument without allocating; the publisher then returns true without a time-out.
TEST_F(SfzSwapConcurrency, SwapAtABlockBoundaryAllocatesNothingAndLeavesNoGap) {
    SfizzNode* const track0 = engine_->track_sfizz_node(0);
    auto publisher = std::async(std::launch::async, [this] {
        return engine_->cmd_load_sfz_bank(second_.path(0), {"", second_.path(1)});
    });
    ASSERT_TRUE(test::StreamProbe::wait_until(
        [&] { return engine_->sfz_pending() != PublicationState::Idle; }, 10000));
    const std::uint64_t allocations =
        test::count_realtime_allocations([&] { engine_->apply_pending_sfz_replacements(); });
    EXPECT_TRUE(publisher.get());
    EXPECT_EQ(allocations, 0u);
    EXPECT_FALSE(engine_->stream_died());
    EXPECT_EQ(engine_->graph_lock_acquire_count(), 0u);
    EXPECT_EQ(engine_->sfz_publication_generation(), 1u);
    EXPECT_EQ(engine_->track_sfizz_node(0), track0);
    EXPECT_EQ(track0->sfz_path(), second_.path(0));
    EXPECT_EQ(engine_->track_sfizz_node(1)->sfz_path(), second_.path(1));
    EXPECT_EQ(engine_->selected_sfz_path(), second_.path(0));

    engine_->stop();
    // The held note keeps sounding on the old instrument in every frame: no gap, no fade.
    const std::vector<float> after = engine_->render_test_block(256);
    for (std::size_t i = 0; i < after.size(); i += 2)
        ASSERT_NEAR(after[i], held_level_, 1e-5f) << "frame " << i / 2;
    // A new note plays the new bank on top of it.
    track0->handle_event(test::midi_event(EventType::NoteOn, 62, 127), 0);
    engine_->render_test_block(256);
    const float both = last_left(engine_->render_test_block(256));
    const float gain = held_level_ / first_.level(0);
    EXPECT_NEAR(both, held_level_ + gain * second_.level(0), 1e-4f);
}

// With the graph lock held the publication applies at once on the publisher's thread, and the
// spent replacements wait in the retired list until the window closes.
TEST_F(SfzSwapConcurrency, UnderAHeldGraphLockAppliesAtOnceAndRetiresTheSpentNodes) {
    const std::uint64_t retired_before = engine_->retired_sampler_count();
    engine_->lock_audio_graph(GraphLockReason::Unspecified, "test");
    EXPECT_TRUE(engine_->cmd_load_sfz_bank(second_.path(0)));
    EXPECT_EQ(engine_->retired_sampler_count(), retired_before + 2);
    EXPECT_EQ(engine_->sfz_publication_generation(), 1u);
    engine_->unlock_audio_graph();
    engine_->discard_prepared_sfz_nodes();
    EXPECT_EQ(engine_->retired_sampler_count(), 0u);
    EXPECT_EQ(engine_->sampler_pool_size(), retired_before + 2);
}

} // namespace
} // namespace sorvel
