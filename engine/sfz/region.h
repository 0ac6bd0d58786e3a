#pragma once
// The region model: what one <region> of an instrument plays and when, after the opcodes of
// its <global>, <master> and <group> headers and its own were applied in that order.
#include "engine/sfz/sample_file.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::sfz {

inline constexpr int kNumControllers = 512;

enum class LoopMode : std::uint8_t { NoLoop, OneShot, LoopContinuous, LoopSustain };
enum class Trigger : std::uint8_t { Attack, Release };

template <class T>
struct Range {
    T lo;
    T hi;
    bool contains(T v) const noexcept { return lo <= v && v <= hi; }
};

struct CcCondition {
    int cc = 0;
    Range<int> range{0, 127};
};

// Amplitude envelope times in seconds, sustain in percent.
struct EnvelopeParams {
    float delay = 0.0f;
    float attack = 0.0f;
    float hold = 0.0f;
    float decay = 0.0f;
    float sustain = 100.0f;
    float release = 0.0f;
};

struct Region {
    std::string sample;       // as written, backslashes turned into slashes
    std::string default_path; // the <control> default_path in force for this region
    Range<int> key{0, 127};
    Range<int> velocity{0, 127};
    int pitch_keycenter = 60;
    float tune = 0.0f;   // cents
    int transpose = 0;   // semitones
    float volume = 0.0f; // dB
    float pan = 0.0f;    // -100 (left) to 100 (right)
    EnvelopeParams amp;
    LoopMode loop_mode = LoopMode::NoLoop;
    std::optional<std::uint32_t> loop_start;
    std::optional<std::uint32_t> loop_end;
    std::uint32_t offset = 0;
    Direction direction = Direction::Forward;
    Trigger trigger = Trigger::Attack;
    std::int64_t group = 0;
    std::optional<std::int64_t> off_by;
    int seq_length = 1;
    int seq_position = 1;
    Range<int> sw_range{0, 127};
    std::optional<int> sw_last;
    std::optional<int> sw_default;
    std::vector<CcCondition> cc_conditions;
    Range<int> bend{-8192, 8192};
    Range<int> channel_aftertouch{0, 127};
    float lobpm = 0.0f; // lobpm <= tempo < hibpm
    float hibpm = 500.0f;
    Range<int> program{0, 127};
    float lorand = 0.0f; // lorand <= random < hirand (hirand 1 includes 1)
    float hirand = 1.0f;

    bool has_sequence() const noexcept { return seq_length > 1 || seq_position != 1; }
};

enum class OpcodeResult : std::uint8_t { Applied, Unknown, BadValue };

// [control] Applies one opcode of a <global>, <master>, <group> or <region> header.
// Out-of-range numbers are clamped as SFZ players do; text that is not a value is BadValue.
OpcodeResult apply_region_opcode(Region& region, std::string_view name, std::string_view value);

// [any] Value parsing shared by the parser. Each accepts the whole text or nothing.
bool parse_integer(std::string_view text, long long& out) noexcept;
bool parse_number(std::string_view text, double& out) noexcept;
// A MIDI note number or a note name such as c4 (60), c#4, db4 or a-1.
bool parse_key(std::string_view text, int& out) noexcept;
// "locc64" with prefix "locc" gives 64; false unless an index below kNumControllers follows.
bool parse_indexed(std::string_view name, std::string_view prefix, int& index) noexcept;

} // namespace sorvel::sfz
