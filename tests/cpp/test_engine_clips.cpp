// The engine's audio-clip and latency-test nodes without a device: the clip id range and its
// refusal, shared media, wiring into tracks, latency-test ids and latencies, a timeline of
// clips rendered through test blocks, delay compensation of latency-test nodes, and the gate
// and warp commands applied at once.
#include "engine/core/audio_engine.h"
#include "engine/nodes/audio_file_node.h"
#include "engine/nodes/latency_test_node.h"
#include "tests/cpp/fixtures/test_nodes.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorvel {
namespace {

// Drives an AudioEngine that has no stream, so clip, gate and warp edits take effect on the
// calling thread and can be checked on the next line. Each case builds its own engine, fills it
// through make_clip or with latency-test nodes under chosen ids, then reads back the graph's nodes
// and edges, the media counts or rendered blocks. Clips and latency-test nodes share one graph and
// one id space, so many checks are about ids that collide, run out or belong to the other kind.
// Edges to the master strip must be made by hand for latency-test nodes, while clips are wired on
// creation.
bool connected(AudioEngine& engine, std::int32_t source, std::int32_t dest) {
    const auto& list = engine.graph().connections();
    return std::any_of(list.begin(), list.end(), [&](const Connection& c) {
        return c.source_id == source && c.dest_id == dest;
    });
}

// Builds a mono 48 kHz clip at beat 0 that lasts 4 beats, with no offset and gain 1; track -1 puts
// it on no track. The samples come in by value, so a vector passed by name is copied and can be
// used again for the next clip.
std::int32_t make_clip(AudioEngine& engine, std::vector<float> samples = {0.5f, 0.5f},
                       std::int32_t track = -1, const std::string& key = {}) {
    return engine.create_audio_file_node(std::move(samples), 1, 48000, 0.0, 4.0, 0.0, 1.0f, track,
                                         true, key);
}

// A failing call still uses up its id; ids are counted per call, not per live clip.
TEST(EngineClips, FirstClipIs1000AndAFailedCallUsesUpAnId) {
    AudioEngine engine;
    EXPECT_EQ(make_clip(engine), 1000);
    try {
        // The explicit empty vector replaces the two default samples, and no earlier clip loaded
        // this key, so the engine has nothing to play and must throw.
        make_clip(engine, {}, -1, "not-there");
        ADD_FAILURE() << "an empty payload without resident media was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "create_audio_file_node: media key is not resident and sample "
                               "payload is empty");
    }
    // 1000 went to the first clip and 1001 was spent on the throw, so the next is 1002 although
    // only two clips exist.
    EXPECT_EQ(make_clip(engine), 1002);
    EXPECT_EQ(engine.audio_file_node_count(), 2u);
    ASSERT_NE(engine.audio_file_node(1002), nullptr);
    EXPECT_EQ(engine.audio_file_node(1001), nullptr);
    EXPECT_NE(engine.graph().find_node(1002), nullptr);
}

// Catches a counter that wraps into the per-track ids, or one that hands out a live id.
TEST(EngineClips, IdRangeExhaustedIsRefusedAndAFreedIdIsReused) {
    AudioEngine engine;
    std::vector<float> media = {0.25f};
    // 1000 to 1499 is the whole range of 500 ids. The assert ends the test at the first id out of
    // sequence, since every later check depends on a full range.
    for (std::int32_t id = 1000; id <= 1499; ++id)
        ASSERT_EQ(make_clip(engine, media, -1, "shared"), id);
    EXPECT_EQ(engine.audio_media_buffer_count(), 1u);
    try {
        make_clip(engine, media, -1, "shared");
        ADD_FAILURE() << "a 501st clip was created";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "create_audio_file_node: no free audio-clip node id");
    }
    // The higher id is freed first, so the two results below tell "lowest free id" from "id freed
    // longest ago", which would hand out 1200 first.
    engine.destroy_audio_file_node(1200);
    engine.destroy_audio_file_node(1100);
    EXPECT_EQ(make_clip(engine, media, -1, "shared"), 1100); // lowest free id of the range
    EXPECT_EQ(make_clip(engine, media, -1, "shared"), 1200);
    EXPECT_EQ(engine.audio_file_node_count(), 500u);
    // 1500 is the first id past the clip range. No tracks were set up here, so a node found there
    // could only be a clip that overran.
    EXPECT_EQ(engine.graph().find_node(1500), nullptr);
}

// A node of another kind at the counter's next id is skipped, never replaced.
TEST(EngineClips, IdsAlreadyInTheGraphAreSkipped) {
    AudioEngine engine;
    // Occupies the very first clip id with a node that is not a clip, so the counter has to
    // consult the graph and not just its own clips.
    engine._adopt_node_for_test(std::make_unique<test::ConstantNode>(1000, 0.0f));
    EXPECT_EQ(make_clip(engine), 1001);
}

TEST(EngineClips, ClipsOfOneKeyShareOneBufferUntilTheLastIsDestroyed) {
    AudioEngine engine;
    const std::int32_t a = make_clip(engine, {0.1f, 0.2f, 0.3f}, -1, "kick.wav");
    EXPECT_TRUE(engine.has_resident_media("kick.wav"));
    const std::int32_t b = make_clip(engine, {}, -1, "kick.wav"); // payload skipped
    // Three frames can only come from the first clip's payload, because the second clip was given
    // none.
    EXPECT_EQ(engine.audio_file_node(b)->total_frames(), 3);
    EXPECT_EQ(engine.audio_media_buffer_count(), 1u);
    EXPECT_EQ(engine.audio_media_cache_key_count(), 1u);
    // The clip that brought the samples goes first. The buffer must follow its remaining user, not
    // its creator, or the second clip would lose its audio.
    engine.destroy_audio_file_node(static_cast<std::uint32_t>(a));
    EXPECT_EQ(engine.audio_media_buffer_count(), 1u);
    EXPECT_EQ(engine.audio_media_cache_key_count(), 1u);
    engine.destroy_audio_file_node(static_cast<std::uint32_t>(b));
    EXPECT_EQ(engine.audio_media_buffer_count(), 0u);
    EXPECT_EQ(engine.audio_media_cache_key_count(), 0u);
    EXPECT_FALSE(engine.has_resident_media("kick.wav"));
    EXPECT_FALSE(engine.has_resident_media(""));

    // The samples are equal but the keys differ, so the bulk destroy has more than one key to
    // clear from the cache.
    make_clip(engine, {0.1f}, -1, "a");
    make_clip(engine, {0.1f}, -1, "b");
    engine.destroy_all_audio_file_nodes();
    EXPECT_EQ(engine.audio_file_node_count(), 0u);
    EXPECT_EQ(engine.audio_media_cache_key_count(), 0u);
}

// A clip of a track that does not exist yet plays through the master strip; the track's
// set-up adds the edge to its insert point and keeps the master edge.
TEST(EngineClips, ClipOfAMissingTrackGoesToTheMasterUntilTheTrackExists) {
    AudioEngine engine;
    engine.set_channel_strip_count(2);
    // Two tracks, 0 and 1. A track's insert point has the id 2500 plus its index, which is why the
    // clip of track 1 is looked up at 2501 and later that of track 3 at 2503.
    engine.setup_track_nodes(2, std::vector<std::uint8_t>(2, 0), {});
    const std::int32_t on_track = make_clip(engine, {0.5f}, 1);
    // Track 3 lies beyond the two that exist, so this clip has no insert point to connect to yet.
    const std::int32_t later = make_clip(engine, {0.5f}, 3);
    const std::int32_t none = make_clip(engine, {0.5f}, -1);
    EXPECT_TRUE(connected(engine, on_track, 2501));
    EXPECT_FALSE(connected(engine, on_track, AudioEngine::kMasterStripId));
    EXPECT_TRUE(connected(engine, later, AudioEngine::kMasterStripId));
    EXPECT_TRUE(connected(engine, none, AudioEngine::kMasterStripId));

    // Growing from two tracks to four runs the set-up again over clips that are already wired; the
    // strip count is raised first, as in the first set-up.
    engine.set_channel_strip_count(4);
    engine.setup_track_nodes(4, std::vector<std::uint8_t>(4, 0), {});
    EXPECT_TRUE(connected(engine, later, 2503));
    EXPECT_TRUE(connected(engine, later, AudioEngine::kMasterStripId));
    EXPECT_TRUE(connected(engine, on_track, 2501));
    // A clip without a track must not be mistaken for one of track 0 when the set-up goes through
    // the clips.
    EXPECT_FALSE(connected(engine, none, 2500));
}

// Destroying by an id of another kind must leave that node alone.
TEST(EngineClips, DestroyOfAnIdOfAnotherKindChangesNothing) {
    AudioEngine engine;
    engine.create_latency_test_node(7, 10);
    // Gives the latency-test node an edge, so the check below can see that a refused destroy
    // leaves the wiring alone as well as the node.
    engine.graph().connect(7, AudioEngine::kMasterStripId);
    const std::int32_t clip = make_clip(engine);
    // Each destroy call gets the id of a live node of the other kind. Both ids exist in the graph,
    // so a lookup by id alone would delete the wrong node.
    engine.destroy_audio_file_node(7);
    engine.destroy_latency_test_node(static_cast<std::uint32_t>(clip));
    EXPECT_NE(engine.graph().find_node(7), nullptr);
    EXPECT_TRUE(connected(engine, 7, AudioEngine::kMasterStripId));
    EXPECT_NE(engine.graph().find_node(clip), nullptr);
    engine.destroy_latency_test_node(7);
    EXPECT_EQ(engine.graph().find_node(7), nullptr);
    EXPECT_EQ(engine.latency_test_node(7), nullptr);
}

// One id with the expected verdict. The refused ids must fail on the first call, the accepted ones
// only on the second.
struct LatencyIdCase : test::NamedCase {
    std::uint32_t id;
    bool accepted;
};

class EngineLatencyTestIds : public ::testing::TestWithParam<LatencyIdCase> {};

TEST_P(EngineLatencyTestIds, OnlyIdsOutsideEveryRangeAreAccepted) {
    const LatencyIdCase& c = GetParam();
    AudioEngine engine;
    if (c.accepted) {
        EXPECT_EQ(engine.create_latency_test_node(c.id, 5), c.id);
        ASSERT_NE(engine.latency_test_node(c.id), nullptr);
        EXPECT_NE(engine.graph().find_node(static_cast<std::int32_t>(c.id)), nullptr);
        // Creation only puts the node in the graph; it has no edge to the master strip until a
        // caller connects it.
        EXPECT_TRUE(
            engine.graph().connections().empty() ||
            !connected(engine, static_cast<std::int32_t>(c.id), AudioEngine::kMasterStripId));
    }
    // Accepted ids are refused the second time: they are in use now.
    try {
        // For an accepted id this is the second call and fails because the id is taken; for a
        // reserved id it is the first. Both share one message, so a single check covers them.
        engine.create_latency_test_node(c.id, 5);
        ADD_FAILURE() << "id " << c.id << " was accepted twice or while reserved";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "create_latency_test_node: node id " +
                                             std::to_string(c.id) + " is reserved or in use");
    }
}

// The rows sit on the edges of the reserved ranges: 99 is open and 100 is not, 3499 is reserved
// and 3500 is open. The last pair is the limit of the graph's signed 32-bit ids: 2147483647 fits,
// one more would turn negative.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineLatencyTestIds,
    ::testing::Values(LatencyIdCase{{"zero"}, 0, false}, LatencyIdCase{{"metronome"}, 1, false},
                      LatencyIdCase{{"two"}, 2, true}, LatencyIdCase{{"master"}, 3, false},
                      LatencyIdCase{{"input"}, 5, false}, LatencyIdCase{{"six"}, 6, true},
                      LatencyIdCase{{"ninety_nine"}, 99, true}, LatencyIdCase{{"bus"}, 100, false},
                      LatencyIdCase{{"plugin"}, 999, false}, LatencyIdCase{{"clip"}, 1000, false},
                      LatencyIdCase{{"strip"}, 1500, false},
                      LatencyIdCase{{"effect_sampler_end"}, 3499, false},
                      LatencyIdCase{{"first_open"}, 3500, true},
                      LatencyIdCase{{"signed_max"}, 2147483647u, true},
                      LatencyIdCase{{"beyond_signed"}, 2147483648u, false}),
    test::CaseName{});

// The latency a node reports and the delay it applies are separate results. A request of -5 gives
// 0 for both, 300 gives 300 for both, and 20000 is reported in full while the delay stops at
// 16384.
struct LatencyValueCase : test::NamedCase {
    std::int32_t requested;
    std::int32_t local_latency;
    std::uint64_t delay;
};

class EngineLatencyTestValues : public ::testing::TestWithParam<LatencyValueCase> {};

TEST_P(EngineLatencyTestValues, LatencyIsClampedAndTheLineHoldsAtMost16384) {
    const LatencyValueCase& c = GetParam();
    AudioEngine engine;
    engine.create_latency_test_node(40, c.requested);
    LatencyTestNode* node = engine.latency_test_node(40);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->latency(), c.local_latency);
    EXPECT_EQ(node->local_latency.load(), c.local_latency);
    // Two channels of 16 frames need 32 floats; the view only points into this vector, which must
    // outlive the process call.
    std::vector<float> block(2 * 16, 0.0f);
    AudioBlock view{block.data(), 16, 2};
    node->process(view, 16); // the line follows the latency at the node's next block
    EXPECT_EQ(node->applied_delay(), c.delay);
}

INSTANTIATE_TEST_SUITE_P(Table, EngineLatencyTestValues,
                         ::testing::Values(LatencyValueCase{{"negative"}, -5, 0, 0},
                                           LatencyValueCase{{"plain"}, 300, 300, 300},
                                           LatencyValueCase{{"beyond_line"}, 20000, 20000, 16384}),
                         test::CaseName{});

// An impulse through latency-test nodes of several latencies and a dry path arrives at the
// master once, all paths together, after the largest latency.
TEST(EngineClips, LatencyTestNodesAreCompensatedAgainstTheDryPath) {
    constexpr std::uint64_t kImpulseAt = 40;
    const std::vector<std::int32_t> latencies = {0, 100, 333, 1000};
    AudioEngine engine;
    engine._adopt_node_for_test(std::make_unique<test::ImpulseNode>(3600, kImpulseAt, 0.25f));
    engine.graph().connect(3600, AudioEngine::kMasterStripId); // the dry path
    // The four nodes take ids 10 to 13, which lie in the open range below the buses.
    std::uint32_t id = 10;
    for (const std::int32_t latency : latencies) {
        engine.create_latency_test_node(id, latency);
        engine.graph().connect(3600, static_cast<std::int32_t>(id));
        engine.graph().connect(static_cast<std::int32_t>(id), AudioEngine::kMasterStripId);
        ++id;
    }
    // Runs after the last connect, because the delays are worked out from the paths that exist at
    // that moment; an edge added later would not be compensated.
    engine.solve_and_apply_pdc();
    std::vector<float> left;
    // Eight blocks of 256 give 2048 frames, enough for the expected arrival at 1040, which falls
    // in the fifth block.
    for (int block = 0; block < 8; ++block) {
        const std::vector<float> out = engine.render_test_block(256);
        for (std::size_t i = 0; i < out.size(); i += 2)
            left.push_back(out[i]);
    }
    // Collects every non-zero sample. Without compensation there would be four of them, at 40,
    // 140, 373 and 1040, with the dry path and the zero-latency node together at 40.
    std::vector<std::size_t> sounding;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (left[i] != 0.0f)
            sounding.push_back(i);
    }
    ASSERT_EQ(sounding.size(), 1u) << "the paths arrived apart";
    EXPECT_EQ(sounding[0], kImpulseAt + 1000);
}

// --- gates and warp without a stream: applied at once on the calling thread -------------

TEST(EngineClips, GatesNameTheAudibleSetAndRefuseUnknownIds) {
    AudioEngine engine;
    const std::int32_t a = make_clip(engine);
    const std::int32_t b = make_clip(engine);
    // A live node that is not a clip, so the refusal below is about the kind of node and not about
    // a missing id.
    engine.create_latency_test_node(8, 0);

    // The same clip is named twice; duplicates are accepted and count as one publication.
    const std::int32_t only_a[] = {a, a};
    EXPECT_TRUE(engine.cmd_publish_audio_clip_gates(only_a));
    EXPECT_EQ(engine.audio_clip_gate_generation(), 1u);
    EXPECT_TRUE(engine.audio_file_node(static_cast<std::uint32_t>(a))->audible());
    EXPECT_FALSE(engine.audio_file_node(static_cast<std::uint32_t>(b))->audible());
    // With no stream there is no ramp to wait for: the gain is already at zero when the command
    // returns.
    EXPECT_EQ(engine.audio_file_node(static_cast<std::uint32_t>(b))->audibility_gain(), 0.0f);

    // One valid clip and one foreign id. The list is refused as a whole, so the valid clip stays
    // gated off and the generation does not move.
    const std::int32_t with_unknown[] = {b, 8};
    EXPECT_FALSE(engine.cmd_publish_audio_clip_gates(with_unknown));
    EXPECT_EQ(engine.audio_clip_gate_generation(), 1u);
    EXPECT_FALSE(engine.audio_file_node(static_cast<std::uint32_t>(b))->audible());
    EXPECT_EQ(engine.clip_gates_pending(), PublicationState::Idle);

    // An empty list is a valid audible set: it gates every clip off and counts as a new
    // generation.
    EXPECT_TRUE(engine.cmd_publish_audio_clip_gates({}));
    EXPECT_FALSE(engine.audio_file_node(static_cast<std::uint32_t>(a))->audible());
    EXPECT_EQ(engine.audio_clip_gate_generation(), 2u);
}

TEST(EngineClips, WarpCommandFindsOnlyClips) {
    AudioEngine engine;
    const std::int32_t clip = make_clip(engine, std::vector<float>(48000, 0.5f));
    // Maps the clip's 4 beats onto 1 second of source, which is all that 48000 samples at 48 kHz
    // hold.
    const WarpAnchor anchors[] = {{0.0, 0.0}, {4.0, 1.0}};
    // No clip has this id, so the command returns false and the generation stays at 0.
    EXPECT_FALSE(engine.cmd_set_clip_warp(1999, anchors, false, 0.0));
    EXPECT_EQ(engine.clip_warp_generation(), 0u);
    EXPECT_TRUE(engine.cmd_set_clip_warp(static_cast<std::uint32_t>(clip), anchors, false, 0.0));
    EXPECT_EQ(engine.clip_warp_generation(), 1u);
    AudioFileNode* node = engine.audio_file_node(static_cast<std::uint32_t>(clip));
    EXPECT_TRUE(node->has_warp());
    EXPECT_EQ(node->warp_anchor_count(), 2u);
    // An empty anchor list removes the warp, even with the stretch flag set, and still counts as a
    // change, so the generation goes to 2.
    EXPECT_TRUE(engine.cmd_set_clip_warp(static_cast<std::uint32_t>(clip), {}, true, 0.0));
    EXPECT_FALSE(node->has_warp());
    EXPECT_EQ(engine.clip_warp_generation(), 2u);
}

} // namespace
} // namespace sorvel
