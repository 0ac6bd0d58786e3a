/*
 * Decodes sample files through libsndfile into float buffers with one array per channel. A
 * SampleReader holds one open handle and the header facts that open gathered; read_sample_frames
 * rewinds it and has decode_frames size the buffer and call decode_into until the data ends,
 * memory is refused or the frame limit is reached. The header's count steers only the first
 * reservation, and later growth follows frames that really arrived. A reverse read decodes the
 * whole file before cutting it down.
 */
#include "engine/sfz/sample_file.h"

#include "engine/sfz/regular_file.h"

#include <algorithm>
#include <sndfile.h>
#include <vector>

namespace sorvel::sfz {

namespace {
constexpr std::uint32_t kChunkFrames = 4096;
} // namespace

SampleReader::~SampleReader() {
    if (file_)
        sf_close(file_);
}

bool SampleReader::open(const std::string& path) noexcept {
    if (file_) {
        sf_close(file_);
        file_ = nullptr;
    }
    // Cleared before anything can fail, so after a failed open info() shows 0 channels, which
    // decode_into and decode_frames refuse.
    info_ = {};
    try {
        path_ = path;
        error_.clear();
        std::uint64_t bytes = 0;
        const int fd = open_regular_file(path, bytes, error_);
        if (fd < 0)
            return false;
        SF_INFO sf{};
        // libsndfile owns the descriptor from here, and closes it also when it fails.
        file_ = sf_open_fd(fd, SFM_READ, &sf, SF_TRUE);
        if (!file_) {
            // With no handle to ask, libsndfile reports the error of the failed open when given
            // null.
            error_ = sf_strerror(nullptr);
            return false;
        }
        if (sf.channels < 1 || sf.samplerate < 1) {
            sf_close(file_);
            file_ = nullptr;
            error_ = "no audio channels";
            return false;
        }
        info_.file_bytes = bytes;
        info_.channels = sf.channels;
        info_.sample_rate = static_cast<double>(sf.samplerate);
        // Streams of unknown length report nothing or SF_COUNT_MAX; such a file is decoded
        // until its end instead.
        info_.frames_known = sf.frames > 0 && sf.frames < static_cast<sf_count_t>(kAllFrames);
        // The test above keeps the count below kAllFrames, so the narrowing loses nothing and a
        // known count can't be mistaken for the "everything" value.
        info_.frames = info_.frames_known ? static_cast<std::uint32_t>(sf.frames) : 0;
        return true;
    } catch (...) { // a path or message that could not be stored
        if (file_) {
            sf_close(file_);
            file_ = nullptr;
        }
        return false;
    }
}

bool SampleReader::rewind() noexcept {
    return file_ && sf_seek(file_, 0, SEEK_SET) == 0;
}

std::uint32_t SampleReader::read_interleaved(float* out, std::uint32_t frames) noexcept {
    if (!file_)
        return 0;
    // The length is in frames, not floats, so out needs room for frames times the file's channel
    // count. End of data and a read error both come back as 0.
    const sf_count_t got = sf_readf_float(file_, out, frames);
    return got > 0 ? static_cast<std::uint32_t>(got) : 0;
}

std::uint32_t first_reservation(const SampleInfo& info, std::uint32_t max_frames) noexcept {
    // Half a byte a frame is the densest uncompressed sample data (4-bit ADPCM, mono); a
    // header claiming more than that is believed only as the frames really arrive.
    const std::uint64_t bytes = std::min<std::uint64_t>(info.file_bytes, kAllFrames);
    // Two frames per byte: a 1,000,000-byte file may reserve up to 2,000,000 frames, even if its
    // header claims 3,000,000,000. Bytes were capped at kAllFrames first, so the doubling can't
    // overflow 64 bits.
    const std::uint64_t plausible = std::max<std::uint64_t>(kChunkFrames, bytes * 2);
    const std::uint64_t claimed = info.frames_known ? info.frames : kChunkFrames;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>({claimed, plausible, std::uint64_t{max_frames}}));
}

std::uint32_t grown_capacity(std::uint32_t capacity, std::uint32_t max_frames) noexcept {
    // Doubled in 64 bits, because a capacity above 2^31 would wrap in 32. A capacity of 0 becomes
    // 4096, unless max_frames is smaller.
    const std::uint64_t doubled =
        std::max<std::uint64_t>(std::uint64_t{capacity} * 2, kChunkFrames);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(doubled, max_frames));
}

DecodeResult decode_into(SampleReader& reader, AudioBuffer& out, std::uint32_t max_frames,
                         const DecodeProgress& progress) {
    const int file_channels = reader.info().channels;
    const int channels = out.channels();
    if (file_channels < 1 || channels != std::min(file_channels, AudioBuffer::kMaxChannels))
        return DecodeResult::Failed;
    const std::uint32_t limit = std::min(max_frames, out.capacity());
    // Sized for all the file's channels, including those that are not kept, since libsndfile
    // delivers them interleaved.
    std::vector<float> chunk(static_cast<std::size_t>(kChunkFrames) *
                             static_cast<std::size_t>(file_channels));
    while (out.frames() < limit) {
        const std::uint32_t want = std::min(kChunkFrames, limit - out.frames());
        const std::uint32_t got = reader.read_interleaved(chunk.data(), want);
        if (got == 0)
            return DecodeResult::Ended;
        const std::uint32_t at = out.frames();
        for (int c = 0; c < channels; ++c) {
            float* dst = out.channel(c) + at;
            // Starts at channel c and steps by the file's channel count: in a 6-channel file,
            // channel 1 takes floats 1, 7, 13 and so on.
            const float* src = chunk.data() + c;
            for (std::uint32_t i = 0; i < got; ++i)
                dst[i] = src[static_cast<std::size_t>(i) * file_channels];
        }
        out.set_frames(at + got);
        if (progress)
            progress(out.frames());
    }
    // The loop ended on the smaller of the two limits. Reaching max_frames counts as Ended even
    // when the buffer is also full, so decode_frames doesn't grow it needlessly.
    return out.frames() >= max_frames ? DecodeResult::Ended : DecodeResult::Full;
}

bool decode_frames(SampleReader& reader, AudioBuffer& out, std::uint32_t max_frames,
                   const DecodeProgress& progress) {
    const int file_channels = reader.info().channels;
    if (file_channels < 1)
        return false;
    // Only a buffer without channels is shaped here; one that already has them keeps its frames
    // and is appended to.
    if (out.channels() == 0 && !out.reset(std::min(file_channels, AudioBuffer::kMaxChannels),
                                          first_reservation(reader.info(), max_frames)))
        return false;
    for (;;) {
        switch (decode_into(reader, out, max_frames, progress)) {
        case DecodeResult::Ended:
            return true;
        case DecodeResult::Failed:
            return false;
        case DecodeResult::Full:
            // Full implies that the capacity is below max_frames, so the new capacity is strictly
            // larger and the loop makes progress.
            if (!out.reserve(grown_capacity(out.capacity(), max_frames)))
                return false;
            break;
        }
    }
}

AudioBuffer read_sample_frames(SampleReader& reader, Direction direction, std::uint32_t frames) {
    if (!reader.rewind())
        throw SampleLoadError("cannot seek in " + reader.path());
    AudioBuffer out;
    // Backwards playback starts at the file's last frame: decode it all, then keep the head
    // of the reversed data.
    const std::uint32_t decode = direction == Direction::Reverse ? kAllFrames : frames;
    if (!decode_frames(reader, out, decode))
        throw SampleLoadError("out of memory reading " + reader.path());
    // A forward request for 0 frames also ends here, as nothing is decoded for it.
    if (out.frames() == 0)
        throw SampleLoadError("no audio frames in " + reader.path());
    if (direction == Direction::Reverse) {
        out.reverse();
        // For a 100,000-frame file and a request of 1,000, the result runs from source frame
        // 99,999 down to 99,000.
        out.set_frames(std::min(out.frames(), frames));
    }
    return out;
}

} // namespace sorvel::sfz
