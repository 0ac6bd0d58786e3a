// Recording on a real JACK stream whose outputs are wired back to its inputs: the engine plays
// the continuity probe, and every take holds the probe signal that came back, without a frame
// lost or repeated, over exactly the frames between the reported first and last stream frames.
#include "engine/core/audio_engine.h"
#include "tests/cpp/support/jack_loopback.h"
#include "tests/cpp/support/temp_dir.h"

#include "tests/cpp/support/wav_take.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace sorvel {
namespace {

using test::read_take;

class JackRecordingTest : public test::JackDuplexEngineTest {};

// Channel c of an interleaved take.
std::vector<float> channel_of(const std::vector<float>& take, int channels, int c) {
    std::vector<float> out;
    for (std::size_t i = static_cast<std::size_t>(c); i < take.size();
         i += static_cast<std::size_t>(channels))
        out.push_back(take[i]);
    return out;
}

// Whether `take` holds the probe signal unbroken after the silence it may start with. The probe
// renders at the engine's processing rate; the start's graph-lock window sent silence that may
// come back in the take's first frames, and after it the probe runs on (it pauses during
// silence).
::testing::AssertionResult holds_the_probe_unbroken(const std::vector<float>& take, double rate,
                                                    std::uint64_t last_stream_frame) {
    std::uint64_t k0 = 0;
    while (k0 < take.size() && take[k0] == 0.0f)
        ++k0;
    if (k0 >= 8192u)
        return ::testing::AssertionFailure() << "no signal came back";
    const std::vector<float> probe =
        test::probe_signal(ContinuityProbeSettings{}, rate, 0, last_stream_frame + 8192);
    const std::uint64_t check = std::min<std::uint64_t>(2048, take.size() - k0);
    std::int64_t offset = -1;
    for (std::uint64_t p = 0; offset < 0 && p + check <= probe.size(); ++p) {
        bool same = true;
        for (std::uint64_t i = 0; same && i < check; ++i)
            same = take[k0 + i] == probe[p + i];
        if (same)
            offset = static_cast<std::int64_t>(p);
    }
    if (offset < 0)
        return ::testing::AssertionFailure() << "the take never matched the probe signal";
    for (std::uint64_t i = k0; i < take.size(); ++i)
        if (take[i] != probe[static_cast<std::uint64_t>(offset) + (i - k0)])
            return ::testing::AssertionFailure()
                   << "take frame " << i << " is " << take[i] << ", the probe's is "
                   << probe[static_cast<std::uint64_t>(offset) + (i - k0)];
    return ::testing::AssertionSuccess();
}

TEST_F(JackRecordingTest, TakesHoldTheLoopedBackSignalFrameForFrame) {
    open(true);
    if (HasFatalFailure() || IsSkipped())
        return;
    DeviceChannelLayout layout; // the device input reaches the input node, as a stream open sets
    layout.device_input_channels = 2;
    layout.input_channel_map = {0, 1};
    layout.input_enabled = true;
    layout.input_channels = 2;
    engine_->set_device_channel_layout(layout);
    engine_->set_continuity_probe_enabled(true);
    engine_->start();
    wait_callbacks(8);
    std::string why;
    ASSERT_TRUE(test::loop_stream_back(why)) << why;
    wait_callbacks(16); // the connections are in place

    // On an overloaded machine the server can run a cycle while this client is late; what comes
    // back through the loop then jumps by a block, with or without an xrun reported to the
    // callback. The recording path is deterministic, so a take whose signal breaks is made
    // again (up to five times): every take must be whole and consistent, and one must hold the
    // probe unbroken.
    std::string broken;
    bool unbroken = false;
    for (int attempt = 1; attempt <= 5 && !unbroken; ++attempt) {
        const test::TempDir take_dir;
        const std::string dir = take_dir.path() + "/";
        const std::vector<RecordingTargetSpec> targets{
            {0, 0, 1, dir + "left.wav"}, {1, 1, 1, dir + "right.wav"}, {2, 0, 2, dir + "both.wav"}};
        const std::uint64_t clock_before = engine_->stream_frame_clock();
        ASSERT_TRUE(engine_->start_multitrack_recording(targets));
        wait_callbacks(200); // about one second
        const std::vector<RecordingTargetResult> results = engine_->stop_multitrack_recording();

        const std::int64_t first = engine_->recording_first_stream_frame();
        const std::int64_t last = engine_->recording_last_stream_frame();
        ASSERT_GE(first, static_cast<std::int64_t>(clock_before));
        ASSERT_GT(last, first);
        const auto frames = static_cast<std::uint64_t>(last - first);
        std::printf("take %d: %llu frames from stream frame %lld\n", attempt,
                    static_cast<unsigned long long>(frames), static_cast<long long>(first));
        ASSERT_EQ(results.size(), 3u);
        std::vector<std::vector<float>> channel(2);
        for (const RecordingTargetResult& r : results) {
            EXPECT_TRUE(r.ok) << r.path;
            EXPECT_EQ(static_cast<std::uint64_t>(r.frames_written), frames) << r.path;
            int channels = 0;
            const std::vector<float> take = read_take(r.path, channels);
            ASSERT_EQ(channels, r.channels) << r.path;
            ASSERT_EQ(take.size(), frames * static_cast<std::uint64_t>(channels)) << r.path;
            for (int c = 0; c < channels; ++c) {
                const std::vector<float> got = channel_of(take, channels, c);
                std::vector<float>& seen = channel[static_cast<std::size_t>(r.input_channel + c)];
                if (seen.empty())
                    seen = got;
                else
                    ASSERT_EQ(got, seen)
                        << r.path << " channel " << c << " differs from another take";
            }
        }
        EXPECT_EQ(channel[1], channel[0]) << "both outputs carry the probe";

        const ::testing::AssertionResult signal = holds_the_probe_unbroken(
            channel[0], engine_->sample_rate(), static_cast<std::uint64_t>(last));
        unbroken = static_cast<bool>(signal);
        if (!unbroken) {
            std::printf("take %d: %s; recording again\n", attempt, signal.message());
            broken += std::string(signal.message()) + "; ";
        }
    }
    engine_->stop();
    EXPECT_TRUE(unbroken) << "no take held the probe unbroken: " << broken;
}

} // namespace
} // namespace sorvel
