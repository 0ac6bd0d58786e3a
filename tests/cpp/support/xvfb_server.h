#pragma once
// A private Xvfb display for the tests that need a real X server. The display number is
// chosen from the process id among numbers whose lock file is absent, so parallel test runs
// never share one. A test skips when Xvfb is not installed or does not come up.
#include <X11/Xlib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace sorvel::test {

class XvfbServer {
public:
    static constexpr const char* kProgram = "/usr/bin/Xvfb";

    // [control] Starts the server and waits (up to 15 s) until a client can connect.
    XvfbServer() {
        if (::access(kProgram, X_OK) != 0)
            return;
        for (int attempt = 0; attempt < 50 && pid_ <= 0; ++attempt) {
            const int number = 300 + (static_cast<int>(::getpid()) * 7 + attempt * 13) % 4000;
            const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
            struct stat st {};
            if (::stat(lock.c_str(), &st) == 0)
                continue; // taken
            name_ = ":" + std::to_string(number);
            std::string program = kProgram;
            std::string screen_flag = "-screen", screen = "0", geometry = "800x600x24";
            std::string no_tcp = "-nolisten", tcp = "tcp";
            // Without -noreset the server regenerates whenever its last client leaves and
            // refuses connections meanwhile.
            std::string no_reset = "-noreset";
            char* argv[] = {program.data(), name_.data(),    screen_flag.data(),
                            screen.data(),  geometry.data(), no_tcp.data(),
                            tcp.data(),     no_reset.data(), nullptr};
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            pid_t pid = 0;
            const int rc = posix_spawn(&pid, kProgram, &actions, nullptr, argv, environ);
            posix_spawn_file_actions_destroy(&actions);
            if (rc != 0)
                return;
            pid_ = pid;
            if (!wait_until_up()) {
                stop();
                continue; // another server may have raced us to the number
            }
        }
    }
    ~XvfbServer() { stop(); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool running() const { return pid_ > 0; }
    // The display name, ":N".
    const std::string& name() const { return name_; }

private:
    bool wait_until_up() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0; // exited: the number was taken after all, or the server failed
                return false;
            }
            if (Display* display = XOpenDisplay(name_.c_str())) {
                XCloseDisplay(display);
                std::printf("Xvfb on %s\n", name_.c_str());
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Asks the server to end and gives it 5 s; one that has not ended by then (a loaded machine
    // has held it in its own teardown) is killed, so a test process never waits for it for good.
    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = 0;
    }

    pid_t pid_ = 0;
    std::string name_;
};

} // namespace sorvel::test
