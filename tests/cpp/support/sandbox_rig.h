#pragma once
// Paths of the sandbox workers the build makes, short time limits for the tests that start
// them, and the checks that a worker left nothing behind.
#include "engine/sandbox/plugin_sandbox_host.h"
#include "tests/cpp/support/source_dir.h"

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <signal.h>
#include <string>
#include <sys/stat.h>

namespace sorvel::test {

inline std::string sandbox_test_worker() {
    return std::string(kTestPluginDir) + "/sorvel_sandbox_test_worker";
}

inline std::string sandbox_product_worker() {
    return std::string(kTestPluginDir) + "/../sorvel_plugin_host";
}

// How long a start that is meant to time out (a worker that never says it is ready) waits.
inline constexpr double kStartMeantToTimeOutS = 3.0;

// Short limits for the lifetime of a test: legitimate answers take microseconds, so even a
// loaded machine stays far inside them. A worker's start is a process start (loading the
// program and the plug-in), which a loaded machine can make take seconds: starts keep their
// caller's time-out (30 s for a node) unless the test caps them, as a test of a start that
// times out does with kStartMeantToTimeOutS.
class ScopedSandboxLimits {
public:
    explicit ScopedSandboxLimits(double startup_cap = 0.0) : saved_(sandbox_time_limits()) {
        SandboxTimeLimits l;
        l.control = 1.5;
        l.reconfigure = 3.0;
        l.kill_wait = 2.0;
        l.quit_wait = 2.0;
        l.startup_cap = startup_cap;
        set_sandbox_time_limits_for_test(l);
    }
    ~ScopedSandboxLimits() { set_sandbox_time_limits_for_test(saved_); }
    ScopedSandboxLimits(const ScopedSandboxLimits&) = delete;
    ScopedSandboxLimits& operator=(const ScopedSandboxLimits&) = delete;

private:
    SandboxTimeLimits saved_;
};

inline int open_fd_count() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n - 1; // the directory's own descriptor
}

inline bool maps_mention(const std::string& needle) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(needle) != std::string::npos)
            return true;
    return false;
}

// No process (not even a zombie) with that id is left.
inline bool process_gone(long pid) {
    struct stat st {};
    return pid <= 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

inline bool path_exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

} // namespace sorvel::test
