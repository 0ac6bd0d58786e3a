// RecordWriter: the take file's header, the ring's sizing and argument checks, frames that do
// not fit (full ring, the WAV size limit) counted as dropped, write failures reported, and the
// ring's ordering between the audio thread and the writer thread.
#include "engine/record/record_writer.h"

#include "tests/cpp/support/file_size_limit.h"
#include "tests/cpp/support/temp_dir.h"
#include "tests/cpp/support/wav_take.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace sorvel {
namespace {

// Unique per test case (a process runs several in the grouped builds), in the process's own
// folder.
std::string temp_path(const std::string& name) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(test.begin(), test.end(), '/', '_');
    return test::process_temp_dir().file("record_writer_" + test + "_" + name + ".wav");
}

std::vector<unsigned char> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t u32_at(const std::vector<unsigned char>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

std::uint32_t u16_at(const std::vector<unsigned char>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8);
}

// Input frames of `width` channels whose sample (f, c) is f * 100 + c.
std::vector<float> numbered_frames(std::uint64_t frames, int width, std::uint64_t from = 0) {
    std::vector<float> v(frames * static_cast<std::uint64_t>(width));
    for (std::uint64_t f = 0; f < frames; ++f)
        for (int c = 0; c < width; ++c)
            v[f * width + c] = static_cast<float>((from + f) * 100 + c);
    return v;
}

struct CapacityCase {
    std::int32_t channels;
    double rate;
    std::uint64_t capacity;
};

class RecordWriterCapacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(RecordWriterCapacity, RingHoldsTenSecondsInAPowerOfTwo) {
    const CapacityCase c = GetParam();
    EXPECT_EQ(RecordWriter::ring_capacity_for(c.channels, c.rate), c.capacity);
    RecordWriter w;
    const std::string path = temp_path("capacity");
    ASSERT_TRUE(w.start(path, c.channels, c.rate));
    ASSERT_NE(w.ring(), nullptr);
    EXPECT_EQ(w.ring()->capacity, c.capacity);
    EXPECT_EQ(w.ring()->mask, c.capacity - 1);
    w.stop();
    EXPECT_EQ(w.ring(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RecordWriterCapacity,
                         ::testing::Values(CapacityCase{3, 44100.0, 2097152},
                                           CapacityCase{1, 100.0, 1024},
                                           CapacityCase{2, 48000.0, 1048576},
                                           CapacityCase{1, 102.4, 1024},
                                           CapacityCase{1, 102.5, 2048}));

struct TakeCase {
    std::int32_t input_channels;
    std::int32_t first_channel;
    std::int32_t channels;
    std::uint64_t frames;
    double rate;
};

class RecordWriterTake : public ::testing::TestWithParam<TakeCase> {};

// Records the case's numbered frames in odd pieces, so ring positions wrap at different
// offsets, and stops the writer.
void record_numbered_take(const TakeCase& c, const std::string& path, RecordWriter& w) {
    ASSERT_TRUE(w.start(path, c.channels, c.rate));
    EXPECT_FALSE(w.start(path, c.channels, c.rate)) << "a running writer starts once";
    const std::vector<float> input = numbered_frames(c.frames, c.input_channels);
    std::uint64_t done = 0;
    for (std::uint64_t piece = 1; done < c.frames; piece = piece * 3 + 1) {
        const std::uint64_t n = std::min(piece, c.frames - done);
        EXPECT_EQ(w.push(input.data() + done * c.input_channels, n, c.input_channels,
                         c.first_channel, c.channels),
                  n * c.channels);
        done += n;
    }
    w.stop();
}

// The header states exactly the sample data that follows, and libsndfile reads back the
// pushed channel range.
TEST_P(RecordWriterTake, HeaderDescribesTheDataThatFollows) {
    const TakeCase c = GetParam();
    const std::string path = temp_path("take");
    RecordWriter w;
    ASSERT_NO_FATAL_FAILURE(record_numbered_take(c, path, w));
    EXPECT_FALSE(w.is_recording());
    EXPECT_EQ(w.frames_written(), static_cast<std::int64_t>(c.frames));
    EXPECT_EQ(w.dropped_frames(), 0u);
    EXPECT_EQ(w.ok(), c.frames > 0);

    const std::vector<unsigned char> b = file_bytes(path);
    const std::uint32_t data = static_cast<std::uint32_t>(c.frames * c.channels * 4);
    ASSERT_EQ(b.size(), 44u + data);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(u32_at(b, 4), data + 36);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32_at(b, 16), 16u);
    EXPECT_EQ(u16_at(b, 20), 3u);
    EXPECT_EQ(u16_at(b, 22), static_cast<std::uint32_t>(c.channels));
    const auto rate = static_cast<std::uint32_t>(c.rate);
    EXPECT_EQ(u32_at(b, 24), rate);
    EXPECT_EQ(u32_at(b, 28), rate * c.channels * 4);
    EXPECT_EQ(u16_at(b, 32), static_cast<std::uint32_t>(c.channels * 4));
    EXPECT_EQ(u16_at(b, 34), 32u);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(u32_at(b, 40), data);

    int channels = 0, sf_rate = 0;
    const std::vector<float> read = test::read_take(path, channels, &sf_rate);
    ASSERT_EQ(channels, c.channels);
    EXPECT_EQ(sf_rate, static_cast<int>(rate));
    ASSERT_EQ(read.size(), c.frames * c.channels);
    for (std::uint64_t f = 0; f < c.frames; ++f)
        for (int ch = 0; ch < c.channels; ++ch)
            ASSERT_EQ(read[f * c.channels + ch], static_cast<float>(f * 100 + c.first_channel + ch))
                << "frame " << f << " channel " << ch;
}

// sox, a tool users open takes with, reads the take's rate (truncated), depth, channels and
// length from its header and decodes all of its samples.
TEST_P(RecordWriterTake, OpensInSoxWithItsRateDepthAndChannels) {
    if (!test::tool_available("sox") || !test::tool_available("soxi"))
        GTEST_SKIP() << "sox is not installed";
    const TakeCase c = GetParam();
    const std::string path = temp_path("sox_take");
    RecordWriter w;
    ASSERT_NO_FATAL_FAILURE(record_numbered_take(c, path, w));
    const std::optional<test::SoxTake> t = test::read_take_with_sox(path);
    ASSERT_TRUE(t.has_value()) << "sox refused " << path;
    EXPECT_EQ(t->rate, static_cast<long>(c.rate));
    EXPECT_EQ(t->channels, c.channels);
    EXPECT_EQ(t->bits, 32);
    EXPECT_EQ(t->encoding, "Floating Point PCM");
    EXPECT_EQ(t->samples, c.frames);
    EXPECT_EQ(t->decoded_bytes, c.frames * static_cast<std::uint64_t>(c.channels) * 4);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RecordWriterTake,
    ::testing::Values(TakeCase{2, 0, 2, 48000, 48000.0}, TakeCase{1, 0, 1, 777, 44100.0},
                      TakeCase{4, 1, 3, 5000, 22050.7}, TakeCase{8, 7, 1, 3000, 96000.0},
                      TakeCase{6, 0, 5, 2100, 1000.5}, TakeCase{2, 0, 2, 0, 48000.0}));

struct PushArgsCase {
    const char* name;
    bool null_input;
    std::int32_t input_channels;
    std::int32_t first_channel;
    std::int32_t channels;
};

class RecordWriterPushArgs : public ::testing::TestWithParam<PushArgsCase> {};

TEST_P(RecordWriterPushArgs, ARangeOutsideTheInputStoresNothing) {
    const PushArgsCase c = GetParam();
    RecordWriter w;
    ASSERT_TRUE(w.start(temp_path("args"), 2, 48000.0));
    const std::vector<float> input = numbered_frames(16, 8);
    EXPECT_EQ(w.push(c.null_input ? nullptr : input.data(), 16, c.input_channels, c.first_channel,
                     c.channels),
              0u)
        << c.name;
    w.stop();
    EXPECT_EQ(w.frames_written(), 0);
    EXPECT_FALSE(w.ok());
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordWriterPushArgs,
                         ::testing::Values(PushArgsCase{"null input", true, 2, 0, 2},
                                           PushArgsCase{"no input channels", false, 0, 0, 2},
                                           PushArgsCase{"negative first channel", false, 4, -1, 2},
                                           PushArgsCase{"zero channels", false, 4, 0, 0},
                                           PushArgsCase{"range past the input", false, 3, 2, 2},
                                           PushArgsCase{"other channel count than the take", false,
                                                        4, 0, 3}),
                         [](const auto& param_info) {
                             std::string n = param_info.param.name;
                             for (char& ch : n)
                                 if (ch == ' ')
                                     ch = '_';
                             return n;
                         });

TEST(RecordWriter, StoppedWriterIgnoresWritesAndEmptyTakeHasAnEmptyHeader) {
    const std::string path = temp_path("empty");
    RecordWriter w;
    const std::vector<float> input = numbered_frames(8, 2);
    w.write(input.data(), 8, 2, 0, 2); // not started: nothing
    ASSERT_TRUE(w.start(path, 2, 48000.0));
    w.stop();
    w.write(input.data(), 8, 2, 0, 2); // stopped: nothing
    w.stop();                          // a second stop does nothing
    const std::vector<unsigned char> b = file_bytes(path);
    ASSERT_EQ(b.size(), 44u);
    EXPECT_EQ(u32_at(b, 4), 36u);
    EXPECT_EQ(u32_at(b, 40), 0u);
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.file_path(), path);
}

// Catches a take started over a longer earlier file without cutting it: the new take kept the
// old file's tail behind its own samples (a 1 MiB file whose header named a few kilobytes).
TEST(RecordWriter, ATakeOverALongerEarlierFileKeepsNothingOfIt) {
    const std::string path = temp_path("again");
    {
        std::ofstream earlier(path, std::ios::binary);
        earlier << std::string(1 << 20, '\x5a');
    }
    RecordWriter w;
    ASSERT_TRUE(w.start(path, 2, 48000.0));
    EXPECT_EQ(file_bytes(path).size(), 44u) << "the earlier file's bytes are still there";
    const std::vector<float> input = numbered_frames(100, 2);
    EXPECT_EQ(w.push(input.data(), 100, 2, 0, 2), 200u);
    w.stop();
    const std::vector<unsigned char> b = file_bytes(path);
    ASSERT_EQ(b.size(), 44u + 800u);
    EXPECT_EQ(u32_at(b, 40), 800u);
}

TEST(RecordWriter, StartRefusesAFileThatCannotBeOpenedOrTakeItsHeader) {
    RecordWriter w;
    EXPECT_FALSE(w.start(test::process_temp_dir().file("no/such/dir/take.wav"), 2, 48000.0));
    EXPECT_FALSE(w.start(temp_path("zero_channels"), 0, 48000.0));
    // A file that may not grow past 16 bytes has no room for the header: the start is
    // refused and leaves no file behind.
    {
        const test::FileSizeLimit full(16);
        EXPECT_FALSE(w.start(temp_path("full.wav"), 2, 48000.0));
    }
    EXPECT_FALSE(std::ifstream(temp_path("full.wav")).good());
    // Nothing but a regular file is opened, and a FIFO without a reader does not block.
    const std::string fifo = temp_path("fifo.wav");
    std::remove(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(w.start(fifo, 2, 48000.0));
    EXPECT_FALSE(w.start("/dev/null", 2, 48000.0));
    EXPECT_FALSE(w.start(temp_path("nul") + std::string(1, '\0') + ".wav", 2, 48000.0));
    EXPECT_FALSE(std::ifstream(temp_path("nul")).good());
    std::remove(fifo.c_str());
    EXPECT_FALSE(w.is_recording());
}

// A writer stalled by the test hook fills its ring: the frames that do not fit are counted,
// the rest reach the file in order, and the take is not ok.
TEST(RecordWriter, FullRingCountsDroppedFramesAndTheTakeIsNotOk) {
    const std::string path = temp_path("full_ring");
    RecordWriter w;
    w.test_hooks().stall_writer.store(true, std::memory_order_relaxed);
    ASSERT_TRUE(w.start(path, 2, 100.0)); // 2000 samples wanted: a ring of 2048
    const std::vector<float> input = numbered_frames(2000, 2);
    EXPECT_EQ(w.push(input.data(), 1500, 2, 0, 2), 2046u); // 1023 frames fit
    EXPECT_EQ(w.dropped_frames(), 477u);
    EXPECT_EQ(w.push(input.data() + 3000, 500, 2, 0, 2), 0u);
    EXPECT_EQ(w.dropped_frames(), 977u);
    w.test_hooks().stall_writer.store(false, std::memory_order_relaxed);
    w.stop();
    EXPECT_EQ(w.frames_written(), 1023);
    EXPECT_FALSE(w.ok());
    int channels = 0, rate = 0;
    const std::vector<float> read = test::read_take(path, channels, &rate);
    ASSERT_EQ(read.size(), 2046u);
    EXPECT_TRUE(std::equal(read.begin(), read.end(), input.begin()));
}

// Sample data writes that a full disk refuses: the take counts only what the file accepted,
// reports failure, and the ring keeps draining so later pushes are still stored in the ring.
TEST(RecordWriter, WriteErrorIsReportedAndTheRingKeepsDraining) {
    const std::string path = temp_path("write_error");
    RecordWriter w;
    w.test_hooks().fail_data_writes_past_bytes = 4096 * 4 + 40; // 4096 samples and 10 more
    ASSERT_TRUE(w.start(path, 1, 100.0));                       // a ring of 1024 samples
    const std::vector<float> input = numbered_frames(600, 1);
    std::uint64_t stored = 0;
    // 20 rounds of 600 frames: far more than the ring holds, so the writer must keep taking.
    for (int round = 0; round < 20; ++round) {
        std::uint64_t done = 0;
        while (done < 600) {
            const std::uint64_t n = w.push(input.data() + done, 600 - done, 1, 0, 1);
            done += n;
            stored += n;
            if (n == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    w.stop();
    EXPECT_EQ(stored, 12000u);
    EXPECT_TRUE(w.write_failed());
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.frames_written(), 4106);
    const std::vector<unsigned char> b = file_bytes(path);
    EXPECT_EQ(u32_at(b, 40), 4106u * 4);
    EXPECT_EQ(b.size(), 44u + 4106u * 4);
}

// A stereo take whose file refuses a write in the middle of a frame: the half frame the file
// took does not count, so frames_written and the header state whole frames only.
TEST(RecordWriter, WriteErrorInsideAFrameCountsWholeFramesOnly) {
    const std::string path = temp_path("write_error_stereo");
    RecordWriter w;
    w.test_hooks().fail_data_writes_past_bytes = 4107 * 4; // 2053 frames and one sample
    ASSERT_TRUE(w.start(path, 2, 100.0));                  // a ring of 2048 samples
    const std::vector<float> input = numbered_frames(600, 2);
    for (int round = 0; round < 8; ++round) {
        std::uint64_t done = 0;
        while (done < 600) {
            const std::uint64_t n = w.push(input.data() + done * 2, 600 - done, 2, 0, 2) / 2;
            done += n;
            if (n == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    w.stop();
    EXPECT_TRUE(w.write_failed());
    EXPECT_EQ(w.frames_written(), 2053);
    EXPECT_EQ(u32_at(file_bytes(path), 40), 2053u * 8);
}

// The 32-bit size fields: a take already holding all but 10 frames' worth of the largest data
// size stores 10 more frames and counts the rest as dropped.
TEST(RecordWriter, DataSizeLimitOfTheHeaderDropsFramesBeyondIt) {
    struct Case {
        std::int32_t channels;
        std::uint64_t room_frames;
        std::uint64_t slack_bytes; // below one frame
    };
    for (const Case c : {Case{2, 10, 0}, Case{3, 7, 11}, Case{1, 0, 3}}) {
        const std::uint64_t frame_bytes = static_cast<std::uint64_t>(c.channels) * 4;
        RecordWriter w;
        w.test_hooks().preloaded_data_bytes =
            RecordWriter::kMaxDataBytes - c.room_frames * frame_bytes - c.slack_bytes;
        ASSERT_TRUE(w.start(temp_path("size_limit"), c.channels, 48000.0));
        const std::vector<float> input = numbered_frames(50, c.channels);
        EXPECT_EQ(w.push(input.data(), 50, c.channels, 0, c.channels), c.room_frames * c.channels)
            << c.channels << " channels";
        EXPECT_EQ(w.push(input.data(), 5, c.channels, 0, c.channels), 0u);
        EXPECT_EQ(w.dropped_frames(), 55 - c.room_frames);
        w.stop();
        EXPECT_FALSE(w.ok());
    }
    // The largest take the header can state still has a RIFF size that fits 32 bits.
    unsigned char h[RecordWriter::kHeaderBytes];
    const std::uint64_t frames = RecordWriter::kMaxDataBytes / 8;
    RecordWriter::make_header(h, 2, 48000.0, frames);
    const std::vector<unsigned char> b(std::begin(h), std::end(h));
    EXPECT_EQ(u32_at(b, 40), frames * 8);
    EXPECT_EQ(u32_at(b, 4), frames * 8 + 36);
}

// One thread pushes a numbered signal in odd-sized blocks (retrying what did not fit) while
// the writer thread drains: the file holds every sample exactly once and in order. Catches
// index publication before the copy on either side.
TEST(RecordWriterConcurrency, PushAndDrainKeepEverySampleInOrder) {
    constexpr std::uint64_t kFrames = 300000;
    const std::uint32_t seed = 27;
    std::printf("seed %u\n", seed);
    const std::string path = temp_path("concurrency");
    RecordWriter w;
    ASSERT_TRUE(w.start(path, 3, 100.0)); // a ring of 4096 samples: it wraps often
    const std::vector<float> input = numbered_frames(kFrames, 3);
    std::thread producer([&] {
        std::uint32_t state = seed;
        std::uint64_t done = 0;
        while (done < kFrames) {
            state = state * 1664525u + 1013904223u;
            const std::uint64_t n =
                std::min<std::uint64_t>(1 + (state >> 24) % 300, kFrames - done);
            done += w.push(input.data() + done * 3, n, 3, 0, 3) / 3;
            if (done < kFrames)
                std::this_thread::yield();
        }
    });
    producer.join();
    w.stop();
    EXPECT_EQ(w.frames_written(), static_cast<std::int64_t>(kFrames));
    int channels = 0, rate = 0;
    const std::vector<float> read = test::read_take(path, channels, &rate);
    ASSERT_EQ(read.size(), input.size());
    for (std::size_t i = 0; i < read.size(); ++i)
        ASSERT_EQ(read[i], input[i]) << "sample " << i;
}

} // namespace
} // namespace sorvel
