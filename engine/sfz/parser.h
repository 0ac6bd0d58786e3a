#pragma once
// Reading SFZ text: comments, #define and #include (relative to the including file), the
// headers <control>, <global>, <master>, <group> and <region>, and the opcodes of the
// region model. Malformed input loads what it can: every skipped item is counted and
// described in the report, and nothing throws except std::bad_alloc. A bank that grows past
// the parser's size limits through its includes and defines is refused whole, and only
// regular files are read (a device or FIFO include is skipped, never read or waited on).
//
// Thread: [control] (or any thread that owns the output).
#include "engine/sfz/region.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::sfz {

struct LoadReport {
    static constexpr std::size_t kMaxMessages = 256;

    std::uint32_t regions = 0;         // regions read
    std::uint32_t silent_regions = 0;  // regions left silent: no sample, or one that failed
    std::uint32_t unknown_opcodes = 0; // ignored
    std::uint32_t unknown_headers = 0; // ignored with their opcodes
    std::uint32_t bad_values = 0;      // opcodes or text whose value could not be read
    std::uint32_t include_errors = 0;  // missing, unreadable or looping includes
    std::uint32_t missing_samples = 0; // sample files that could not be read
    std::uint32_t limits_exceeded = 0; // 1 when the bank grew past a size limit and was refused
    std::vector<std::string> messages; // one line per skipped item, the first kMaxMessages

    // [control] Keeps the message when fewer than kMaxMessages are kept.
    void add_message(std::string text);
    // [any] True when something was skipped.
    bool skipped_anything() const noexcept;
};

struct ParsedInstrument {
    std::vector<Region> regions;
    std::array<std::uint8_t, kNumControllers> cc_defaults{};
    std::vector<std::string> cc_labels = std::vector<std::string>(kNumControllers);
    LoadReport report;
};

// [control] Parses the file at path with everything it includes. False when the file itself cannot
// be read or the bank exceeds a size limit (the report says so, and no region is kept);
// otherwise true, whatever was skipped.
bool parse_sfz_file(const std::string& path, ParsedInstrument& out);

// [control] Parses text as if read from a file in directory `dir` (for #include); `name` labels the
// report's messages. A bank past a size limit leaves no region.
void parse_sfz_text(std::string_view text, const std::string& dir, const std::string& name,
                    ParsedInstrument& out);

} // namespace sorvel::sfz
