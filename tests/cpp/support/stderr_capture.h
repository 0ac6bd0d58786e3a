#pragma once
// Sends the process's standard error into a temporary file for a scope. text() returns what
// was written so far, so that a test can wait for a line instead of guessing when it comes.
// Not for tests that capture standard error by other means at the same time.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace sorvel::test {

class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()) {
        if (!file_)
            throw std::runtime_error("no temporary file for standard error");
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const {
        std::fflush(stderr);
        std::string out;
        char chunk[4096];
        off_t at = 0;
        ssize_t n = 0;
        while ((n = ::pread(::fileno(file_), chunk, sizeof chunk, at)) > 0) {
            out.append(chunk, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }

private:
    std::FILE* file_;
    int saved_ = -1;
};

} // namespace sorvel::test
