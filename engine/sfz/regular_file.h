#pragma once
// Opening the files an instrument names (SFZ text, includes, samples). Only regular files are
// read: a device such as /dev/zero never ends and a FIFO blocks its reader until a writer
// comes, so both are refused before anything is read. The open itself never blocks.
//
// Thread: [control] or [loader]; no shared state.
#include <cstdint>
#include <string>

namespace sorvel::sfz {

// [control, loader] A read-only descriptor (close-on-exec) for a regular file, or -1 with
// `error` set to why: "not a regular file", or the system's reason. `bytes` receives the
// file's size.
int open_regular_file(const std::string& path, std::uint64_t& bytes, std::string& error) noexcept;

enum class TextRead : std::uint8_t { Ok, TooLarge, Failed };

// [control] The whole of a regular file of at most max_bytes bytes into `out`. TooLarge when it
// holds more (nothing beyond max_bytes + 1 is read); Failed with `error` set when it cannot be
// opened or read.
TextRead read_regular_file(const std::string& path, std::uint64_t max_bytes, std::string& out,
                           std::string& error);

} // namespace sorvel::sfz
