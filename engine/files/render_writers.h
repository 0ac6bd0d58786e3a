#pragma once
// The two file writers of the offline renderer. Both take an interleaved float buffer of `ch`
// channels and write it whole; samples are clamped to [-1, 1] and truncated toward zero for
// integer formats. [any]; allocate; never throw apart from std::bad_alloc. The file is written
// beside its target into a FileReplacement, which takes the target's place only when written
// and closed whole. Every write, the flush and the close are checked; a failure names its
// cause (the system's reason, e.g. "No space left on device"), and the target then keeps what
// it held and no new file remains.
#include "engine/common/step_stop.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sorvel {

class FileReplacement;

// [any] x clamped to [-1, 1], times 32767 or 8388607 for 16 or 24 bits, truncated.
std::int32_t quantize_sample(float x, std::int32_t bits) noexcept;

// [any] RIFF WAV through libsndfile: 32 bits as IEEE float, 16 or 24 as PCM, the rate truncated to
// an integer. No PEAK chunk, so equal buffers give byte-equal files. Writes into `file` (open,
// nothing written yet) and finishes it (FileReplacement::finish), so that it waits whole for
// its commit; false with `error` saying why, the replacement then abandoned. `stop` is asked
// between chunks of the samples (step_stop.h): true abandons the file ("stopped").
bool write_wav(FileReplacement& file, const std::vector<float>& buffer, std::int32_t ch,
               double sample_rate, std::int32_t bits, std::string& error,
               const StepStop& stop = {});

// [any] A FLAC stream of uncompressed (verbatim) frames of 4096 samples, 24 bits for a 32-bit
// request, no MD5 signature. Into `file` as write_wav, `stop` asked before every frame.
bool write_flac(FileReplacement& file, const std::vector<float>& buffer, std::int32_t ch,
                double sample_rate, std::int32_t bits, std::string& error,
                const StepStop& stop = {});

// [any] The same written to `path` at once: a replacement opened, written and committed. False when
// the target was refused or could not be replaced, or a step of the write failed.
bool write_wav_file(const std::string& path, const std::vector<float>& buffer, std::int32_t ch,
                    double sample_rate, std::int32_t bits);
bool write_flac_file(const std::string& path, const std::vector<float>& buffer, std::int32_t ch,
                     double sample_rate, std::int32_t bits);

// [any] Appends n in FLAC's extended UTF-8 coding (one to seven bytes).
void append_utf8_frame_number(std::vector<std::uint8_t>& bytes, std::uint32_t n);

} // namespace sorvel
