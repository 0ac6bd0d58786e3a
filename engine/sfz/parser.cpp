/*
 * Turns SFZ text into a list of regions plus a report of what was passed over. Text is cut into
 * lines; each line loses its comments, has its defines replaced and is split into headers and
 * opcodes. An include re-enters the same parser, so the current level, defines, stored opcodes and
 * limits carry across files. Opcodes are checked when met but only stored per level; a region is
 * built from those lists once the next header or the end of the bank closes it. The entry points
 * therefore call finish before they ask refused.
 */
#include "engine/sfz/parser.h"

#include "engine/sfz/regular_file.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace sorvel::sfz {

namespace fs = std::filesystem;

void LoadReport::add_message(std::string text) {
    if (messages.size() < kMaxMessages)
        messages.push_back(std::move(text));
}

// Goes by the counters, not by messages, because the counters go on rising after the message cap
// is reached. regions is left out: it counts what was read.
bool LoadReport::skipped_anything() const noexcept {
    return silent_regions || unknown_opcodes || unknown_headers || bad_values || include_errors ||
           missing_samples || limits_exceeded;
}

namespace {

// Bounds the recursion file, parse_text, line, include, file. With 32 files open the next one is
// skipped as an include error, while passing one of the limits below refuses the whole bank.
constexpr int kMaxIncludeDepth = 32;
// A bank is text a user may have from anywhere; includes and #define can multiply it (twenty
// files each including the next twice make a million regions). These bound what one load may
// cost, far above what real instruments need: the text read with every inclusion plus what
// #define expansion adds, the #include directives followed, and the regions made.
constexpr std::uint64_t kMaxTextBytes = std::uint64_t{64} << 20;
constexpr std::uint32_t kMaxIncludes = 8192;
constexpr std::size_t kMaxRegions = 65536;

using OpcodeList = std::vector<std::pair<std::string, std::string>>;

// '\n' is absent because parse_text has already split on it. '\r' is present so that trim drops
// what a CRLF line ending leaves behind.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// '$' counts as a name character so that define can scan a key such as $KEY together with its
// sign.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// True when text at pos starts an opcode: a name followed by '='.
bool opcode_starts_at(std::string_view s, std::size_t pos) {
    // At least one name character is needed, and '=' must follow directly: "key=60" passes, while
    // "=60" and "key =60" do not.
    std::size_t i = pos;
    while (i < s.size() && is_name_char(s[i]))
        ++i;
    return i > pos && i < s.size() && s[i] == '=';
}

enum class Level : std::uint8_t { None, Control, Global, Master, Group, Region, Unknown };

// Holds the state of one bank and has no reset, so each entry point builds a fresh Parser.
class Parser {
public:
    explicit Parser(ParsedInstrument& out) : out_(out) {}

    bool file(const std::string& path, const std::string& from) {
        if (refused_)
            return false;
        std::error_code ec;
        // Resolves links and ".." even when the end of the path does not exist, so different
        // spellings of one file give the same id for the loop check. If that fails, the path as
        // given serves as the id.
        fs::path canonical = fs::weakly_canonical(fs::path(path), ec);
        const std::string id = ec ? path : canonical.string();
        // The stack holds only files still being parsed. Including one file twice in a row is
        // therefore allowed; including a file from within itself, directly or through others, is a
        // loop.
        if (std::find(stack_.begin(), stack_.end(), id) != stack_.end()) {
            include_error(from, "include loop through " + path);
            return false;
        }
        if (static_cast<int>(stack_.size()) >= kMaxIncludeDepth) {
            include_error(from, "includes nested too deeply at " + path);
            return false;
        }
        std::string text, error;
        switch (read_regular_file(path, text_budget_, text, error)) {
        case TextRead::Ok:
            break;
        case TextRead::TooLarge:
            refuse_text(from);
            return false;
        case TextRead::Failed:
            if (stack_.empty())
                out_.report.add_message(path + ": cannot read the file: " + error);
            else
                include_error(from, "cannot read included file " + path + ": " + error);
            return false;
        }
        // Cannot wrap below zero: Ok means the text is no longer than the budget that was passed
        // in. A file included again is charged again.
        text_budget_ -= text.size();
        stack_.push_back(id);
        // The directory comes from the path as written, not the canonical one, so includes in a
        // linked file are looked up beside the link.
        parse_text(text, fs::path(path).parent_path().string(), path);
        stack_.pop_back();
        // Also reached when the parse was refused part way, which is why parse_sfz_file asks
        // refused as well.
        return true;
    }

    void parse_text(std::string_view text, const std::string& dir, const std::string& name) {
        // Local to one text: a block comment may span lines, but one left open ends with its file
        // and does not swallow the including file.
        bool in_block_comment = false;
        int line_number = 0;
        std::size_t start = 0;
        // "<=" gives a last line without a newline its turn; end + 1 then passes the size and ends
        // the loop. Testing refused_ here makes a refusal deep in an include stop every enclosing
        // file too.
        while (start <= text.size() && !refused_) {
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos)
                end = text.size();
            ++line_number;
            line(strip_comments(text.substr(start, end - start), in_block_comment), dir,
                 name + ":" + std::to_string(line_number));
            start = end + 1;
        }
    }

    // [control] Closes the last region; `where` names the end of the bank in messages.
    void finish(const std::string& where) { finish_region(where); }

    // [control] True when the bank grew past a limit; what was read is then to be dropped.
    bool refused() const noexcept { return refused_; }

private:
    static std::string strip_comments(std::string_view raw, bool& in_block_comment) {
        std::string clean;
        std::size_t i = 0;
        while (i < raw.size()) {
            if (in_block_comment) {
                const std::size_t close = raw.find("*/", i);
                if (close == std::string_view::npos)
                    return clean;
                in_block_comment = false;
                i = close + 2;
                clean += ' ';
                continue;
            }
            if (raw.compare(i, 2, "//") == 0)
                break;
            if (raw.compare(i, 2, "/*") == 0) {
                in_block_comment = true;
                i += 2;
                continue;
            }
            clean += raw[i++];
        }
        return clean;
    }

    void line(const std::string& clean, const std::string& dir, const std::string& where) {
        std::string_view s = trim(clean);
        if (s.empty())
            return;
        // Tested before substitution, otherwise redefining $A would first have its own name
        // replaced by the old value. #include is tested afterwards, so its path may contain
        // defines.
        if (s.substr(0, 7) == "#define") {
            define(trim(s.substr(7)), where);
            return;
        }
        const std::optional<std::string> expanded = substitute(s);
        if (!expanded) {
            refuse_text(where);
            return;
        }
        s = trim(*expanded);
        if (s.substr(0, 8) == "#include") {
            include(trim(s.substr(8)), dir, where);
            return;
        }
        tokens(s, where);
    }

    void define(std::string_view rest, const std::string& where) {
        std::size_t n = 0;
        while (n < rest.size() && is_name_char(rest[n]))
            ++n;
        // A key needs '$' and at least one more character. The length test comes first, so front()
        // is not called on empty text.
        if (n < 2 || rest.front() != '$') {
            bad_value(where, "malformed #define");
            return;
        }
        std::string key(rest.substr(0, n));
        std::string value(trim(rest.substr(n)));
        for (auto& d : defines_)
            if (d.first == key) {
                // A redefinition keeps the key and so its length, which leaves the order intact
                // without sorting again. Lines already parsed keep the old value.
                d.second = std::move(value);
                return;
            }
        defines_.emplace_back(std::move(key), std::move(value));
        // Longest names first, so $AB is not read as $A followed by B.
        std::stable_sort(defines_.begin(), defines_.end(), [](const auto& a, const auto& b) {
            return a.first.size() > b.first.size();
        });
    }

    // The line with its defines replaced, charging what it grew by to the text budget; nothing
    // when that would exceed the budget.
    std::optional<std::string> substitute(std::string_view s) {
        // The most this line may grow to. Since out never ends above it, the subtraction at the
        // end cannot wrap; a line that shrinks gives nothing back.
        const std::uint64_t limit = s.size() + text_budget_;
        std::string out;
        std::size_t i = 0;
        while (i < s.size()) {
            if (out.size() > limit)
                return std::nullopt;
            if (s[i] == '$') {
                bool replaced = false;
                for (const auto& d : defines_)
                    if (s.compare(i, d.first.size(), d.first) == 0) {
                        // The inserted value is not scanned again, so a define cannot expand
                        // itself endlessly. Matching is by prefix: with $A defined as 6, "key=$A0"
                        // gives "key=60". A '$' that matches no define is copied as it stands.
                        out += d.second;
                        i += d.first.size();
                        replaced = true;
                        break;
                    }
                if (replaced)
                    continue;
            }
            out += s[i++];
        }
        if (out.size() > limit)
            return std::nullopt;
        if (out.size() > s.size())
            text_budget_ -= out.size() - s.size();
        return out;
    }

    void include(std::string_view rest, const std::string& dir, const std::string& where) {
        if (rest.size() < 2 || rest.front() != '"' || rest.find('"', 1) == std::string_view::npos) {
            include_error(where, "malformed #include");
            return;
        }
        // Counted before the file is opened, so includes that fail use up the allowance as well.
        if (++includes_ > kMaxIncludes) {
            refuse(where, "more than " + std::to_string(kMaxIncludes) + " #include directives");
            return;
        }
        // Takes what lies between the first two quotes: for "a.sfz" in quotes the second quote is
        // at index 6, so five characters are kept. Text after it is ignored.
        std::string target(rest.substr(1, rest.find('"', 1) - 1));
        std::replace(target.begin(), target.end(), '\\', '/');
        fs::path p(target);
        if (p.is_relative() && !dir.empty())
            p = fs::path(dir) / p;
        file(p.string(), where);
    }

    void tokens(std::string_view s, const std::string& where) {
        std::size_t i = 0;
        while (i < s.size()) {
            while (i < s.size() && is_space(s[i]))
                ++i;
            if (i >= s.size())
                break;
            if (s[i] == '<') {
                const std::size_t close = s.find('>', i);
                if (close == std::string_view::npos) {
                    bad_value(where, "unterminated header");
                    return;
                }
                header(s.substr(i + 1, close - i - 1), where);
                i = close + 1;
                continue;
            }
            if (!opcode_starts_at(s, i)) {
                // The character here is neither a space nor '<', so j moves at least one step and
                // the outer loop cannot stall.
                std::size_t j = i;
                while (j < s.size() && !is_space(s[j]) && s[j] != '<')
                    ++j;
                bad_value(where, "stray text '" + std::string(s.substr(i, j - i)) + "'");
                i = j;
                continue;
            }
            const std::size_t eq = s.find('=', i);
            const std::string_view name = s.substr(i, eq - i);
            // A value runs to the next header, the next opcode or the end of the line, so
            // sample names may hold spaces.
            std::size_t j = eq + 1;
            // In "sample=a b.wav key=60" the first space is followed by "b.wav", which has no '=',
            // so the value goes on; the second is followed by "key=", so the value is "a b.wav".
            while (j < s.size() && s[j] != '<' &&
                   !(is_space(s[j]) && opcode_starts_at(s, first_non_space(s, j))))
                ++j;
            opcode(name, trim(s.substr(eq + 1, j - eq - 1)), where);
            i = j;
        }
    }

    static std::size_t first_non_space(std::string_view s, std::size_t i) {
        while (i < s.size() && is_space(s[i]))
            ++i;
        return i;
    }

    void header(std::string_view name, const std::string& where) {
        // Must come before the lists are cleared, because the open region is still to be built
        // from them.
        finish_region(where);
        if (name == "control") {
            level_ = Level::Control;
        } else if (name == "global") {
            level_ = Level::Global;
            // A header also clears the levels below it, so a new <global> drops the old <master>
            // and <group> opcodes. <control> clears none of them.
            global_.clear();
            master_.clear();
            group_.clear();
        } else if (name == "master") {
            level_ = Level::Master;
            master_.clear();
            group_.clear();
        } else if (name == "group") {
            level_ = Level::Group;
            group_.clear();
        } else if (name == "region") {
            level_ = Level::Region;
            region_.clear();
            in_region_ = true;
        } else {
            level_ = Level::Unknown;
            ++out_.report.unknown_headers;
            out_.report.add_message(where + ": unknown header <" + std::string(name) +
                                    ">, ignored with its opcodes");
        }
    }

    void opcode(std::string_view name, std::string_view value, const std::string& where) {
        switch (level_) {
        case Level::Unknown:
            return;
        case Level::Control:
            control_opcode(name, value, where);
            return;
        case Level::None:
            unknown_opcode(where, name, " outside a header");
            return;
        default:
            break;
        }
        // Checked once here, so a group's bad opcode is reported once, not per region.
        Region probe;
        switch (apply_region_opcode(probe, name, value)) {
        case OpcodeResult::Unknown:
            unknown_opcode(where, name, "");
            return;
        case OpcodeResult::BadValue:
            bad_value(where, "bad value '" + std::string(value) + "' for " + std::string(name));
            return;
        case OpcodeResult::Applied:
            break;
        }
        OpcodeList& list = level_ == Level::Global   ? global_
                           : level_ == Level::Master ? master_
                           : level_ == Level::Group  ? group_
                                                     : region_;
        // Kept in the order written, duplicates included, and replayed in that order by
        // finish_region.
        list.emplace_back(std::string(name), std::string(value));
    }

    void control_opcode(std::string_view name, std::string_view value, const std::string& where) {
        int index = 0;
        if (name == "default_path") {
            default_path_.assign(value);
            // Affects no earlier region: the <control> header has already closed the open one,
            // which took the old path.
            std::replace(default_path_.begin(), default_path_.end(), '\\', '/');
        } else if (parse_indexed(name, "set_cc", index)) {
            double v = 0;
            if (!parse_number(value, v)) {
                bad_value(where, "bad value '" + std::string(value) + "' for " + std::string(name));
                return;
            }
            // Adding 0.5 before the cast rounds to nearest: 63.6 gives 64, and 200 is clamped to
            // 127, then 127.5 is cut to 127.
            out_.cc_defaults[index] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 127.0) + 0.5);
        } else if (parse_indexed(name, "label_cc", index)) {
            out_.cc_labels[index].assign(value);
        } else {
            unknown_opcode(where, name, " in <control>");
        }
    }

    void finish_region(const std::string& where) {
        if (!in_region_)
            return;
        // Cleared first, so a further call, such as finish after a closing header, adds no second
        // region.
        in_region_ = false;
        if (out_.regions.size() >= kMaxRegions) {
            refuse(where, "more than " + std::to_string(kMaxRegions) + " regions");
            return;
        }
        Region r;
        r.default_path = default_path_;
        // Outermost level first, so the region's own opcodes are applied last. Results can be
        // ignored because opcode stored only pairs that had passed its probe.
        for (const OpcodeList* list : {&global_, &master_, &group_, &region_})
            for (const auto& [name, value] : *list)
                apply_region_opcode(r, name, value);
        out_.regions.push_back(std::move(r));
        ++out_.report.regions;
    }

    void unknown_opcode(const std::string& where, std::string_view name, const char* context) {
        ++out_.report.unknown_opcodes;
        out_.report.add_message(where + ": unknown opcode " + std::string(name) + context +
                                ", ignored");
    }

    void bad_value(const std::string& where, const std::string& what) {
        ++out_.report.bad_values;
        out_.report.add_message(where + ": " + what + ", ignored");
    }

    void include_error(const std::string& where, const std::string& what) {
        ++out_.report.include_errors;
        out_.report.add_message(where + ": " + what + ", skipped");
    }

    // Stops the parse: the whole bank is refused, whatever was read so far.
    void refuse(const std::string& where, const std::string& what) {
        // Only the first breach is reported, which keeps limits_exceeded at 1 while the enclosing
        // calls unwind.
        if (refused_)
            return;
        refused_ = true;
        ++out_.report.limits_exceeded;
        out_.report.add_message(where + ": " + what + "; the instrument is not loaded");
    }

    void refuse_text(const std::string& where) {
        refuse(where, "more than " + std::to_string(kMaxTextBytes >> 20) +
                          " MiB of SFZ text with its includes and #define expansions");
    }

    ParsedInstrument& out_;
    // Sorted by key length, longest first; substitute takes the first match and relies on this.
    std::vector<std::pair<std::string, std::string>> defines_;
    std::vector<std::string> stack_;
    Level level_ = Level::None;
    OpcodeList global_, master_, group_, region_;
    std::string default_path_;
    bool in_region_ = false;
    std::uint64_t text_budget_ = kMaxTextBytes;
    std::uint32_t includes_ = 0;
    bool refused_ = false;
};

} // namespace

bool parse_sfz_file(const std::string& path, ParsedInstrument& out) {
    Parser parser(out);
    const bool ok = parser.file(path, path);
    // Needed before refused: the last region has no header after it to close it, and it may be the
    // one over the limit.
    parser.finish(path);
    if (parser.refused()) {
        // Swapping with an empty vector also releases the storage, which clear() would keep.
        std::vector<Region>().swap(out.regions);
        return false;
    }
    return ok;
}

void parse_sfz_text(std::string_view text, const std::string& dir, const std::string& name,
                    ParsedInstrument& out) {
    Parser parser(out);
    parser.parse_text(text, dir, name);
    parser.finish(name);
    if (parser.refused())
        std::vector<Region>().swap(out.regions);
}

} // namespace sorvel::sfz
