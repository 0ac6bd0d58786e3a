#pragma once
// A pipe for run-loop tests: its read end is readable once a byte is written, and its write end
// is writable. Both ends are closed with it.
#include <gtest/gtest.h>

#include <unistd.h>

namespace sorvel::test {

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void make_readable() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
};

} // namespace sorvel::test
