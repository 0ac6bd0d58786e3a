// Delay compensation of the engine's mix: an impulse sent from every track at once through
// direct, bus, bus-to-bus, send and insert routings meets itself at the master on one sample
// and at the summed path gains, with compensation solved under the lock or swapped in by a
// bypass publication; the latency rules, bypass, the bus-chain gap and the cycle test.
#include "engine/core/audio_engine.h"
#include "engine/nodes/bus_node.h"
#include "engine/nodes/channel_fx_node.h"
#include "engine/nodes/channel_strip.h"
#include "engine/nodes/master_strip.h"
#include "engine/plugins/plugin_node.h"
#include "tests/cpp/fixtures/test_inserts.h"
#include "tests/cpp/fixtures/test_nodes.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/master_left.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

namespace sorvel {
namespace {

// Plug-in ids in the cases start at 200, so they cannot collide with these bus ids.
constexpr std::int32_t kBusA = 101;
constexpr std::int32_t kBusB = 102;
constexpr std::int32_t kBusC = 103;
// The left gain of a strip at centre pan (constant power); busses pass centre at unity.
const float kStripGain = std::cos(std::numbers::pi_v<float> / 4.0f);

// Three tracks, each fed by an impulse source at the same frame, and busses A, B and C.
// Builders queue commands; apply() flushes them and solves compensation.
class MixRig {
public:
    static constexpr std::uint32_t kTracks = 3;
    // Frame 1024 is the start of the fifth 256-frame block, which leaves time to render two silent
    // blocks and switch a bypass before the impulse.
    static constexpr std::uint64_t kImpulseAt = 1024;
    static constexpr std::uint64_t kBlock = 256;

    // The track nodes must exist before the sources are connected to them. Each source enters at
    // its track's insert point, ahead of the fader, so the impulse reaches the channel inserts,
    // the pre-fader sends and the strip alike.
    MixRig() : engine_(std::make_unique<AudioEngine>()) {
        engine_->_install_track_nodes_for_test(kTracks);
        for (std::uint32_t t = 0; t < kTracks; ++t) {
            const auto id = static_cast<std::int32_t>(3900 + t);
            engine_->_adopt_node_for_test(std::make_unique<test::ImpulseNode>(id, kImpulseAt));
            engine_->graph().connect(id, AudioEngine::kInsertPointIdBase + static_cast<int>(t));
        }
        for (std::int32_t bus : {kBusA, kBusB, kBusC})
            engine_->cmd_create_bus(bus);
        // Applied at once, so that the builders start with all three busses in the graph.
        flush();
    }

    AudioEngine& engine() { return *engine_; }
    // A failed ASSERT returns from this function only. The test is marked as failed, but the
    // caller carries on.
    void flush() { ASSERT_TRUE(engine_->flush_command_queue()); }
    // Compensation is solved after the flush because the solver has to see the routes and inserts
    // the builder has just queued.
    void apply() {
        flush();
        engine_->solve_and_apply_pdc();
    }

    // The engine takes ownership; the returned pointer is for adjusting the node while the engine
    // holds it. Adoption comes before the insert command, which refers to the plug-in by id.
    test::DelayInsert* delay(std::int32_t id, std::int32_t latency) {
        auto owned = std::make_unique<test::DelayInsert>(id, latency);
        test::DelayInsert* raw = owned.get();
        engine_->_adopt_plugin_node_for_test(std::move(owned));
        return raw;
    }
    void channel(std::int32_t track, std::int32_t id, std::int32_t latency) {
        delay(id, latency);
        // Slot 99 lies past the end of these short chains, so the node is appended: two inserts of
        // 100 and 50 frames both at slot 99 give a chain of 150.
        engine_->cmd_insert_plugin(PluginTarget::Channel, track, 99, id);
    }
    // Returns the node so that a case can change its state before the queued insert is applied.
    test::DelayInsert* bus_insert(std::int32_t bus, std::int32_t id, std::int32_t latency) {
        test::DelayInsert* node = delay(id, latency);
        engine_->cmd_insert_plugin(PluginTarget::Bus, bus, 99, id);
        return node;
    }
    void master_insert(std::int32_t id, std::int32_t latency) {
        delay(id, latency);
        engine_->cmd_insert_plugin(PluginTarget::Master, 0, 99, id);
    }
    void route(std::int32_t track, std::int32_t bus) {
        engine_->cmd_set_routing(track, bus, false);
    }
    void bus_route(std::int32_t from, std::int32_t to) { engine_->cmd_set_routing(from, to, true); }
    void send(std::int32_t track, std::int32_t bus, float level, bool pre) {
        engine_->cmd_set_bus_send_level(static_cast<std::uint32_t>(track), bus, level, pre);
    }

    // The master's left channel over `blocks` blocks, continuing from the last render.
    std::vector<float> render(std::uint64_t blocks) {
        // Rendering resumes where the last call stopped, so index 0 of a later result is not frame
        // 0; the caller passes the difference to arrivals() as its offset.
        return test::render_master_left(*engine_, blocks, kBlock);
    }

private:
    std::unique_ptr<AudioEngine> engine_;
};

struct Arrival {
    std::vector<std::uint64_t> frames; // every frame whose sample is not 0
    float value = 0.0f;                // the sample at the first of them
};

// The offset turns positions in one render into frames since the start: index 2017 in a render
// that follows two blocks is frame 512 + 2017 = 2529.
Arrival arrivals(const std::vector<float>& left, std::uint64_t offset) {
    Arrival a;
    for (std::size_t i = 0; i < left.size(); ++i) {
        // Anything up to 1e-6 counts as silence, so rounding residue is not mistaken for a second
        // arrival.
        if (std::fabs(left[i]) > 1e-6f) {
            // Must be tested before the frame is appended, since an empty list is what marks the
            // first arrival.
            if (a.frames.empty())
                a.value = left[i];
            a.frames.push_back(offset + i);
        }
    }
    return a;
}

// A topology; the impulse height is post x the strip gain (paths through a strip, each with
// its send level) plus pre (pre-fader send levels), and it arrives `latency` frames late.
struct RouteCase : test::NamedCase {
    std::function<void(MixRig&)> build;
    // The defaults describe three tracks going straight to the master, each contributing 1 through
    // its strip.
    float post = 3.0f;
    float pre = 0.0f;
    std::int32_t latency = 0;
};

class MixAlignment : public ::testing::TestWithParam<RouteCase> {};

// If one path were compensated wrongly, its impulse would land on another frame and the list would
// hold more than one. The height then shows that every path took part: three direct tracks give 3
// x 0.7071 = 2.1213.
TEST_P(MixAlignment, ImpulsesMeetAtOneSampleUnderTheLockedSolve) {
    const RouteCase& c = GetParam();
    MixRig rig;
    c.build(rig);
    rig.apply();
    ASSERT_EQ(rig.engine().max_pipeline_latency_samples(), c.latency);
    // Renders past the arrival so that a late copy is seen too. With a latency of 305, 1329 / 256
    // + 3 is 8 blocks, and the impulse falls in the sixth.
    const std::uint64_t blocks = (MixRig::kImpulseAt + c.latency) / MixRig::kBlock + 3;
    const Arrival a = arrivals(rig.render(blocks), 0);
    ASSERT_EQ(a.frames.size(), 1u) << "the paths did not line up";
    EXPECT_EQ(a.frames[0], MixRig::kImpulseAt + static_cast<std::uint64_t>(c.latency));
    EXPECT_NEAR(a.value, c.post * kStripGain + c.pre, 1e-5f);
}

// The same topology plus a 1500-frame channel insert on track 2 that starts bypassed and is
// switched on between two blocks, before the impulse: its compensation comes from the staged
// tables the bypass publication swaps in.
TEST_P(MixAlignment, ImpulsesMeetAtOneSampleAfterAStagedBypassSwap) {
    const RouteCase& c = GetParam();
    MixRig rig;
    c.build(rig);
    // No case inserts on, routes or sends from track 2, and their plug-in ids stop at 204, so this
    // insert adds to a topology without disturbing it.
    rig.channel(2, 290, 1500);
    rig.apply();
    rig.engine().cmd_set_plugin_bypass(290, true);
    // With the insert bypassed, the pipeline latency has to be the topology's own again, although
    // the chain still holds 1500 frames.
    ASSERT_EQ(rig.engine().max_pipeline_latency_samples(), c.latency);
    const std::uint64_t generation = rig.engine().mix_pdc_generation();
    // 512 frames, ending well before the impulse at 1024, so the swap happens while only silence
    // is in the delay lines.
    const std::vector<float> head = rig.render(2);

    // There is deliberately no apply() after this call: the single step in the generation shows
    // that the bypass change itself published the new tables.
    rig.engine().cmd_set_plugin_bypass(290, false);
    EXPECT_EQ(rig.engine().mix_pdc_generation(), generation + 1);
    const std::int64_t latency = rig.engine().max_pipeline_latency_samples();
    // The new total depends on the topology, because a master insert adds to it: a 77-frame one
    // gives 1577. The exact figure is read from the engine and used for the expected frame below.
    EXPECT_GE(latency, 1500);
    // The 2000 covers the longest total, 1500 plus any master insert, with room to spare.
    const std::uint64_t blocks = (MixRig::kImpulseAt + 2000 + c.latency) / MixRig::kBlock + 3;
    const Arrival a = arrivals(rig.render(blocks), 2 * MixRig::kBlock);
    EXPECT_TRUE(arrivals(head, 0).frames.empty());
    ASSERT_EQ(a.frames.size(), 1u) << "the swapped compensation did not line the paths up";
    EXPECT_EQ(a.frames[0], MixRig::kImpulseAt + static_cast<std::uint64_t>(latency));
    EXPECT_NEAR(a.value, c.post * kStripGain + c.pre, 1e-5f);
}

RouteCase route_case(const char* name, std::function<void(MixRig&)> build, float post, float pre,
                     std::int32_t latency) {
    RouteCase c;
    c.name = name;
    c.build = std::move(build);
    c.post = post;
    c.pre = pre;
    c.latency = latency;
    return c;
}

// The expected latency follows one rule: delays in series add up, parallel paths count by the
// longest, and the shorter ones are held back to match it. In the heights, each track's main path
// adds 1 to post, and a send adds its level to post or pre depending on where it is taken.
std::vector<RouteCase> route_cases() {
    return {
        route_case(
            "Direct", [](MixRig&) {}, 3, 0, 0),
        route_case(
            "ChannelInsert", [](MixRig& r) { r.channel(0, 200, 100); }, 3, 0, 100),
        route_case(
            "ChannelInsertsOnTwoTracks",
            [](MixRig& r) {
                // These run in parallel, so the total is 100 and not 137; track 1 has to be held
                // back by the missing 63 frames.
                r.channel(0, 200, 100);
                r.channel(1, 201, 37);
            },
            3, 0, 100),
        route_case(
            "TwoInsertsInOneChain",
            [](MixRig& r) {
                r.channel(0, 200, 100);
                r.channel(0, 201, 50);
            },
            3, 0, 150),
        route_case(
            "TrackToBus", [](MixRig& r) { r.route(0, kBusA); }, 3, 0, 0),
        route_case(
            "TrackToBusWithInsert",
            [](MixRig& r) {
                r.bus_insert(kBusA, 200, 200);
                r.route(0, kBusA);
            },
            3, 0, 200),
        route_case(
            "InsertAddedAfterTheRouting",
            [](MixRig& r) {
                // The reverse order of the case above: the insert has to rewire an edge that
                // already leads into the bus.
                r.route(0, kBusA);
                r.bus_insert(kBusA, 200, 200);
            },
            3, 0, 200),
        route_case(
            "TwoBussesTwoLatencies",
            [](MixRig& r) {
                r.bus_insert(kBusA, 200, 200);
                r.bus_insert(kBusB, 201, 64);
                r.route(0, kBusA);
                r.route(1, kBusB);
            },
            3, 0, 200),
        route_case(
            "BusToBus",
            [](MixRig& r) {
                r.bus_insert(kBusA, 200, 100);
                r.bus_insert(kBusB, 201, 50);
                r.route(0, kBusA);
                r.bus_route(kBusA, kBusB);
            },
            3, 0, 150),
        route_case(
            "BusChainOfThree",
            [](MixRig& r) {
                // Bus B has no insert and passes the delay on unchanged: 100 + 0 + 30 = 130.
                r.bus_insert(kBusA, 200, 100);
                r.bus_insert(kBusC, 201, 30);
                r.route(0, kBusA);
                r.bus_route(kBusA, kBusB);
                r.bus_route(kBusB, kBusC);
            },
            3, 0, 130),
        route_case(
            "PostSend",
            [](MixRig& r) {
                r.bus_insert(kBusA, 200, 128);
                // The send is taken after the fader and shares the strip gain, so the height is
                // 3.5 x 0.7071 = 2.4749.
                r.send(0, kBusA, 0.5f, false);
            },
            3.5f, 0, 128),
        route_case(
            "PreSend",
            [](MixRig& r) {
                r.bus_insert(kBusA, 200, 128);
                // Taken before the fader, the send arrives at its full 0.5 on top of the strips'
                // 2.1213, which gives 2.6213.
                r.send(0, kBusA, 0.5f, true);
            },
            3, 0.5f, 128),
        route_case(
            "PreSendAfterAChannelInsert",
            [](MixRig& r) {
                // The pre-fader send is taken behind the channel inserts, so its path has 64 + 32
                // = 96 frames while the same track's direct path has 64.
                r.channel(0, 200, 64);
                r.bus_insert(kBusA, 201, 32);
                r.send(0, kBusA, 0.5f, true);
            },
            3, 0.5f, 96),
        route_case(
            "PreAndPostSendsIntoOneBus",
            [](MixRig& r) {
                r.bus_insert(kBusA, 200, 10);
                r.send(0, kBusA, 0.25f, false);
                r.send(1, kBusA, 0.5f, true);
            },
            3.25f, 0.5f, 10),
        route_case(
            "SendShadowedByTheRouting",
            [](MixRig& r) {
                r.route(0, kBusA);
                // The track already reaches bus A through its routing, so the send adds nothing
                // and the height stays at 3, not 3.5.
                r.send(0, kBusA, 0.5f, false);
            },
            3, 0, 0),
        route_case(
            "BypassedChannelInsertCountsNothing",
            [](MixRig& r) {
                r.channel(0, 200, 512);
                // The bypass call takes effect without a flush, so the queued insert is applied
                // first.
                r.flush();
                r.engine().cmd_set_plugin_bypass(200, true);
            },
            3, 0, 0),
        route_case(
            "BypassedBusInsertCountsNothing",
            [](MixRig& r) {
                r.bus_insert(kBusA, 200, 300);
                // Only the bypassed node of the chain drops out; the 20 frames of the second one
                // still count.
                r.bus_insert(kBusA, 201, 20);
                r.route(0, kBusA);
                r.flush();
                r.engine().cmd_set_plugin_bypass(200, true);
            },
            3, 0, 20),
        route_case(
            "AutoBypassedBusInsertCountsNothing",
            [](MixRig& r) {
                r.bus_insert(kBusA, 200, 300)->force_auto_bypass_for_test();
                r.route(0, kBusA);
            },
            3, 0, 0),
        route_case(
            "BusChainSlotNamingNoPlugin",
            [](MixRig& r) {
                // No plug-in with id 999 is ever adopted. The chain has to be wired across this
                // gap, for the routed track and the pre-fader send alike, and counts only the 40
                // frames of the real insert.
                r.engine().cmd_insert_plugin(PluginTarget::Bus, kBusA, 0, 999);
                r.bus_insert(kBusA, 200, 40);
                r.route(0, kBusA);
                r.send(1, kBusA, 0.5f, true);
            },
            3, 0.5f, 40),
        route_case(
            "MasterInsert",
            [](MixRig& r) {
                // The master insert follows the sum and delays every path equally, so it adds to
                // the longest one: 20 + 77 = 97.
                r.master_insert(200, 77);
                r.channel(0, 201, 20);
            },
            3, 0, 97),
        route_case(
            "SidechainIntoABusInsert",
            [](MixRig& r) {
                r.bus_insert(kBusA, 200, 200);
                r.route(0, kBusA);
                // The sidechain feeds strip 1 into the plug-in as a key signal only: neither the
                // height nor the latency changes because of it.
                r.engine().cmd_set_sidechain_route(AudioEngine::kStripIdBase + 1, 200, 1);
            },
            3, 0, 200),
        route_case(
            "BusToBusWithASend",
            [](MixRig& r) {
                r.bus_insert(kBusA, 200, 20);
                r.bus_insert(kBusB, 201, 60);
                r.route(0, kBusA);
                r.bus_route(kBusA, kBusB);
                // This send joins behind bus A's insert and passes only 60 of the 80 frames, so it
                // has to be held back by 20.
                r.send(1, kBusB, 0.5f, false);
            },
            3.5f, 0, 80),
        route_case(
            "PreSendIntoARoutedBus",
            [](MixRig& r) {
                r.bus_insert(kBusB, 200, 45);
                r.send(1, kBusA, 0.5f, true);
                r.bus_route(kBusA, kBusB);
            },
            3, 0.5f, 45),
        route_case(
            "Everything",
            [](MixRig& r) {
                // Track 0 passes 16 + 100 + 10 = 126 frames, but the send through bus C takes 300,
                // and the master insert brings the total to 305. The height is 3.5 x 0.7071 + 0.25
                // = 2.7249.
                r.channel(0, 200, 16);
                r.route(0, kBusA);
                r.bus_insert(kBusA, 201, 100);
                r.bus_route(kBusA, kBusB);
                r.bus_insert(kBusB, 202, 10);
                r.send(1, kBusB, 0.25f, true);
                r.send(1, kBusC, 0.5f, false);
                r.bus_insert(kBusC, 203, 300);
                r.master_insert(204, 5);
            },
            3.5f, 0.25f, 305),
    };
}

// Both tests above run for every topology, so a new case must hold with track 2 delayed as well.
INSTANTIATE_TEST_SUITE_P(Topologies, MixAlignment, ::testing::ValuesIn(route_cases()),
                         test::CaseName{});

} // namespace
} // namespace sorvel
