#pragma once
// The records of an offline render: the request, one stem, a progress report and the result.
// Plain values owned by whoever holds them; no operation here allocates beyond the copies the
// containers make.
#include <cstdint>
#include <string>
#include <vector>

namespace sorvel {

enum class RenderFormat : std::uint8_t { WAV = 0, FLAC = 1 };
enum class RenderBitDepth : std::uint8_t { PCM16 = 16, PCM24 = 24, Float32 = 32 };
enum class DitherType : std::uint8_t { NONE = 0, TPDF = 1 };
enum class RenderSource : std::uint8_t { MasterMix = 0, Stems = 1, SelectedNodes = 2 };
enum class ResampleQuality : std::uint8_t { Linear = 0, Sinc = 1 };
enum class NormalizeMode : std::uint8_t { NONE = 0, Peak = 1 };

struct StemDescriptor {
    std::string name;
    std::vector<std::uint32_t> node_ids;
    std::vector<std::uint8_t> midi_channels;
    std::vector<std::int32_t> track_indices;
};

struct RenderConfig {
    std::string output_path;
    RenderFormat format = RenderFormat::WAV;
    RenderBitDepth bit_depth = RenderBitDepth::Float32;
    double sample_rate = 44100.0;
    std::int32_t channels = 2;
    DitherType dither = DitherType::NONE;
    double start_beat = 0.0;
    double end_beat = -1.0; // negative: to the end of the project
    double tail_seconds = 1.0;
    bool include_metronome = false;
    RenderSource source = RenderSource::MasterMix;
    std::vector<std::uint32_t> selected_node_ids;
    std::vector<StemDescriptor> stems;
    ResampleQuality resample_quality = ResampleQuality::Linear;
    bool bypass_fx = false;
    NormalizeMode normalize = NormalizeMode::NONE;
    float normalize_target_db = 0.0f;
    bool mono = false;
};

struct RenderProgress {
    std::int64_t frames_rendered = 0;
    std::int64_t total_frames = 0;
    float percentage = 0.0f;
    double elapsed_seconds = 0.0;
    double estimated_total_seconds = 0.0;
};

struct RenderResult {
    bool success = false;
    bool cancelled = false;
    std::string error;
    std::string output_path;
    std::int64_t total_frames = 0;
    double duration_seconds = 0.0;
    double render_time_seconds = 0.0;
    std::vector<std::string> output_paths;
    float peak_db = -100.0f;
};

} // namespace sorvel
