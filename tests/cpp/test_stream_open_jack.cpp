// Stream requests, open and replace on a private JACK server (48000 Hz, 256-frame periods):
// the device rate is the server's, a request at another rate is negotiated to it, and a
// replace opens the new client beside the running one.
#include "engine/core/audio_engine.h"
#include "engine/devices/audio_library.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

#include <memory>

namespace sorvel {
namespace {

class JackStreamOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (AudioLibrary::instance().backend_pinned())
            GTEST_SKIP() << "an earlier test in this process set a stream aside";
        test::install_alsa_null_config(::testing::TempDir());
        ASSERT_TRUE(server_.start()) << server_.error();
        engine_ = std::make_unique<AudioEngine>();
        // No graph workers at adoption: their start has a fixed 500 ms deadline that a loaded
        // machine can miss, and these tests are about the stream.
        engine_->set_graph_worker_count(0);
        engine_->initialize();
        device_ = test::jack_output_device();
        ASSERT_GE(device_, 0);
    }
    void TearDown() override {
        engine_.reset(); // closes the stream before the server stops
        if (server_.running()) {
            EXPECT_TRUE(server_.stop()) << "a stream is still open on the server";
        }
    }
    StreamRequestArgs args(double rate, std::int32_t frames = 256) const {
        StreamRequestArgs a;
        a.device_index = device_;
        a.sample_rate = rate;
        a.frames_per_buffer = frames;
        return a;
    }

    test::JackServer server_;
    std::unique_ptr<AudioEngine> engine_;
    int device_ = -1;
};

TEST_F(JackStreamOpenTest, ProbeRunsAtTheServerRateAndNegotiatesOtherRates) {
    const StreamProbeResult at_server = engine_->probe_stream(args(48000.0));
    ASSERT_TRUE(at_server.supported) << at_server.error_code << ": " << at_server.error_message;
    EXPECT_EQ(at_server.host_api_type, "jack");
    EXPECT_EQ(at_server.mode, "jack");
    EXPECT_EQ(at_server.device_sample_rate, 48000.0);
    EXPECT_FALSE(at_server.rate_negotiated);
    EXPECT_EQ(at_server.wasapi_flags, 0u);

    const StreamProbeResult other = engine_->probe_stream(args(44100.0));
    ASSERT_TRUE(other.supported) << other.error_code << ": " << other.error_message;
    EXPECT_EQ(other.requested_sample_rate, 44100.0);
    EXPECT_EQ(other.device_sample_rate, 48000.0);
    EXPECT_TRUE(other.rate_negotiated);

    StreamRequestArgs wasapi = args(48000.0);
    wasapi.mode = "shared";
    const StreamProbeResult refused = engine_->probe_stream(wasapi);
    EXPECT_EQ(refused.error_code, "backend_mode_mismatch");
    EXPECT_EQ(refused.error_message, "A JACK device requires Auto or JACK mode");
}

TEST_F(JackStreamOpenTest, OpenRunsAndReplaceOpensBesideTheRunningStream) {
    const StreamOpenResult opened = engine_->open_stream(args(44100.0));
    ASSERT_TRUE(opened.success);
    EXPECT_EQ(opened.effective_sample_rate, 48000.0);
    EXPECT_TRUE(opened.rate_negotiated);
    EXPECT_GT(opened.output_latency_seconds, 0.0);
    EXPECT_EQ(engine_->sample_rate(), 48000.0);
    engine_->start();
    ASSERT_TRUE(
        test::StreamProbe::wait_until([&] { return engine_->callback_epoch() >= 5; }, 20000));
    EXPECT_FALSE(engine_->stream_state().callback_geometry_pending);

    const StreamOpenResult replaced = engine_->replace_stream(args(48000.0, 512));
    ASSERT_TRUE(replaced.success) << replaced.error_code << ": " << replaced.error_message;
    EXPECT_TRUE(replaced.used_parallel_open);
    EXPECT_TRUE(replaced.is_running);
    EXPECT_FALSE(replaced.rate_negotiated);
    EXPECT_EQ(engine_->engine_block_frames(), 512);
    const std::uint64_t epoch = engine_->callback_epoch();
    EXPECT_TRUE(test::StreamProbe::wait_until(
        [&] { return engine_->callback_epoch() >= epoch + 5; }, 20000));
    EXPECT_EQ(AudioLibrary::instance().open_stream_count(), 1);
    EXPECT_FALSE(engine_->stream_died());
    engine_->stop();
    EXPECT_FALSE(engine_->get_device_events().stream_died);
}

} // namespace
} // namespace sorvel
