#pragma once
// Runs a function in a forked child and reports how the child ended, for tests of code that
// crashes, aborts or hangs on purpose. The child's standard error goes to a pipe that the
// parent reads, so a test can check that a fault printed nothing. A child still running at
// the deadline is killed and reported as hung.
//
// Fork only from a test thread while no other test thread runs: the child holds a copy of
// one thread only.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace sorvel::test {

// Waits for the child's wait status; a child still running after patience counts as hung,
// is killed and gives nullopt.
inline std::optional<int> wait_for_child(pid_t pid, std::chrono::seconds patience) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + patience;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    return status;
}

struct ChildEnd {
    bool hung = false;
    bool exited = false; // by exit or _exit; else killed by a signal
    int exit_code = -1;
    int signal = 0;
    bool core_dumped = false;
    std::string error_text; // what the child wrote to standard error
};

// body runs in the child; if it returns, the child exits with 0.
inline ChildEnd run_in_child(const std::function<void()>& body, std::chrono::seconds patience) {
    ChildEnd end;
    int fds[2];
    if (::pipe(fds) != 0)
        std::abort();
    const pid_t pid = ::fork();
    if (pid < 0)
        std::abort();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
        body();
        ::_exit(0);
    }
    ::close(fds[1]);
    // Reading until end of file waits for the child (or for its last descriptor to close); a
    // poll time-out is the deadline.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    char buffer[512];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready == 0) {
            end.hung = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (ready < 0)
            continue; // EINTR
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        end.error_text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (end.hung)
        return end;
    end.exited = WIFEXITED(status);
    end.exit_code = end.exited ? WEXITSTATUS(status) : -1;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    end.core_dumped = WIFSIGNALED(status) && WCOREDUMP(status);
    return end;
}

} // namespace sorvel::test
