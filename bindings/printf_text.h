#pragma once
// printf-style text for the __repr__ forms of the Python classes ("%f" writes six decimals).
#include <cstdio>
#include <string>

namespace sorvel::bindings {

template <class... Args>
std::string printf_text(const char* format, Args... args) {
    const int n = std::snprintf(nullptr, 0, format, args...);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    std::snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}

} // namespace sorvel::bindings
