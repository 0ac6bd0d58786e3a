#include "engine/files/render_writers.h"

#include "engine/platform/file_replacement.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvel {
namespace {

std::uint8_t crc8(const std::uint8_t* data, std::size_t size) noexcept {
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b)
            crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

std::uint16_t crc16(const std::uint8_t* data, std::size_t size) noexcept {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (static_cast<std::uint16_t>(data[i]) << 8));
        for (int b = 0; b < 8; ++b)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
    }
    return crc;
}

std::uint8_t flac_rate_code(std::uint32_t rate) noexcept {
    switch (rate) {
    case 88200:
        return 1;
    case 176400:
        return 2;
    case 192000:
        return 3;
    case 8000:
        return 4;
    case 16000:
        return 5;
    case 22050:
        return 6;
    case 24000:
        return 7;
    case 32000:
        return 8;
    case 44100:
        return 9;
    case 48000:
        return 10;
    case 96000:
        return 11;
    default:
        return 0; // taken from the stream header
    }
}

std::uint8_t flac_size_code(std::int32_t bits) noexcept {
    switch (bits) {
    case 8:
        return 1;
    case 12:
        return 2;
    case 16:
        return 4;
    case 20:
        return 5;
    case 24:
        return 6;
    default:
        return 0;
    }
}

void put_big_endian(std::vector<std::uint8_t>& bytes, std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i)
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

bool write_all(FileReplacement& file, const std::vector<std::uint8_t>& bytes,
               std::string& error) noexcept {
    return file.write(bytes.data(), bytes.size(), error);
}

// libsndfile's way to the replacement's descriptor: every byte it writes, the header it
// rewrites at its close included, goes through here, and the first failure is kept. libsndfile
// itself lets a failed write of its close pass unreported (sf_close answers 0), which would
// take a file whose header never got its sizes for written.
struct SoundIo {
    int fd = -1;
    int failure = 0; // the first errno of a failed write, seek or size query
};

sf_count_t sound_io_length(void* user) {
    auto* io = static_cast<SoundIo*>(user);
    struct stat st {};
    if (::fstat(io->fd, &st) != 0) {
        io->failure = io->failure ? io->failure : errno;
        return -1;
    }
    return st.st_size;
}

sf_count_t sound_io_seek(sf_count_t offset, int whence, void* user) {
    auto* io = static_cast<SoundIo*>(user);
    const off_t at = ::lseek(io->fd, offset, whence);
    if (at < 0)
        io->failure = io->failure ? io->failure : errno;
    return at;
}

sf_count_t sound_io_read(void*, sf_count_t, void*) {
    return 0; // a file being written is never read back
}

sf_count_t sound_io_write(const void* data, sf_count_t count, void* user) {
    auto* io = static_cast<SoundIo*>(user);
    const auto* bytes = static_cast<const unsigned char*>(data);
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(io->fd, bytes + done, static_cast<std::size_t>(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A regular file that takes no byte without an error has no room left.
            io->failure = io->failure ? io->failure : (n < 0 ? errno : ENOSPC);
            break;
        }
        done += n;
    }
    return done;
}

sf_count_t sound_io_tell(void* user) {
    return sound_io_seek(0, SEEK_CUR, user);
}

} // namespace

std::int32_t quantize_sample(float x, std::int32_t bits) noexcept {
    if (x != x)
        return 0; // a NaN has no integer value; it is written as silence
    x = std::max(std::min(x, 1.0f), -1.0f);
    const float scale = bits == 16 ? 32767.0f : 8388607.0f;
    return static_cast<std::int32_t>(x * scale);
}

bool write_wav(FileReplacement& file, const std::vector<float>& buffer, std::int32_t ch,
               double sample_rate, std::int32_t bits, std::string& error, const StepStop& stop) {
    if (ch < 1) {
        error = "no channels";
        file.abandon();
        return false;
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(sample_rate);
    info.channels = ch;
    info.format = SF_FORMAT_WAV | (bits == 32   ? SF_FORMAT_FLOAT
                                   : bits == 24 ? SF_FORMAT_PCM_24
                                                : SF_FORMAT_PCM_16);
    const auto frames = static_cast<sf_count_t>(buffer.size() / static_cast<std::size_t>(ch));
    const auto samples = frames * ch;
    // Integer words are converted in chunks so the copy stays small; made before libsndfile
    // takes the descriptor, so nothing throws while it holds it.
    constexpr sf_count_t kChunk = 65536;
    std::vector<int> converted(bits == 32 ? 0
                                          : static_cast<std::size_t>(std::min(samples, kChunk)));
    // libsndfile borrows the replacement's descriptor through `io`; the replacement keeps it and
    // closes it.
    std::array<char, 256> cause{};
    SoundIo io{file.fd(), 0};
    SF_VIRTUAL_IO calls{sound_io_length, sound_io_seek, sound_io_read, sound_io_write,
                        sound_io_tell};
    SNDFILE* sound = sf_open_virtual(&calls, SFM_WRITE, &info, &io);
    if (sound == nullptr) {
        std::snprintf(cause.data(), cause.size(), "%s",
                      io.failure ? std::strerror(io.failure) : sf_strerror(nullptr));
        error = cause.data();
        file.abandon();
        return false;
    }
    // libsndfile stamps a PEAK chunk with the wall-clock time; without it the file depends
    // on the samples alone.
    sf_command(sound, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    bool ok = true;
    bool stopped = false;
    // Float words go as they are, integer words through the conversion; a chunk at a time, so
    // that `stop` is asked between them, and once more before the close.
    const sf_count_t chunk = bits == 32 ? 16 * kChunk : kChunk;
    for (sf_count_t at = 0; ok && at < samples; at += chunk) {
        stopped = step_should_stop(stop);
        if (stopped)
            break;
        const sf_count_t n = std::min(chunk, samples - at);
        if (bits == 32) {
            ok = sf_write_float(sound, buffer.data() + at, n) == n;
            continue;
        }
        for (sf_count_t i = 0; i < n; ++i) {
            // libsndfile keeps the top bits of an int: the word sits left-aligned.
            const std::int32_t q = quantize_sample(buffer[static_cast<std::size_t>(at + i)], bits);
            converted[static_cast<std::size_t>(i)] = bits == 16 ? q * 65536 : q * 256;
        }
        ok = sf_write_int(sound, converted.data(), n) == n;
    }
    if (ok && !stopped)
        stopped = step_should_stop(stop);
    if (!ok && io.failure == 0)
        std::snprintf(cause.data(), cause.size(), "%s", sf_strerror(sound));
    // The close writes the header's sizes (and the pad byte of an odd-sized data chunk).
    const int closed = sf_close(sound);
    if (io.failure != 0) {
        std::snprintf(cause.data(), cause.size(), "%s", std::strerror(io.failure));
        ok = false;
    } else if (closed != 0 && ok) {
        std::snprintf(cause.data(), cause.size(), "%s", sf_error_number(closed));
        ok = false;
    }
    if (stopped) {
        std::snprintf(cause.data(), cause.size(), "stopped");
        ok = false;
    }
    if (!ok) {
        error = cause.data();
        file.abandon();
        return false;
    }
    return file.finish(error);
}

bool write_wav_file(const std::string& path, const std::vector<float>& buffer, std::int32_t ch,
                    double sample_rate, std::int32_t bits) {
    FileReplacement replacement;
    std::string error;
    return replacement.open(path, error) &&
           write_wav(replacement, buffer, ch, sample_rate, bits, error) &&
           replacement.commit(error);
}

void append_utf8_frame_number(std::vector<std::uint8_t>& bytes, std::uint32_t n) {
    int continuation = 0;
    std::uint8_t lead = 0;
    if (n < 0x80) {
        bytes.push_back(static_cast<std::uint8_t>(n));
        return;
    }
    if (n < 0x800) {
        lead = static_cast<std::uint8_t>(0xC0 + (n >> 6));
        continuation = 1;
    } else if (n <= 0xFFFF) {
        lead = static_cast<std::uint8_t>(0xE0 + (n >> 12));
        continuation = 2;
    } else if (n <= 0x1FFFFF) {
        lead = static_cast<std::uint8_t>(0xF0 + (n >> 18));
        continuation = 3;
    } else if (n <= 0x3FFFFFF) {
        lead = static_cast<std::uint8_t>(0xF8 + (n >> 24));
        continuation = 4;
    } else {
        lead = static_cast<std::uint8_t>(0xFC + (n >> 30));
        continuation = 5;
    }
    bytes.push_back(lead);
    for (int i = continuation - 1; i >= 0; --i)
        bytes.push_back(static_cast<std::uint8_t>(0x80 + ((n >> (6 * i)) & 0x3F)));
}

namespace {
bool write_flac_stream(FileReplacement& file, const std::vector<float>& buffer, std::int32_t ch,
                       double sample_rate, std::int32_t bits, std::string& error,
                       const StepStop& stop);
} // namespace

bool write_flac(FileReplacement& file, const std::vector<float>& buffer, std::int32_t ch,
                double sample_rate, std::int32_t bits, std::string& error, const StepStop& stop) {
    if (ch < 1) {
        error = "no channels";
        file.abandon();
        return false;
    }
    if (!write_flac_stream(file, buffer, ch, sample_rate, bits, error, stop)) {
        file.abandon();
        return false;
    }
    return file.finish(error);
}

bool write_flac_file(const std::string& path, const std::vector<float>& buffer, std::int32_t ch,
                     double sample_rate, std::int32_t bits) {
    // On every way out that is not a commit (the frame buffer's growth may throw) the
    // replacement removes its temporary.
    FileReplacement replacement;
    std::string error;
    return replacement.open(path, error) &&
           write_flac(replacement, buffer, ch, sample_rate, bits, error) &&
           replacement.commit(error);
}

namespace {

bool write_flac_stream(FileReplacement& file, const std::vector<float>& buffer, std::int32_t ch,
                       double sample_rate, std::int32_t bits, std::string& error,
                       const StepStop& stop) {
    constexpr std::uint64_t kBlock = 4096;
    const std::int32_t depth = bits == 32 ? 24 : bits;
    const int bytes_per_sample = depth / 8;
    const auto width = static_cast<std::uint64_t>(ch);
    const std::uint64_t total = buffer.size() / width;
    const auto rate = static_cast<std::uint32_t>(sample_rate);

    std::vector<std::uint8_t> header{'f', 'L', 'a', 'C', 0x80, 0x00, 0x00, 0x22};
    put_big_endian(header, kBlock, 2);
    put_big_endian(header, kBlock, 2);
    put_big_endian(header, 0, 3);
    put_big_endian(header, 0, 3);
    const std::uint64_t fields = (static_cast<std::uint64_t>(rate & 0xFFFFF) << 44) |
                                 (static_cast<std::uint64_t>((ch - 1) & 0x7) << 41) |
                                 (static_cast<std::uint64_t>((depth - 1) & 0x1F) << 36) |
                                 (total & 0xFFFFFFFFFull);
    put_big_endian(header, fields, 8);
    header.insert(header.end(), 16, 0); // MD5 not computed
    bool ok = write_all(file, header, error);

    const std::uint8_t rate_code = flac_rate_code(rate);
    const std::uint8_t channel_byte =
        static_cast<std::uint8_t>(((ch - 1) << 4) | (flac_size_code(depth) << 1));
    std::vector<std::uint8_t> frame;
    for (std::uint64_t f = 0; ok && f * kBlock < total; ++f) {
        if (step_should_stop(stop)) {
            error = "stopped";
            return false;
        }
        const std::uint64_t first = f * kBlock;
        const std::uint64_t n = std::min(total - first, kBlock);
        frame.clear();
        frame.reserve(width * n * static_cast<std::uint64_t>(bytes_per_sample) + 20);
        frame.push_back(0xFF);
        frame.push_back(0xF8);
        frame.push_back(static_cast<std::uint8_t>(0x70 | rate_code));
        frame.push_back(channel_byte);
        append_utf8_frame_number(frame, static_cast<std::uint32_t>(f));
        put_big_endian(frame, n - 1, 2);
        frame.push_back(crc8(frame.data(), frame.size()));
        for (std::uint64_t c = 0; c < width; ++c) {
            frame.push_back(0x02); // verbatim subframe, no wasted bits
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::uint64_t at = (first + i) * width + c;
                const std::int32_t q = at < buffer.size() ? quantize_sample(buffer[at], depth) : 0;
                put_big_endian(frame, static_cast<std::uint32_t>(q), bytes_per_sample);
            }
        }
        put_big_endian(frame, crc16(frame.data(), frame.size()), 2);
        ok = write_all(file, frame, error);
    }
    return ok;
}

} // namespace

} // namespace sorvel
