#include "engine/files/audio_file_reader.h"

#include "engine/platform/regular_file.h"

#include <sndfile.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

namespace sorvel {

namespace {

constexpr sf_count_t kChunkFrames = 4096;

struct SndfileCloser {
    void operator()(SNDFILE* f) const noexcept { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

struct OpenedFile {
    SndfilePtr file;
    SF_INFO sf{};
    AudioFileInfo info;
};

bool container_matches(AudioFileFormat format, int sf_format) noexcept {
    const int major = sf_format & SF_FORMAT_TYPEMASK;
    switch (format) {
    case AudioFileFormat::WAV:
        // The RIFF family: plain, extensible, 64-bit RF64 and Sony Wave64.
        return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64 ||
               major == SF_FORMAT_W64;
    case AudioFileFormat::FLAC:
        return major == SF_FORMAT_FLAC;
    case AudioFileFormat::MP3:
        return major == SF_FORMAT_MPEG;
    case AudioFileFormat::Unknown:
        break;
    }
    return false;
}

std::int32_t bits_from_subtype(int sf_format) noexcept {
    switch (sf_format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return 8;
    case SF_FORMAT_PCM_16:
        return 16;
    case SF_FORMAT_PCM_24:
        return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return 32;
    case SF_FORMAT_DOUBLE:
        return 64;
    case SF_FORMAT_IMA_ADPCM:
    case SF_FORMAT_MS_ADPCM:
        return 4;
    default:
        return 0;
    }
}

// Opens the file for reading when its name and its contents agree on the format, and fills
// the header part of the info (frames as the header says).
bool open_audio_file(const std::string& path, OpenedFile& out) {
    const AudioFileFormat format = audio_file_format_from_path(path);
    if (format == AudioFileFormat::Unknown)
        return false;
    out.sf = SF_INFO{};
    // Regular files only: a FIFO would block for good and a device would never end; a path
    // with a NUL byte is refused rather than cut short.
    const int fd = open_regular_file_for_reading(path);
    if (fd < 0)
        return false;
    // libsndfile owns the descriptor from here on; it closes it also when the open fails.
    out.file.reset(sf_open_fd(fd, SFM_READ, &out.sf, SF_TRUE));
    if (!out.file || out.sf.channels <= 0 || out.sf.samplerate <= 0 ||
        !container_matches(format, out.sf.format))
        return false;
    out.info.channels = out.sf.channels;
    out.info.sample_rate = out.sf.samplerate;
    // An unknown length (a stream header) reads as 0, like a header that states none.
    out.info.total_frames = out.sf.frames > 0 && out.sf.frames < SF_COUNT_MAX ? out.sf.frames : 0;
    out.info.bits_per_sample =
        format == AudioFileFormat::MP3 ? 0 : bits_from_subtype(out.sf.format);
    out.info.format = format;
    return true;
}

// Reads every remaining frame in chunks; appends them to samples when it is given.
bool decode_to_end(SNDFILE* file, int channels, std::vector<float>* samples, std::int64_t& frames) {
    const auto ch = static_cast<std::size_t>(channels);
    std::vector<float> chunk(static_cast<std::size_t>(kChunkFrames) * ch);
    frames = 0;
    for (;;) {
        const sf_count_t got = sf_readf_float(file, chunk.data(), kChunkFrames);
        if (got <= 0)
            break;
        if (samples) {
            if (samples->max_size() - samples->size() < static_cast<std::size_t>(got) * ch)
                return false;
            samples->insert(samples->end(), chunk.begin(),
                            chunk.begin() + static_cast<std::ptrdiff_t>(got) * channels);
        }
        frames += got;
    }
    return true;
}

// The most frames worth reserving: the header's count, but never more than the file could
// hold at one byte per stored sample (every supported encoding but ADPCM and MP3 uses at least
// that; those grow as they decode).
std::size_t reservation_frames(const std::string& path, const AudioFileInfo& info) {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(path, ec);
    if (ec || info.total_frames <= 0)
        return 0;
    const std::uint64_t by_size = bytes / static_cast<std::uint64_t>(info.channels);
    return static_cast<std::size_t>(
        std::min(static_cast<std::uint64_t>(info.total_frames), by_size));
}

} // namespace

AudioFileFormat audio_file_format_from_path(const std::string& path) noexcept {
    const auto dot = path.rfind('.');
    if (dot == std::string::npos)
        return AudioFileFormat::Unknown;
    char ext[6] = {};
    const std::size_t len = path.size() - dot;
    if (len > sizeof ext - 1)
        return AudioFileFormat::Unknown;
    for (std::size_t i = 0; i < len; ++i) {
        const char c = path[dot + i];
        ext[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view e(ext, len);
    if (e == ".wav" || e == ".wave")
        return AudioFileFormat::WAV;
    if (e == ".flac")
        return AudioFileFormat::FLAC;
    if (e == ".mp3")
        return AudioFileFormat::MP3;
    return AudioFileFormat::Unknown;
}

bool read_audio_file_info(const std::string& path, AudioFileInfo& info) noexcept {
    try {
        OpenedFile f;
        if (!open_audio_file(path, f))
            return false;
        if (f.info.format == AudioFileFormat::MP3 &&
            !decode_to_end(f.file.get(), f.info.channels, nullptr, f.info.total_frames))
            return false;
        info = f.info;
        return true;
    } catch (...) {
        return false;
    }
}

bool decode_audio_file(const std::string& path, std::vector<float>& samples,
                       AudioFileInfo& info) noexcept {
    try {
        OpenedFile f;
        if (!open_audio_file(path, f))
            return false;
        std::vector<float> decoded;
        std::size_t reserve_samples = 0;
        if (!__builtin_mul_overflow(reservation_frames(path, f.info),
                                    static_cast<std::size_t>(f.info.channels), &reserve_samples) &&
            reserve_samples <= decoded.max_size())
            decoded.reserve(reserve_samples);
        std::int64_t frames = 0;
        if (!decode_to_end(f.file.get(), f.info.channels, &decoded, frames))
            return false;
        f.info.total_frames = frames;
        samples.swap(decoded);
        info = f.info;
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace sorvel
