#include "tests/cpp/support/jack_server.h"

#include "engine/devices/audio_library.h"
#include "engine/devices/device_lists.h"
#include "engine/devices/quiet_backends.h"
#include "engine/platform/jack_library_gate.h"
#include "engine/platform/jack_thread_cancellation.h"

#include "engine/platform/bounded_call.h"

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
#include <mutex>
#include <optional>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace sorvel::test {

namespace {

std::atomic<int> g_server_counter{0};

// Set once a readiness probe's client open did not return: libjack is stuck in this process (its
// open holds libjack's locks), so no further server is started here. Guarded by g_stuck_mutex.
std::mutex g_stuck_mutex;
std::string g_stuck_error;

// Where JACK 2 keeps its server registry, semaphores, sockets and metadata store.
constexpr const char* kJackStoreDir = "/dev/shm";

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

// Starts jackd, its periods `period_frames` long, with both of its output streams going to
// `output_fd`; 0 or an errno. It runs under setpriv, which has the kernel send it SIGTERM when
// the thread that started it ends, so a test process killed by a timeout or a sanitizer abort
// takes its server along: a server left running keeps one of the few entries of JACK's shared
// registry, and with enough of them taken no further server can start on the machine.
// posix_spawn rather than fork: a forked child of this many-threaded (and possibly sanitized)
// process can block, before it reaches exec, on a lock that another thread held at the moment of
// the fork.
int spawn_jackd(const std::string& name, int period_frames, int output_fd, pid_t& pid) {
    std::vector<std::string> args{"setpriv", "--pdeathsig",
                                  "TERM",    "--",
                                  "jackd",   "-n",
                                  name,      "--no-realtime",
                                  "-d",      "dummy",
                                  "-r",      "48000",
                                  "-p",      std::to_string(period_frames),
                                  "-C",      "2",
                                  "-P",      "2"};
    constexpr std::size_t kWrapperArgs = 4;
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    if (rc == ENOENT) // no setpriv: the server then outlives a killed test process
        rc = ::posix_spawnp(&pid, argv[kWrapperArgs], &actions, nullptr, argv.data() + kWrapperArgs,
                            environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// What one server start wrote: an unnamed file that only the server keeps open once the start
// has ended (its banner and the dummy driver's xrun lines then go nowhere anyone reads).
class ServerOutput {
public:
    ServerOutput() : fd_(::memfd_create("sorvel-jackd-output", MFD_CLOEXEC)) {}
    ~ServerOutput() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ServerOutput(const ServerOutput&) = delete;
    ServerOutput& operator=(const ServerOutput&) = delete;

    int fd() const noexcept { return fd_; }
    // The last lines the server wrote, joined by " | "; "(no output)" when it wrote nothing.
    std::string tail() const {
        constexpr off_t kTailBytes = 1500;
        const off_t size = fd_ >= 0 ? ::lseek(fd_, 0, SEEK_END) : -1;
        std::string text;
        if (size > 0) {
            const off_t from = std::max<off_t>(size - kTailBytes, 0);
            text.resize(static_cast<std::size_t>(size - from));
            const ssize_t got = ::pread(fd_, text.data(), text.size(), from);
            text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        }
        std::string joined;
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(at, end - at);
            if (line.find_first_not_of(" \t\r") != std::string::npos)
                joined += (joined.empty() ? "" : " | ") + line;
            at = end + 1;
        }
        return joined.empty() ? "(no output)" : joined;
    }

private:
    int fd_;
};

// Reaps the process within `timeout_ms`; its wait status goes to `status` (0 when it was reaped
// elsewhere). False when it is still running.
bool wait_exit(pid_t pid, int timeout_ms, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A server that ended by a signal skipped its own clean-up, the registry entry among it (jackd
// ends cleanly on SIGTERM once running; before that, SIGTERM's default action ends it too).
bool ended_by_signal(int status) {
    return WIFSIGNALED(status);
}

std::string describe_end(int status) {
    if (WIFSIGNALED(status))
        return "ended by signal " + std::to_string(WTERMSIG(status));
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

enum class Readiness { Ready, Exited, TimedOut, Jammed };

// How long the readiness probe waits for the engine's libjack calls to leave the gate before it
// goes ahead without it (a call stuck behind a paused server holds the gate).
constexpr auto kProbeGateLimit = std::chrono::seconds(5);
// A client open answers within milliseconds even on a loaded machine; one that has not returned
// after this long waits on something that will not answer (JACK's metadata store left locked by
// a killed server, say).
constexpr auto kProbeOpenLimit = std::chrono::seconds(15);

// One client open on the server `name` and its close, on a thread of its own for at most
// `limit`; none when it did not return. Alone in the libjack gate when `alone`.
std::optional<bool> probe_open(const std::string& name, bool alone,
                               std::chrono::milliseconds limit) {
    auto probe = [name] {
        jack_status_t jack_status{};
        jack_client_t* client = jack_client_open(
            "sorvel-ready-probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
            &jack_status, name.c_str());
        if (!client)
            return 0;
        jack_client_close(client);
        return 1;
    };
    std::optional<BoundedResult> done;
    if (alone)
        done = JackLibraryGate::run_alone(std::chrono::milliseconds(100), limit,
                                          "the test harness's readiness probe", probe);
    else
        done = run_bounded(probe, limit);
    if (!done)
        return false; // the gate stayed closed: not tried
    if (!done->returned())
        return std::nullopt;
    return *done->value == 1;
}

// Waits until a client can connect to the server `name` (process `pid`), the process ends
// (its wait status goes to `status`), a client open does not return within kProbeOpenLimit or
// the time left (Jammed), or the time is up.
// The probe's client open changes libjack's view of the server for the whole process, and after
// a server died it closes every client of the dead one: like the engine's own opens, it runs
// alone in the libjack gate.
Readiness wait_ready(pid_t pid, const std::string& name, int timeout_ms, int& status) {
    jack_set_error_function(&quiet_jack);
    jack_set_info_function(&quiet_jack);
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = now + std::chrono::milliseconds(timeout_ms);
    const auto gate_deadline = now + kProbeGateLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return Readiness::Exited;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const std::optional<bool> opened = probe_open(
            name, std::chrono::steady_clock::now() < gate_deadline,
            std::clamp<std::chrono::milliseconds>(left, std::chrono::seconds(1), kProbeOpenLimit));
        if (!opened)
            return Readiness::Jammed;
        if (*opened)
            return Readiness::Ready;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Readiness::TimedOut;
}

// Ends `pid`: SIGTERM, and SIGKILL when it has not ended after `term_wait_ms`. True when it
// ended by a signal, which leaves its registry entry behind.
bool end_process(pid_t pid, int term_wait_ms) {
    int status = 0;
    ::kill(pid, SIGTERM);
    if (!wait_exit(pid, term_wait_ms, status)) {
        ::kill(pid, SIGKILL);
        wait_exit(pid, 10000, status);
    }
    return ended_by_signal(status);
}

constexpr int kTermWaitMs = 10000;
// A server that never became ready may be stuck in its set-up (on a jammed store), where it does
// not act on SIGTERM.
constexpr int kUnreadyTermWaitMs = 2000;
// The least time an attempt to free a registry entry gets.
constexpr int kLeastFreeMs = 2000;

} // namespace

JackServer::~JackServer() {
    if ((running() || entry_left_) && !stop()) {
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
    error_.clear();
    {
        std::lock_guard lock(g_stuck_mutex);
        if (!g_stuck_error.empty()) {
            error_ = "libjack is stuck in this process since: " + g_stuck_error;
            return false;
        }
    }
    // A server started under the old name takes its entry over; under another, free it first.
    if (entry_left_ && name != name_ && !free_registry_entry())
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // jackd exits at once ("Failed to open server") when another server starts at the same
    // moment, as parallel test processes do; such a start is retried after a short pause.
    constexpr int kAttempts = 5;
    for (int attempt = 1;; ++attempt) {
        name_ = name.empty() ? unique_server_name() : name;
        ServerOutput output;
        if (output.fd() < 0) {
            error_ = "cannot make a file for jackd's output (errno " + std::to_string(errno) + ")";
            return false;
        }
        pid_t pid = -1;
        const int rc = spawn_jackd(name_, period_frames_, output.fd(), pid);
        if (rc != 0) {
            error_ = "cannot start jackd (errno " + std::to_string(rc) + ")";
            return false;
        }
        pid_ = pid;
        if (start_stall_ms_ > 0 && ::kill(pid_, SIGSTOP) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(start_stall_ms_));
            ::kill(pid_, SIGCONT);
        }

        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        int status = 0;
        const Readiness readiness =
            wait_ready(pid_, name_, static_cast<int>(std::max<long>(left.count(), 0)), status);
        if (readiness == Readiness::Ready) {
            entry_left_ = false; // this server took over what one of its name left
            break;
        }
        std::string ending;
        if (readiness == Readiness::Jammed) {
            // libjack is stuck in this process: nothing more is tried here.
            end_process(pid_, kUnreadyTermWaitMs);
            pid_ = -1;
            entry_left_ = false;
            error_ = "jackd '" + name_ + "' did not become ready: a client open on it did " +
                     "not return in time (JACK's store in " + kJackStoreDir +
                     " jammed?); it said: " + output.tail();
            std::lock_guard lock(g_stuck_mutex);
            g_stuck_error = error_;
            return false;
        }
        if (readiness == Readiness::TimedOut) {
            // No client ever connected, so ending it cannot hang anyone.
            entry_left_ = end_process(pid_, kUnreadyTermWaitMs);
            // A server that lives on without ever taking a client is stuck in its set-up, most
            // likely on a store that a killed server left locked.
            ending = "within " + std::to_string(timeout_ms) + " ms (JACK's store in " +
                     kJackStoreDir + " jammed?)";
        } else {
            entry_left_ = ended_by_signal(status);
            ending = "(" + describe_end(status) + ")";
        }
        pid_ = -1;
        const std::string said = output.tail();
        const auto time_left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (entry_left_ && !free_registry_entry(
                               std::max<int>(static_cast<int>(time_left.count()), kLeastFreeMs))) {
            error_ = "jackd '" + name_ + "' did not become ready " + ending + "; it said: " + said +
                     "; then " + error_;
            return false;
        }
        if (readiness == Readiness::Exited && attempt < kAttempts &&
            std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40 * attempt + ::getpid() % 40));
            continue;
        }
        error_ = "jackd '" + name_ + "' did not become ready " + ending + "; it said: " + said;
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

void JackServer::end_server() {
    resume();
    entry_left_ = end_process(pid_, kTermWaitMs);
    pid_ = -1;
}

bool JackServer::free_registry_entry(int timeout_ms) {
    constexpr int kAttempts = 3;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string said;
    for (int attempt = 1; attempt <= kAttempts && std::chrono::steady_clock::now() < deadline;
         ++attempt) {
        ServerOutput output;
        pid_t pid = -1;
        if (output.fd() < 0 || spawn_jackd(name_, period_frames_, output.fd(), pid) != 0)
            break;
        int status = 0;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const Readiness readiness =
            wait_ready(pid, name_, static_cast<int>(std::max<long>(left.count(), 0)), status);
        if (readiness == Readiness::Jammed) {
            end_process(pid, kUnreadyTermWaitMs);
            error_ = "the registry entry of jackd '" + name_ + "' could not be freed: a client " +
                     "open did not return (JACK's store in " + kJackStoreDir + " jammed?)";
            std::fprintf(stderr, "[test] %s\n", error_.c_str());
            return false;
        }
        // Ready, it has taken the entry over; ending cleanly gives it back. A server that
        // exited on its own has already ended, and cleanly unless a signal ended it.
        const bool entry_kept =
            readiness == Readiness::Exited
                ? ended_by_signal(status)
                : end_process(pid,
                              readiness == Readiness::Ready ? kTermWaitMs : kUnreadyTermWaitMs);
        said = output.tail();
        if (!entry_kept) {
            entry_left_ = false;
            std::fprintf(stderr, "[test] freed the registry entry that jackd '%s' left\n",
                         name_.c_str());
            return true;
        }
    }
    error_ = "the registry entry of jackd '" + name_ + "' could not be freed; jackd said: " + said;
    std::fprintf(stderr, "[test] %s\n", error_.c_str());
    return false;
}

bool JackServer::stop() {
    if (!running()) {
        if (environment_set_)
            restore_environment();
        return !entry_left_ || free_registry_entry();
    }
    if (AudioLibrary::instance().open_stream_count() > 0)
        return false;
    end_server();
    restore_environment();
    return !entry_left_ || free_registry_entry();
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
    int status = 0;
    if (!wait_exit(pid_, 10000, status)) {
        ::kill(pid_, SIGKILL);
        wait_exit(pid_, 10000, status);
    }
    entry_left_ = ended_by_signal(status);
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

bool enter_private_jack_store() {
    // Mounts made here must not reach the machine's namespace: private propagation first.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    return ::mount("sorvel-jack-store", kJackStoreDir, "tmpfs", MS_NOSUID | MS_NODEV,
                   "mode=1777") == 0;
}

const char* jack_store_dir() {
    return kJackStoreDir;
}

jack_client_t* open_jack_client(const std::string& name, std::string& error,
                                std::chrono::milliseconds limit) {
    struct Opened {
        jack_client_t* client = nullptr;
        jack_status_t status{};
    };
    auto opened = std::make_shared<Opened>();
    const BoundedResult done = run_bounded(
        [name, opened] {
            opened->client = jack_client_open(name.c_str(), JackNoStartServer, &opened->status);
            return 0;
        },
        limit);
    if (!done.returned()) {
        error = "jack_client_open did not return within " + std::to_string(limit.count()) +
                " ms (JACK's store in " + kJackStoreDir + " jammed?)";
        return nullptr;
    }
    // The thread's writes happened before its result was handed over.
    if (!opened->client)
        error = "jack_client_open failed (status " + std::to_string(opened->status) + ")";
    return opened->client;
}

std::vector<std::string> listed_ports(const std::string& pattern, const std::string& looker) {
    std::string error;
    jack_client_t* client = open_jack_client(looker, error);
    if (!client)
        return {"(no lookup: " + error + ")"};
    std::vector<std::string> found;
    if (const char** names = jack_get_ports(client, pattern.c_str(), nullptr, 0)) {
        for (const char** n = names; *n; ++n)
            found.emplace_back(*n);
        jack_free(names);
    }
    jack_client_close(client);
    return found;
}

std::vector<std::string> listed_ports_once_gone(const std::string& pattern,
                                                const std::string& looker,
                                                std::chrono::milliseconds within) {
    std::vector<std::string> left = listed_ports(pattern, looker);
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = listed_ports(pattern, looker);
    }
    return left;
}

bool client_on_server(const char* name) {
    ScopedQuietBackends quiet;
    jack_status_t status{};
    jack_client_t* census = jack_client_open("sorvel-test-census", JackNoStartServer, &status);
    if (!census)
        return false;
    char* uuid = jack_get_uuid_for_client_name(census, name);
    if (uuid)
        jack_free(uuid);
    jack_client_close(census);
    return uuid != nullptr;
}

int activate_jack_client(jack_client_t* client) {
    if (!keep_client_threads_cancellation_deferred(
            client, JackThreadCalls{&jack_set_thread_init_callback, &jack_client_thread_id}))
        return -1;
    return jack_activate(client);
}

int jack_output_device() {
    for (const auto& d : enumerate_devices())
        if (d.host_api_type == "jack" && d.max_output_channels >= 2)
            return d.index;
    return -1;
}

} // namespace sorvel::test
