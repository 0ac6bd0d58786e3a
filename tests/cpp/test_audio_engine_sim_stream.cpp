// A running engine over a simulated device stream of the facade, destroyed while it runs.
#include "engine/core/audio_engine.h"
#include "engine/devices/audio_library.h"
#include "engine/platform/sim/audio_system.h"
#include "tests/cpp/support/sim_stream.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace sorvel {
namespace {

// Records, when the engine deletes it, how often the stream had finished and how many streams
// were still open.
class DeletionProbeNode final : public AudioNode {
public:
    DeletionProbeNode(const test::StreamProbe& stream, std::uint64_t& finished_seen, int& open_seen)
        : stream_(stream), finished_seen_(finished_seen), open_seen_(open_seen) {
        id = 3601;
    }
    ~DeletionProbeNode() override {
        finished_seen_ = stream_.finished_count();
        open_seen_ = AudioLibrary::instance().open_stream_count();
    }
    void process(AudioBlock&, std::uint64_t) override {}

private:
    const test::StreamProbe& stream_;
    std::uint64_t& finished_seen_;
    int& open_seen_;
};

// Destroying a running engine stops and closes its stream before any node is deleted.
// Catches a teardown that frees nodes while the device can still call back.
TEST(AudioEngineSimStream, RunningEngineDestroyedStopsTheStreamFirst) {
    test::isolate_audio_library();
    test::reset_sim_world_with_render_endpoint("{render-engine}", "Engine Speakers (Sim)");
    auto& world = sim::AudioSystem::instance();

    test::StreamProbe stream_probe;
    std::uint64_t finished_seen = 99;
    int open_seen = 99;
    auto engine = std::make_unique<AudioEngine>();
    engine->initialize();
    AudioStream* stream = test::open_sim_output_stream("Engine Speakers (Sim)",
                                                       &test::StreamProbe::callback, &stream_probe);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(
        AudioLibrary::instance().set_stream_finished_callback(stream, &test::StreamProbe::finished),
        audio_error::kNoError);
    engine->_attach_stream_for_test(stream);
    engine->_adopt_node_for_test(
        std::make_unique<DeletionProbeNode>(stream_probe, finished_seen, open_seen));
    engine->start();
    EXPECT_EQ(world.step("{render-engine}", 3), 3);
    EXPECT_EQ(stream_probe.finished_count(), 0u);

    engine.reset();
    EXPECT_EQ(finished_seen, 1u);
    EXPECT_EQ(open_seen, 0);
    world.reset();
}

} // namespace
} // namespace sorvel
