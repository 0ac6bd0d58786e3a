#pragma once
// Runs test code in a forked child, so that a crash, an exit or a hang takes only the child.
#include <chrono>
#include <csignal>
#include <optional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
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

// Forks, runs body in the child (without core files) and ends it with exit code 0 when body
// returns; gives the child's wait status, or nullopt when it hung past patience.
template <class Body>
std::optional<int> run_in_child(Body&& body, std::chrono::seconds patience) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        body();
        ::_exit(0);
    }
    if (pid < 0)
        return std::nullopt;
    return wait_for_child(pid, patience);
}

} // namespace sorvel::test
