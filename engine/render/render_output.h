#pragma once
// The steps that turn one offline pass's interleaved float buffer into what a file holds:
// resampling, peak measurement and normalisation, mono downmix, TPDF dither, and the file name
// of a stem. Every function is [render] or [any]: pure apart from its arguments, allocating
// only where it returns or replaces a buffer, never throwing apart from std::bad_alloc (or what
// its StepStop throws).
//
// The steps that take time in proportion to the buffer ask their StepStop (when given) between
// chunks of their work, each chunk a few milliseconds at most, so that a render can end within
// a tenth of a second of a cancel or an interrupt whatever the length of its file. No step
// fills or touches memory in proportion to the buffer before its first question: an output
// buffer is reserved, then filled chunk by chunk. A true answer ends the step at once with its
// output incomplete: the caller discards it.
#include "engine/common/step_stop.h"
#include "engine/render/render_records.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sorvel {

// [any] Drops the first `frames` frames of a `ch`-wide buffer; empties it when that is all of
// it. Nothing for frames below 1.
void trim_leading_frames(std::vector<float>& buffer, std::int32_t ch, std::int64_t frames,
                         const StepStop& stop = {});
// [any] Adds `part` into `buffer` sample by sample, `buffer` first cut to the shorter of the
// two.
void mix_into(std::vector<float>& buffer, const std::vector<float>& part,
              const StepStop& stop = {});

// [any] Frames of a resampled buffer of `frames` frames: ceil(frames x to_rate / from_rate).
// Both rates above 0.
std::uint64_t resampled_frames(std::uint64_t frames, double from_rate, double to_rate) noexcept;
// [any] Linear interpolation from from_rate to to_rate: ceil(F x to_rate / from_rate) frames.
// A copy of the input when either rate is not above 0 or the input is empty.
std::vector<float> resample_linear(const std::vector<float>& buffer, std::int32_t ch,
                                   double from_rate, double to_rate, const StepStop& stop = {});
// [any] The same length through a 32-tap Kaiser-windowed sinc (beta 6), low-passed at the
// target's Nyquist when downsampling.
std::vector<float> resample_sinc(const std::vector<float>& buffer, std::int32_t ch,
                                 double from_rate, double to_rate, const StepStop& stop = {});

// [any] 20 log10 of the largest magnitude; -100 for an empty or silent buffer.
float measure_peak_db(const std::vector<float>& buffer, const StepStop& stop = {});
// [any] Scales the whole buffer so that a peak of peak_db reaches target_db; nothing when
// peak_db is -100 or below.
void apply_peak_normalize(std::vector<float>& buffer, float peak_db, float target_db,
                          const StepStop& stop = {});
// [any] (L + R) x 0.5 per frame for a 2-channel buffer; any other width is left unchanged.
void downmix_to_mono(std::vector<float>& buffer, std::int32_t ch, const StepStop& stop = {});
// [any] Adds triangular noise of +-1 step of a `bits`-bit word; the generator starts from the
// same seed on every call, so equal inputs give equal outputs. Nothing for 32 bits or more.
void apply_tpdf_dither(std::vector<float>& buffer, std::int32_t bits, const StepStop& stop = {});

// [any] The stem's file beside the request's output path: "dir/base" + "_" + name + ".ext".
// Path separators and NUL in the stem name become "_", so a name never leaves the directory.
std::string stem_output_path(const RenderConfig& request, const StemDescriptor& stem);

} // namespace sorvel
