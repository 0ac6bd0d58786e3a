// A render of the whole mix hears what the graph's output plays live: the master strip and
// every other node that ends the graph, whatever routed it there. The file equals the same
// project run block by block through test blocks, also when a track strip, a clip or a node
// fed by a track is routed away from the master.
#include "engine/core/audio_engine.h"
#include "engine/core/offline_render_factory.h"
#include "tests/cpp/fixtures/test_nodes.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/temp_dir.h"
#include "tests/cpp/support/wav_take.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sorvel {
namespace {

constexpr double kRate = 44100.0; // the engine's rate before any stream
constexpr std::int32_t kTracks = 2;
constexpr std::int32_t kLeafId = 3900; // a test node a case may end the graph with

// Where the second clip's sound leaves the graph, apart from the master.
struct RoutingCase : test::NamedCase {
    // Track of the second clip (-1: none, wired to the master).
    std::int32_t saw_track;
    std::function<void(AudioEngine&, std::int32_t saw_clip)> reroute;
};

// Two tracks; a stereo sine on track 0 from beat 0.25, a mono saw from beat 1.5 (on
// `saw_track`), apart in time so that each is heard alone; then the case's rerouting.
void build_project(AudioEngine& engine, const RoutingCase& c) {
    engine._install_track_nodes_for_test(kTracks);
    std::vector<float> sine(2 * 30000);
    for (std::size_t i = 0; i < 30000; ++i)
        sine[2 * i] = sine[2 * i + 1] =
            static_cast<float>(0.3 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / kRate));
    std::vector<float> saw(20000);
    for (std::size_t i = 0; i < saw.size(); ++i)
        saw[i] = static_cast<float>((i % 100) / 100.0 - 0.5) * 0.4f;
    engine.create_audio_file_node(sine, 2, 44100, 0.25, 1.0, 0.0, 0.8f, 0);
    const std::int32_t saw_clip =
        engine.create_audio_file_node(saw, 1, 44100, 1.5, 0.75, 0.0, 1.0f, c.saw_track);
    c.reroute(engine, saw_clip);
}

class OfflineRenderMixOutputs : public ::testing::TestWithParam<RoutingCase> {};

// Catches a render whose mix started from the master strip alone: a node that live play hears
// beside the master (a track strip, a clip or a node routed to no other node) was missing
// from the file, which still reported success. The file now equals the live blocks sample for
// sample, and the saw is in it.
TEST_P(OfflineRenderMixOutputs, FileEqualsTheLiveBlocksWithEveryLeafHeard) {
    const RoutingCase& c = GetParam();
    AudioEngine offline_engine;
    build_project(offline_engine, c);
    auto renderer = offline_renderer_from_engine(offline_engine);
    RenderConfig config;
    config.output_path = test::process_temp_dir().file("mix_outputs_" + c.name + ".wav");
    config.tail_seconds = 0.1;
    const RenderResult result = renderer->render(config, {});
    ASSERT_TRUE(result.success) << result.error;
    int channels = 0;
    const std::vector<float> file = test::read_take(config.output_path, channels);
    ASSERT_EQ(channels, 2);
    ASSERT_EQ(static_cast<std::int64_t>(file.size()), 2 * result.total_frames);

    AudioEngine live_engine;
    build_project(live_engine, c);
    live_engine.cmd_play();
    std::vector<float> live;
    while (live.size() < file.size()) {
        const std::vector<float> block = live_engine.render_test_block(512);
        live.insert(live.end(), block.begin(), block.end());
    }
    live.resize(file.size());

    // The saw alone: from beat 1.5 (33075 frames at 120 bpm) for 0.75 beats.
    float saw_peak = 0.0f;
    for (std::size_t f = 34000; f < 48000 && 2 * f < file.size(); ++f)
        saw_peak = std::max(saw_peak, std::abs(live[2 * f]));
    ASSERT_GT(saw_peak, 0.05f) << "live play does not hear the saw: the case shows nothing";
    for (std::size_t i = 0; i < file.size(); ++i)
        ASSERT_EQ(file[i], live[i]) << "frame " << i / 2;
}

INSTANTIATE_TEST_SUITE_P(
    Table, OfflineRenderMixOutputs,
    ::testing::Values(RoutingCase{{"TrackStripRoutedToNoNode"},
                                  1,
                                  [](AudioEngine& e, std::int32_t) {
                                      e.graph().disconnect(AudioEngine::kStripIdBase + 1,
                                                           AudioEngine::kMasterStripId);
                                  }},
                      RoutingCase{{"ClipRoutedToNoNode"},
                                  -1,
                                  [](AudioEngine& e, std::int32_t clip) {
                                      e.graph().disconnect(clip, AudioEngine::kMasterStripId);
                                  }},
                      RoutingCase{{"TrackStripIntoANodeThatEndsTheGraph"},
                                  1,
                                  [](AudioEngine& e, std::int32_t) {
                                      e._adopt_node_for_test(
                                          std::make_unique<test::GainNode>(kLeafId, 0.5f));
                                      e.graph().disconnect(AudioEngine::kStripIdBase + 1,
                                                           AudioEngine::kMasterStripId);
                                      e.graph().connect(AudioEngine::kStripIdBase + 1, kLeafId);
                                  }}),
    test::CaseName{});

} // namespace
} // namespace sorvel
