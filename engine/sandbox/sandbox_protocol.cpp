/*
 * Prepares a new shared region and writes and reads the texts that pass between the host and its
 * worker. The work file makes a round trip: build_work_file_text escapes its strings through
 * json_escape, and parse_work_file_text finds each field by its quoted key and undoes the escapes.
 * The start-up lines are searched in the same way by the json_find functions, without a full JSON
 * parser, so keys and values must stand together with no space around the colon. The functions
 * keep no state between calls.
 */
#include "engine/sandbox/sandbox_protocol.h"

#include <charconv>

namespace sorvel {

namespace sandbox {

// The region must be mapped for at least region_size(capacity) bytes, 1052992 for a capacity of
// 512. These are plain writes, so they must be done before the other side uses the region; the
// zeroing also starts both sequence pairs at 0.
void initialise_region(const RegionView& region) noexcept {
    std::memset(region.base(), 0, static_cast<std::size_t>(region_size(region.capacity())));
    region.set_header<std::uint32_t>(kOffMagic, kMagic);
    region.set_header<std::int32_t>(kOffVersion, kVersion);
    region.set_header<std::int32_t>(kOffCapacity, region.capacity());
    region.set_header<std::int32_t>(kOffChannels, kChannels);
    region.set_header<std::int32_t>(kOffHeaderZero, 0);
    region.set_control<std::int32_t>(kCtlStatus, 0);
}

} // namespace sandbox

std::string json_escape(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for
        // control bytes below; as unsigned they are copied unchanged, which keeps UTF-8 paths
        // whole.
        const auto b = static_cast<unsigned char>(c);
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else
            out += c;
    }
    return out;
}

// A path cannot pass for a field: its quotes are escaped, so a key inside it is followed by a
// backslash and not by the quote the readers search for.
std::string build_work_file_text(std::string_view region_path, std::string_view plugin_path,
                                 std::string_view uid, std::int32_t capacity,
                                 std::uint64_t request_handle, std::uint64_t response_handle) {
    std::string t = "{\"shm_path\":\"";
    t += json_escape(region_path);
    t += "\",\"plugin_path\":\"";
    t += json_escape(plugin_path);
    t += "\",\"uid\":\"";
    t += json_escape(uid);
    t += "\",\"max_frames\":";
    t += std::to_string(capacity);
    t += ",\"request_handle\":";
    t += std::to_string(request_handle);
    t += ",\"response_handle\":";
    t += std::to_string(response_handle);
    t += "}";
    return t;
}

// The closing quote is part of the marker, so a type does not match a longer one that begins with
// it.
bool json_line_has_type(std::string_view line, std::string_view type) {
    std::string marker = "\"t\":\"";
    marker += type;
    marker += '"';
    return line.find(marker) != std::string_view::npos;
}

namespace {

// Position just after `"key":"` or npos.
std::size_t string_value_start(std::string_view line, std::string_view key) {
    // The opening quote keeps a key from matching the end of a longer one: "uid" is not found in
    // "guid". The first match counts.
    std::string marker = "\"";
    marker += key;
    marker += "\":\"";
    const std::size_t at = line.find(marker);
    return at == std::string_view::npos ? at : at + marker.size();
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The worker's reading of a work-file string: the host's escapes undone (\\, \", \n and the
// \u00XX form of other control bytes). False on a malformed escape or a missing end quote.
bool read_escaped(std::string_view text, std::size_t pos, std::string& out) {
    // On false, out may hold the part read before the error.
    out.clear();
    while (pos < text.size()) {
        const char c = text[pos++];
        if (c == '"')
            return true;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (pos >= text.size())
            return false;
        const char e = text[pos++];
        if (e == 'n')
            out += '\n';
        else if (e == 'u') {
            // All four digits must be there before the loop below indexes them.
            if (pos + 4 > text.size())
                return false;
            int v = 0;
            for (int i = 0; i < 4; ++i) {
                const int d = hex_digit(text[pos + static_cast<std::size_t>(i)]);
                if (d < 0)
                    return false;
                v = v * 16 + d;
            }
            if (v > 0xFF)
                return false; // the host escapes single bytes only
            out += static_cast<char>(v);
            pos += 4;
        } else
            out += e;
    }
    // The text ended before a closing quote, so the string was cut short.
    return false;
}

// The number must follow the colon directly; from_chars takes a minus sign but no space or plus,
// and stops at the first other character, such as the comma. When it fails, out keeps its value.
bool read_integer(std::string_view text, std::string_view key, std::int64_t& out) {
    std::string marker = "\"";
    marker += key;
    marker += "\":";
    const std::size_t at = text.find(marker);
    if (at == std::string_view::npos)
        return false;
    const char* first = text.data() + at + marker.size();
    const char* last = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(first, last, out);
    return ec == std::errc{} && ptr != first;
}

} // namespace

std::string json_find_string(std::string_view line, std::string_view key) {
    std::size_t pos = string_value_start(line, key);
    std::string out;
    if (pos == std::string_view::npos)
        return out;
    while (pos < line.size()) {
        const char c = line[pos++];
        if (c == '"')
            break;
        if (c == '\\') {
            if (pos >= line.size())
                break;
            const char e = line[pos++];
            out += e == 'n' ? '\n' : e;
        } else
            out += c;
    }
    return out;
}

// A missing key gives false just like a false value.
bool json_find_bool(std::string_view line, std::string_view key) {
    std::string marker = "\"";
    marker += key;
    marker += "\":true";
    return line.find(marker) != std::string_view::npos;
}

std::int64_t json_find_integer(std::string_view line, std::string_view key, std::int64_t missing) {
    std::int64_t value = 0;
    return read_integer(line, key, value) ? value : missing;
}

// Backslashes are held back until the next character shows what they mean, since they are special
// only before a quote. The argument is always quoted, so an empty one survives as a pair of
// quotes.
std::string quote_command_line_argument(std::string_view arg) {
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Each held backslash is doubled and one more escapes the quote: one backslash before
            // a quote becomes three.
            out.append(2 * backslashes + 1, '\\');
            out += '"';
        } else {
            out.append(backslashes, '\\');
            out += c;
        }
        backslashes = 0;
    }
    out.append(2 * backslashes, '\\');
    out += '"';
    return out;
}

std::string join_command_line(const std::vector<std::string>& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i != 0)
            out += ' ';
        out += quote_command_line_argument(args[i]);
    }
    return out;
}

std::vector<std::string> worker_arguments(const std::string& executable,
                                          const std::string& work_file_path,
                                          const std::string& project_folder) {
    if (project_folder.empty())
        return {executable, sandbox::kFrozenFlag, work_file_path};
    // With -c the interpreter puts "-c" in sys.argv[0], so the folder is argv[1] and the work file
    // argv[2], as the bootstrap text expects; the order must not change.
    return {executable, "-c", sandbox::kBootstrapText, project_folder, work_file_path};
}

// Reading stops at the first bad field and leaves the earlier ones filled, so out is usable only
// on true. A max_frames of 0 or less is refused as well.
bool parse_work_file_text(std::string_view text, WorkFileFields& out) {
    const auto string_field = [&](std::string_view key, std::string& value) {
        const std::size_t pos = string_value_start(text, key);
        return pos != std::string_view::npos && read_escaped(text, pos, value);
    };
    return string_field("shm_path", out.shm_path) && string_field("plugin_path", out.plugin_path) &&
           string_field("uid", out.uid) && read_integer(text, "max_frames", out.max_frames) &&
           out.max_frames > 0 && read_integer(text, "request_handle", out.request_handle) &&
           read_integer(text, "response_handle", out.response_handle);
}

} // namespace sorvel
