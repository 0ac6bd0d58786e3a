#include "engine/sfz/synth.h"
#include "tests/cpp/fixtures/sfz_bank.h"
#include "tests/cpp/support/allocation_trap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace sorvel::sfz {
namespace {

constexpr std::uint32_t kLong = 20000;
constexpr std::uint32_t kPreload = 256;

float expected_frame(std::uint32_t j, Direction direction) {
    return direction == Direction::Forward ? test::ramp_value(j, kLong)
                                           : test::ramp_value(kLong - 1 - j, kLong);
}

class SfzStreamingTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::write_ramp_wav(dir.file("long.wav"), kLong);
        synth.set_sample_rate(48000.0f);
        synth.set_preload_size(kPreload);
    }
    bool load(const std::string& opcodes = "") {
        test::write_text(dir.file("bank.sfz"), "<region> sample=long.wav key=60 " + opcodes + "\n");
        return synth.load_file(dir.file("bank.sfz"));
    }
    // Plays the whole sample: the first block from the head, then (after the loader) the rest.
    void play_whole_sample(Direction direction) {
        synth.note_on(0, 60, 127);
        auto first = test::render(synth, 128);
        synth.wait_for_background_loading();
        auto rest = test::render(synth, kLong);
        first.left.insert(first.left.end(), rest.left.begin(), rest.left.end());
        for (std::uint32_t j = 0; j < kLong; ++j)
            ASSERT_EQ(first.left[j], expected_frame(j, direction)) << "frame " << j;
        for (std::uint32_t j = kLong; j < first.left.size(); ++j)
            ASSERT_EQ(first.left[j], 0.0f) << "frame " << j;
        EXPECT_EQ(synth.num_active_voices(), 0);
    }
    const SampleFile& file() const { return synth.file_pool().file(0); }

    test::TempDir dir;
    Synth synth;
};

struct StreamCase {
    const char* name;
    Direction direction;
    bool whole_file;
};

class SfzStreaming : public SfzStreamingTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(SfzStreaming, SampleLongerThanThePreloadPlaysEveryFrame) {
    const StreamCase c = GetParam();
    synth.set_ram_loading(c.whole_file);
    ASSERT_TRUE(load(c.direction == Direction::Reverse ? "direction=reverse" : ""));
    EXPECT_EQ(file().preloaded->frames(), c.whole_file ? kLong : kPreload);
    play_whole_sample(c.direction);
    EXPECT_EQ(synth.file_pool().underruns(), 0u);
    if (c.whole_file) {
        EXPECT_EQ(file().stream_state.load(), StreamState::Idle); // nothing streamed
    } else {
        EXPECT_EQ(file().stream_state.load(), StreamState::Done);
        EXPECT_EQ(file().available.load(), kLong);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SfzStreaming,
                         ::testing::Values(StreamCase{"Streamed", Direction::Forward, false},
                                           StreamCase{"StreamedReverse", Direction::Reverse, false},
                                           StreamCase{"WholeFile", Direction::Forward, true},
                                           StreamCase{"WholeFileReverse", Direction::Reverse,
                                                      true}),
                         [](const auto& p) { return std::string(p.param.name); });

struct BeginCase {
    StreamState state;
    bool readable;
};

class SfzBeginStream : public ::testing::TestWithParam<BeginCase> {};

// A voice reads streamed data only in the states where the collector cannot free it; where
// it may not read, it leaves the reader count as it found it. (Idle, which requests a stream,
// is covered with a loader by the streaming tests.)
TEST_P(SfzBeginStream, CountsAReaderOnlyWhereTheDataIsReadable) {
    const BeginCase c = GetParam();
    FilePool pool;
    SampleFile f;
    f.stream_state.store(c.state);
    EXPECT_EQ(pool.begin_stream(f), c.readable);
    EXPECT_EQ(f.readers.load(), c.readable ? 1u : 0u);
    EXPECT_EQ(f.stream_state.load(), c.state);
    if (c.readable) {
        pool.end_stream(f);
        EXPECT_EQ(f.readers.load(), 0u);
        EXPECT_GT(f.last_used.load(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SfzBeginStream,
                         ::testing::Values(BeginCase{StreamState::Pending, true},
                                           BeginCase{StreamState::Streaming, true},
                                           BeginCase{StreamState::Done, true},
                                           BeginCase{StreamState::Failed, false},
                                           BeginCase{StreamState::Freeing, false}));

TEST_F(SfzStreamingTest, HeadCoversTheLargestOffsetPlusThePreload) {
    test::write_text(
        dir.file("bank.sfz"),
        "<region> sample=long.wav key=60 offset=1000\n<region> sample=long.wav key=61\n");
    ASSERT_TRUE(synth.load_file(dir.file("bank.sfz")));
    ASSERT_EQ(synth.file_pool().file_count(), 1u);
    EXPECT_EQ(file().preloaded->frames(), 1000 + kPreload);
}

// An offline render loads every file whole and switches back afterwards; the next render
// reloads the instrument and loads whole again. Neither switch may decode anything again: the
// heads stay held while whole files are loaded, and the whole files stay warm in the shared
// cache after the render let go of them. The buffers found are the very same objects.
TEST_F(SfzStreamingTest, RenderAfterRenderDecodesNothingAgain) {
    ASSERT_TRUE(load());
    const AudioBuffer* head = file().preloaded.get();
    synth.set_ram_loading(true);
    const AudioBuffer* whole = file().preloaded.get();
    ASSERT_EQ(whole->frames(), kLong);
    synth.set_ram_loading(false);
    EXPECT_EQ(file().preloaded.get(), head);

    ASSERT_TRUE(load()); // the next render's reload
    EXPECT_EQ(file().preloaded.get(), head);
    synth.set_ram_loading(true);
    EXPECT_EQ(file().preloaded.get(), whole);
    play_whole_sample(Direction::Forward);
    synth.set_ram_loading(false);
}

// Only whole-file loads stay warm: a head no synth holds any more is gone.
TEST_F(SfzStreamingTest, ReleasedHeadIsNotKeptWarm) {
    ASSERT_TRUE(load());
    std::weak_ptr<const AudioBuffer> head = file().preloaded;
    synth.unload_instrument();
    EXPECT_TRUE(head.expired());
}

TEST_F(SfzStreamingTest, CollectedStreamIsLoadedAgainOnTheNextNote) {
    ASSERT_TRUE(load());
    play_whole_sample(Direction::Forward);
    EXPECT_EQ(synth.file_pool().collect_garbage(0.0), 1u);
    EXPECT_EQ(file().stream_state.load(), StreamState::Idle);
    EXPECT_EQ(file().available.load(), 0u);
    play_whole_sample(Direction::Forward);
    EXPECT_EQ(file().stream_state.load(), StreamState::Done);
}

TEST_F(SfzStreamingTest, StreamInUseIsNotCollected) {
    ASSERT_TRUE(load("loop_mode=loop_continuous"));
    synth.note_on(0, 60, 127);
    test::render(synth, 64);
    synth.wait_for_background_loading();
    EXPECT_EQ(synth.file_pool().collect_garbage(0.0), 0u);
    EXPECT_EQ(file().stream_state.load(), StreamState::Done);
}

// A FLAC stream whose header gives no length: libsndfile reports an unknown count, and the
// file is read until its data ends.
TEST_F(SfzStreamingTest, FileOfUnknownLengthIsReadToItsEnd) {
    constexpr std::uint32_t kFrames = 30000;
    const std::string path = dir.file("unknown.flac");
    test::write_flac(path, 1, 48000, kFrames, [](std::uint32_t, int) { return 0.25f; });
    test::set_flac_total_frames(path, 0);

    test::write_text(dir.file("bank.sfz"), "<region> sample=unknown.flac key=60\n");
    ASSERT_TRUE(synth.load_file(dir.file("bank.sfz")));
    EXPECT_FALSE(file().info.frames_known);
    EXPECT_EQ(file().frames, kFrames);
    EXPECT_EQ(file().preloaded->frames(), kFrames);
    synth.note_on(0, 60, 127);
    const auto out = test::render(synth, kFrames + 64);
    EXPECT_EQ(out.left[kFrames - 1], 0.25f);
    EXPECT_EQ(out.left[kFrames], 0.0f);
}

TEST_F(SfzStreamingTest, StreamThatCannotBeReadEndsTheVoiceAfterTheHead) {
    ASSERT_TRUE(load());
    std::filesystem::remove(dir.file("long.wav"));
    synth.note_on(0, 60, 127);
    test::render(synth, 64);
    synth.wait_for_background_loading();
    EXPECT_EQ(file().stream_state.load(), StreamState::Failed);
    const auto out = test::render(synth, 512);
    EXPECT_EQ(out.left[kPreload - 64 - 1], test::ramp_value(kPreload - 1, kLong));
    EXPECT_EQ(out.left[kPreload - 64], 0.0f);
    EXPECT_EQ(synth.num_active_voices(), 0);
}

TEST_F(SfzStreamingTest, RenderAllocatesNothingWhileLoadersStream) {
    std::string bank;
    for (int k = 0; k < 8; ++k) {
        test::write_ramp_wav(dir.file("s" + std::to_string(k) + ".wav"), 48000);
        bank += "<region> sample=s" + std::to_string(k) + ".wav key=" + std::to_string(60 + k) +
                " loop_mode=loop_continuous ampeg_release=0.01\n";
    }
    synth.set_preload_size(64);
    test::write_text(dir.file("bank.sfz"), bank);
    ASSERT_TRUE(synth.load_file(dir.file("bank.sfz")));

    float peak = 0.0f;
    const auto allocations = test::count_realtime_allocations([&] {
        float left[64], right[64];
        float* channels[2] = {left, right};
        for (int block = 0; block < 600; ++block) {
            if (block % 20 == 0)
                synth.note_on(block % 64, 60 + (block / 20) % 8, 100);
            if (block % 50 == 49)
                synth.note_off(0, 60 + (block / 50) % 8, 0);
            synth.render(channels, 2, 64);
            for (float v : left)
                peak = std::max(peak, v);
        }
        synth.all_sound_off();
    });
    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(peak, 0.0f);
    synth.wait_for_background_loading();
    std::size_t streamed = 0;
    for (std::size_t i = 0; i < synth.file_pool().file_count(); ++i)
        streamed += synth.file_pool().file(i).stream_state.load() == StreamState::Done;
    EXPECT_EQ(streamed, 8u);
}

// Catches streamed data freed or replaced under a playing voice: a render thread plays the
// sample note after note while the collector frees every idle stream at once. Each output
// frame must be the right frame of the file, or silence where the loader had not caught up.
class SfzFilePoolConcurrency : public SfzStreamingTest {};

TEST_F(SfzFilePoolConcurrency, CollectorNeverFreesUnderAVoice) {
    ASSERT_TRUE(load());
    constexpr int kNotes = 30;
    std::atomic<int> notes_ended{0};
    std::atomic<int> passes_after_end{0}; // the note a collector pass has seen ended
    std::thread audio([&] {
        float left[64], right[64];
        float* channels[2] = {left, right};
        for (int note = 0; note < kNotes; ++note) {
            synth.note_on(0, 60, 127);
            for (std::uint32_t at = 0; at < 2048; at += 64) {
                synth.render(channels, 2, 64);
                for (std::uint32_t j = 0; j < 64; ++j)
                    ASSERT_TRUE(left[j] == 0.0f || left[j] == test::ramp_value(at + j, kLong))
                        << "note " << note << " frame " << at + j;
            }
            synth.all_sound_off();
            notes_ended.store(note + 1, std::memory_order_release);
            // Lets the collector free the idle stream before the next note asks for it again.
            while (passes_after_end.load(std::memory_order_acquire) <= note)
                std::this_thread::yield();
        }
    });
    std::size_t freed = 0;
    while (passes_after_end.load(std::memory_order_relaxed) < kNotes) {
        const int ended = notes_ended.load(std::memory_order_acquire);
        synth.wait_for_background_loading();
        freed += synth.file_pool().collect_garbage(0.0);
        passes_after_end.store(ended, std::memory_order_release);
    }
    audio.join();
    EXPECT_EQ(freed, static_cast<std::size_t>(kNotes));
}

// Catches a control operation running into a render: loads, resets and loading switches on
// one thread while another renders and plays; the synth's hold keeps them apart.
TEST_F(SfzFilePoolConcurrency, ControlOperationsWhileRendering) {
    ASSERT_TRUE(load("loop_mode=loop_continuous"));
    std::atomic<bool> done{false};
    std::thread audio([&] {
        float left[64], right[64];
        float* channels[2] = {left, right};
        for (int block = 0; !done.load(std::memory_order_acquire); ++block) {
            if (block % 8 == 0)
                synth.note_on(0, 60, 127);
            if (block % 8 == 4)
                synth.note_off(0, 60, 0);
            synth.render(channels, 2, 64);
        }
    });
    for (int i = 0; i < 20; ++i) {
        synth.set_ram_loading(i % 2 == 0);
        synth.reset_sampler_state();
        synth.reset_round_robin();
        synth.wait_for_background_loading();
        if (i % 5 == 4) {
            ASSERT_TRUE(load());
        }
    }
    done.store(true, std::memory_order_release);
    audio.join();
    synth.unload_instrument();
    EXPECT_EQ(synth.num_active_voices(), 0);
}

} // namespace
} // namespace sorvel::sfz
