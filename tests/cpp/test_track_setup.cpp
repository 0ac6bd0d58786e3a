// Tracks and their samplers in the engine: set-up, the prepared set, strip growth, the MIDI
// channel map, bank selection and loading, and the refusals.
#include "engine/core/audio_engine.h"
#include "engine/nodes/channel_fx_node.h"
#include "engine/nodes/channel_strip.h"
#include "engine/nodes/sfizz_node.h"
#include "tests/cpp/fixtures/sampler_node_bank.h"
#include "tests/cpp/fixtures/sfz_bank.h"
#include "tests/cpp/fixtures/track_banks.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorvel {
namespace {

using test::TrackBanks;

// A node is identified by its numeric id alone, so one lookup covers samplers, strips, effect
// nodes and the preview alike.
bool in_graph(AudioEngine& engine, std::int32_t id) {
    return engine.graph().find_node(id) != nullptr;
}

// Direction counts: an edge from the strip to the sampler would not satisfy a check for sampler to
// strip.
bool has_edge(AudioEngine& engine, std::int32_t from, std::int32_t to) {
    for (const Connection& c : engine.graph().connections())
        if (c.source_id == from && c.dest_id == to)
            return true;
    return false;
}

template <class Fn>
void expect_invalid_argument(Fn&& fn, const char* message) {
    // The failure line is reached only when fn returns normally. An exception of another type is
    // not caught here, so it leaves the helper and googletest reports it against the running test.
    try {
        fn();
        ADD_FAILURE() << "no exception; expected: " << message;
    } catch (const std::invalid_argument& e) {
        // The whole text is compared, so rewording a message in the engine means changing the
        // expectation too.
        EXPECT_STREQ(e.what(), message);
    }
}

// --- sixteen tracks, one bank each -----------------------------------------------------

// Each track plays its own bank through its own strip: a note on MIDI channel k reaches only
// track k, whose constant sample sets the output level.
TEST(TrackSetup, SixteenTracksSoundOnTheirOwnChannels) {
    TrackBanks banks(16);
    AudioEngine engine;
    // Strips come first because the channels below are set on them, and the set-up then builds the
    // channel map that is checked further down.
    engine.set_channel_strip_count(16);
    for (std::uint64_t i = 0; i < 16; ++i)
        engine.channel_strip(i)->set_midi_channel(static_cast<std::int32_t>(i));
    // The empty mask gives every track a sampler, and path i of the list goes to track i.
    engine.setup_track_nodes(16, {}, banks.paths());

    EXPECT_EQ(engine.active_track_count(), 16u);
    // Once tracks own the sound, the global preview sampler is gone, both as a pointer and as a
    // graph node.
    EXPECT_EQ(engine.sfizz_node(), nullptr);
    EXPECT_FALSE(in_graph(engine, AudioEngine::kGlobalSamplerId));
    for (std::int32_t i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(engine.channel_track_map()[static_cast<std::size_t>(i)], i);
        // Each track is a chain of three ids at fixed offsets. Track 3, for example, runs 2003
        // (sampler) to 2503 (effects) to 1503 (strip) and then to the master.
        EXPECT_TRUE(has_edge(engine, 2000 + i, 2500 + i));
        EXPECT_TRUE(has_edge(engine, 2500 + i, 1500 + i));
        EXPECT_TRUE(has_edge(engine, 1500 + i, AudioEngine::kMasterStripId));
        SfizzNode* sampler = engine.track_sfizz_node(static_cast<std::uint64_t>(i));
        ASSERT_NE(sampler, nullptr);
        EXPECT_EQ(sampler->id, 2000 + i);
        EXPECT_EQ(sampler->sfz_path(), banks.path(static_cast<std::size_t>(i)));
    }

    std::vector<float> levels;
    for (int k = 0; k < 16; ++k) {
        engine.dispatch_scheduled_event(test::midi_event(EventType::NoteOn, 60, 127, k), 0);
        // The first block is rendered and thrown away, so the level is read from a second block,
        // after the start of the note.
        engine.render_test_block(256);
        const std::vector<float> out = engine.render_test_block(256);
        // Blocks are interleaved stereo, so the second value from the end is the left sample of
        // the last frame: index 510 of 512 for 256 frames.
        levels.push_back(out[out.size() - 2]);
        engine.dispatch_scheduled_event(test::midi_event(EventType::NoteOff, 60, 0, k), 0);
        engine.render_test_block(256);
        const std::vector<float> quiet = engine.render_test_block(256);
        // The level must be exactly zero before the next note, or what is left of track k would
        // add to the level measured for track k + 1.
        EXPECT_EQ(quiet[quiet.size() - 2], 0.0f) << "track " << k << " keeps sounding";
    }
    // This guards the divisions below, which all use the first level as their base.
    ASSERT_GT(levels[0], 0.0f);
    // Comparing ratios cancels whatever gain the tracks have in common, so the test depends on the
    // sample values and not on the engine's output scaling.
    for (std::size_t k = 0; k < levels.size(); ++k)
        EXPECT_NEAR(levels[k] / levels[0], TrackBanks::value(k) / TrackBanks::value(0), 1e-3)
            << "track " << k;
}

// --- set-up shapes ---------------------------------------------------------------------

struct SetupCase : test::NamedCase {
    std::uint64_t strips;           // set_channel_strip_count before the set-up
    std::uint64_t count;            // tracks set up
    std::vector<std::uint8_t> mask; // sfz_mask
    // In the table this is the smaller of strips and count: 2 strips and 4 tracks give 2.
    std::uint64_t wired;            // tracks wired strip -> master
    // It needs one entry for each of the count tracks, since the test indexes it by track number.
    std::vector<bool> has_sampler;  // per track
};

class TrackSetupShapes : public ::testing::TestWithParam<SetupCase> {};

// Wiring and samplers are checked independently: the strip count decides which tracks reach the
// master, the mask decides which get a sampler.
TEST_P(TrackSetupShapes, WireWhatTheStripsAndMaskAllow) {
    const SetupCase& c = GetParam();
    AudioEngine engine;
    engine.set_channel_strip_count(c.strips);
    engine.setup_track_nodes(c.count, c.mask, {});
    EXPECT_EQ(engine.active_track_count(), c.count);
    for (std::uint64_t i = 0; i < c.count; ++i) {
        SCOPED_TRACE(i);
        const auto t = static_cast<std::int32_t>(i);
        // Tracks are wired from the lowest index up, so the comparison with wired gives the
        // expected answer for each one.
        EXPECT_EQ(has_edge(engine, 1500 + t, AudioEngine::kMasterStripId), i < c.wired);
        EXPECT_EQ(engine.track_sfizz_node(i) != nullptr, static_cast<bool>(c.has_sampler[i]));
        EXPECT_EQ(in_graph(engine, 2000 + t), static_cast<bool>(c.has_sampler[i]));
        // A sampler without a strip still exists in the graph but has no edge to an effect node.
        // With 2 strips and 4 tracks, nodes 2002 and 2003 are present and unconnected.
        if (c.has_sampler[i]) {
            EXPECT_EQ(has_edge(engine, 2000 + t, 2500 + t), i < c.wired);
        }
    }
    // The index one past the last track gives null and not a stale sampler.
    EXPECT_EQ(engine.track_sfizz_node(c.count), nullptr);
}

// A mask may be shorter than the track count. In the last case {0} switches off track 0, and
// tracks 1 and 2, which have no entry, get samplers.
INSTANTIATE_TEST_SUITE_P(
    Shapes, TrackSetupShapes,
    ::testing::Values(SetupCase{{"AllWired"}, 3, 3, {}, 3, {true, true, true}},
                      SetupCase{{"MoreTracksThanStrips"}, 2, 4, {}, 2, {true, true, true, true}},
                      SetupCase{{"MaskOfZeros"}, 3, 3, {0, 0, 0}, 3, {false, false, false}},
                      SetupCase{{"ShortMaskDefaultsToSampler"}, 3, 3, {0}, 3, {false, true, true}}),
    test::CaseName{});

TEST(TrackSetup, CountZeroRemovesEveryTrackNodeAndGivesTheAudioBackToThePreview) {
    test::NodeBank bank;
    const std::string sfz = bank.first();
    AudioEngine engine;
    // With no tracks set up, loading a bank creates the preview sampler, which is what the set-up
    // below takes away.
    ASSERT_TRUE(engine.cmd_load_sfz_bank(sfz));
    ASSERT_NE(engine.sfizz_node(), nullptr);
    engine.set_channel_strip_count(2);
    engine.setup_track_nodes(2, {}, {});
    EXPECT_EQ(engine.sfizz_node(), nullptr);
    // The selection outlives the preview, and tracks set up without paths of their own load it.
    EXPECT_EQ(engine.selected_sfz_path(), sfz);
    ASSERT_NE(engine.track_sfizz_node(1), nullptr);
    EXPECT_EQ(engine.track_sfizz_node(1)->sfz_path(), sfz);

    engine.setup_track_nodes(0, {}, {});
    EXPECT_EQ(engine.active_track_count(), 0u);
    EXPECT_EQ(engine.track_sfizz_node(0), nullptr);
    // Setting up zero tracks also drops the strips, which set_channel_strip_count alone does not
    // do when given a smaller number.
    EXPECT_EQ(engine.channel_strip_count(), 0u);
    for (std::int32_t id : {1500, 1501, 2000, 2001, 2500, 2501})
        EXPECT_FALSE(in_graph(engine, id)) << id;
    // The preview was deleted by the first set-up; ensuring it brings the bank back.
    EXPECT_TRUE(engine.cmd_ensure_preview_sfizz());
    ASSERT_NE(engine.sfizz_node(), nullptr);
    EXPECT_EQ(engine.sfizz_node()->sfz_path(), sfz);
    // The preview has no strip or effect node of its own: it feeds the master directly.
    EXPECT_TRUE(has_edge(engine, AudioEngine::kGlobalSamplerId, AudioEngine::kMasterStripId));
}

TEST(TrackSetup, HighestTrackWinsASharedMidiChannel) {
    AudioEngine engine;
    engine.set_channel_strip_count(4);
    engine.channel_strip(1)->set_midi_channel(5);
    engine.channel_strip(3)->set_midi_channel(5);
    engine.channel_strip(2)->set_midi_channel(16); // outside 0-15: listens on nothing
    // The mask of zeros leaves out the samplers, as the channel map comes from the strips'
    // settings and needs none.
    engine.setup_track_nodes(4, {0, 0, 0, 0}, {});
    const auto& map = engine.channel_track_map();
    // Tracks 1 and 3 both listen on channel 5, and the map has room for one track per channel, so
    // the higher index takes it.
    EXPECT_EQ(map[5], 3);
    // Strip 0 was given no channel above, yet it answers on channel 0.
    EXPECT_EQ(map[0], 0);
    for (std::size_t c = 1; c < 16; ++c)
        if (c != 5) {
            // -1 marks a channel with no track. Channel 1 is among them, since track 1 moved to
            // channel 5.
            EXPECT_EQ(map[c], -1) << c;
        }
}

TEST(TrackSetup, StripCountOnlyGrows) {
    AudioEngine engine;
    engine.set_channel_strip_count(3);
    ChannelStrip* first = engine.channel_strip(0);
    // Asking for fewer strips is accepted without effect, so pointers such as first stay valid.
    engine.set_channel_strip_count(1);
    EXPECT_EQ(engine.channel_strip_count(), 3u);
    EXPECT_EQ(engine.channel_strip(0), first);
    EXPECT_EQ(engine.channel_strip(3), nullptr);
    // Effect nodes and strips are created in pairs, with the same index added to their base ids,
    // 2500 and 1500.
    EXPECT_EQ(engine.channel_fx_node(2)->id, 2502);
    EXPECT_EQ(engine.channel_strip(2)->id, 1502);
}

// A matching preparation is consumed by the set-up; a second set-up with the same arguments
// keeps the same samplers and reloads nothing.
TEST(TrackSetup, PreparedSetIsConsumedAndUnchangedSamplersAreKept) {
    TrackBanks banks(3);
    AudioEngine engine;
    // Preparation works without any strips, so it can run before the engine is laid out for the
    // new tracks.
    ASSERT_TRUE(engine.prepare_track_nodes(3, {}, banks.paths()));
    EXPECT_EQ(engine.prepared_track_count(), 3u);
    EXPECT_TRUE(engine.prepared_tracks_match(3, {}, banks.paths()));
    // The set matches on the arguments it was prepared with, so a different mask is enough to make
    // it unusable.
    EXPECT_FALSE(engine.prepared_tracks_match(3, {1}, banks.paths()));
    engine.set_channel_strip_count(3);
    engine.cmd_setup_track_nodes(3, {}, banks.paths());
    // UINT64_MAX stands for no prepared set, which keeps it apart from a set prepared for zero
    // tracks.
    EXPECT_EQ(engine.prepared_track_count(), UINT64_MAX); // discarded after the switch
    std::vector<SfizzNode*> samplers;
    for (std::uint64_t i = 0; i < 3; ++i) {
        samplers.push_back(engine.track_sfizz_node(i));
        ASSERT_NE(samplers.back(), nullptr);
        EXPECT_EQ(samplers.back()->sfz_path(), banks.path(i));
    }
    // Nothing needs preparing for samplers that already hold their files.
    ASSERT_TRUE(engine.prepare_track_nodes(3, {}, banks.paths()));
    engine.cmd_setup_track_nodes(3, {}, banks.paths());
    // Comparing pointers and not just paths shows that the samplers were kept, not rebuilt with
    // the same files.
    for (std::uint64_t i = 0; i < 3; ++i)
        EXPECT_EQ(engine.track_sfizz_node(i), samplers[i]);
}

TEST(TrackSetup, RecycledSamplersArePooledUpTo128) {
    AudioEngine engine;
    // 130 is two more than the pool holds. It is also above the limit of 64 for prepared tracks,
    // which does not apply to a direct set-up.
    engine.setup_track_nodes(130, {}, {});
    engine.setup_track_nodes(0, {}, {});
    EXPECT_EQ(engine.retired_sampler_count(), 130u);
    // Removed samplers stay in the retired list until this call. It empties the list of 130, and
    // 128 of them end up in the pool.
    engine.discard_prepared_sfz_nodes();
    EXPECT_EQ(engine.retired_sampler_count(), 0u);
    EXPECT_EQ(engine.sampler_pool_size(), 128u);
}

// --- refusals --------------------------------------------------------------------------

TEST(TrackSetup, CountsAboveTheLimitsAreRefusedAndChangeNothing) {
    TrackBanks banks(1);
    AudioEngine engine;
    // A set is prepared first so that the checks after the refusals can show that it survived
    // them.
    ASSERT_TRUE(engine.prepare_track_nodes(1, {}, banks.paths()));
    expect_invalid_argument([&] { engine.set_channel_strip_count(501); },
                            "AudioEngine supports at most 500 tracks");
    expect_invalid_argument([&] { engine.setup_track_nodes(501, {}, {}); },
                            "AudioEngine supports at most 500 tracks");
    // Preparing has its own, lower limit: 65 is refused here although a set-up takes up to 500.
    expect_invalid_argument([&] { engine.prepare_track_nodes(65, {}, {}); },
                            "AudioEngine supports at most 64 prepared track nodes");
    EXPECT_EQ(engine.prepared_track_count(), 1u); // the earlier set stays
    EXPECT_EQ(engine.channel_strip_count(), 0u);
    EXPECT_EQ(engine.active_track_count(), 0u);
    engine.setup_track_nodes(500, {}, {}); // the limit itself is accepted
    EXPECT_EQ(engine.active_track_count(), 500u);
}

// --- banks -----------------------------------------------------------------------------

struct BadBankCase : test::NamedCase {
    // Each case supplies a function that builds its bad bank inside the test's own temporary
    // directory.
    std::string (*write)(const test::TempDir& dir); // returns the bank's path
};

// Nothing is written: the returned path simply does not exist.
std::string missing_bank(const test::TempDir& dir) {
    return dir.file("missing.sfz");
}
// The path exists and has the right extension, so a mere existence check would accept it.
std::string directory_bank(const test::TempDir& dir) {
    std::filesystem::create_directory(dir.file("folder.sfz"));
    return dir.file("folder.sfz");
}
std::string self_including_bank(const test::TempDir& dir) {
    // The file includes itself twice, so without a limit the expansion would double at each level:
    // 2, 4, 8 inclusions and so on.
    test::write_text(dir.file("loop.sfz"), "#include \"loop.sfz\"\n#include \"loop.sfz\"\n");
    return dir.file("loop.sfz");
}

class BadBank : public ::testing::TestWithParam<BadBankCase> {};

// A bank that cannot load fails the switch and leaves every sampler on its instrument.
TEST_P(BadBank, LeavesThePreviousInstrumentPlaying) {
    TrackBanks banks(2);
    test::TempDir dir;
    const std::string bad = GetParam().write(dir);
    AudioEngine engine;
    engine.set_channel_strip_count(2);
    engine.setup_track_nodes(2, {}, banks.paths());
    SfizzNode* sampler = engine.track_sfizz_node(1);
    // The selection is noted after the set-up and before the failed loads, so that the comparison
    // below covers those loads alone.
    const std::string before = engine.selected_sfz_path();

    EXPECT_FALSE(engine.cmd_load_sfz_bank(bad));
    // The main bank is good here and just track 1 gets the bad one: a single failure refuses the
    // whole switch.
    EXPECT_FALSE(engine.cmd_load_sfz_bank(banks.path(0), {"", bad}));
    EXPECT_EQ(engine.track_sfizz_node(1), sampler);
    EXPECT_TRUE(sampler->is_loaded());
    EXPECT_EQ(sampler->sfz_path(), banks.path(1));
    EXPECT_EQ(engine.track_sfizz_node(0)->sfz_path(), banks.path(0));
    EXPECT_EQ(engine.selected_sfz_path(), before);
    // The generation counts publications, so zero shows that neither attempt reached the samplers.
    EXPECT_EQ(engine.sfz_publication_generation(), 0u);
    EXPECT_FALSE(engine.cmd_select_sfz_bank(bad));
}

INSTANTIATE_TEST_SUITE_P(Banks, BadBank,
                         ::testing::Values(BadBankCase{{"Missing"}, &missing_bank},
                                           BadBankCase{{"Directory"}, &directory_bank},
                                           BadBankCase{{"SelfIncluding"}, &self_including_bank}),
                         test::CaseName{});

// A bank switch keeps the sampler objects: each adopts its new instrument, and the selected
// bank changes with the publication.
TEST(SfzBanks, LoadReplacesInstrumentsInTheSameSamplers) {
    TrackBanks banks(2);
    TrackBanks next(2, "ü_nächste"); // non-ASCII folder and file names load too
    AudioEngine engine;
    engine.set_channel_strip_count(2);
    engine.setup_track_nodes(2, {}, {});
    // This pointer is compared after the last load to show that the sampler object itself was
    // kept.
    SfizzNode* first = engine.track_sfizz_node(0);
    ASSERT_TRUE(engine.cmd_load_sfz_bank(banks.path(0), {"", banks.path(1)}));
    EXPECT_EQ(engine.sfz_publication_generation(), 1u);
    EXPECT_EQ(engine.selected_sfz_path(), banks.path(0));
    EXPECT_EQ(engine.track_sfizz_node(1)->sfz_path(), banks.path(1));

    // Already loaded everywhere: nothing is published.
    ASSERT_TRUE(engine.cmd_load_sfz_bank(banks.path(0), {"", banks.path(1)}));
    EXPECT_EQ(engine.sfz_publication_generation(), 1u);

    // Without a list of paths, the one bank goes to the tracks, track 0 included.
    ASSERT_TRUE(engine.cmd_load_sfz_bank(next.path(1)));
    EXPECT_EQ(engine.sfz_publication_generation(), 2u);
    EXPECT_EQ(engine.track_sfizz_node(0), first);
    EXPECT_EQ(first->sfz_path(), next.path(1));
    EXPECT_EQ(engine.selected_sfz_path(), next.path(1));
}

struct SelectCase : test::NamedCase {
    bool with_tracks;
    // When false, the test appends ".gone" to a real path so that it names no file.
    bool readable;
    // This wins over readable: the path is then empty whatever the other field says.
    bool empty;
    bool result;
    // An empty text is expected after a success, which must also wipe the reason left by an
    // earlier refusal.
    const char* refusal;
};

class SelectBank : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectBank, RefusesWithAReason) {
    const SelectCase& c = GetParam();
    TrackBanks banks(1);
    AudioEngine engine;
    // The track is set up with its sampler masked off, which shows that the existence of a track
    // is enough to refuse, with or without a sampler.
    if (c.with_tracks)
        engine.setup_track_nodes(1, {0}, {});
    ASSERT_FALSE(engine.cmd_select_sfz_bank("")); // a refusal first, which success clears
    const std::string path = c.empty ? "" : c.readable ? banks.path(0) : banks.path(0) + ".gone";
    EXPECT_EQ(engine.cmd_select_sfz_bank(path), c.result);
    EXPECT_EQ(engine.select_sfz_bank_refusal(), c.refusal);
    EXPECT_EQ(engine.selected_sfz_path(), c.result ? path : "");
    // Selecting loads nothing.
    EXPECT_FALSE(engine.sfizz_node() && engine.sfizz_node()->is_loaded());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, SelectBank,
    ::testing::Values(SelectCase{{"Readable"}, false, true, false, true, ""},
                      SelectCase{{"Empty"}, false, true, true, false, "empty_path"},
                      SelectCase{{"NotReadable"}, false, false, false, false, "bank_not_readable"},
                      SelectCase{
                          {"TracksExist"}, true, true, false, false, "tracks_already_exist"}),
    test::CaseName{});

struct DefaultBankCase : test::NamedCase {
    const char* suffix; // appended to the base directory
};

class DefaultBankPath : public ::testing::TestWithParam<DefaultBankCase> {};

TEST_P(DefaultBankPath, JoinsWithOneSlash) {
    TrackBanks banks(1);
    test::TempDir base;
    // The loader is given just a base directory and finds the bank at a fixed place below it, so
    // the test builds that layout.
    std::filesystem::create_directories(base.file("resources/sfz"));
    std::filesystem::copy_file(banks.path(0), base.file("resources/sfz/default_gm.sfz"));
    // The sample goes beside the copied bank under its own file name, as the bank's text is copied
    // unchanged.
    std::filesystem::copy_file(banks.sample(0),
                               base.file("resources/sfz/") +
                                   std::filesystem::path(banks.sample(0)).filename().string());
    AudioEngine engine;
    ASSERT_TRUE(engine.load_default_sfz(base.path() + GetParam().suffix));
    // The stored path shows the join: a base without a trailing slash gets one, and a base that
    // ends in one does not get a second.
    EXPECT_EQ(engine.selected_sfz_path(), base.path() + GetParam().suffix +
                                              (std::string(GetParam().suffix).empty() ? "/" : "") +
                                              "resources/sfz/default_gm.sfz");
}

INSTANTIATE_TEST_SUITE_P(Bases, DefaultBankPath,
                         ::testing::Values(DefaultBankCase{{"NoSlash"}, ""},
                                           DefaultBankCase{{"Slash"}, "/"}),
                         test::CaseName{});

} // namespace
} // namespace sorvel
