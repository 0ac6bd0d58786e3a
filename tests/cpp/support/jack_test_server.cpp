/*
 * Runs a real jackd as a child process for one test. start() sets the environment, spawns the
 * daemon and probes it with a throwaway client until one connects; stop() ends the process and
 * only then restores the environment. pid_ links the two: a positive value means a child that
 * still has to be signalled and reaped.
 */
#include "tests/cpp/support/jack_test_server.h"

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace sorvel::test {

namespace {

void quiet(const char*) {}

// Polls every 10 ms instead of blocking, so a child that ignores its signal costs about `within`
// at most. An error from waitpid also counts as done, since there is then no child to wait for.
bool reap(pid_t pid, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || r < 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

JackTestServer::JackTestServer() {
    static std::atomic<int> serial{0};
    name_ = "sorvel-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
}

JackTestServer::~JackTestServer() {
    stop();
}

bool JackTestServer::start() {
    server_env_ = std::make_unique<ScopedEnv>("JACK_DEFAULT_SERVER", name_.c_str());
    no_start_env_ = std::make_unique<ScopedEnv>("JACK_NO_START_SERVER", "1");
    std::vector<std::string> args = {"jackd", "-n", name_, "--no-realtime", "-d", "dummy", "-r",
                                     "48000", "-p", "256"};
    // These pointers lead into the strings of args, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawnp(&pid_, "jackd", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, hence rc and not errno in the message.
    if (rc != 0) {
        pid_ = -1;
        error_ = "cannot start jackd (errno " + std::to_string(rc) + ")";
        return false;
    }
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        jack_status_t status{};
        if (jack_client_t* c = jack_client_open("sorvel-probe", JackNoStartServer, &status)) {
            jack_client_close(c);
            return true;
        }
        int wstatus = 0;
        // This wait also reaps the child, after which its id may be reused; clearing pid_ keeps
        // stop() from signalling another process.
        if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "jackd exited during start-up";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The child still runs here and pid_ keeps its id, so stop() or the destructor ends it.
    error_ = "jackd did not accept clients within 10 s";
    return false;
}

void JackTestServer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!reap(pid_, std::chrono::seconds(5))) {
            ::kill(pid_, SIGKILL);
            reap(pid_, std::chrono::seconds(5));
        }
        pid_ = -1;
    }
    no_start_env_.reset();
    server_env_.reset();
}

} // namespace sorvel::test
