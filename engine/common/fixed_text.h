#pragma once
// A text of at most N bytes held in place, for texts written where nothing may allocate (a
// failure reason recorded on the audio thread). A longer text is cut at a UTF-8 boundary.
#include "engine/platform/text.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace sorvel {

template <std::size_t N>
class FixedText {
public:
    // [any] Never allocates.
    void assign(std::string_view text) noexcept {
        length_ = utf8_prefix_length(text, N);
        if (length_ > 0)
            std::memcpy(bytes_.data(), text.data(), length_);
    }
    // [any] Never allocates. Adds what fits after the current text, cut like assign.
    void append(std::string_view text) noexcept {
        const std::size_t n = utf8_prefix_length(text, N - length_);
        if (n > 0)
            std::memcpy(bytes_.data() + length_, text.data(), n);
        length_ += n;
    }
    std::string_view view() const noexcept { return {bytes_.data(), length_}; }

private:
    std::array<char, N> bytes_{};
    std::size_t length_ = 0;
};

} // namespace sorvel
