#pragma once
// Audio files on disk: the format told by a file's name, its facts without decoding, and the
// whole file decoded to interleaved 32-bit floats. WAV, FLAC and MP3 are read through
// libsndfile; a file whose contents are of another format than its name says is refused.
// None of these functions throws; each allocates and does file I/O ([control] or [loader]).
// Only regular files are opened (a FIFO, device or directory fails at once, so a read is
// bounded by the file's size), and a path containing a NUL byte names no file.
#include <cstdint>
#include <string>
#include <vector>

namespace sorvel {

enum class AudioFileFormat : std::uint8_t {
    Unknown = 0,
    WAV = 1,
    FLAC = 2,
    MP3 = 3,
};

struct AudioFileInfo {
    std::int32_t channels = 0;
    std::int32_t sample_rate = 0;
    std::int64_t total_frames = 0;    // frames per channel
    std::int32_t bits_per_sample = 0; // stored word length; 0 for MP3
    AudioFileFormat format = AudioFileFormat::Unknown;
};

// [any] From the text after the last "." of a UTF-8 path, lower-cased byte by byte: ".wav" and
// ".wave" WAV, ".flac" FLAC, ".mp3" MP3, anything else (or no ".") Unknown. The file is not
// opened.
AudioFileFormat audio_file_format_from_path(const std::string& path) noexcept;

// [control] Fills info from the file's header without decoding samples (an MP3 file has no
// frame count in its header and is decoded to count them). False for an Unknown extension, a
// file that cannot be opened, or contents of another format.
bool read_audio_file_info(const std::string& path, AudioFileInfo& info) noexcept;

// [control] Decodes the whole file into interleaved floats, replacing samples, and fills info
// with the frames actually decoded: decoding runs to the end of the data in chunks, so a header
// that claims more frames than the file holds neither allocates for them nor reports them.
// False (samples and info untouched) for an Unknown extension, a file that cannot be opened,
// contents of another format, or memory that cannot be had.
bool decode_audio_file(const std::string& path, std::vector<float>& samples,
                       AudioFileInfo& info) noexcept;

} // namespace sorvel
