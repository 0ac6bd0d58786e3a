// A cancel after the last block of a long render resampled to 96 kHz ends it after about a
// tenth of a second of the render thread's work at most, whatever the render's length: no step
// after the last block prepares memory for the whole of its output before it first asks
// whether to stop. Measured in the render thread's CPU time, which a loaded machine stretches
// far less than the wall clock.
#include "engine/core/audio_engine.h"
#include "engine/core/offline_render_factory.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/temp_dir.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace sorvel {
namespace {

using namespace std::chrono_literals;

// Ten minutes: 460 MB of 96 kHz stereo floats, hundreds of times the output of the other late
// stop tests.
constexpr double kRenderSeconds = 600.0;
// Work the render thread does after its last block before the cancel: it is then inside the
// first step after the passes (the resampler).
constexpr std::chrono::nanoseconds kWorkBeforeTheCancel = 5ms;
// A tenth of a second, as a cancel promises. The address sanitizer's bookkeeping makes every
// step and the freeing of the render's buffers several times slower; its bound still lies well
// below what a fill of the whole output costs there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::nanoseconds kWorkAfterTheCancel = 1000ms;
#else
constexpr std::chrono::nanoseconds kWorkAfterTheCancel = 100ms;
#endif

std::int64_t cpu_time_ns(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct LateCancelCase : test::NamedCase {
    ResampleQuality quality;
};

class OfflineRenderLateCancel : public ::testing::TestWithParam<LateCancelCase> {};

// Catches a resampler that allocated and zero-filled its whole output before its first stop
// check: a cancel 20 ms after the last block of a ten-minute render at 96 kHz came back after
// more than a second, the longer the render the later. The render now ends cancelled within
// kWorkAfterTheCancel of the render thread's CPU time, and the old file stays.
TEST_P(OfflineRenderLateCancel, EndsWithinATenthOfASecondOfWorkWhateverTheLength) {
    const LateCancelCase& c = GetParam();
    AudioEngine engine;
    auto renderer = offline_renderer_from_engine(engine);
    RenderConfig config;
    config.output_path = test::process_temp_dir().file("late_cancel_" + c.name + ".wav");
    config.end_beat = 0.0;
    config.tail_seconds = kRenderSeconds;
    config.sample_rate = 96000.0; // from the engine's 44100
    config.resample_quality = c.quality;
    std::ofstream(config.output_path, std::ios::binary) << "old take";

    clockid_t render_clock{};
    ASSERT_EQ(pthread_getcpuclockid(pthread_self(), &render_clock), 0);
    std::atomic<std::int64_t> last_block_ns{-1};
    std::atomic<bool> returned{false};
    std::int64_t cancelled_at_ns = -1; // the canceller's; read after the join
    std::thread canceller([&] {
        const auto give_up = std::chrono::steady_clock::now() + 240s;
        const auto waiting = [&] {
            // Acquire pairs with the release store after the render returns.
            return !returned.load(std::memory_order_acquire) &&
                   std::chrono::steady_clock::now() < give_up;
        };
        std::int64_t from = -1;
        // Acquire pairs with the release store of the last block's progress report.
        while ((from = last_block_ns.load(std::memory_order_acquire)) < 0) {
            if (!waiting())
                return;
            std::this_thread::sleep_for(1ms);
        }
        while (cpu_time_ns(render_clock) < from + kWorkBeforeTheCancel.count()) {
            if (!waiting())
                return;
            std::this_thread::sleep_for(200us);
        }
        cancelled_at_ns = cpu_time_ns(render_clock);
        renderer->cancel();
    });
    const RenderResult result = renderer->render(config, [&](const RenderProgress& p) {
        if (p.frames_rendered == p.total_frames)
            last_block_ns.store(cpu_time_ns(render_clock), std::memory_order_release);
    });
    const std::int64_t returned_ns = cpu_time_ns(render_clock);
    returned.store(true, std::memory_order_release);
    canceller.join();

    ASSERT_GE(cancelled_at_ns, 0) << "the canceller never saw the last block";
    EXPECT_TRUE(result.cancelled) << result.error;
    EXPECT_FALSE(result.success);
    EXPECT_LT(returned_ns - cancelled_at_ns, kWorkAfterTheCancel.count())
        << "ns of the render thread's CPU time after the cancel";
    std::ifstream in(config.output_path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old take");
    EXPECT_FALSE(renderer->is_rendering());
    EXPECT_FALSE(engine.offline_render_active());
}

INSTANTIATE_TEST_SUITE_P(Table, OfflineRenderLateCancel,
                         ::testing::Values(LateCancelCase{{"Linear"}, ResampleQuality::Linear},
                                           LateCancelCase{{"Sinc"}, ResampleQuality::Sinc}),
                         test::CaseName{});

} // namespace
} // namespace sorvel
