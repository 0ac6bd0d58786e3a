#include "engine/files/audio_file_reader.h"
#include "tests/cpp/support/signal_probe.h"
#include "tests/cpp/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

namespace sorvel {
namespace {

namespace fs = std::filesystem;

constexpr int kRate = 44100;

// Channel c carries a tone of (c + 1) x 441 Hz at half scale.
std::vector<float> test_signal(std::size_t frames, int channels) {
    std::vector<float> x(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            x[i * static_cast<std::size_t>(channels) + c] = static_cast<float>(
                0.5 * std::sin(2.0 * std::numbers::pi * 441.0 * (c + 1) * i / kRate));
    return x;
}

class AudioFiles : public ::testing::Test {
protected:
    // A folder of the test's own, removed with the fixture.
    test::TempDir temp_;
    fs::path dir_ = temp_.path();

    // Writes the test signal through libsndfile; the file name decides nothing here.
    std::string write(const std::string& name, int sf_format, std::size_t frames,
                      int channels = 2) {
        const std::string path = (dir_ / name).string();
        SF_INFO info{};
        info.channels = channels;
        info.samplerate = kRate;
        info.format = sf_format;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
        const std::vector<float> x = test_signal(frames, channels);
        EXPECT_EQ(sf_writef_float(f, x.data(), static_cast<sf_count_t>(frames)),
                  static_cast<sf_count_t>(frames));
        sf_close(f);
        return path;
    }

    static void patch(const std::string& path, std::streamoff offset,
                      const std::vector<unsigned char>& bytes) {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(offset);
        f.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
};

struct NameCase {
    const char* path;
    AudioFileFormat format;
};

class AudioFileFormatFromPath : public ::testing::TestWithParam<NameCase> {};

TEST_P(AudioFileFormatFromPath, UsesTheLastExtensionInAnyCase) {
    EXPECT_EQ(audio_file_format_from_path(GetParam().path), GetParam().format) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioFileFormatFromPath,
                         ::testing::Values(NameCase{"Song.WAV", AudioFileFormat::WAV},
                                           NameCase{"a.Wave", AudioFileFormat::WAV},
                                           NameCase{"x.FLAC", AudioFileFormat::FLAC},
                                           NameCase{"/m/b.mp3", AudioFileFormat::MP3},
                                           NameCase{".wav", AudioFileFormat::WAV},
                                           NameCase{"noext", AudioFileFormat::Unknown},
                                           NameCase{"archive.mp3.bak", AudioFileFormat::Unknown},
                                           NameCase{"dir.wav/take", AudioFileFormat::Unknown},
                                           NameCase{"x.flac ", AudioFileFormat::Unknown},
                                           NameCase{"x.wav.", AudioFileFormat::Unknown},
                                           NameCase{"", AudioFileFormat::Unknown}));

struct RoundTripCase {
    const char* name;
    int sf_format;
    AudioFileFormat format;
    std::int32_t bits;
    float tolerance; // largest sample error the stored word length allows
};

std::ostream& operator<<(std::ostream& os, const RoundTripCase& c) {
    return os << c.name;
}

class AudioFileRoundTrip : public AudioFiles,
                           public ::testing::WithParamInterface<RoundTripCase> {};

// Every stored format decodes to the written samples within its word length, and the info
// (from the header, and from the decode) tells the file's facts.
TEST_P(AudioFileRoundTrip, DecodesWhatWasWritten) {
    const RoundTripCase c = GetParam();
    const std::size_t frames = 3000;
    const std::string path = write(c.name, c.sf_format, frames);

    AudioFileInfo info;
    ASSERT_TRUE(read_audio_file_info(path, info));
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.sample_rate, kRate);
    EXPECT_EQ(info.total_frames, static_cast<std::int64_t>(frames));
    EXPECT_EQ(info.bits_per_sample, c.bits);
    EXPECT_EQ(info.format, c.format);

    std::vector<float> samples;
    AudioFileInfo decoded;
    ASSERT_TRUE(decode_audio_file(path, samples, decoded));
    EXPECT_EQ(decoded.total_frames, static_cast<std::int64_t>(frames));
    EXPECT_EQ(decoded.bits_per_sample, c.bits);
    EXPECT_EQ(decoded.format, c.format);
    ASSERT_EQ(samples.size(), frames * 2);
    const std::vector<float> x = test_signal(frames, 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_NEAR(samples[i], x[i], c.tolerance) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioFileRoundTrip,
    ::testing::Values(RoundTripCase{"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8,
                                    AudioFileFormat::WAV, 8, 1.0f / 127},
                      RoundTripCase{"s16.WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                                    AudioFileFormat::WAV, 16, 1.0f / 32767},
                      RoundTripCase{"s24.wave", SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                                    AudioFileFormat::WAV, 24, 1e-6f},
                      RoundTripCase{"f32.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                                    AudioFileFormat::WAV, 32, 0.0f},
                      RoundTripCase{"s16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
                                    AudioFileFormat::FLAC, 16, 1.0f / 32767},
                      RoundTripCase{"s24.Flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24,
                                    AudioFileFormat::FLAC, 24, 1e-6f}));

// MP3 is lossy and framed: the tones survive at their pitch, the info reports no word length,
// and the frame count is the one decoding finds (the same from both readers).
TEST_F(AudioFiles, DecodesMp3) {
    SF_INFO probe{};
    probe.channels = 2;
    probe.samplerate = kRate;
    probe.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    ASSERT_TRUE(sf_format_check(&probe)) << "this libsndfile cannot write MP3";
    const std::size_t frames = 22050;
    const std::string path = write("tone.mp3", probe.format, frames);

    AudioFileInfo info;
    ASSERT_TRUE(read_audio_file_info(path, info));
    EXPECT_EQ(info.format, AudioFileFormat::MP3);
    EXPECT_EQ(info.bits_per_sample, 0);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.sample_rate, kRate);
    EXPECT_NEAR(static_cast<double>(info.total_frames), static_cast<double>(frames), 2304.0);

    std::vector<float> samples;
    AudioFileInfo decoded;
    ASSERT_TRUE(decode_audio_file(path, samples, decoded));
    EXPECT_EQ(decoded.total_frames, info.total_frames);
    ASSERT_EQ(samples.size(), static_cast<std::size_t>(decoded.total_frames) * 2);
    for (int c = 0; c < 2; ++c) {
        const auto ch = test::channel_of(samples, 2, c, 4000, 18000);
        EXPECT_NEAR(test::zero_crossing_frequency(ch) * kRate, 441.0 * (c + 1), 2.0) << c;
        EXPECT_NEAR(test::rms(ch), 0.5 / std::sqrt(2.0), 0.05) << c;
    }
}

// A header that announces more than the file holds: the frames present come back, the count
// is corrected, and nothing is reserved for the frames that are not there.
TEST_F(AudioFiles, TruncatedWavGivesTheFramesPresent) {
    const std::string path = write("cut.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1000);
    fs::resize_file(path, 44 + 600 * 4 + 3); // 600 whole frames and part of one
    std::vector<float> samples;
    AudioFileInfo info;
    ASSERT_TRUE(decode_audio_file(path, samples, info));
    EXPECT_EQ(info.total_frames, 600);
    ASSERT_EQ(samples.size(), 1200u);
    const std::vector<float> x = test_signal(600, 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_NEAR(samples[i], x[i], 1.0f / 32767) << i;

    // Now the data chunk claims two billion frames.
    patch(path, 40, {0x00, 0xff, 0xff, 0x7f});
    ASSERT_TRUE(decode_audio_file(path, samples, info));
    EXPECT_EQ(info.total_frames, 600);
    EXPECT_LE(samples.capacity(), 4096u);
}

// A FLAC stream whose header gives no length decodes to its end; the info says what the
// header says.
TEST_F(AudioFiles, FlacOfUnknownLengthDecodesFully) {
    const std::string path = write("open.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 5000);
    // STREAMINFO starts at byte 8; its 36-bit total sample count ends the 8 bytes at 18.
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> head(26);
    in.read(reinterpret_cast<char*>(head.data()), 26);
    in.close();
    patch(path, 21, {static_cast<unsigned char>(head[21] & 0xf0), 0, 0, 0, 0});
    AudioFileInfo info;
    ASSERT_TRUE(read_audio_file_info(path, info));
    EXPECT_EQ(info.total_frames, 0);
    std::vector<float> samples;
    ASSERT_TRUE(decode_audio_file(path, samples, info));
    EXPECT_EQ(info.total_frames, 5000);
    EXPECT_EQ(samples.size(), 10000u);
}

TEST_F(AudioFiles, EmptyDataDecodesToNoFrames) {
    const std::string path = write("silent.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0);
    std::vector<float> samples(3, 1.0f);
    AudioFileInfo info;
    ASSERT_TRUE(decode_audio_file(path, samples, info));
    EXPECT_EQ(info.total_frames, 0);
    EXPECT_EQ(info.channels, 2);
    EXPECT_TRUE(samples.empty());
}

// What cannot be read fails both readers and leaves the caller's buffer and record alone: a
// FLAC named .wav, a WAV named .flac, an unknown extension, an empty file, a missing file, a
// file of garbage.
TEST_F(AudioFiles, RefusesMislabelledUnknownEmptyAndMissingFiles) {
    const std::vector<std::string> paths = {
        write("flac_inside.wav", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 500),
        write("wav_inside.flac", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 500),
        write("take.wav.bak", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 500),
        write("noext", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 500),
        (dir_ / "empty.wav").string(),
        (dir_ / "missing.flac").string(),
        (dir_ / "garbage.mp3").string(),
    };
    std::ofstream(dir_ / "empty.wav").close();
    std::ofstream(dir_ / "garbage.mp3") << std::string(5000, 'z');
    for (const std::string& path : paths) {
        std::vector<float> samples{1.0f, 2.0f};
        AudioFileInfo info;
        info.channels = 7;
        EXPECT_FALSE(read_audio_file_info(path, info)) << path;
        EXPECT_FALSE(decode_audio_file(path, samples, info)) << path;
        EXPECT_EQ(samples, (std::vector<float>{1.0f, 2.0f})) << path;
        EXPECT_EQ(info.channels, 7) << path;
    }
}

} // namespace
} // namespace sorvel
