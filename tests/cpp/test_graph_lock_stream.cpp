// The graph lock against a running stream: the wait for callbacks, its time-out on a stream
// that gets none, and lock/unlock racing real callbacks.
#include "engine/core/audio_engine.h"
#include "engine/devices/audio_library.h"
#include "engine/platform/sim/audio_system.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/sim_stream.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace sorvel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A simulated stream that runs but is never stepped: the engine sees no callback at all.
class GraphLockSimStream : public ::testing::Test {
protected:
    void SetUp() override {
        test::isolate_audio_library();
        test::reset_sim_world_with_render_endpoint("{render-lock}", "Lock Speakers (Sim)");
        engine_ = std::make_unique<AudioEngine>();
        engine_->initialize();
        AudioStream* stream = test::open_sim_output_stream("Lock Speakers (Sim)",
                                                           &test::StreamProbe::callback, &probe_);
        ASSERT_NE(stream, nullptr);
        engine_->_attach_stream_for_test(stream);
        engine_->start();
    }
    void TearDown() override {
        engine_.reset();
        sim::AudioSystem::instance().reset();
    }

    test::StreamProbe probe_;
    std::unique_ptr<AudioEngine> engine_;
};

TEST_F(GraphLockSimStream, SilentStreamTimesOutAndMarksTheStreamDied) {
    ASSERT_TRUE(engine_->is_running());
    EXPECT_FALSE(engine_->stream_died());
    const auto start = Clock::now();
    engine_->lock_audio_graph(GraphLockReason::TrackSetup, "stalled");
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, milliseconds(500));
    EXPECT_LT(waited, milliseconds(5000)); // generous: a loaded machine may be slow to return
    EXPECT_TRUE(engine_->stream_died());
    EXPECT_EQ(engine_->graph_lock_depth(), 1); // held anyway

    // A nested lock of the quiet window does not wait again.
    const auto nested = Clock::now();
    engine_->lock_audio_graph(GraphLockReason::PdcSolve, "nested");
    EXPECT_LT(Clock::now() - nested, milliseconds(400));
    engine_->unlock_audio_graph();
    engine_->unlock_audio_graph();
    const auto w = engine_->get_graph_lock_windows().at(0);
    EXPECT_GE(w.held_ms, 500.0);
    EXPECT_EQ(w.silence_callbacks, 0u);
    EXPECT_EQ(w.sample_rate, engine_->sample_rate());
}

} // namespace
} // namespace sorvel
