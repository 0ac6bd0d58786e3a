#pragma once
// Text and path conversions. Engine paths are UTF-8 byte strings. Text that the system hands
// over as UTF-16 (device names, endpoint ids, MIDI identities) converts strictly: malformed
// input (invalid UTF-8, unpaired surrogates) gives an empty result, never a guess.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace sorvel {

// [any] The longest prefix of text of at most max_bytes bytes that does not split a UTF-8
// sequence. Allocates.
std::string utf8_prefix(std::string_view text, std::size_t max_bytes);
// [any] The length of that prefix. Never allocates.
std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes) noexcept;

// [any] Strict UTF-8 -> UTF-16; empty for empty or invalid input. Allocates.
std::u16string utf8_to_wide(std::string_view text);

// [any] Strict UTF-16 -> UTF-8; empty for empty or invalid input (unpaired surrogates).
std::string wide_to_utf8(std::u16string_view text);

// [any] The same conversion under the name the device and MIDI services use; stops at the
// first zero unit like the zero-terminated text it is given.
std::string utf8_from_wide(const char16_t* text);

// Extended-length paths. Linux has no path-length limit to escape, so the extended form of a
// path is the path itself; a Windows-style "\\?\" or "\\?\UNC\" prefix is still removed when
// converting back, so paths that went through another host's form read correctly.
std::u16string to_extended_length_path(std::u16string_view path);
std::u16string utf8_to_extended_path(std::string_view path);
std::string extended_path_to_utf8(std::u16string_view path);

struct FileCloser {
    void operator()(std::FILE* f) const noexcept {
        if (f)
            std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// [control] Opens a file from a UTF-8 path with a stdio mode ("rb", "wb"); empty when it
// cannot be opened. Never throws for a missing file.
FilePtr open_file_utf8(const std::string& path, const char* mode);

} // namespace sorvel
