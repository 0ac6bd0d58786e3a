/*
 * Runs a plug-in in a separate worker process and trades audio blocks and control commands with it
 * through a mapped file. Starting builds a private folder with the region file and work file,
 * creates two eventfds, spawns the worker and waits for its ready line. An exchange writes its
 * fields into the region, publishes the next sequence number, signals the request eventfd and
 * waits until the response sequence matches, watching the pidfd for the worker's end. Exchanges
 * run under the host mutex, which the audio thread merely tries to take; parameter edits it could
 * not send wait in a small list. A link failure stores an error text, sets the failed flag and
 * closes the region, while the process itself is reaped in shutdown.
 */
#include "engine/sandbox/plugin_sandbox_host.h"

#include "engine/common/block_wait_watch.h"
#include "engine/common/mode_switch_text.h"
#include "engine/platform/crash_dump.h"
#include "engine/platform/text.h"
#include "engine/platform/thread.h"
#include "engine/sandbox/private_folder.h"
#include "engine/sandbox/worker_spawner.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sorvel {

namespace {

// Guards g_limits. The constructor copies the limits into the host, so a change reaches hosts
// built afterwards and leaves existing ones with the values they started with.
std::mutex g_limits_mutex;
SandboxTimeLimits g_limits;

// Steady clock, so an adjustment of the wall clock can neither stretch nor cut short a deadline.
double now_s() noexcept {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Turns a deadline into a poll timeout, rounded up so the wait does not end just short of it:
// 0.0123 s left gives 13 ms. A deadline already passed gives 1, because a negative timeout would
// make poll wait without end.
int remaining_ms(double deadline) noexcept {
    const double left = (deadline - now_s()) * 1000.0;
    if (left <= 1.0)
        return 1;
    // Capped below the largest int (2147483647), since converting a double that does not fit is
    // undefined.
    return left > 2.0e9 ? 2000000000 : static_cast<int>(std::ceil(left));
}

// Resetting the variable makes a second close harmless; otherwise it could hit an unrelated
// descriptor that has since been given the same number.
void close_fd(int& fd) noexcept {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" from 16 random bytes; empty when the system has
// no randomness to give.
std::string make_guid_text() {
    std::array<unsigned char, 16> b{};
    if (::getrandom(b.data(), b.size(), 0) != static_cast<ssize_t>(b.size()))
        return {};
    // Bytes 6 and 8 carry the version 4 and variant marks of a random UUID: 0xAB in byte 6 becomes
    // 0x4B, and 0xFF in byte 8 becomes 0xBF. The other 122 bits stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "{";
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, at two digits per byte.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0xF];
    }
    out += '}';
    return out;
}

// An empty conversion of non-empty text is taken as invalid input. Empty text is accepted first,
// because its conversion is empty as well.
bool valid_utf8(const std::string& text) {
    return text.empty() || !utf8_to_wide(text).empty();
}

// Waits until a read would not block; a timeout of 0 just asks. Hang-up and error count as
// readable, so the caller's read gets to report them. After a signal the wait starts again with
// the full timeout, so interruptions can lengthen it. On a pidfd, readable means the process has
// ended.
bool poll_readable(int fd, int timeout_ms) noexcept {
    pollfd p{fd, POLLIN, 0};
    int r;
    do
        r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

} // namespace

void set_sandbox_time_limits_for_test(const SandboxTimeLimits& limits) {
    std::lock_guard<std::mutex> lock(g_limits_mutex);
    g_limits = limits;
}

SandboxTimeLimits sandbox_time_limits() {
    std::lock_guard<std::mutex> lock(g_limits_mutex);
    return g_limits;
}

namespace {

// Decimal digits of value appended to text (std::string or FixedText); never allocates into
// a FixedText.
template <class Text>
void append_decimal(Text& text, std::int64_t value) {
    // The longest int64 text is 20 characters, sign included, so to_chars cannot run out of room
    // and its error code needs no check.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text.append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// Builds texts such as "write sandbox work file failed (errno 5): Input/output error". The same
// code serves std::string and the fixed buffer, so failure paths on the audio thread can word an
// error without allocating.
template <class Text>
void append_win32_error(Text& text, const char* step, int error_code) {
    text.append(std::string_view(step));
    text.append(std::string_view(" failed (errno "));
    append_decimal(text, error_code);
    text.append(std::string_view(")"));
    char buffer[256];
    // This strerror_r returns a pointer that need not point into buffer, so the returned message
    // is the one to read.
    const char* message = ::strerror_r(error_code, buffer, sizeof buffer);
    if (message != nullptr && *message != '\0') {
        text.append(std::string_view(": "));
        text.append(std::string_view(message));
    }
}

using InPlaceText = FixedText<PluginSandboxHost::kInPlaceErrorCapacity>;

} // namespace

std::string format_win32_error(const char* step, int error_code) {
    std::string text;
    append_win32_error(text, step, error_code);
    return text;
}

// The limits are fixed here for the host's whole life, so its waits can read them without a lock.
PluginSandboxHost::PluginSandboxHost() : limits_(sandbox_time_limits()) {}

PluginSandboxHost::~PluginSandboxHost() {
    shutdown();
    // Closed after shutdown, which still polls the pidfd to learn whether the worker has ended.
    close_fd(pidfd_);
}

bool PluginSandboxHost::caller_has_device_clock() noexcept {
    return sorvel::caller_has_device_clock();
}

// Decides how an exchange behaves: a Realtime caller gives up on a busy mutex and does not wait
// for a killed worker, while a Control caller may block on both.
PluginSandboxHost::Caller PluginSandboxHost::caller_kind() noexcept {
    return caller_has_device_clock() ? Caller::Realtime : Caller::Control;
}

std::string PluginSandboxHost::last_error() const {
    SpinLockGuard guard(error_lock_);
    // Copied while the lock is held, because another thread may be replacing the text at the same
    // moment.
    return std::string(error_text());
}

// Records a failure from code that may allocate. The function is noexcept, so an exception from
// the string copy has to be caught here or it would end the process.
void PluginSandboxHost::set_failed(const std::string& text) noexcept {
    {
        SpinLockGuard guard(error_lock_);
        try {
            last_error_ = text;
        } catch (...) {
            last_error_.clear(); // out of memory: the flag still tells
        }
        // error_in_place_ tells which of the two stores holds the newest text, and so it changes
        // under the same lock as the text.
        error_in_place_ = false;
    }
    // Release pairs with the acquire load in failed(): a reader that sees the flag sees the
    // text written above.
    failed_.store(true, std::memory_order_release);
}

// The counterpart of set_failed for the exchange paths, which may run on the audio thread: the
// text goes into a fixed buffer and nothing is allocated.
void PluginSandboxHost::set_failed_in_place(std::string_view text) noexcept {
    {
        SpinLockGuard guard(error_lock_);
        in_place_error_.assign(text);
        error_in_place_ = true;
    }
    // Release pairs with the acquire load in failed(), as in set_failed.
    failed_.store(true, std::memory_order_release);
}

// ---- start ----

int PluginSandboxHost::create_unique_file(const char* extension, std::string& path) {
    // Creates a file under a fresh random name and returns its descriptor, which the caller then
    // owns; path is set on success alone. Just a name collision is worth another attempt, up to
    // eight; other errors return at once with errno left for the caller's message.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string guid = make_guid_text();
        if (guid.empty())
            return -1;
        std::string candidate = private_dir_ + "/sorvel-sandbox-" + guid + extension;
        // O_EXCL makes open fail on an existing name instead of reusing that file, O_NOFOLLOW
        // refuses a symbolic link, and O_CLOEXEC keeps the descriptor from leaking into a spawned
        // process.
        const int fd =
            ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            path = std::move(candidate);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    // Set again so the caller reports the collision, whatever the clean-up of the loop's strings
    // did to errno.
    errno = EEXIST;
    return -1;
}

// Brings the worker up to its ready line or returns false with everything undone. Up to the launch
// a failed step calls close_region; from the work file on it takes shutdown, since a process may
// exist by then.
bool PluginSandboxHost::start(const std::string& module_path, const std::string& uid,
                              std::int32_t capacity, const std::string& worker_executable,
                              const std::string& project_folder, double startup_timeout_s) {
    SORVEL_ASSERT_NOT_REALTIME();
    // A mapped region means the host is already started. The call is refused without touching the
    // running host's state or its error text.
    if (region_.base() != nullptr)
        return false;
    if (capacity <= 0 || worker_executable.empty()) {
        set_failed("sandbox host requires a worker executable and positive block size");
        return false;
    }
    // State from an earlier attempt is cleared first; a leftover failed flag would make
    // process_block refuse from the outset.
    failed_.store(false, std::memory_order_relaxed);
    {
        SpinLockGuard guard(error_lock_);
        last_error_.clear();
        error_in_place_ = false;
    }
    name_.clear();
    launch_mode_.clear();
    line_buffer_.clear();
    is_instrument_.store(false, std::memory_order_relaxed);
    console_window_.store(false, std::memory_order_relaxed);
    params_dirty_.store(false, std::memory_order_relaxed);
    // Checked before any file or folder is created, so this return has nothing to clean up.
    if (!valid_utf8(module_path) || !valid_utf8(uid)) {
        set_failed("sandbox worker command contains invalid UTF-8");
        return false;
    }
    capacity_ = capacity;
    // Both offsets and the total size follow from the capacity, which is why a larger block later
    // needs a new region and not just a new setting.
    control_offset_ = sandbox::control_offset(capacity);
    payload_offset_ = sandbox::payload_offset(capacity);
    region_size_ = static_cast<std::uint64_t>(sandbox::region_size(capacity));
    {
        const RuledLock lock(mutex_); // uncontended: no exchange runs before start returns
        // The counters are incremented before use, so the first request carries 1. That leaves 0
        // free to mean "nothing owed" in owed_audio_ and owed_control_.
        audio_sequence_ = 0;
        control_sequence_ = 0;
    }

    // A private directory (0700) holds both files, so no other user can open or replace them.
    // Hosts that died without closing their sandboxes left theirs behind.
    remove_sandbox_folders_of_dead_hosts();
    private_dir_ = make_sandbox_private_folder();
    if (private_dir_.empty()) {
        set_failed(format_win32_error("CreateFileW sandbox shared region", errno));
        return false;
    }
    region_fd_ = create_unique_file(".svhshm", region_path_);
    if (region_fd_ < 0) {
        set_failed(format_win32_error("CreateFileW sandbox shared region", errno));
        close_region();
        return false;
    }
    // The new file has length 0, and touching a mapped page beyond the end of a file raises
    // SIGBUS, so it gets its full size before it is mapped.
    if (::ftruncate(region_fd_, static_cast<off_t>(region_size_)) != 0) {
        set_failed(format_win32_error("size sandbox shared region", errno));
        close_region();
        return false;
    }
    // MAP_SHARED lets the worker, which maps the same file by its path, see the host's writes and
    // the host see the worker's answers.
    void* view = ::mmap(nullptr, region_size_, PROT_READ | PROT_WRITE, MAP_SHARED, region_fd_, 0);
    if (view == MAP_FAILED) {
        set_failed(format_win32_error("MapViewOfFile sandbox shared region", errno));
        close_region();
        return false;
    }
    // From here on region_.base() is non-null, which marks the host as started and tells
    // close_region that there is a view to unmap.
    region_ = sandbox::RegionView(static_cast<std::uint8_t*>(view), capacity);
    request_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (request_fd_ < 0) {
        set_failed(format_win32_error("CreateEventW sandbox request", errno));
        close_region();
        return false;
    }
    // Non-blocking: the host drains it after poll; the worker only writes to it.
    response_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (response_fd_ < 0) {
        set_failed(format_win32_error("CreateEventW sandbox response", errno));
        close_region();
        return false;
    }
    // The region is filled in before the worker is launched, so the worker cannot map a
    // half-prepared one.
    sandbox::initialise_region(region_);

    // The order matters: the work file has to be complete before its path goes on the worker's
    // command line, and there must be a pipe before a ready line can be read. The first failing
    // step stops the chain, having already stored its own error text.
    if (!write_work_file(module_path, uid) || !launch_worker(worker_executable, project_folder) ||
        !wait_until_ready(startup_timeout_s)) {
        // shutdown rather than close_region, because the worker may be running and has to be ended
        // and reaped.
        shutdown();
        return false;
    }
    ::unlink(work_file_path_.c_str());
    close_fd(work_fd_);
    // An empty path keeps close_region from unlinking the work file again. The region file stays
    // until close_region removes it.
    work_file_path_.clear();

    // From now on one thread owns the read end and throws away whatever the worker prints,
    // so a worker that writes after ready never blocks on a full pipe.
    drain_stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    // Without a stop descriptor nothing could end the thread, so none is started; the pipe's read
    // end then stays in stdout_fd_ until close_region.
    if (drain_stop_fd_ >= 0) {
        // The thread gets copies of the descriptors and touches no member. Setting stdout_fd_ to
        // -1 hands the read end over: the thread closes it, and close_region must not close a
        // number the thread is still polling.
        const int out_fd = stdout_fd_;
        const int stop_fd = drain_stop_fd_;
        stdout_fd_ = -1;
        drain_thread_ = std::thread([out_fd, stop_fd] {
            std::array<char, 4096> sink;
            for (;;) {
                pollfd p[2] = {{out_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
                const int r = ::poll(p, 2, -1);
                if (r < 0 && errno == EINTR)
                    continue;
                // The stop signal is not read back, so once stop_drain has written to the
                // descriptor it stays readable and the thread cannot miss it.
                if (r < 0 || p[1].revents != 0)
                    break;
                const ssize_t n = ::read(out_fd, sink.data(), sink.size());
                // Zero is the end of the pipe: the worker has closed its write end. An interrupted
                // or empty read goes round again.
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                    break;
            }
            ::close(out_fd);
        });
    }
    return true;
}

bool PluginSandboxHost::write_work_file(const std::string& plugin_path, const std::string& uid) {
    // Linux descriptors are inherited at fixed numbers, so the work file names fds 3 and 4.
    const std::string text = build_work_file_text(region_path_, plugin_path, uid, capacity_, 3, 4);
    // The descriptor stays in work_fd_, so whichever of start or close_region comes first closes
    // it.
    work_fd_ = create_unique_file(".hostwork.json", work_file_path_);
    if (work_fd_ < 0) {
        set_failed(format_win32_error("CreateFileW sandbox work file", errno));
        return false;
    }
    // write may accept just part of the text, so the loop carries on from the count already done.
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(work_fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in to keep the message from
            // quoting an older error.
            set_failed(format_win32_error("write sandbox work file", n == 0 ? EIO : errno));
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // fsync brings out a write error the kernel had deferred, while the worker has not yet been
    // launched.
    if (::fsync(work_fd_) != 0) {
        set_failed(format_win32_error("write sandbox work file", errno));
        return false;
    }
    return true;
}

bool PluginSandboxHost::launch_worker(const std::string& executable,
                                      const std::string& project_folder) {
    launch_mode_ = project_folder.empty() ? "frozen-sentinel" : "source-bootstrap";
    // The work file path is tested by its conversion alone, so an empty path is refused too. An
    // empty project folder is allowed, as it selects the launch mode above.
    if (!valid_utf8(executable) || utf8_to_wide(work_file_path_).empty() ||
        !valid_utf8(project_folder)) {
        set_failed("sandbox worker command contains invalid UTF-8");
        return false;
    }
    const std::vector<std::string> args =
        worker_arguments(executable, work_file_path_, project_folder);
    // This joined form is for display or logs; the spawn below takes the argument list itself, so
    // quoting here cannot change what the worker receives.
    command_line_ = join_command_line(args);
    int pipe_fds[2];
    // Close-on-exec keeps the write end out of other child processes. A stray copy there would
    // hold the pipe open and hide the end of file when the worker exits.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        set_failed(format_win32_error("CreatePipe sandbox worker stdout", errno));
        return false;
    }
    const WorkerSpawnResult spawned =
        spawn_worker_process(args, pipe_fds[1], request_fd_, response_fd_);
    ::close(pipe_fds[1]); // the worker holds the only write end now
    if (spawned.pid <= 0) {
        ::close(pipe_fds[0]);
        set_failed(format_win32_error(spawned.step, spawned.error));
        return false;
    }
    // The members are set once the spawn has succeeded, so after a failure there is no half-known
    // process for shutdown to kill or reap.
    stdout_fd_ = pipe_fds[0];
    pidfd_ = spawned.pidfd;
    process_id_ = spawned.pid;
    // An atomic copy of the pid for is_worker_running, which takes no lock. close_region zeroes
    // this one, whereas process_id_ stays until shutdown has reaped the worker.
    worker_pid_.store(spawned.pid, std::memory_order_relaxed);
    job_owned_.store(true, std::memory_order_relaxed);
    return true;
}

// Moves the first complete line out of the buffer without its line ending. With "ready\r\nab"
// buffered, line becomes "ready" and "ab" stays for the next call; without a newline nothing
// changes.
bool PluginSandboxHost::take_line(std::string& line) {
    const std::size_t lf = line_buffer_.find('\n');
    if (lf == std::string::npos)
        return false;
    std::size_t end = lf;
    if (end > 0 && line_buffer_[end - 1] == '\r')
        --end;
    line.assign(line_buffer_, 0, end);
    line_buffer_.erase(0, lf + 1);
    return true;
}

// Delivers the next line, or leaves line empty when the deadline passes or the pipe fails.
// wait_until_ready goes by the text and not by the return value.
bool PluginSandboxHost::read_worker_line(double deadline, std::string& line) {
    line.clear();
    if (stdout_fd_ < 0)
        return false;
    // One read can bring several lines. Those already buffered must come first, as poll would not
    // report them.
    if (take_line(line))
        return true;
    char chunk[4096];
    while (now_s() < deadline) {
        if (!poll_readable(stdout_fd_, remaining_ms(deadline)))
            continue;
        const ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
        if (n > 0) {
            line_buffer_.append(chunk, static_cast<std::size_t>(n));
            if (take_line(line))
                return true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EPIPE)
            return false;
        // End of file: the worker closed its output.
        if (!process_has_ended()) {
            ::usleep(2000);
            // At end of file poll returns at once, so the 2 ms sleep above keeps the loop from
            // spinning while the process is still alive.
            continue;
        }
        // The process is gone, so a last line without a newline cannot grow further and is handed
        // over as it is. A fatal message cut short that way still reaches the caller.
        line.swap(line_buffer_);
        line_buffer_.clear();
        return !line.empty();
    }
    return false;
}

// Reads worker lines until one says ready or fatal and ignores the others. The single deadline
// covers them all, so a talkative worker gains no time.
bool PluginSandboxHost::wait_until_ready(double timeout_s) {
    // The cap can shorten the wait but not lengthen it: a timeout of 30 s under a cap of 5 s gives
    // 5 s. A cap of 0 means none.
    if (limits_.startup_cap > 0.0)
        timeout_s = std::min(timeout_s, limits_.startup_cap);
    const double deadline = now_s() + timeout_s;
    std::string line;
    for (;;) {
        if (now_s() >= deadline) {
            terminate_worker(Caller::Control);
            set_failed("sandbox worker startup timed out");
            return false;
        }
        read_worker_line(deadline, line);
        if (!line.empty() && json_line_has_type(line, "ready")) {
            // A worker of another layout (one that states none speaks the first) would misread
            // the region: it never says why a block went unprocessed, for one.
            if (const std::int64_t layout = json_find_integer(line, "layout", 1);
                layout != sandbox::kVersion) {
                terminate_worker(Caller::Control);
                set_failed("sandbox worker speaks shared-region layout " + std::to_string(layout) +
                           "; the engine's is layout " + std::to_string(sandbox::kVersion));
                return false;
            }
            name_ = json_find_string(line, "name");
            if (name_.empty())
                name_ = "Sandboxed Plugin";
            // The 13 characters of the key end at its colon, so at + 13 is where the value begins.
            // The worker must write true directly after the colon; with a space between them the
            // plug-in counts as no instrument.
            const std::size_t at = line.find("\"instrument\":");
            is_instrument_.store(at != std::string::npos && line.compare(at + 13, 4, "true") == 0,
                                 std::memory_order_relaxed);
            console_window_.store(json_find_bool(line, "console_window"),
                                  std::memory_order_relaxed);
            return true;
        }
        if (!line.empty() && json_line_has_type(line, "fatal")) {
            set_failed("sandbox worker fatal: " + json_find_string(line, "error"));
            return false;
        }
        // An empty line alone proves nothing, as the deadline may have passed or the worker
        // printed a blank one. It is the end only with the process gone too. Lines with text were
        // handled above, so a worker that prints fatal and exits is reported with its own message.
        if (line.empty() && (pidfd_ < 0 || process_id_ <= 0 || process_has_ended())) {
            set_failed("sandbox worker exited during startup");
            return false;
        }
    }
}

// ---- the worker process ----

bool PluginSandboxHost::process_has_ended() const noexcept {
    // No pidfd counts as ended, so callers need no separate test. An open one turns readable when
    // the process ends, even before it is reaped, and cannot come to mean another process that
    // reuses the pid.
    if (pidfd_ < 0)
        return true;
    return poll_readable(pidfd_, 0);
}

bool PluginSandboxHost::is_worker_running() const noexcept {
    // Relaxed: close_region stores 0 before anything it closes, and the pidfd itself stays
    // open until the host is destroyed, so a stale positive value still checks a live handle.
    return worker_pid_.load(std::memory_order_relaxed) > 0 && !process_has_ended();
}

// Returns the worker's exit status without reaping it, and 0 while it still runs or after shutdown
// has reaped it. A normal exit with 3 gives 3; death by SIGKILL gives 128 + 9 = 137 unless
// exception_code_for_signal supplies a code.
std::int32_t PluginSandboxHost::exit_code() const noexcept {
    if (process_id_ <= 0)
        return 0;
    siginfo_t info{};
    // WNOWAIT leaves the ended process waitable for shutdown's waitpid. With WNOHANG and a running
    // worker the call succeeds and si_pid stays 0.
    if (::waitid(P_PID, static_cast<id_t>(process_id_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == 0)
        return 0;
    if (info.si_code == CLD_EXITED)
        return info.si_status;
    const std::uint32_t code = exception_code_for_signal(info.si_status);
    return code != 0 ? static_cast<std::int32_t>(code) : 128 + info.si_status;
}

// Kills the worker but does not reap it. Until shutdown does, the pid stays taken, so the signal
// cannot reach an unrelated process.
void PluginSandboxHost::terminate_worker(Caller caller) noexcept {
    if (pidfd_ < 0 || process_id_ <= 0 || process_has_ended())
        return;
    // Signalling the whole group also ends processes the worker has started. It relies on the
    // worker leading a group whose id is its own pid.
    if (job_owned_.load(std::memory_order_relaxed))
        ::killpg(process_id_, SIGKILL);
    else
        ::kill(process_id_, SIGKILL);
    if (caller == Caller::Realtime)
        return; // the audio thread never waits for the process; shutdown reaps it
    // The wait happens at most twice, the second time after a kill aimed at the process itself.
    // With a kill_wait of 0.5 s the caller is held for about 1 s at worst.
    const int wait_ms = static_cast<int>(limits_.kill_wait * 1000.0);
    if (!poll_readable(pidfd_, wait_ms)) {
        ::kill(process_id_, SIGKILL);
        poll_readable(pidfd_, wait_ms);
    }
}

// Just asks the thread to end. Joining is left to shutdown, because close_region may run on the
// audio thread, which must not wait for it.
void PluginSandboxHost::stop_drain() noexcept {
    if (drain_stop_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(drain_stop_fd_, &one, sizeof one);
    }
}

// Gives up the link and leaves the process for shutdown to reap. It can run twice, first from a
// failed exchange and then from shutdown: descriptors are -1 by then, the view is empty, and
// removing a file that is gone merely fails. Once it returns, the caller must not read the region.
void PluginSandboxHost::close_region() noexcept {
    worker_pid_.store(0, std::memory_order_relaxed);
    if (region_.base() != nullptr)
        ::munmap(region_.base(), region_size_);
    // An empty view replaces the old one at once, so base() does not go on pointing at unmapped
    // memory.
    region_ = sandbox::RegionView();
    close_fd(region_fd_);
    close_fd(work_fd_);
    close_fd(stdout_fd_);
    stop_drain();
    close_fd(request_fd_);
    close_fd(response_fd_);
    line_buffer_.clear();
    job_owned_.store(false, std::memory_order_relaxed);
    if (!region_path_.empty())
        ::unlink(region_path_.c_str());
    if (!work_file_path_.empty())
        ::unlink(work_file_path_.c_str());
    // rmdir removes an empty directory only, so it has to follow the two unlinks.
    if (!private_dir_.empty())
        ::rmdir(private_dir_.c_str());
}

// Asks the worker to quit, kills it if it does not, then releases everything. A second call finds
// no region, process or thread and does nothing, which lets the destructor call it
// unconditionally.
void PluginSandboxHost::shutdown() {
    {
        const RuledLock lock(mutex_);
        if (region_.base() != nullptr && process_id_ > 0 && pidfd_ >= 0 && !process_has_ended()) {
            // Quit travels as an ordinary audio request: command first, then the sequence number,
            // then the wake-up. No answer is awaited; the process ending within quit_wait is the
            // answer.
            region_.set_header<std::int32_t>(
                sandbox::kOffAudioCommand, static_cast<std::int32_t>(sandbox::AudioCommand::Quit));
            region_.publish_request(sandbox::kOffAudioRequestSeq, ++audio_sequence_);
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(request_fd_, &one, sizeof one);
            if (!poll_readable(pidfd_, static_cast<int>(limits_.quit_wait * 1000.0)))
                terminate_worker(Caller::Control);
        }
        close_region();
        if (process_id_ > 0) {
            // Whatever killed it, the worker is reaped here, once.
            if (!process_has_ended())
                ::killpg(process_id_, SIGKILL);
            int status = 0;
            // This wait is not timed, which is why a worker still alive at this point was sent
            // SIGKILL just before.
            while (::waitpid(process_id_, &status, 0) < 0 && errno == EINTR) {
            }
            // Once reaped, the pid may be given to another process, so it is forgotten here and no
            // later call can signal or wait for it.
            process_id_ = 0;
        }
    }
    if (drain_thread_.joinable())
        drain_thread_.join();
    // The drain thread polls this descriptor, so it is closed after the join. The join itself runs
    // outside the mutex.
    close_fd(drain_stop_fd_);
}

// ---- exchanges ----

bool PluginSandboxHost::signal_request(Channel channel, Caller caller) noexcept {
    const std::uint64_t one = 1;
    if (request_fd_ >= 0 && response_fd_ >= 0 && pidfd_ >= 0 &&
        ::write(request_fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one))
        return true;
    // The message is built before terminate_worker and close_region, whose system calls could
    // overwrite errno.
    InPlaceText text;
    append_win32_error(text,
                       channel == Channel::Audio ? "signal sandbox audio request"
                                                 : "signal sandbox control request",
                       errno);
    set_failed_in_place(text.view());
    terminate_worker(caller);
    close_region();
    return false;
}

bool PluginSandboxHost::await_response(Channel channel, std::int64_t expected, double timeout_s,
                                       Caller caller) noexcept {
    // The request must already be published in the region: the worker may wake as soon as this
    // signal is written. The time limit starts after it.
    if (!signal_request(channel, caller))
        return false;
    const double deadline = now_s() + timeout_s;
    // A block of a job that can be stopped (an offline render) waits in short slices and asks
    // the job's watch between them.
    BlockWaitWatch* const watch = channel == Channel::Audio && caller == Caller::Control
                                      ? current_block_wait_watch()
                                      : nullptr;
    // The watch is null on the control channel, so Stopped can come from an audio wait alone, and
    // owed_audio_ is the right place to note the sequence.
    switch (wait_for_answer(channel, expected, deadline, watch, caller)) {
    case Wait::Answered:
        return true;
    case Wait::Stopped:
        // The worker may be working on the block as it should: its answer is collected by the
        // next exchange, which waits for it no longer than this wait would have.
        owed_audio_ = expected;
        owed_audio_deadline_ = deadline;
        return false;
    case Wait::Lost:
        break;
    }
    return false;
}

// Waits until the response sequence equals expected. On Lost the region is closed and the error
// stored; on Stopped the link is intact and the answer is still to come. The caller holds the
// mutex, though the watch may let it go for a moment.
PluginSandboxHost::Wait PluginSandboxHost::wait_for_answer(Channel channel, std::int64_t expected,
                                                           double deadline, BlockWaitWatch* watch,
                                                           Caller caller) noexcept {
    const bool audio = channel == Channel::Audio;
    const std::size_t seq_off =
        audio ? sandbox::kOffAudioResponseSeq : region_.control_base() + sandbox::kCtlResponseSeq;
    while (now_s() < deadline) {
        // The sequence decides, not the wake-up: both channels share one response eventfd, so a
        // signal may belong to the other channel's answer.
        if (region_.load_sequence(seq_off) == expected)
            return Wait::Answered;
        if (watch && watch_says_stop(*watch))
            // The link may have failed while the mutex was let go: another exchange gave it up.
            return region_usable() ? Wait::Stopped : Wait::Lost;
        // The pidfd is polled alongside the response, so a worker that dies ends the wait at once
        // instead of at the deadline.
        pollfd p[2] = {{response_fd_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
        const int r = ::poll(
            p, 2, watch ? std::min(remaining_ms(deadline), kWatchSliceMs) : remaining_ms(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            InPlaceText text;
            append_win32_error(text,
                               audio ? "wait for sandbox audio response"
                                     : "wait for sandbox control response",
                               errno);
            set_failed_in_place(text.view());
            terminate_worker(caller);
            close_region();
            return Wait::Lost;
        }
        if (r == 0)
            continue; // a slice, or the whole wait: the loop's condition tells
        if (p[0].revents != 0) {
            // Reading resets the eventfd's counter. Left as it is, the next poll would return
            // immediately and the loop would spin until the deadline.
            std::uint64_t count;
            [[maybe_unused]] const ssize_t n = ::read(response_fd_, &count, sizeof count);
            continue;
        }
        if (p[1].revents != 0) {
            // The response may have landed just before the worker ended.
            if (region_.load_sequence(seq_off) == expected)
                return Wait::Answered;
            InPlaceText text;
            text.assign(audio ? "sandbox worker exited during audio block (code "
                              : "sandbox worker exited during control command (code ");
            // exit_code works here because the ended worker has not been reaped yet.
            append_decimal(text, exit_code());
            text.append(")");
            set_failed_in_place(text.view());
            close_region();
            return Wait::Lost;
        }
    }
    // A last look before the worker is declared hung. It catches an answer that landed during the
    // final poll, and an owed one whose deadline had passed before the loop was entered.
    if (region_.load_sequence(seq_off) == expected)
        return Wait::Answered;
    handle_as_hung(channel, caller);
    return Wait::Lost;
}

// Kills before closing. Once the limit has passed the link is not used again, so a late answer
// cannot be mistaken for that of a newer request.
void PluginSandboxHost::handle_as_hung(Channel channel, Caller caller) noexcept {
    terminate_worker(caller);
    set_failed_in_place(channel == Channel::Audio ? "sandbox worker hung during audio block"
                                                  : "sandbox worker hung during control command");
    close_region();
}

// Clears answers left over from exchanges that stopped waiting; true means nothing is owed any
// more. With block 7 owed and the region showing 6, a Realtime caller gets false and skips its
// turn; once the region shows 7 the debt is cleared and the call goes on.
bool PluginSandboxHost::collect_owed(Caller caller) noexcept {
    // The block first: the worker answers in the order the requests came.
    const struct {
        Channel channel;
        // A reference, so setting o.seq to 0 below clears the host's own member even though the
        // array is const.
        std::int64_t& seq;
        double deadline;
        std::size_t seq_off;
    } owed[2] = {
        {Channel::Audio, owed_audio_, owed_audio_deadline_, sandbox::kOffAudioResponseSeq},
        {Channel::Control, owed_control_, owed_control_deadline_,
         region_.control_base() + sandbox::kCtlResponseSeq},
    };
    for (const auto& o : owed) {
        if (o.seq == 0)
            continue;
        if (!region_usable()) {
            o.seq = 0; // nothing is owed by a worker that is gone
            continue;
        }
        if (region_.load_sequence(o.seq_off) != o.seq) {
            if (caller == Caller::Realtime) {
                // Never waited for here; past its limit the worker is hung, as in any exchange.
                if (now_s() >= o.deadline)
                    handle_as_hung(o.channel, caller);
                return false;
            }
            // A render's block that collects an older block's answer still hears its own stop.
            BlockWaitWatch* const watch = current_block_wait_watch();
            // The answer keeps its original deadline, so collecting it grants the worker no extra
            // time. If the watch stops this wait too, the sequence stays owed for the next
            // exchange.
            if (wait_for_answer(o.channel, o.seq, o.deadline, watch, caller) != Wait::Answered)
                return false;
            if (o.seq == 0)
                continue; // collected by another exchange while the watch let the mutex go
        }
        if (o.channel == Channel::Control &&
            region_.control<std::int32_t>(sandbox::kCtlStatus) == 1 &&
            region_.control<std::int32_t>(sandbox::kCtlOk) != 0) {
            // The owed control answer is a mode switch's: it carries the latency and tail.
            known_latency_ = region_.control<std::int32_t>(sandbox::kCtlWide1);
            known_tail_ = region_.control<std::int64_t>(sandbox::kCtlWide2);
        }
        o.seq = 0; // dropped: the next request overwrites what it left in the region
    }
    return true;
}

// True means the wait should end, either because the job was stopped or because the region was
// closed while the mutex was free; wait_for_answer tells the two apart. The calling thread must
// hold mutex_, and holds it again on return.
bool PluginSandboxHost::watch_says_stop(BlockWaitWatch& watch) noexcept {
    if (watch.stop_requested())
        return true;
    if (!watch.caller_check_due())
        return false;
    // The caller's check may enter the caller's code, which never runs under an engine lock:
    // the mutex is let go around it, the audio exchange marked in flight so that no other
    // block comes between (a control command may, as its channel is apart).
    audio_in_flight_ = true;
    mutex_.unlock();
    // If this thread still holds some other engine lock, the caller's code is not entered and the
    // stop flag is simply read again.
    const bool stop = holds_engine_lock() ? watch.stop_requested() : watch.check_caller();
    mutex_.lock();
    audio_in_flight_ = false;
    return stop || !region_usable();
}

// Runs one control command; its arguments must already be in the control area. True needs all
// three: no exception, status 1 and a non-zero ok. On false, failed() tells a lost link from a
// command that was merely refused.
bool PluginSandboxHost::send_control(sandbox::ControlCommand command, double timeout_s,
                                     Caller caller) noexcept {
    region_.set_control<std::int32_t>(sandbox::kCtlCommand, static_cast<std::int32_t>(command));
    // Cleared before the request goes out, so a 1 left by the previous command cannot pass for
    // success.
    region_.set_control<std::int32_t>(sandbox::kCtlStatus, 0);
    const std::int64_t seq = ++control_sequence_;
    // Published last, after the fields it covers, since the new number is what tells the worker
    // there is a command to read.
    region_.publish_request(region_.control_base() + sandbox::kCtlRequestSeq, seq);
    if (!await_response(Channel::Control, seq, timeout_s, caller))
        return false;
    const bool threw = note_fault(region_.control<std::int32_t>(sandbox::kCtlFault));
    return !threw && region_.control<std::int32_t>(sandbox::kCtlStatus) == 1 &&
           region_.control<std::int32_t>(sandbox::kCtlOk) != 0;
}

// Turns the worker's fault field into a flag and returns true when the plug-in threw. Exceptions
// in process and elsewhere set separate flags, and neither is cleared here.
bool PluginSandboxHost::note_fault(std::int32_t fault) noexcept {
    switch (static_cast<sandbox::CallFault>(fault)) {
    case sandbox::CallFault::None:
        return false;
    case sandbox::CallFault::ProcessThrew:
        process_threw_.store(true, std::memory_order_relaxed);
        return true;
    case sandbox::CallFault::Threw:
        break;
    }
    // An unknown value from the peer counts as an exception outside process.
    call_threw_.store(true, std::memory_order_relaxed);
    return true;
}

namespace {

// The host mutex as the calling thread may take it: the audio thread only tries.
LockTake lock_take(bool realtime) noexcept {
    return realtime ? LockTake::Try : LockTake::Wait;
}

} // namespace

// Sends one block and writes the result back over the input. The buffer is changed at the very end
// alone, so a false return leaves the caller its dry audio. Frames beyond capacity_ are refused,
// as they would overrun the audio area.
bool PluginSandboxHost::process_block(float* interleaved, std::int32_t frames,
                                      double timeout_s) noexcept {
    if (interleaved == nullptr || frames <= 0 || frames > capacity_ || failed())
        return false;
    const Caller caller = caller_kind();
    // A job already stopped sends no block: its answer would only be owed.
    if (caller == Caller::Control) {
        if (const BlockWaitWatch* watch = current_block_wait_watch();
            watch != nullptr && watch->stop_requested())
            return false;
    }
    RuledTryLock lock(mutex_);
    const bool held = lock.take(lock_take(caller == Caller::Realtime));
    const double limit_s = limit(timeout_s, limits_.control);
    // A block in flight whose waiter let the mutex go keeps the audio area until it returns.
    if (!held || audio_in_flight_ || !ready_for_exchange(caller) ||
        !send_deferred_edits(caller, limit_s))
        return false;
    // Eight bytes per frame are two 4-byte floats, so interleaved must hold frames * 2 samples:
    // 512 frames copy 4096 bytes.
    const std::size_t bytes = static_cast<std::size_t>(frames) * 8;
    std::memcpy(region_.audio(), interleaved, bytes);
    region_.set_header<std::int32_t>(sandbox::kOffAudioFrames, frames);
    region_.set_header<std::int32_t>(sandbox::kOffAudioCommand,
                                     static_cast<std::int32_t>(sandbox::AudioCommand::Process));
    const std::int64_t seq = ++audio_sequence_;
    region_.publish_request(sandbox::kOffAudioRequestSeq, seq);
    if (!await_response(Channel::Audio, seq, limit_s, caller))
        return false;
    // A block the plug-in threw from, failed or could not run stays dry.
    if (note_fault(region_.header<std::int32_t>(sandbox::kOffAudioFault)))
        return false;
    if (const auto status = static_cast<sandbox::BlockStatus>(
            region_.header<std::int32_t>(sandbox::kOffAudioStatus));
        status != sandbox::BlockStatus::Processed) {
        // An unknown value from the peer counts as a failed block.
        block_status_.store(status == sandbox::BlockStatus::Inactive
                                ? sandbox::BlockStatus::Inactive
                                : sandbox::BlockStatus::Failed,
                            std::memory_order_relaxed);
        return false;
    }
    std::memcpy(interleaved, region_.audio(), bytes);
    return true;
}

// Passes the transport state as a control command. Control slots are shared between commands, with
// a meaning that depends on the command, so they are filled under the mutex and after
// ready_for_exchange, as an owed answer is read from the same slots.
bool PluginSandboxHost::set_process_context(const HostTransportSnapshot& s,
                                            double timeout_s) noexcept {
    const Caller caller = caller_kind();
    RuledTryLock lock(mutex_);
    const bool held = lock.take(lock_take(caller == Caller::Realtime));
    if (!held || !ready_for_exchange(caller))
        return false;
    const std::int64_t flags = (s.valid ? sandbox::kTransportValid : 0) |
                               (s.playing ? sandbox::kTransportPlaying : 0) |
                               (s.loop_active ? sandbox::kTransportLoop : 0);
    region_.set_control<std::int32_t>(sandbox::kCtlArg1, s.time_sig_numerator);
    region_.set_control<std::int32_t>(sandbox::kCtlArg2, s.time_sig_denominator);
    region_.set_control<std::int64_t>(sandbox::kCtlWide1, s.position_samples);
    region_.set_control<std::int64_t>(sandbox::kCtlWide2, flags);
    region_.set_control<double>(sandbox::kCtlValue, s.sample_rate);
    region_.set_control<double>(sandbox::kCtlBeat, s.ppq_position);
    region_.set_control<double>(sandbox::kCtlTempo, s.tempo_bpm);
    region_.set_control<double>(sandbox::kCtlLoopStart, s.loop_start_ppq);
    region_.set_control<double>(sandbox::kCtlLoopEnd, s.loop_end_ppq);
    return send_control(sandbox::ControlCommand::ProcessContext, limit(timeout_s, limits_.control),
                        caller);
}

bool PluginSandboxHost::query_latency_tail(std::int32_t& latency, std::int64_t& tail,
                                           double timeout_s) noexcept {
    const Caller caller = caller_kind();
    RuledTryLock lock(mutex_);
    const bool held = lock.take(lock_take(caller == Caller::Realtime));
    if (!held || !ready_for_exchange(caller))
        return false;
    if (!send_control(sandbox::ControlCommand::QueryLatencyTail, limit(timeout_s, limits_.control),
                      caller))
        return false;
    // The values are remembered as well, because set_offline_mode reports them when it cannot wait
    // for fresh ones. On failure neither output is touched.
    latency = known_latency_ = region_.control<std::int32_t>(sandbox::kCtlWide1);
    tail = known_tail_ = region_.control<std::int64_t>(sandbox::kCtlWide2);
    return true;
}

bool PluginSandboxHost::flush_parameters(double timeout_s) noexcept {
    const Caller caller = caller_kind();
    RuledTryLock lock(mutex_);
    const bool held = lock.take(lock_take(caller == Caller::Realtime));
    const double limit_s = limit(timeout_s, limits_.control);
    if (!held || !ready_for_exchange(caller) || !send_deferred_edits(caller, limit_s))
        return false;
    if (!send_control(sandbox::ControlCommand::FlushParameters, limit_s, caller))
        return false;
    // Cleared after the worker has confirmed, so a failed flush leaves the parameters marked dirty
    // for another attempt.
    params_dirty_.store(false, std::memory_order_relaxed);
    return true;
}

// True means the edit was accepted, which for the audio thread may mean deferred rather than
// applied. A deferred edit loses its sample offset and is later sent with offset 0.
bool PluginSandboxHost::set_parameter(std::int32_t index, double value, std::int32_t offset,
                                      double timeout_s) noexcept {
    // Set before the mutex is tried, so an edit that ends up deferred is marked too.
    params_dirty_.store(true, std::memory_order_relaxed);
    const Caller caller = caller_kind();
    RuledTryLock lock(mutex_);
    const bool held = lock.take(lock_take(caller == Caller::Realtime));
    // Only the audio thread is refused the mutex: a control exchange holds it.
    if (!held)
        return !failed() && defer_edit(index, value);
    // An answer still owed keeps the audio thread's edit waiting as a busy mutex does.
    if (!ready_for_exchange(caller))
        return caller == Caller::Realtime && !failed() && defer_edit(index, value);
    const double limit_s = limit(timeout_s, limits_.control);
    if (!send_deferred_edits(caller, limit_s))
        return false;
    return send_parameter(index, value, offset, limit_s, caller);
}

bool PluginSandboxHost::send_parameter(std::int32_t index, double value, std::int32_t offset,
                                       double timeout_s, Caller caller) noexcept {
    region_.set_control<std::int32_t>(sandbox::kCtlArg1, index);
    // A negative offset is raised to 0, so -5 becomes the start of the block.
    region_.set_control<std::int32_t>(sandbox::kCtlArg2, std::max(offset, 0));
    region_.set_control<double>(sandbox::kCtlValue, value);
    return send_control(sandbox::ControlCommand::SetParameter, timeout_s, caller);
}

// Keeps one entry per parameter, holding its latest value: edits (3, 0.2), (5, 0.7), (3, 0.9)
// leave (3, 0.9), (5, 0.7). When the list is full a new parameter is refused but a listed one can
// still change. The list is used by the audio thread alone, so it needs no lock.
bool PluginSandboxHost::defer_edit(std::int32_t index, double value) noexcept {
    for (std::size_t i = 0; i < deferred_count_; ++i) {
        if (deferred_edits_[i].index == index) {
            deferred_edits_[i].value = value;
            return true;
        }
    }
    if (deferred_count_ == deferred_edits_.size())
        return false;
    deferred_edits_[deferred_count_++] = DeferredEdit{index, value};
    return true;
}

bool PluginSandboxHost::send_deferred_edits(Caller caller, double timeout_s) noexcept {
    // The list belongs to the audio thread, so other callers leave it alone and carry on.
    if (caller != Caller::Realtime)
        return true;
    // A refused edit (an unknown parameter) loses only itself; a failed link ends the rest.
    for (std::size_t i = 0; i < deferred_count_ && !failed(); ++i)
        send_parameter(deferred_edits_[i].index, deferred_edits_[i].value, 0, timeout_s, caller);
    // The list is emptied even when an edit was refused, so one bad parameter is not sent again
    // with each block.
    deferred_count_ = 0;
    return !failed();
}

// Takes the mutex by waiting and so is not meant for the audio thread. A failure also returns 0.0,
// which the caller cannot tell from a parameter that is really 0.
double PluginSandboxHost::get_parameter(std::int32_t index) noexcept {
    const RuledLock lock(mutex_);
    if (!ready_for_exchange(Caller::Control))
        return 0.0;
    region_.set_control<std::int32_t>(sandbox::kCtlArg1, index);
    if (!send_control(sandbox::ControlCommand::GetParameter, limits_.control, Caller::Control))
        return 0.0;
    return region_.control<double>(sandbox::kCtlValue);
}

namespace {

std::vector<std::uint8_t> payload_bytes(const sandbox::RegionView& region) {
    // The length comes from the worker, so it is capped before it sets the range to copy. The
    // bytes are copied out because a later command may overwrite the payload.
    const std::uint32_t n =
        sandbox::capped_payload_length(region.control<std::int32_t>(sandbox::kCtlPayloadLength));
    return std::vector<std::uint8_t>(region.payload(), region.payload() + n);
}

// Why the worker's answer to a refused offline-mode switch kept the plug-in where it was, read
// from the response's fields: a worker that did not carry the command out, the plug-in's
// exception, or the plug-in's refusal.
std::string switch_refusal_text(const sandbox::RegionView& region, bool offline) {
    const std::string mode = offline ? "offline" : "realtime";
    if (region.control<std::int32_t>(sandbox::kCtlStatus) != 1)
        return "the sandbox worker did not carry out the switch to " + mode + " render mode";
    if (region.control<std::int32_t>(sandbox::kCtlFault) !=
        static_cast<std::int32_t>(sandbox::CallFault::None))
        return "the plug-in threw an exception in its switch to " + mode + " render mode";
    return refused_mode_switch_text(offline);
}

} // namespace

bool PluginSandboxHost::reconfigure(double sample_rate, std::int32_t block_frames,
                                    std::int32_t& latency, std::int64_t& tail) {
    const RuledLock lock(mutex_);
    if (!ready_for_exchange(Caller::Control))
        return false;
    // This marks the whole host as failed, not just the call: with a capacity of 512, a request
    // for 1024 makes process_block refuse from then on. A larger block needs a host started with a
    // larger capacity.
    if (block_frames > capacity_) {
        set_failed("sandbox reconfigure requested a larger block than the region");
        return false;
    }
    region_.set_control<std::int64_t>(sandbox::kCtlWide1, block_frames);
    region_.set_control<double>(sandbox::kCtlValue, sample_rate);
    // Runs under a time limit of its own, separate from the one for ordinary control commands.
    if (!send_control(sandbox::ControlCommand::Reconfigure, limits_.reconfigure, Caller::Control))
        return false;
    latency = known_latency_ = region_.control<std::int32_t>(sandbox::kCtlWide1);
    tail = known_tail_ = region_.control<std::int64_t>(sandbox::kCtlWide2);
    return true;
}

// Switches the plug-in's render mode, either at once or queued behind a block still owed. In the
// queued case true means the request is on its way, not that the plug-in agreed.
bool PluginSandboxHost::set_offline_mode(bool offline, std::int32_t& latency, std::int64_t& tail) {
    const RuledLock lock(mutex_);
    if (!region_usable())
        return false;
    clear_refusal();
    // Only a block's answer may be on its way (a stopped render's): the switch queues behind
    // it in the worker and its answer is owed too, so the stopped job's clean-up never waits
    // for the block.
    if (owed_control_ == 0 && owed_audio_ != 0 && !collect_owed(Caller::Realtime) &&
        region_usable()) {
        region_.set_control<std::int32_t>(
            sandbox::kCtlCommand, static_cast<std::int32_t>(sandbox::ControlCommand::OfflineMode));
        // The same steps as send_control, minus the wait for the answer.
        region_.set_control<std::int32_t>(sandbox::kCtlStatus, 0);
        region_.set_control<std::int64_t>(sandbox::kCtlWide1, offline ? 1 : 0);
        const std::int64_t seq = ++control_sequence_;
        region_.publish_request(region_.control_base() + sandbox::kCtlRequestSeq, seq);
        if (!signal_request(Channel::Control, Caller::Control))
            return false;
        owed_control_ = seq;
        // The worker turns to the switch after the block, so its limit starts when the block's
        // ends: a block deadline of 102.0 s and a control limit of 1.0 s give 103.0 s.
        owed_control_deadline_ = std::max(owed_audio_deadline_, now_s()) + limits_.control;
        // The last known values stand in for now; collect_owed replaces them when the switch's
        // answer arrives.
        latency = known_latency_;
        tail = known_tail_;
        return true;
    }
    if (!ready_for_exchange(Caller::Control))
        return false;
    region_.set_control<std::int64_t>(sandbox::kCtlWide1, offline ? 1 : 0);
    if (!send_control(sandbox::ControlCommand::OfflineMode, limits_.control, Caller::Control)) {
        // A refusal leaves the link working and is noted apart from the error. If the link itself
        // was lost, its error text is already stored.
        if (!failed())
            note_refusal(switch_refusal_text(region_, offline));
        return false;
    }
    latency = known_latency_ = region_.control<std::int32_t>(sandbox::kCtlWide1);
    tail = known_tail_ = region_.control<std::int64_t>(sandbox::kCtlWide2);
    return true;
}

// Returns the payload as text. An empty string can mean a failed exchange as well as an empty
// answer.
std::string PluginSandboxHost::negotiated_arrangement() {
    const RuledLock lock(mutex_);
    if (!ready_for_exchange(Caller::Control) ||
        !send_control(sandbox::ControlCommand::BusArrangement, limits_.control, Caller::Control))
        return {};
    const std::vector<std::uint8_t> bytes = payload_bytes(region_);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace sorvel
