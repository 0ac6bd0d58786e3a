// Sample files whose header claims far more frames than the file holds: the sampler reserves
// by what it decodes, plays exactly the frames that exist, and never sets aside memory for the
// claimed length (4 billion frames would be 16 GiB a channel).
#include "engine/sfz/synth.h"
#include "tests/cpp/fixtures/sfz_bank.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sndfile.h>
#include <thread>
#include <vector>

namespace sorvel::sfz {
namespace {

// Far below the claimed lengths, far above what the decoded frames need.
constexpr std::uint32_t kMaxReasonableCapacity = 1u << 20;

float saw(std::uint32_t i, int) {
    return static_cast<float>(static_cast<int>(i % 200) - 100) / 256.0f;
}

// What libsndfile decodes from the file: the reference the sampler must reproduce.
std::vector<float> decode_all(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<float> out;
    if (!f)
        return out;
    float chunk[1024];
    sf_count_t got = 0;
    while ((got = sf_readf_float(f, chunk, 1024)) > 0)
        out.insert(out.end(), chunk, chunk + got);
    sf_close(f);
    return out;
}

struct LyingCase : test::NamedCase {
    std::uint32_t frames;  // really in the file
    std::uint64_t claimed; // in its header
    Direction direction;
    bool whole_file; // whole-file loading, else a 256-frame head and a stream
};

class SfzLyingHeader : public ::testing::TestWithParam<LyingCase> {};

TEST_P(SfzLyingHeader, ReservesByWhatIsDecodedAndPlaysEveryRealFrame) {
    const LyingCase& c = GetParam();
    test::TempDir dir;
    const std::string path = dir.file("liar.flac");
    test::write_flac(path, 1, 48000, c.frames, saw);
    const std::vector<float> real = decode_all(path);
    ASSERT_EQ(real.size(), c.frames);
    test::set_flac_total_frames(path, c.claimed);
    test::write_text(dir.file("bank.sfz"),
                     std::string("<region> sample=liar.flac key=60") +
                         (c.direction == Direction::Reverse ? " direction=reverse\n" : "\n"));

    Synth synth;
    synth.set_sample_rate(48000.0f);
    synth.set_preload_size(256);
    synth.set_ram_loading(c.whole_file);
    ASSERT_TRUE(synth.load_file(dir.file("bank.sfz")));
    const SampleFile& f = synth.file_pool().file(0);
    EXPECT_LE(f.preloaded->capacity(), kMaxReasonableCapacity);

    synth.note_on(0, 60, 127);
    auto out = test::render(synth, 128);
    synth.wait_for_background_loading();
    const auto rest = test::render(synth, c.frames + 64);
    out.left.insert(out.left.end(), rest.left.begin(), rest.left.end());
    for (std::uint32_t j = 0; j < c.frames; ++j) {
        const float expected = c.direction == Direction::Forward ? real[j] : real[c.frames - 1 - j];
        ASSERT_EQ(out.left[j], expected) << "frame " << j;
    }
    EXPECT_EQ(out.left[c.frames], 0.0f);
    EXPECT_EQ(synth.num_active_voices(), 0);
    if (!c.whole_file && c.direction == Direction::Forward) {
        // The saw compresses to under half a byte a frame, so the stream starts in a buffer
        // too small for the file and has to outgrow it.
        EXPECT_GE(f.stream_buffers.size(), 2u);
    }
    if (const AudioBuffer* streamed = f.streamed.load()) {
        EXPECT_EQ(streamed->frames(), c.frames);
        EXPECT_LE(streamed->capacity(), kMaxReasonableCapacity);
    }
}

constexpr std::uint64_t kFourBillion = 4'000'000'000;
constexpr std::uint64_t kLargestCount = 4'294'967'294; // the largest the reader takes as known

INSTANTIATE_TEST_SUITE_P(
    Table, SfzLyingHeader,
    ::testing::Values(
        LyingCase{{"TinyReversed"}, 500, kFourBillion, Direction::Reverse, false},
        LyingCase{{"TinyReversedLargestCount"}, 500, kLargestCount, Direction::Reverse, false},
        LyingCase{{"TinyWholeFile"}, 500, kFourBillion, Direction::Forward, true},
        // Longer than the head: the rest streams while the buffer grows under the voice.
        LyingCase{{"Streamed"}, 70000, kFourBillion, Direction::Forward, false},
        LyingCase{{"StreamedReversed"}, 70000, kFourBillion, Direction::Reverse, false},
        LyingCase{{"WholeFile"}, 70000, kLargestCount, Direction::Forward, true}),
    test::CaseName{});

// Catches a voice reading a stream buffer the loader replaced or moved: the voice plays
// right behind the loader while it decodes and outgrows its buffer twice (the steps compress
// to about a seventh of a byte a frame), so it keeps reading the newest frames of one buffer
// as the next is published. Every frame must be the file's. The stream is freed and streamed
// anew for each note.
TEST(SfzLyingHeaderConcurrency, VoicePlaysWhileTheStreamOutgrowsItsBuffer) {
    constexpr std::uint32_t kFrames = 400000, kPreload = 256, kBlock = 64, kReadAhead = 8;
    constexpr int kNotes = 4;
    test::TempDir dir;
    const std::string path = dir.file("steps.flac");
    test::write_flac(path, 1, 48000, kFrames, [](std::uint32_t i, int) {
        return static_cast<float>(static_cast<int>(i / 16 % 256) - 128) / 256.0f;
    });
    const std::vector<float> real = decode_all(path);
    ASSERT_EQ(real.size(), kFrames);
    test::set_flac_total_frames(path, kFourBillion);
    test::write_text(dir.file("bank.sfz"), "<region> sample=steps.flac key=60\n");
    Synth synth;
    synth.set_sample_rate(48000.0f);
    synth.set_preload_size(kPreload);
    ASSERT_TRUE(synth.load_file(dir.file("bank.sfz")));
    const SampleFile& f = synth.file_pool().file(0);

    for (int note = 0; note < kNotes; ++note) {
        synth.note_on(0, 60, 127);
        float left[kBlock], right[kBlock];
        float* channels[2] = {left, right};
        for (std::uint32_t at = 0; at < kFrames; at += kBlock) {
            // Waits until the block (and the frames its kernel reads ahead) is loaded.
            const std::uint32_t need = std::min(at + kBlock + kReadAhead, kFrames);
            while (need > kPreload && f.available.load() < need &&
                   f.stream_state.load() != StreamState::Done)
                std::this_thread::yield();
            synth.render(channels, 2, kBlock);
            for (std::uint32_t j = 0; j < kBlock; ++j)
                ASSERT_EQ(left[j], real[at + j]) << "note " << note << " frame " << at + j;
        }
        synth.all_sound_off();
        synth.wait_for_background_loading();
        EXPECT_GE(f.stream_buffers.size(), 3u);
        EXPECT_EQ(synth.file_pool().collect_garbage(0.0), 1u);
    }
}

} // namespace
} // namespace sorvel::sfz
