#include "tests/cpp/support/jack_server.h"

#include "engine/devices/audio_library.h"
#include "engine/devices/device_lists.h"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace sorvel::test {

namespace {

std::atomic<int> g_server_counter{0};

void quiet_jack(const char*) {}

// Every ALSA configuration this process installed (a process may install several, each
// named differently), removed when the process exits. A forked child inherits the handler but
// not the ownership: it removes only files it wrote itself.
struct AlsaConfigFile {
    pid_t owner = -1;
    std::string path;
};
std::vector<AlsaConfigFile> g_alsa_configs;

void remove_alsa_configs() {
    for (const AlsaConfigFile& file : g_alsa_configs)
        if (file.owner == ::getpid())
            std::remove(file.path.c_str());
}

std::string unique_server_name() {
    // Process id plus a per-process counter: unique among concurrently running tests.
    return "sorvel-test-" + std::to_string(::getpid()) + "-" +
           std::to_string(g_server_counter.fetch_add(1, std::memory_order_relaxed));
}

// Starts jackd with its output discarded; 0 or an errno. It runs under setpriv, which has the
// kernel send it SIGTERM when the thread that started it ends, so a test process killed by a
// timeout or a sanitizer abort takes its server along: a server left running keeps one of the
// few server slots of JACK's shared registry, and with enough of them taken no further server
// can start on the machine. posix_spawn rather than fork: a forked child of this many-threaded
// (and possibly sanitized) process can block, before it reaches exec, on a lock that another
// thread held at the moment of the fork.
int spawn_jackd(const std::vector<std::string>& server_args, pid_t& pid) {
    std::vector<std::string> args{"setpriv", "--pdeathsig", "TERM", "--"};
    const std::size_t wrapper_args = args.size();
    args.insert(args.end(), server_args.begin(), server_args.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The server's banner and its dummy driver's xrun lines are not the test's output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    if (rc == ENOENT) // no setpriv: the server then outlives a killed test process
        rc = ::posix_spawnp(&pid, argv[wrapper_args], &actions, nullptr, argv.data() + wrapper_args,
                            environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

bool wait_exit(pid_t pid, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

JackServer::~JackServer() {
    if (running() && !stop()) {
        // Streams are still open; ending the server now would hang their owner later. Leave it
        // to die with the test process (jackd notices its clients are gone).
        resume();
    }
}

bool JackServer::start(int timeout_ms) {
    return start_named({}, timeout_ms);
}

bool JackServer::start_named(const std::string& name, int timeout_ms) {
    if (running())
        return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // jackd exits at once ("Failed to open server") when another server starts at the same
    // moment, as parallel test processes do; such a start is retried after a short pause.
    constexpr int kAttempts = 5;
    for (int attempt = 1;; ++attempt) {
        name_ = name.empty() ? unique_server_name() : name;
        std::vector<std::string> args{"jackd", "-n",    name_, "--no-realtime", "-d", "dummy",
                                      "-r",    "48000", "-p",  "256",           "-C", "2",
                                      "-P",    "2"};
        pid_t pid = -1;
        const int rc = spawn_jackd(args, pid);
        if (rc != 0) {
            error_ = "cannot start jackd (errno " + std::to_string(rc) + ")";
            return false;
        }
        pid_ = pid;

        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const Readiness readiness = wait_ready(static_cast<int>(std::max<long>(left.count(), 0)));
        if (readiness == Readiness::Ready)
            break;
        if (readiness == Readiness::TimedOut) {
            ::kill(pid_, SIGKILL); // no client ever connected: nothing can hang on it
            wait_exit(pid_, 5000);
        }
        pid_ = -1;
        if (readiness == Readiness::Exited && attempt < kAttempts &&
            std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40 * attempt + ::getpid() % 40));
            continue;
        }
        error_ = "jackd '" + name_ + "' did not become ready";
        return false;
    }

    if (!environment_set_) {
        if (const char* v = std::getenv("JACK_DEFAULT_SERVER")) {
            had_server_ = true;
            old_server_ = v;
        }
        if (const char* v = std::getenv("JACK_NO_START_SERVER")) {
            had_no_start_ = true;
            old_no_start_ = v;
        }
    }
    environment_set_ = true;
    ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    return true;
}

JackServer::Readiness JackServer::wait_ready(int timeout_ms) {
    jack_set_error_function(&quiet_jack);
    jack_set_info_function(&quiet_jack);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            return Readiness::Exited;
        jack_status_t jack_status{};
        if (jack_client_t* client =
                jack_client_open("sorvel-ready-probe",
                                 static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                 &jack_status, name_.c_str())) {
            jack_client_close(client);
            return Readiness::Ready;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Readiness::TimedOut;
}

bool JackServer::stop() {
    if (!running()) {
        if (environment_set_)
            restore_environment();
        return true;
    }
    if (AudioLibrary::instance().open_stream_count() > 0)
        return false;
    resume();
    ::kill(pid_, SIGTERM);
    if (!wait_exit(pid_, 10000)) {
        ::kill(pid_, SIGKILL);
        wait_exit(pid_, 5000);
    }
    pid_ = -1;
    restore_environment();
    return true;
}

bool JackServer::pause() {
    if (!running() || ::kill(pid_, SIGSTOP) != 0)
        return false;
    paused_ = true;
    return true;
}

bool JackServer::end_with_signal(int signal) {
    if (!running() || ::kill(pid_, signal) != 0)
        return false;
    if (paused_ && signal != SIGKILL)
        ::kill(pid_, SIGCONT); // a stopped process acts on SIGTERM only once continued
    paused_ = false;
    const bool gone = wait_exit(pid_, 10000);
    if (!gone) {
        ::kill(pid_, SIGKILL);
        wait_exit(pid_, 5000);
    }
    pid_ = -1;
    return true;
}

bool JackServer::resume() {
    if (!running() || !paused_)
        return running();
    paused_ = false;
    return ::kill(pid_, SIGCONT) == 0;
}

void JackServer::restore_environment() {
    if (had_server_)
        ::setenv("JACK_DEFAULT_SERVER", old_server_.c_str(), 1);
    else
        ::unsetenv("JACK_DEFAULT_SERVER");
    if (had_no_start_)
        ::setenv("JACK_NO_START_SERVER", old_no_start_.c_str(), 1);
    else
        ::unsetenv("JACK_NO_START_SERVER");
    had_server_ = had_no_start_ = false;
    environment_set_ = false;
}

std::string install_alsa_config(const std::string& directory, const std::string& name,
                                const std::string& contents) {
    // Private to this process and written once: ALSA re-reads its configuration whenever the
    // file changes, also between the two passes of the audio library's device listing, and a
    // file rewritten under it (by another test process sharing the directory, or by a second
    // set-up in this one) makes the second pass find devices the first never counted, which
    // aborts inside the library. A complete file is renamed into place, so no reader ever sees
    // it truncated; a later call for the same file leaves the file and the environment as they
    // are.
    const std::string path = directory + "/" + name + "-" + std::to_string(::getpid()) + ".conf";
    const char* current = std::getenv("ALSA_CONFIG_PATH");
    if (current != nullptr && path == current && ::access(path.c_str(), R_OK) == 0)
        return path;
    const std::string staging = path + ".new";
    {
        std::ofstream out(staging, std::ios::trunc);
        out << contents;
    }
    std::rename(staging.c_str(), path.c_str());
    ::setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    static const bool cleanup_registered = std::atexit(&remove_alsa_configs) == 0;
    (void)cleanup_registered;
    const bool known = std::any_of(g_alsa_configs.begin(), g_alsa_configs.end(),
                                   [&](const AlsaConfigFile& f) { return f.path == path; });
    if (!known)
        g_alsa_configs.push_back({::getpid(), path});
    return path;
}

std::string install_alsa_null_config(const std::string& directory) {
    return install_alsa_config(
        directory, "sorvel-alsa-null",
        "pcm.!default { type null }\n"
        "pcm.sorvel_null { type null hint { show on description \"Sorvel null device\" } }\n");
}

int jack_output_device() {
    for (const auto& d : enumerate_devices())
        if (d.host_api_type == "jack" && d.max_output_channels >= 2)
            return d.index;
    return -1;
}

} // namespace sorvel::test
