#pragma once
// Reading sample files through libsndfile: the header facts, and one chunked decode that
// keeps reading until the data ends, so a header's frame count is never trusted for more
// than the first reservation.
//
// Thread: [control] or [loader]; a reader belongs to one thread at a time.
#include "engine/sfz/audio_buffer.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

typedef struct sf_private_tag SNDFILE;

namespace sorvel::sfz {

enum class Direction : std::uint8_t { Forward, Reverse };

inline constexpr std::uint32_t kAllFrames = std::numeric_limits<std::uint32_t>::max();

struct SampleInfo {
    int channels = 0;             // of the file; at most two are decoded
    double sample_rate = 0.0;     // Hz
    std::uint32_t frames = 0;     // the header's count; 0 when unknown
    bool frames_known = false;    // false when the header gives no usable count
    std::uint64_t file_bytes = 0; // the file's size
};

// A failed read of a sample: the file pool turns it into a silent sample.
class SampleLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SampleReader {
public:
    SampleReader() = default;
    ~SampleReader();
    SampleReader(const SampleReader&) = delete;
    SampleReader& operator=(const SampleReader&) = delete;

    // Every member: [control] or [loader], one thread at a time.
    // Opens the file and reads its header; false when it is not a regular file or libsndfile
    // cannot read it (error() says which). Never blocks on a FIFO.
    bool open(const std::string& path) noexcept;
    bool is_open() const noexcept { return file_ != nullptr; }
    const SampleInfo& info() const noexcept { return info_; }
    const std::string& path() const noexcept { return path_; }
    // Why the last open failed.
    const std::string& error() const noexcept { return error_; }
    // Moves to the first frame; false on failure.
    bool rewind() noexcept;
    // Reads up to `frames` interleaved frames of every file channel; the frames read.
    std::uint32_t read_interleaved(float* out, std::uint32_t frames) noexcept;

private:
    SNDFILE* file_ = nullptr;
    SampleInfo info_;
    std::string path_;
    std::string error_;
};

// Called after each decoded chunk with the frames now held.
using DecodeProgress = std::function<void(std::uint32_t)>;

// [any] Frames to reserve before decoding up to max_frames of a file: the header's count when
// the file's size could hold that many frames, else what its size could hold (at least one
// chunk). A header that lies about the length so costs no memory: buffers grow only as frames
// are really decoded.
std::uint32_t first_reservation(const SampleInfo& info, std::uint32_t max_frames) noexcept;
// [any] The next capacity for a buffer that ran out of room: doubled, at most max_frames.
std::uint32_t grown_capacity(std::uint32_t capacity, std::uint32_t max_frames) noexcept;

enum class DecodeResult : std::uint8_t {
    Ended,  // the data ended, or `out` holds max_frames frames
    Full,   // `out` ran out of room first; more data may follow
    Failed, // `out` does not match the file's channels
};

// [control, loader] Decodes from the reader's position into the room `out` already has (its
// channels set with reset), appending up to max_frames frames in all; never allocates room.
DecodeResult decode_into(SampleReader& reader, AudioBuffer& out, std::uint32_t max_frames,
                         const DecodeProgress& progress = {});

// [control, loader] Decodes from the reader's position until the data ends or `out` holds
// max_frames frames, appending to `out`. An empty `out` is first given room for
// first_reservation; it grows (and moves) as data keeps coming, never beyond max_frames. False
// when memory is refused; `out` then holds what was decoded so far.
bool decode_frames(SampleReader& reader, AudioBuffer& out, std::uint32_t max_frames,
                   const DecodeProgress& progress = {});

// [control, loader] The file pool's read: the first `frames` frames of the file in the given
// direction (for Reverse, of the file played backwards). Throws SampleLoadError when nothing can be
// read.
AudioBuffer read_sample_frames(SampleReader& reader, Direction direction, std::uint32_t frames);

} // namespace sorvel::sfz
