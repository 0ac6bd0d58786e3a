// A render stopped while its file writer runs (a cancel, or an interrupt, landing between two
// chunks of the write) ends as cancelled, not as a failed write: the writer's "stopped" is a
// stop, the old file stays and no temporary is left.
#include "engine/core/audio_engine.h"
#include "engine/core/offline_render_factory.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace sorvel {
namespace {

namespace fs = std::filesystem;

struct WriteStopCase : test::NamedCase {
    RenderFormat format;
    RenderBitDepth depth;
    bool by_interrupt; // else cancel() from the interrupt check
};

// The size of the render's hidden temporary in `folder`, -1 when there is none.
std::intmax_t temporary_size(const std::string& folder) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(".sorvel-", 0) == 0)
            return static_cast<std::intmax_t>(entry.file_size());
    return -1;
}

class OfflineRenderWriteStop : public ::testing::TestWithParam<WriteStopCase> {};

// Catches a stop inside the writer that the render read as a failed write ("Failed to write
// output file: ...: stopped") instead of a cancel. The interrupt check waits out the render's
// interval between checks, so that every question the steps after the last block ask reaches
// it; it stops the render at the first one asked once the writer has written a byte.
TEST_P(OfflineRenderWriteStop, EndsCancelledNotAsAFailedWrite) {
    const WriteStopCase& c = GetParam();
    const test::TempDir folder;
    AudioEngine engine;
    auto renderer = offline_renderer_from_engine(engine);
    RenderConfig config;
    config.output_path = folder.file(c.format == RenderFormat::FLAC ? "take.flac" : "take.wav");
    config.format = c.format;
    config.bit_depth = c.depth;
    config.tail_seconds = 30.0; // of silence: several chunks of every writer
    std::ofstream(config.output_path, std::ios::binary) << "old take";

    bool last_block = false;
    std::intmax_t stopped_at = -1; // the temporary's size when the stop was made
    // Waits out the interval, so that the render's next question reaches the interrupt check.
    const auto make_next_question_due = [] {
        std::this_thread::sleep_for(
            std::chrono::nanoseconds(OfflineRenderer::kInterruptCheckNs + 10'000'000));
    };
    const RenderResult result = renderer->render(
        config,
        [&](const RenderProgress& p) {
            last_block = p.frames_rendered == p.total_frames;
            if (last_block)
                make_next_question_due();
        },
        [&] {
            if (!last_block || stopped_at >= 0)
                return false;
            make_next_question_due();
            const std::intmax_t size = temporary_size(folder.path());
            if (size <= 0)
                return false;
            stopped_at = size;
            if (!c.by_interrupt)
                renderer->cancel();
            return c.by_interrupt;
        });
    // The stop came while the writer was at its first chunks, not after its last.
    const std::intmax_t data_bytes = 30 * 44100 * 2 * (static_cast<std::intmax_t>(c.depth) / 8);
    ASSERT_GT(stopped_at, 0) << "nothing stopped the writer";
    EXPECT_LT(stopped_at, data_bytes / 2) << "the stop came after the write";
    EXPECT_TRUE(result.cancelled) << result.error;
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "");
    std::ifstream in(config.output_path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old take");
    EXPECT_EQ(temporary_size(folder.path()), -1) << "a temporary was left";
    EXPECT_FALSE(renderer->is_rendering());
}

INSTANTIATE_TEST_SUITE_P(
    Table, OfflineRenderWriteStop,
    ::testing::Values(
        WriteStopCase{{"wav_pcm16_cancelled"}, RenderFormat::WAV, RenderBitDepth::PCM16, false},
        WriteStopCase{{"wav_float_interrupted"}, RenderFormat::WAV, RenderBitDepth::Float32, true},
        WriteStopCase{{"flac_cancelled"}, RenderFormat::FLAC, RenderBitDepth::PCM24, false},
        WriteStopCase{{"flac_interrupted"}, RenderFormat::FLAC, RenderBitDepth::PCM24, true}),
    test::CaseName{});

} // namespace
} // namespace sorvel
