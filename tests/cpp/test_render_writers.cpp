// The offline renderer's file writers: FLAC's frame layout and coded frame numbers, integer
// quantisation, and both writers read back through libsndfile (whose FLAC decoder checks every
// frame's CRCs), plus byte-identical repeats, refused paths and a failed write at the close.
#include "engine/files/render_writers.h"
#include "engine/platform/file_replacement.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/file_size_limit.h"
#include "tests/cpp/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvel {
namespace {

std::string temp_path(const std::string& name) {
    return test::process_temp_dir().file("render_writers_" + name);
}

std::vector<std::uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A test signal that reaches past full scale on both sides: a seeded noise burst.
std::vector<float> noise(std::size_t samples, std::uint32_t seed) {
    std::printf("noise seed %u\n", seed);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.2f, 1.2f);
    std::vector<float> out(samples);
    for (float& s : out)
        s = dist(gen);
    return out;
}

struct ReadBack {
    SF_INFO info{};
    std::vector<int> samples;
};

// Every sample as libsndfile's left-aligned 32-bit integer.
ReadBack read_back(const std::string& path) {
    ReadBack r;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &r.info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (!f)
        return r;
    r.samples.resize(static_cast<std::size_t>(r.info.frames * r.info.channels));
    EXPECT_EQ(sf_read_int(f, r.samples.data(), static_cast<sf_count_t>(r.samples.size())),
              static_cast<sf_count_t>(r.samples.size()));
    sf_close(f);
    return r;
}

struct QuantizeCase : test::NamedCase {
    float x;
    std::int32_t bits;
    std::int32_t expected;
};

class RenderQuantize : public ::testing::TestWithParam<QuantizeCase> {};

TEST_P(RenderQuantize, ClampsScalesAndTruncates) {
    EXPECT_EQ(quantize_sample(GetParam().x, GetParam().bits), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RenderQuantize,
    ::testing::Values(QuantizeCase{{"above_full_scale_16"}, 1.5f, 16, 32767},
                      QuantizeCase{{"below_full_scale_16"}, -1.5f, 16, -32767},
                      QuantizeCase{{"half_16"}, 0.5f, 16, 16383},
                      QuantizeCase{{"negative_truncates_toward_zero"}, -0.5f, 16, -16383},
                      QuantizeCase{{"full_scale_24"}, 1.0f, 24, 8388607},
                      QuantizeCase{{"small_24"}, -1e-7f, 24, 0},
                      QuantizeCase{{"nan_is_silence"}, NAN, 16, 0}),
    test::CaseName());

struct FrameNumberCase : test::NamedCase {
    std::uint32_t n;
    std::vector<std::uint8_t> bytes;
};

class RenderFrameNumber : public ::testing::TestWithParam<FrameNumberCase> {};

TEST_P(RenderFrameNumber, UsesTheExtendedUtf8Coding) {
    std::vector<std::uint8_t> out{0xAA}; // appended, never replaced
    append_utf8_frame_number(out, GetParam().n);
    std::vector<std::uint8_t> expected{0xAA};
    expected.insert(expected.end(), GetParam().bytes.begin(), GetParam().bytes.end());
    EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RenderFrameNumber,
    ::testing::Values(
        FrameNumberCase{{"zero"}, 0, {0x00}}, FrameNumberCase{{"one_byte_max"}, 0x7F, {0x7F}},
        FrameNumberCase{{"two_bytes"}, 0x80, {0xC2, 0x80}},
        FrameNumberCase{{"two_bytes_max"}, 0x7FF, {0xDF, 0xBF}},
        FrameNumberCase{{"three_bytes"}, 0x800, {0xE0, 0xA0, 0x80}},
        FrameNumberCase{{"three_bytes_max"}, 0xFFFF, {0xEF, 0xBF, 0xBF}},
        FrameNumberCase{{"four_bytes"}, 0x10000, {0xF0, 0x90, 0x80, 0x80}},
        FrameNumberCase{{"five_bytes"}, 0x200000, {0xF8, 0x88, 0x80, 0x80, 0x80}},
        FrameNumberCase{{"six_bytes"}, 0x4000000, {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}},
        FrameNumberCase{{"largest"}, 0xFFFFFFFF, {0xFF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}}),
    test::CaseName());

std::uint64_t big_endian(const std::vector<std::uint8_t>& b, std::size_t at, int count) {
    std::uint64_t v = 0;
    for (int i = 0; i < count; ++i)
        v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

TEST(RenderFlacWriter, TenThousandFramesMakeThreeVerbatimFrames) {
    const std::string path = temp_path("layout.flac");
    const std::vector<float> buffer = noise(10000 * 2, 7);
    ASSERT_TRUE(write_flac_file(path, buffer, 2, 44100.0, 16));
    const std::vector<std::uint8_t> b = file_bytes(path);
    ASSERT_GE(b.size(), 42u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "fLaC");
    EXPECT_EQ(big_endian(b, 4, 4), 0x80000022u);
    EXPECT_EQ(big_endian(b, 8, 2), 4096u);
    EXPECT_EQ(big_endian(b, 10, 2), 4096u);
    const std::uint64_t fields = big_endian(b, 18, 8);
    EXPECT_EQ(fields >> 44, 44100u);
    EXPECT_EQ((fields >> 41) & 0x7, 1u);
    EXPECT_EQ((fields >> 36) & 0x1F, 15u);
    EXPECT_EQ(fields & 0xFFFFFFFFFull, 10000u);

    // Each frame: 7-byte header with a one-byte frame number, two 0x02-led subframes of 2-byte
    // samples, and the CRC-16.
    const std::size_t sizes[] = {4096, 4096, 1808};
    std::size_t at = 42;
    for (std::size_t f = 0; f < 3; ++f) {
        ASSERT_LT(at + 7, b.size());
        EXPECT_EQ(b[at], 0xFF);
        EXPECT_EQ(b[at + 1], 0xF8);
        EXPECT_EQ(b[at + 2], 0x79); // 16-bit block size follows; 44100 Hz
        EXPECT_EQ(b[at + 3], 0x18); // two channels, 16 bits
        EXPECT_EQ(b[at + 4], f);
        EXPECT_EQ(big_endian(b, at + 5, 2), sizes[f] - 1);
        EXPECT_EQ(b[at + 8], 0x02);
        at += 8 + 2 * (1 + 2 * sizes[f]) + 2;
    }
    EXPECT_EQ(at, b.size());
}

struct WriterCase : test::NamedCase {
    bool flac;
    std::int32_t bits;
    std::int32_t channels;
    double rate;
    std::size_t frames;
};

class RenderWriterReadBack : public ::testing::TestWithParam<WriterCase> {};

TEST_P(RenderWriterReadBack, DecodesToTheQuantisedSamples) {
    const WriterCase& c = GetParam();
    const std::string path = temp_path(c.name + (c.flac ? ".flac" : ".wav"));
    const std::vector<float> buffer = noise(c.frames * static_cast<std::size_t>(c.channels), 11);
    ASSERT_TRUE(c.flac ? write_flac_file(path, buffer, c.channels, c.rate, c.bits)
                       : write_wav_file(path, buffer, c.channels, c.rate, c.bits));
    const ReadBack r = read_back(path);
    EXPECT_EQ(r.info.channels, c.channels);
    EXPECT_EQ(r.info.samplerate, static_cast<int>(c.rate));
    ASSERT_EQ(r.info.frames, static_cast<sf_count_t>(c.frames));
    const int major = r.info.format & SF_FORMAT_TYPEMASK;
    EXPECT_EQ(major, c.flac ? SF_FORMAT_FLAC : SF_FORMAT_WAV);
    const std::int32_t stored = c.flac && c.bits == 32 ? 24 : c.bits;
    const int sub = r.info.format & SF_FORMAT_SUBMASK;
    EXPECT_EQ(sub, stored == 32   ? SF_FORMAT_FLOAT
                   : stored == 24 ? SF_FORMAT_PCM_24
                                  : SF_FORMAT_PCM_16);
    if (stored == 32) {
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        std::vector<float> back(buffer.size());
        EXPECT_EQ(sf_read_float(f, back.data(), static_cast<sf_count_t>(back.size())),
                  static_cast<sf_count_t>(back.size()));
        sf_close(f);
        EXPECT_EQ(back, buffer);
        return;
    }
    const int shift = stored == 16 ? 16 : 8;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        ASSERT_EQ(r.samples[i], quantize_sample(buffer[i], stored) * (1 << shift))
            << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RenderWriterReadBack,
    ::testing::Values(WriterCase{{"wav_float"}, false, 32, 2, 44100.0, 3000},
                      WriterCase{{"wav_pcm16"}, false, 16, 2, 48000.0, 3000},
                      WriterCase{{"wav_pcm24_mono"}, false, 24, 1, 22050.0, 3000},
                      WriterCase{{"flac_pcm16"}, true, 16, 2, 44100.0, 10000},
                      WriterCase{{"flac_float_is_24_bit"}, true, 32, 2, 48000.0, 5000},
                      WriterCase{{"flac_uncoded_rate_mono"}, true, 24, 1, 37800.5, 4096},
                      WriterCase{{"flac_short_stream"}, true, 16, 2, 96000.0, 17}),
    test::CaseName());

TEST(RenderWavWriter, FloatFilesRepeatByteForByteWithoutAPeakChunk) {
    const std::vector<float> buffer = noise(2 * 1000, 3);
    const std::string a = temp_path("repeat_a.wav");
    const std::string b = temp_path("repeat_b.wav");
    ASSERT_TRUE(write_wav_file(a, buffer, 2, 44100.0, 32));
    ASSERT_TRUE(write_wav_file(b, buffer, 2, 44100.0, 32));
    const std::vector<std::uint8_t> bytes = file_bytes(a);
    EXPECT_EQ(bytes, file_bytes(b));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("PEAK"), std::string::npos);
    EXPECT_EQ(big_endian(bytes, 20, 1), 3u); // WAVE_FORMAT_IEEE_FLOAT, little-endian low byte
}

TEST(RenderWriters, RefuseAPathThatCannotBeCreated) {
    const std::vector<float> buffer(64, 0.25f);
    const std::string missing = temp_path("no_such_dir/x");
    EXPECT_FALSE(write_wav_file(missing + ".wav", buffer, 2, 44100.0, 16));
    EXPECT_FALSE(write_flac_file(missing + ".flac", buffer, 2, 44100.0, 16));
}

TEST(RenderWriters, ReportAFullDevice) {
    // A file that may not grow past 1000 bytes takes the open and refuses the later writes.
    const std::vector<float> buffer(2 * 5000, 0.25f);
    const test::FileSizeLimit full(1000);
    EXPECT_FALSE(write_flac_file(temp_path("full.flac"), buffer, 2, 44100.0, 16));
    EXPECT_FALSE(write_wav_file(temp_path("full.wav"), buffer, 2, 44100.0, 16));
}

// Nothing but a regular file (or a new one) is written, nothing waits on a FIFO without a
// reader, and a NUL byte does not cut the path short.
TEST(RenderWriters, RefuseANonRegularTargetAtOnce) {
    const std::string fifo = temp_path("refused_fifo");
    std::remove(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string cut = temp_path("refused_nul");
    const std::vector<float> buffer(64, 0.25f);
    for (const std::string& target : {fifo, cut + std::string(1, '\0') + "tail",
                                      std::string("/dev/null"), std::string("/tmp")}) {
        EXPECT_FALSE(write_wav_file(target, buffer, 2, 44100.0, 16)) << target;
        EXPECT_FALSE(write_flac_file(target, buffer, 2, 44100.0, 16)) << target;
    }
    EXPECT_FALSE(std::ifstream(cut).good());
    std::remove(fifo.c_str());
}

// What fails while the WAV writer closes its file, after every sample was written.
enum class AtClose {
    HeaderRewrite, // the header's sizes cannot be written (the descriptor turned read-only)
    PadByte,       // the pad byte of an odd-sized data chunk meets a full file system
};

struct CloseFailureCase : test::NamedCase {
    AtClose what;
    std::string cause;
};

class RenderWavWriterClose : public ::testing::TestWithParam<CloseFailureCase> {};

// Catches a WAV writer that trusted libsndfile's close: sf_close answers 0 when the header's
// sizes (or the data chunk's pad byte) could not be written, and the file was taken as written
// with a header that says it holds nothing. The writer now sees every write libsndfile makes.
TEST_P(RenderWavWriterClose, AFailedWriteAtTheCloseFailsTheFile) {
    const CloseFailureCase& c = GetParam();
    const test::TempDir dir;
    const std::vector<float> buffer(1001, 0.25f); // mono, 24 bits: 3003 bytes of data
    FileReplacement file;
    std::string error;
    ASSERT_TRUE(file.open(dir.file("take.wav"), error)) << error;
    std::optional<test::FileSizeLimit> full;
    int asks = 0;
    // Asked before the samples and once more before the close: the second ask breaks it.
    const StepStop break_at_the_close = [&] {
        if (++asks != 2)
            return false;
        if (c.what == AtClose::HeaderRewrite) {
            const int read_only =
                ::open(dir.file("take_read_only").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
            ::dup2(read_only, file.fd());
            ::close(read_only);
        } else {
            struct stat st {};
            ::fstat(file.fd(), &st);
            full.emplace(static_cast<rlim_t>(st.st_size));
        }
        return false;
    };
    EXPECT_FALSE(write_wav(file, buffer, 1, 44100.0, 24, error, break_at_the_close));
    full.reset();
    EXPECT_EQ(asks, 2);
    EXPECT_EQ(error, c.cause);
    EXPECT_FALSE(file.is_open());
    ::unlink(dir.file("take_read_only").c_str());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              0)
        << "the file was left";
}

INSTANTIATE_TEST_SUITE_P(Table, RenderWavWriterClose,
                         ::testing::Values(
                             CloseFailureCase{
                                 {"header_rewrite"}, AtClose::HeaderRewrite, "Bad file descriptor"},
                             CloseFailureCase{{"pad_byte"}, AtClose::PadByte, "File too large"}),
                         test::CaseName());

} // namespace
} // namespace sorvel
