#pragma once
// Text for the crash-dump writer, which may run inside a signal handler on a faulting thread:
// fixed buffers, no heap, no locale, no stdio. Only write(2) reaches the system. Internal to
// the dump writer and its tests.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unistd.h>

namespace sorvel::crash_text {

// [any] Text in a fixed, zero-terminated buffer; what does not fit is cut and remembered.
template <std::size_t N>
class FixedText {
    static_assert(N > 1);

public:
    FixedText() noexcept { data_[0] = '\0'; }

    FixedText& put(std::string_view s) noexcept {
        for (char c : s)
            put(c);
        return *this;
    }
    FixedText& put(char c) noexcept {
        if (size_ + 1 < N) {
            data_[size_++] = c;
            data_[size_] = '\0';
        } else {
            truncated_ = true;
        }
        return *this;
    }
    // Decimal, padded with zeros to at least min_digits.
    FixedText& dec(std::uint64_t v, int min_digits = 1) noexcept {
        return number(v, 10, min_digits);
    }
    // Upper-case hexadecimal without prefix, padded with zeros to at least min_digits.
    FixedText& hex(std::uint64_t v, int min_digits = 1) noexcept {
        return number(v, 16, min_digits);
    }
    FixedText& addr(std::uint64_t v) noexcept { return put("0x").hex(v, 16); }

    void clear() noexcept {
        size_ = 0;
        data_[0] = '\0';
        truncated_ = false;
    }
    const char* c_str() const noexcept { return data_; }
    std::string_view view() const noexcept { return {data_, size_}; }
    std::size_t size() const noexcept { return size_; }
    bool truncated() const noexcept { return truncated_; }

private:
    FixedText& number(std::uint64_t v, unsigned base, int min_digits) noexcept {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = "0123456789ABCDEF"[v % base];
            v /= base;
        } while (v != 0);
        for (int i = n; i < min_digits; ++i)
            put('0');
        while (n > 0)
            put(digits[--n]);
        return *this;
    }

    char data_[N];
    std::size_t size_ = 0;
    bool truncated_ = false;
};

// [any] Writes all of s to fd, retrying after a signal and short writes. The errno of a
// failure, 0 on success.
inline int write_all(int fd, std::string_view s) noexcept {
    while (!s.empty()) {
        const ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// [any] A buffered writer that stops after limit bytes: a dump over its size cap is deleted
// anyway, so writing one byte past the cap is enough to know. Keeps the first write error.
class CappedFileWriter {
public:
    CappedFileWriter(int fd, std::uint64_t limit) noexcept : fd_(fd), limit_(limit) {}
    CappedFileWriter(const CappedFileWriter&) = delete;
    CappedFileWriter& operator=(const CappedFileWriter&) = delete;

    void put(std::string_view s) noexcept {
        while (!s.empty() && error_ == 0 && written_ < limit_) {
            if (used_ == sizeof buffer_)
                flush();
            std::size_t n = sizeof buffer_ - used_;
            if (n > s.size())
                n = s.size();
            if (n > limit_ - written_)
                n = static_cast<std::size_t>(limit_ - written_);
            for (std::size_t i = 0; i < n; ++i)
                buffer_[used_ + i] = s[i];
            used_ += n;
            written_ += n;
            s.remove_prefix(n);
        }
    }
    template <std::size_t N>
    void put(const FixedText<N>& t) noexcept {
        put(t.view());
    }
    void flush() noexcept {
        if (error_ == 0 && used_ > 0)
            error_ = write_all(fd_, {buffer_, used_});
        used_ = 0;
    }
    bool full() const noexcept { return written_ >= limit_; }
    int error() const noexcept { return error_; }

private:
    int fd_;
    std::uint64_t limit_;
    std::uint64_t written_ = 0;
    std::size_t used_ = 0;
    int error_ = 0;
    char buffer_[4096];
};

} // namespace sorvel::crash_text
