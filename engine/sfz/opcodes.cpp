/*
 * Turns the text of one SFZ opcode, a name and a value, into a change to a Region.
 * apply_region_opcode matches the name, then hands the value to a small setter that parses it,
 * clamps it to the opcode's range and stores it. Text that does not parse gives BadValue and
 * leaves the target field as it was, while a number out of range is clamped and still counts as
 * applied. The parse functions below the setters report success as a bool and share the strict
 * whole-text number reading.
 */
#include "engine/sfz/region.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

namespace sorvel::sfz {

bool parse_integer(std::string_view text, long long& out) noexcept {
    // std::from_chars does not accept a leading plus sign, so it is removed first.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // Requiring the end of the text rejects trailing characters: "12x" fails, yet out already
    // holds 12 by then. Callers here therefore parse into a local and copy it on success. A number
    // too large for long long fails through ec.
    return ec == std::errc() && end == text.data() + text.size();
}

bool parse_number(std::string_view text, double& out) noexcept {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // from_chars also reads "inf" and "nan"; rejecting them here keeps NaN away from the clamp in
    // set_float, which could not bound it.
    return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

// Takes a key number or a note name and writes out only on success. Numbers are clamped to
// -1..127, so "200" gives 127, but a note name outside 0..127 is refused.
bool parse_key(std::string_view text, int& out) noexcept {
    long long n = 0;
    if (parse_integer(text, n)) {
        out = static_cast<int>(std::clamp<long long>(n, -1, 127));
        return true;
    }
    if (text.empty())
        return false;
    static constexpr int kSemitones[7] = {9, 11, 0, 2, 4, 5, 7}; // a b c d e f g
    // Setting bit 0x20 folds upper-case letters to lower case, so "C4" and "c4" are the same key.
    const char letter = static_cast<char>(text.front() | 0x20);
    if (letter < 'a' || letter > 'g')
        return false;
    int semitone = kSemitones[letter - 'a'];
    text.remove_prefix(1);
    // The first letter is already consumed, so a 'b' here is a flat: "bb3" is B flat, semitone 10,
    // and gives 4 * 12 + 10 = 58.
    if (!text.empty() && text.front() == '#') {
        ++semitone;
        text.remove_prefix(1);
    } else if (!text.empty() && text.front() == 'b') {
        --semitone;
        text.remove_prefix(1);
    }
    long long octave = 0;
    if (!parse_integer(text, octave) || octave < -1 || octave > 9)
        return false;
    // Octave -1 starts at key 0, so "c4" is 5 * 12 + 0 = 60. An accidental can cross either end:
    // "cb-1" gives -1 and "g#9" gives 128, both refused.
    const long long note = (octave + 1) * 12 + semitone;
    if (note < 0 || note > 127)
        return false;
    out = static_cast<int>(note);
    return true;
}

bool parse_indexed(std::string_view name, std::string_view prefix, int& index) noexcept {
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix)
        return false;
    long long n = 0;
    const std::string_view digits = name.substr(prefix.size());
    // The first character must be a digit because parse_integer would also take a sign, and a
    // negative index must not reach the controller array. The upper bound protects the same array
    // lookup in Layer::conditions_hold.
    if (digits.front() < '0' || digits.front() > '9' || !parse_integer(digits, n) ||
        n >= kNumControllers)
        return false;
    index = static_cast<int>(n);
    return true;
}

namespace {

OpcodeResult set_int(std::string_view value, long long lo, long long hi, int& out) {
    long long n = 0;
    if (!parse_integer(value, n))
        return OpcodeResult::BadValue;
    out = static_cast<int>(std::clamp(n, lo, hi));
    return OpcodeResult::Applied;
}

OpcodeResult set_float(std::string_view value, double lo, double hi, float& out) {
    double n = 0;
    if (!parse_number(value, n))
        return OpcodeResult::BadValue;
    out = static_cast<float>(std::clamp(n, lo, hi));
    return OpcodeResult::Applied;
}

OpcodeResult set_frames(std::string_view value, std::uint32_t& out) {
    long long n = 0;
    if (!parse_integer(value, n))
        return OpcodeResult::BadValue;
    // Clamping before the cast keeps a negative count from wrapping to a huge one: -1 becomes 0.
    out = static_cast<std::uint32_t>(
        std::clamp<long long>(n, 0, std::numeric_limits<std::uint32_t>::max()));
    return OpcodeResult::Applied;
}

OpcodeResult set_key(std::string_view value, int& out) {
    return parse_key(value, out) ? OpcodeResult::Applied : OpcodeResult::BadValue;
}

template <class E>
OpcodeResult set_choice(std::string_view value,
                        std::initializer_list<std::pair<std::string_view, E>> choices, E& out) {
    for (const auto& [text, choice] : choices)
        if (value == text) {
            out = choice;
            return OpcodeResult::Applied;
        }
    return OpcodeResult::BadValue;
}

// Finds the controller's condition or adds one spanning 0..127, so locc and hicc for one
// controller narrow the same entry in either order. With locc64=60 alone the range is 60..127. The
// reference is for immediate use, since a later push_back may invalidate it.
CcCondition& cc_condition(Region& r, int cc) {
    for (auto& c : r.cc_conditions)
        if (c.cc == cc)
            return c;
    r.cc_conditions.push_back({cc, {0, 127}});
    return r.cc_conditions.back();
}

constexpr float kMaxSeconds = 100.0f;

} // namespace

OpcodeResult apply_region_opcode(Region& r, std::string_view name, std::string_view value) {
    using R = OpcodeResult;
    int index = 0;
    if (name == "sample") {
        if (value.empty())
            return R::BadValue;
        r.sample.assign(value);
        // Backslash separators become forward slashes, so the stored path has one form.
        std::replace(r.sample.begin(), r.sample.end(), '\\', '/');
        return R::Applied;
    }
    if (name == "lokey")
        return set_key(value, r.key.lo);
    if (name == "hikey")
        return set_key(value, r.key.hi);
    if (name == "key") {
        int k = 0;
        if (!parse_key(value, k))
            return R::BadValue;
        r.key = {k, k};
        // A key also sets the pitch centre, so of key and pitch_keycenter the one applied later
        // decides it. A key of -1 gives the range -1..-1 but a centre of 0.
        r.pitch_keycenter = std::max(k, 0);
        return R::Applied;
    }
    if (name == "lovel")
        return set_int(value, 0, 127, r.velocity.lo);
    if (name == "hivel")
        return set_int(value, 0, 127, r.velocity.hi);
    if (name == "pitch_keycenter") {
        const R res = set_key(value, r.pitch_keycenter);
        // parse_key allows -1, which is raised to 0 here; after a bad value the earlier centre is
        // kept.
        r.pitch_keycenter = std::max(r.pitch_keycenter, 0);
        return res;
    }
    if (name == "tune")
        return set_float(value, -9600, 9600, r.tune);
    if (name == "transpose")
        return set_int(value, -127, 127, r.transpose);
    if (name == "volume")
        return set_float(value, -144, 48, r.volume);
    if (name == "pan")
        return set_float(value, -100, 100, r.pan);
    if (name == "ampeg_delay")
        return set_float(value, 0, kMaxSeconds, r.amp.delay);
    if (name == "ampeg_attack")
        return set_float(value, 0, kMaxSeconds, r.amp.attack);
    if (name == "ampeg_hold")
        return set_float(value, 0, kMaxSeconds, r.amp.hold);
    if (name == "ampeg_decay")
        return set_float(value, 0, kMaxSeconds, r.amp.decay);
    if (name == "ampeg_sustain")
        return set_float(value, 0, 100, r.amp.sustain);
    if (name == "ampeg_release")
        return set_float(value, 0, kMaxSeconds, r.amp.release);
    if (name == "loop_mode")
        return set_choice(value,
                          {{"no_loop", LoopMode::NoLoop},
                           {"one_shot", LoopMode::OneShot},
                           {"loop_continuous", LoopMode::LoopContinuous},
                           {"loop_sustain", LoopMode::LoopSustain}},
                          r.loop_mode);
    if (name == "loop_start" || name == "loop_end") {
        std::uint32_t frames = 0;
        if (set_frames(value, frames) != R::Applied)
            return R::BadValue;
        (name == "loop_start" ? r.loop_start : r.loop_end) = frames;
        return R::Applied;
    }
    if (name == "offset")
        return set_frames(value, r.offset);
    if (name == "direction")
        return set_choice(value, {{"forward", Direction::Forward}, {"reverse", Direction::Reverse}},
                          r.direction);
    if (name == "trigger")
        return set_choice(value, {{"attack", Trigger::Attack}, {"release", Trigger::Release}},
                          r.trigger);
    if (name == "group" || name == "off_by") {
        long long n = 0;
        if (!parse_integer(value, n))
            return R::BadValue;
        if (name == "group")
            r.group = n;
        else
            r.off_by = n;
        return R::Applied;
    }
    // The lower bound of 1 keeps the modulo in Layer::advance_sequence from dividing by zero.
    if (name == "seq_length")
        return set_int(value, 1, 100, r.seq_length);
    if (name == "seq_position")
        return set_int(value, 1, 100, r.seq_position);
    if (name == "sw_lokey")
        return set_key(value, r.sw_range.lo);
    if (name == "sw_hikey")
        return set_key(value, r.sw_range.hi);
    if (name == "sw_last" || name == "sw_default") {
        int k = 0;
        // Unlike lokey, -1 is refused: Layer::reset_keyswitch takes -1 for no switch pressed, and
        // a sw_last of -1 would match that.
        if (!parse_key(value, k) || k < 0)
            return R::BadValue;
        (name == "sw_last" ? r.sw_last : r.sw_default) = k;
        return R::Applied;
    }
    // The condition entry is created before the value is parsed, so a bad value still leaves a
    // 0..127 entry behind.
    if (parse_indexed(name, "locc", index))
        return set_int(value, 0, 127, cc_condition(r, index).range.lo);
    if (parse_indexed(name, "hicc", index))
        return set_int(value, 0, 127, cc_condition(r, index).range.hi);
    if (name == "lobend")
        return set_int(value, -8192, 8192, r.bend.lo);
    if (name == "hibend")
        return set_int(value, -8192, 8192, r.bend.hi);
    if (name == "lochanaft")
        return set_int(value, 0, 127, r.channel_aftertouch.lo);
    if (name == "hichanaft")
        return set_int(value, 0, 127, r.channel_aftertouch.hi);
    if (name == "lobpm")
        return set_float(value, 0, 500, r.lobpm);
    if (name == "hibpm")
        return set_float(value, 0, 500, r.hibpm);
    if (name == "loprog")
        return set_int(value, 0, 127, r.program.lo);
    if (name == "hiprog")
        return set_int(value, 0, 127, r.program.hi);
    if (name == "lorand")
        return set_float(value, 0, 1, r.lorand);
    if (name == "hirand")
        return set_float(value, 0, 1, r.hirand);
    // Also reached by locc or hicc names whose index is malformed or not below kNumControllers.
    return R::Unknown;
}

} // namespace sorvel::sfz
