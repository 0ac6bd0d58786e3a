// Use holds and retirement of nodes (engine/graph/node_lifetime.h): a retired node refuses new
// holds at once and is freed when its last hold ends, on the thread that ends it; and every
// route by which the engine destroys a node hands it over that way, so a call that holds the
// node on another thread keeps using a live node until it lets go.
#include "engine/core/audio_engine.h"
#include "engine/graph/node_lifetime.h"
#include "engine/nodes/audio_file_node.h"
#include "engine/nodes/bus_node.h"
#include "engine/nodes/latency_test_node.h"
#include "engine/platform/thread.h"
#include "engine/plugins/plugin_node.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/joining_thread.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

// A node that notes, when it is freed, the thread that freed it.
class FreeProbe final : public AudioNode {
public:
    explicit FreeProbe(std::uint32_t* freed_on) : freed_on_(freed_on) {}
    ~FreeProbe() override { *freed_on_ = current_thread_id(); }
    void process(AudioBlock&, std::uint64_t) override {}

private:
    std::uint32_t* freed_on_;
};

void delete_node(AudioNode* node) noexcept {
    delete node;
}

// --- holds and retirement on one thread ---------------------------------------------------

struct HoldCase : test::NamedCase {
    int holds = 0;           // granted before the retirement
    int ended_before = 0;    // of those, ended before it
    int ends_until_free = 0; // ends after it until the node is freed (0: freed by it)
};

class NodeLifetimeHolds : public ::testing::TestWithParam<HoldCase> {};

// Catches an end of a hold that drops the address's entry while other holds stand (a destroy
// then frees the node under them), and a retirement that leaves a held node usable.
TEST_P(NodeLifetimeHolds, ARetiredNodeIsFreedWhenItsLastHoldEnds) {
    const HoldCase& c = GetParam();
    std::uint32_t freed_on = 0;
    auto* node = new FreeProbe(&freed_on);
    const std::uint64_t mark = node_destruction_mark(node);
    for (int i = 0; i < c.holds; ++i)
        ASSERT_TRUE(begin_node_use(node, mark));
    for (int i = 0; i < c.ended_before; ++i)
        EXPECT_FALSE(end_node_use(node)); // nothing to free: the node is not retired

    retire_node(node, &delete_node);
    if (c.ends_until_free == 0) {
        EXPECT_EQ(freed_on, current_thread_id());
        return;
    }
    EXPECT_EQ(freed_on, 0u) << "freed under a hold";
    EXPECT_NE(node_destruction_mark(node), mark);
    EXPECT_FALSE(begin_node_use(node, mark)) << "a retired node granted a new hold";
    for (int i = 1; i < c.ends_until_free; ++i) {
        EXPECT_FALSE(end_node_use(node));
        EXPECT_EQ(freed_on, 0u) << "freed under a hold";
    }
    const PendingNodeRelease last = end_node_use(node);
    ASSERT_TRUE(last);
    EXPECT_EQ(freed_on, 0u) << "the free runs where the caller chooses";
    last.run();
    EXPECT_EQ(freed_on, current_thread_id());
}

INSTANTIATE_TEST_SUITE_P(
    Table, NodeLifetimeHolds,
    ::testing::Values(HoldCase{{"NoHold"}, 0, 0, 0}, HoldCase{{"OneHoldEnded"}, 1, 1, 0},
                      HoldCase{{"OneHold"}, 1, 0, 1}, HoldCase{{"TwoHoldsOneEnded"}, 2, 1, 1},
                      HoldCase{{"TwoHolds"}, 2, 0, 2}, HoldCase{{"ThreeHoldsOneEnded"}, 3, 1, 2}),
    test::CaseName());

// A hold noted before a retirement grants nothing afterwards, and an end without a hold frees
// nothing.
TEST(NodeLifetime, AnEndWithoutAHoldChangesNothing) {
    std::uint32_t freed_on = 0;
    auto* node = new FreeProbe(&freed_on);
    EXPECT_FALSE(end_node_use(node));
    const std::uint64_t mark = node_destruction_mark(node);
    ASSERT_TRUE(begin_node_use(node, mark));
    EXPECT_FALSE(end_node_use(node));
    EXPECT_FALSE(end_node_use(node));
    retire_node(node, &delete_node);
    EXPECT_EQ(freed_on, current_thread_id());
}

// --- every engine route that destroys a node, with a call holding it on another thread -----

// A node of the engine made for a case, and the route that destroys it.
struct DestroyCase : test::NamedCase {
    std::function<AudioNode*(AudioEngine&)> make;
    std::function<void(AudioEngine&, AudioNode*)> destroy;
    // The engine no longer reaches the node (its own list).
    std::function<bool(AudioEngine&, std::int32_t)> listed;
    // A use of the node as the call that holds it makes one.
    std::function<void(AudioNode*)> use;
};

AudioNode* make_placeholder(AudioEngine& e) {
    const std::int32_t id = e.create_offline_plugin_placeholder_node(
        "/nowhere/lost.vst3", "00", "VST3", "Lost", "missing", false, false);
    return e.plugin_node(id);
}

AudioNode* make_clip(AudioEngine& e) {
    const std::int32_t id =
        e.create_audio_file_node(std::vector<float>(512, 0.0f), 1, 48000, 0.0, 4.0, 0.0, 1.0f);
    return e.audio_file_node(static_cast<std::uint32_t>(id));
}

AudioNode* make_latency_node(AudioEngine& e) {
    e.create_latency_test_node(3500, 10);
    return e.latency_test_node(3500);
}

AudioNode* make_bus(AudioEngine& e) {
    e.cmd_create_bus(101, "B");
    EXPECT_TRUE(e.flush_command_queue());
    return e.bus_node_by_id(101);
}

bool plugin_listed(AudioEngine& e, std::int32_t id) {
    return e.plugin_node(id) != nullptr;
}

void use_plugin(AudioNode* node) {
    auto* plugin = static_cast<PluginNode*>(node);
    plugin->bypass(true);
    static_cast<void>(plugin->set_parameter(0, 0.5, false, 0));
}

const DestroyCase kDestroyCases[] = {
    {{"DestroyPluginNode"},
     make_placeholder,
     [](AudioEngine& e, AudioNode* n) { e.destroy_plugin_node(n->id); },
     plugin_listed,
     use_plugin},
    {{"DestroyAllPluginChains"},
     make_placeholder,
     [](AudioEngine& e, AudioNode*) { e.destroy_all_plugin_chains(); },
     plugin_listed,
     use_plugin},
    {{"PlaceholderSwap"},
     [](AudioEngine& e) {
         AudioNode* node = make_placeholder(e);
         e.cmd_insert_plugin(PluginTarget::Master, 0, 0, node->id);
         EXPECT_TRUE(e.flush_command_queue());
         return node;
     },
     [](AudioEngine& e, AudioNode* n) {
         auto prepared = e.prepare_offline_plugin_placeholder_node(
             "/nowhere/new.vst3", "01", "VST3", "New", "missing", false, false);
         ASSERT_TRUE(prepared);
         EXPECT_NE(e.swap_prepared_plugin_node(PluginTarget::Master, 0, 0, n->id, *prepared), 0);
     },
     plugin_listed,
     use_plugin},
    {{"DestroyAudioFileNode"},
     make_clip,
     [](AudioEngine& e, AudioNode* n) {
         e.destroy_audio_file_node(static_cast<std::uint32_t>(n->id));
     },
     [](AudioEngine& e, std::int32_t id) {
         return e.audio_file_node(static_cast<std::uint32_t>(id)) != nullptr;
     },
     [](AudioNode* n) { static_cast<AudioFileNode*>(n)->set_clip_info(1.0, 2.0, 0.0, 0.5f); }},
    {{"DestroyAllAudioFileNodes"},
     make_clip,
     [](AudioEngine& e, AudioNode*) { e.destroy_all_audio_file_nodes(); },
     [](AudioEngine& e, std::int32_t id) {
         return e.audio_file_node(static_cast<std::uint32_t>(id)) != nullptr;
     },
     [](AudioNode* n) { static_cast<AudioFileNode*>(n)->set_fade_params(0.1, 0.1, 0, 0); }},
    {{"DestroyLatencyTestNode"},
     make_latency_node,
     [](AudioEngine& e, AudioNode* n) {
         e.destroy_latency_test_node(static_cast<std::uint32_t>(n->id));
     },
     [](AudioEngine& e, std::int32_t id) {
         return e.latency_test_node(static_cast<std::uint32_t>(id)) != nullptr;
     },
     [](AudioNode* n) { static_cast<LatencyTestNode*>(n)->set_latency(99); }},
    // The drain retires the removed bus (the audio thread's part); the next control-lock
    // operation reaps it.
    {{"BusRemovalAndReap"},
     make_bus,
     [](AudioEngine& e, AudioNode* n) {
         e.cmd_remove_bus(n->id);
         EXPECT_TRUE(e.flush_command_queue());
         e.destroy_plugin_node(999);
     },
     [](AudioEngine& e, std::int32_t id) { return e.bus_node_by_id(id) != nullptr; },
     [](AudioNode* n) { static_cast<BusNode*>(n)->set_label("held"); }},
};

class NodeLifetimeConcurrencyDestroy : public ::testing::TestWithParam<DestroyCase> {};

// A call on one thread holds the node (as a Python call on its object does) and waits there
// while another thread destroys it. The destroy returns with the node cut off (no list or
// graph holds it, no new hold is granted) but not freed; the call goes on using a live node
// and, as it lets go, frees it. Catches a destroyer that frees a node in use.
TEST_P(NodeLifetimeConcurrencyDestroy, AHeldNodeOutlivesItsDestroyUntilTheCallEnds) {
    const DestroyCase& c = GetParam();
    AudioEngine e;
    AudioNode* node = c.make(e);
    ASSERT_NE(node, nullptr);
    const std::int32_t id = node->id;
    const std::uint64_t mark = node_destruction_mark(node);

    std::promise<bool> held;
    std::promise<void> destroyed;
    std::shared_future<void> destroyed_seen = destroyed.get_future().share();
    std::uint64_t mark_during_call = 0, mark_after_free = 0;
    bool granted_after_destroy = true;
    test::JoiningThread call(
        [&] {
            try {
                destroyed.set_value();
            } catch (const std::future_error&) {
            }
        },
        [&] {
            const ScopedThreadRole control(ThreadRole::Control);
            const bool began = begin_node_use(node, mark);
            held.set_value(began);
            if (!began)
                return;
            destroyed_seen.wait();
            granted_after_destroy = begin_node_use(node, mark);
            c.use(node); // the rest of the call, on the cut-off node
            mark_during_call = node_destruction_mark(node);
            end_node_use(node).run();
            mark_after_free = node_destruction_mark(node);
        });
    ASSERT_TRUE(held.get_future().get());

    c.destroy(e, node);
    EXPECT_FALSE(c.listed(e, id));
    EXPECT_EQ(e.graph().find_node(id), nullptr);
    EXPECT_NE(node_destruction_mark(node), mark) << "the destroy did not cut the node off";
    destroyed.set_value();
    ASSERT_TRUE(call.finished_within(std::chrono::seconds(60)));

    EXPECT_FALSE(granted_after_destroy);
    EXPECT_NE(mark_during_call, mark);
    EXPECT_NE(mark_after_free, mark_during_call) << "the call's end did not free the node";
    EXPECT_EQ(e.graph().find_node(id), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, NodeLifetimeConcurrencyDestroy, ::testing::ValuesIn(kDestroyCases),
                         test::CaseName());

} // namespace
} // namespace sorvel
