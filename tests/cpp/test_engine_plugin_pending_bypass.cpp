// A bypass publication left pending for a plug-in node must not outlive the node: every route
// that deletes a live plug-in node (destroy, destroy all chains, a placeholder swapped out, a
// bus removed with its chain) ends the publication refused before the node goes, so no later
// block-boundary apply can reach freed memory.
#include "engine/core/audio_engine.h"
#include "engine/plugins/plugin_node.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <functional>

namespace sorvel {
namespace {

constexpr std::int32_t kBus = 101;

std::int32_t publish_placeholder(AudioEngine& e) {
    auto prepared =
        e.prepare_offline_plugin_placeholder_node("/p.vst3", "00", "VST3", "P", "r", false, false);
    return prepared ? e.publish_prepared_plugin_node(*prepared) : 0;
}

// One placeholder on track 0's insert chain and one on the bus's chain.
struct Placement {
    std::int32_t track_insert = 0;
    std::int32_t bus_insert = 0;
};

Placement place_two(AudioEngine& e) {
    e._install_track_nodes_for_test(1);
    e.cmd_create_bus(kBus);
    Placement p{publish_placeholder(e), publish_placeholder(e)};
    e.cmd_insert_plugin(PluginTarget::Channel, 0, 0, p.track_insert);
    e.cmd_insert_plugin(PluginTarget::Bus, kBus, 0, p.bus_insert);
    EXPECT_TRUE(e.flush_command_queue());
    return p;
}

struct RemovalCase : test::NamedCase {
    // Which node carries the publication.
    bool on_bus_insert = false;
    std::function<void(AudioEngine&, const Placement&)> remove;
};

class PendingBypassRemoval : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(PendingBypassRemoval, EndsThePublicationRefusedBeforeTheNodeIsDeleted) {
    AudioEngine e;
    const Placement placed = place_two(e);
    const std::int32_t id = GetParam().on_bus_insert ? placed.bus_insert : placed.track_insert;
    PluginNode* node = e.plugin_node(id);
    ASSERT_NE(node, nullptr);
    e._leave_plugin_bypass_pending_for_test(node, true);
    ASSERT_EQ(e.mix_pdc_pending(), PublicationState::Pending);

    GetParam().remove(e, placed);
    ASSERT_EQ(e.plugin_node(id), nullptr);
    EXPECT_FALSE(e._retired_nodes_waiting_for_test());
    EXPECT_EQ(e.mix_pdc_pending(), PublicationState::Idle);
    // What the next block boundary would do: nothing is left to apply.
    e.apply_pending_mix_plan();
    EXPECT_EQ(e.mix_pdc_generation(), 0u);
    // The kind is free again for the next publisher.
    const std::int32_t next = publish_placeholder(e);
    ASSERT_NE(next, 0);
    EXPECT_NO_THROW(e._leave_plugin_bypass_pending_for_test(e.plugin_node(next), false));
}

INSTANTIATE_TEST_SUITE_P(
    Routes, PendingBypassRemoval,
    ::testing::Values(
        RemovalCase{
            {"DestroyPluginNode"},
            false,
            [](AudioEngine& e, const Placement& p) { e.destroy_plugin_node(p.track_insert); }},
        RemovalCase{{"DestroyAllPluginChains"},
                    true,
                    [](AudioEngine& e, const Placement&) { e.destroy_all_plugin_chains(); }},
        RemovalCase{{"PlaceholderSwappedOut"},
                    false,
                    [](AudioEngine& e, const Placement& p) {
                        auto fresh = e.prepare_offline_plugin_placeholder_node(
                            "/q.vst3", "01", "VST3", "Q", "r", false, false);
                        ASSERT_TRUE(fresh);
                        EXPECT_NE(e.swap_prepared_plugin_node(PluginTarget::Channel, 0, 0,
                                                              p.track_insert, *fresh),
                                  0);
                    }},
        RemovalCase{{"BusRemovedWithItsChain"},
                    true,
                    [](AudioEngine& e, const Placement&) {
                        e.cmd_remove_bus(kBus);
                        // The drain retires the bus's plug-ins; the next control lock frees
                        // them.
                        ASSERT_TRUE(e.flush_command_queue());
                        e._reap_retired_nodes_for_test();
                    }}),
    test::CaseName{});

// Another node's removal leaves the publication to its applier.
TEST(PendingBypass, RemovingAnotherNodeKeepsThePublicationPending) {
    AudioEngine e;
    const Placement placed = place_two(e);
    e._leave_plugin_bypass_pending_for_test(e.plugin_node(placed.bus_insert), true);
    e.destroy_plugin_node(placed.track_insert);
    EXPECT_EQ(e.mix_pdc_pending(), PublicationState::Pending);
    e.apply_pending_mix_plan(); // nothing staged in the graph: refused by the apply itself
    EXPECT_EQ(e.mix_pdc_pending(), PublicationState::Idle);
    EXPECT_FALSE(e.plugin_node(placed.bus_insert)->is_bypassed());
}

} // namespace
} // namespace sorvel
