/*
 * Converts text between UTF-8 and UTF-16 one code point at a time and trims UTF-8 at sequence
 * boundaries. Both directions build their result in a local string and drop it at the first
 * malformed unit, so a caller gets the whole conversion or an empty string. The path functions are
 * thin layers over these conversions, while opening a file bypasses them and passes its bytes on
 * unchanged.
 */
#include "engine/platform/text.h"

namespace sorvel {

namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool is_surrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// Decodes one UTF-8 sequence starting at text[i]; false on any malformed, overlong or
// out-of-range sequence.
bool decode_utf8(std::string_view text, std::size_t& i, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    int extra = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        out = b0;
        ++i;
        return true;
    } else if ((b0 & 0xE0) == 0xC0) {
        // `min` is the smallest code point that needs this sequence length; the check after the
        // loop uses it to refuse overlong forms.
        extra = 1, out = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2, out = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3, out = b0 & 0x07, min = 0x10000;
    } else {
        return false;
    }
    // The last continuation byte sits at i + extra, so this one test keeps every read in the loop
    // below inside the text.
    if (i + static_cast<std::size_t>(extra) >= text.size())
        return false;
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80)
            return false;
        out = (out << 6) | (b & 0x3F);
    }
    // For example, C0 80 decodes to 0, which is below the two-byte minimum of 0x80, and is
    // refused.
    if (out < min || out > kMaxCodePoint || is_surrogate(out))
        return false;
    // The index moves only on success; a failed call leaves it at the lead byte.
    i += static_cast<std::size_t>(extra) + 1;
    return true;
}

// Expects a code point that is no surrogate and at most 0x10FFFF; wide_to_utf8 joins or rejects
// surrogates before calling.
void append_utf8(std::string& s, char32_t c) {
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

std::u16string utf8_to_wide(std::string_view text) {
    std::u16string out;
    // Enough for any input: no sequence yields more UTF-16 units than it has bytes.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        if (!decode_utf8(text, i, c))
            return {};
        if (c >= 0x10000) {
            // 0x1F600 leaves 0xF600 here: the upper bits 0x3D give D83D, the lower ten bits 0x200
            // give DE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::string wide_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return {};
            // The reverse: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra increment
            // then skips the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return {};
        }
        append_utf8(out, c);
    }
    return out;
}

std::string utf8_from_wide(const char16_t* text) {
    return text ? wide_to_utf8(std::u16string_view(text)) : std::string();
}

std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes) noexcept {
    // With the two bytes C3 A9 and a limit of 1, the cut falls before A9, so the loop steps back
    // to 0.
    std::size_t n = text.size() < max_bytes ? text.size() : max_bytes;
    // A continuation byte (10xxxxxx) right after the cut means a sequence would be split.
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

std::string utf8_prefix(std::string_view text, std::size_t max_bytes) {
    return std::string(text.substr(0, utf8_prefix_length(text, max_bytes)));
}

std::u16string to_extended_length_path(std::u16string_view path) {
    return std::u16string(path);
}

std::u16string utf8_to_extended_path(std::string_view path) {
    return to_extended_length_path(utf8_to_wide(path));
}

std::string extended_path_to_utf8(std::u16string_view path) {
    constexpr std::u16string_view unc = u"\\\\?\\UNC\\";
    constexpr std::u16string_view plain = u"\\\\?\\";
    // Tested before the plain prefix, which also matches these paths and would leave "UNC\" in the
    // result. "\\?\UNC\host\dir" becomes "\\host\dir".
    if (path.size() > unc.size() - 1 && path.substr(0, unc.size()) == unc)
        return wide_to_utf8(u"\\\\" + std::u16string(path.substr(unc.size())));
    if (path.size() > plain.size() - 1 && path.substr(0, plain.size()) == plain)
        return wide_to_utf8(path.substr(plain.size()));
    return wide_to_utf8(path);
}

FilePtr open_file_utf8(const std::string& path, const char* mode) {
    // Linux opens the UTF-8 bytes as they are; invalid UTF-8 is still a valid file name here.
    return FilePtr(std::fopen(path.c_str(), mode));
}

} // namespace sorvel
