#pragma once
// Reading the files an instrument names (SFZ text, includes, samples): only regular files
// (see engine/platform/regular_file.h), and text only up to a bound.
//
// Thread: [control] or [loader]; no shared state.
#include "engine/platform/regular_file.h"

#include <cstdint>
#include <string>

namespace sorvel::sfz {

using sorvel::open_regular_file;

enum class TextRead : std::uint8_t { Ok, TooLarge, Failed };

// [control] The whole of a regular file of at most max_bytes bytes into `out`. TooLarge when it
// holds more (nothing beyond max_bytes + 1 is read); Failed with `error` set when it cannot be
// opened or read.
TextRead read_regular_file(const std::string& path, std::uint64_t max_bytes, std::string& out,
                           std::string& error);

} // namespace sorvel::sfz
