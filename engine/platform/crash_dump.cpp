#include "engine/platform/crash_dump.h"

#include "engine/platform/crash_dump_body.h"
#include "engine/platform/crash_dump_text.h"
#include "engine/platform/thread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvel {

namespace {

using crash_body::FaultContext;
using crash_text::FixedText;

constexpr std::size_t kDirectoryCapacity = 4096; // PATH_MAX, terminator included
constexpr std::size_t kBaseNameCapacity = 160;
constexpr std::size_t kPathCapacity = kDirectoryCapacity + kBaseNameCapacity + 8;
constexpr std::size_t kAltStackBytes = 256 * 1024;
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

enum class DumpKind : std::uint8_t { Crash, Hang };

// Process-wide configuration. Written by the installer and read by the writer, each only
// while it holds `busy`, so the flag's acquire and release order every other field.
struct NativeCrashConfig {
    std::atomic<std::int32_t> busy{0};
    bool installed = false;
    char directory[kDirectoryCapacity] = {};
    char role[32] = {};
    std::uint64_t max_dump_bytes = 0;
    char executable[kDirectoryCapacity] = {}; // the process's executable, for classification
};
NativeCrashConfig g_config;

// The thread writing a crash dump (0 when none): a second thread that faults meanwhile waits
// for the first dump to end the process instead of killing it half-written; a fault of the
// writer itself ends the process at once. relaxed on both sides: it only chooses between
// waiting and dying, and the busy flag orders everything the writer reads.
std::atomic<std::uint32_t> g_crash_writer{0};
// Set by the test crash just before its trap; the handler's exchange takes it.
// release/acquire: pairs the store in inject_windows_native_crash_for_test with the exchange
// in native_crash_filter (same thread; the pairing keeps the compiler from moving it).
std::atomic<bool> g_injected{false};

std::uint32_t map_errno(int e) noexcept {
    switch (e) {
    case EEXIST:
        return kDumpErrorFileExists;
    case ENOENT:
        return 3;
    case EACCES:
    case EPERM:
        return 5;
    case ENOSPC:
        return 112;
    default:
        return 0x20000000u + static_cast<std::uint32_t>(e);
    }
}

// UTC civil date and time of a Unix time (proleptic Gregorian), without the time-zone lock
// that gmtime_r takes.
struct CivilTime {
    std::uint32_t year, month, day, hour, minute, second;
};
CivilTime civil_from_unix(std::int64_t t) noexcept {
    std::int64_t days = t / 86400;
    std::int64_t secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return {static_cast<std::uint32_t>(y),
            static_cast<std::uint32_t>(m),
            static_cast<std::uint32_t>(d),
            static_cast<std::uint32_t>(secs / 3600),
            static_cast<std::uint32_t>(secs / 60 % 60),
            static_cast<std::uint32_t>(secs % 60)};
}

bool valid_utf8(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size())
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// The alternate signal stack a thread maps for itself; unmapped when the thread ends.
struct AltStack {
    void* base = nullptr;
    std::size_t length = 0;
    ~AltStack() {
        if (!base)
            return;
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 &&
            current.ss_sp == static_cast<char*>(base) + ::getpagesize()) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
        }
        ::munmap(base, length);
    }
};
thread_local AltStack t_alt_stack;

[[noreturn]] void die_by(int signal_number) noexcept {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signal_number, &dfl, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signal_number);
    // Should the signal not have ended the process (its default action is to end it, so only
    // a disposition changed meanwhile by other code can keep it alive), end it here.
    ::_exit(128 + signal_number);
}

NativeDumpResult write_native_dump(DumpKind kind, const FaultContext* fault) noexcept;

void native_crash_filter(int signal_number, siginfo_t* info, void* ucontext) {
    const std::uint32_t tid = crash_body::raw_thread_id();
    crash_body::recover_from_fault_in_guarded_walk(tid);
    if (g_crash_writer.load(std::memory_order_relaxed) == tid)
        die_by(signal_number); // the writer itself faulted outside a guarded walk

    FaultContext fault;
    fault.signal_number = signal_number;
    fault.info = info;
    fault.ucontext = ucontext;
    fault.exception_code = exception_code_for_signal(signal_number);
    // acquire: pairs with the release store of the test crash.
    if (signal_number == SIGTRAP && g_injected.exchange(false, std::memory_order_acquire))
        fault.exception_code = kInjectedCrashCode;

    const NativeDumpResult result = write_native_dump(DumpKind::Crash, &fault);
    if (result.win32_error == kDumpErrorBusy) {
        // Another thread's crash dump ends the process when it is written; give it time.
        for (int i = 0; i < 1000 && g_crash_writer.load(std::memory_order_relaxed) != 0; ++i) {
            const timespec ten_ms{0, 10'000'000};
            ::nanosleep(&ten_ms, nullptr);
        }
    }
    die_by(signal_number);
}

NativeDumpResult write_native_dump(DumpKind kind, const FaultContext* fault) noexcept {
    NativeDumpResult result;
    std::int32_t idle = 0;
    // acquire: pairs with the release stores that end an installation or an earlier dump, so
    // the configuration they wrote is visible.
    if (!g_config.busy.compare_exchange_strong(idle, 1, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
        result.win32_error = kDumpErrorBusy;
        return result;
    }
    if (!g_config.installed) {
        // release: pairs with the acquire of the next claim; nothing was written.
        g_config.busy.store(0, std::memory_order_release);
        result.win32_error = kDumpErrorBusy;
        return result;
    }
    const std::uint32_t tid = crash_body::raw_thread_id();
    if (kind == DumpKind::Crash)
        g_crash_writer.store(tid, std::memory_order_relaxed);

    timespec now{}, boot{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const CivilTime utc = civil_from_unix(now.tv_sec);
    const std::uint64_t tick_ms = static_cast<std::uint64_t>(boot.tv_sec) * 1000u +
                                  static_cast<std::uint64_t>(boot.tv_nsec) / 1'000'000u;
    const auto pid = static_cast<std::uint32_t>(::getpid());
    const std::string_view kind_text = kind == DumpKind::Crash ? "crash" : "hang";

    FixedText<kBaseNameCapacity> base;
    base.put("native-").put(kind_text).put('-').dec(utc.year, 4).dec(utc.month, 2);
    base.dec(utc.day, 2).put('T').dec(utc.hour, 2).dec(utc.minute, 2).dec(utc.second, 2);
    base.put("Z-pid").dec(pid).put("-t").dec(tid).put("-q").dec(tick_ms);
    FixedText<32> timestamp;
    timestamp.dec(utc.year, 4).put('-').dec(utc.month, 2).put('-').dec(utc.day, 2).put('T');
    timestamp.dec(utc.hour, 2).put(':').dec(utc.minute, 2).put(':').dec(utc.second, 2).put('Z');
    FixedText<kBaseNameCapacity + 8> dump_name;
    dump_name.put(base.view()).put(".dmp");
    FixedText<kPathCapacity> dump_path, sidecar_path;
    dump_path.put(g_config.directory).put('/').put(dump_name.view());
    sidecar_path.put(g_config.directory).put('/').put(base.view()).put(".json");

    const std::uint32_t code = fault ? fault->exception_code : 0;
    const std::uintptr_t address = fault ? crash_body::fault_instruction_address(*fault) : 0;
    const FaultModule module = classify_fault_module(address);

    // Created new (an existing name is refused, so no link is followed), owner-only.
    const int fd = dump_path.truncated()
                       ? -1
                       : ::open(dump_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        result.win32_error = map_errno(dump_path.truncated() ? ENAMETOOLONG : errno);
    } else {
        const std::uint64_t cap = g_config.max_dump_bytes;
        crash_text::CappedFileWriter out(fd, cap == UINT64_MAX ? cap : cap + 1);
        crash_body::DumpHeader header;
        header.kind = kind_text;
        header.timestamp_utc = timestamp.view();
        header.pid = pid;
        header.thread_id = tid;
        header.exception_code = code;
        header.exception_address = address;
        header.module_class = module.module_class;
        header.module_offset = module.offset;
        crash_body::write_dump_body(out, header, fault);
        bool written = out.error() == 0;
        if (!written)
            result.win32_error = map_errno(out.error());
        if (::fsync(fd) != 0 && written) {
            written = false;
            result.win32_error = map_errno(errno);
        }
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size >= 0)
            result.dump_bytes = static_cast<std::uint64_t>(st.st_size);
        ::close(fd);
        if (written && result.dump_bytes != 0 && result.dump_bytes <= cap) {
            result.created = true;
        } else {
            if (result.dump_bytes > cap)
                result.win32_error = kDumpErrorTooLarge;
            ::unlink(dump_path.c_str());
            result.dump_bytes = 0;
        }
    }

    // Replaced when it exists; O_NOFOLLOW keeps a link planted under its name from redirecting
    // the write. Its failures are not reported.
    const int sidecar = sidecar_path.truncated()
                            ? -1
                            : ::open(sidecar_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (sidecar >= 0) {
        FixedText<2048> json;
        json.put("{\"schema_version\":1,\"timestamp_utc\":\"").put(timestamp.view());
        json.put("\",\"kind\":\"").put(kind_text).put("\",\"role\":\"").put(g_config.role);
        json.put("\",\"pid\":").dec(pid).put(",\"thread_id\":").dec(tid);
        json.put(",\"exception_code\":\"0x").hex(code, 8);
        json.put("\",\"module\":\"").put(module.module_class);
        json.put("\",\"module_offset\":\"0x").hex(module.offset);
        json.put("\",\"dump_file\":\"").put(dump_name.view());
        json.put("\",\"dump_created\":").put(result.created ? "true" : "false");
        json.put(",\"dump_bytes\":").dec(result.dump_bytes);
        json.put(",\"win32_error\":").dec(result.win32_error).put("}\n");
        if (json.size() > 0 && crash_text::write_all(sidecar, json.view()) == 0)
            ::fsync(sidecar);
        ::close(sidecar);
    }

    if (kind == DumpKind::Crash)
        g_crash_writer.store(0, std::memory_order_relaxed);
    // release: pairs with the acquire of the next claim (installer or writer).
    g_config.busy.exchange(0, std::memory_order_release);
    return result;
}

bool ends_with_bytes(std::string_view s, std::string_view suffix) noexcept {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

} // namespace

std::uint32_t exception_code_for_signal(int signal_number) noexcept {
    switch (signal_number) {
    case SIGSEGV:
        return 0xC0000005u;
    case SIGBUS:
        return 0xC0000006u;
    case SIGILL:
        return 0xC000001Du;
    case SIGFPE:
        return 0xC0000094u;
    case SIGABRT:
        return 0x40000015u;
    case SIGTRAP:
        return 0x80000003u;
    default:
        return 0;
    }
}

bool install_crash_alt_stack_for_current_thread() noexcept {
    if (t_alt_stack.base)
        return true;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_size >= kAltStackBytes)
        return true;
    const auto page = static_cast<std::size_t>(::getpagesize());
    const std::size_t length = kAltStackBytes + page;
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED)
        return false;
    ::mprotect(base, page, PROT_NONE); // a guard below the stack: an overflow there faults
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(base) + page;
    stack.ss_size = kAltStackBytes;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(base, length);
        return false;
    }
    t_alt_stack.base = base;
    t_alt_stack.length = length;
    return true;
}

bool install_windows_crash_handler(std::string_view directory, std::string_view role,
                                   std::uint64_t max_dump_bytes) noexcept {
    if (max_dump_bytes == 0 || directory.empty() || !valid_utf8(directory) ||
        directory.find('\0') != std::string_view::npos)
        return false;
    while (directory.size() > 1 && directory.back() == '/')
        directory.remove_suffix(1);
    FixedText<kDirectoryCapacity> dir;
    dir.put(directory);
    if (dir.truncated())
        return false;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    FixedText<kDirectoryCapacity> executable;
    char link[kDirectoryCapacity];
    const ssize_t n = ::readlink("/proc/self/exe", link, sizeof link - 1);
    if (n > 0)
        executable.put(std::string_view(link, static_cast<std::size_t>(n)));
    const std::string_view stored_role = role == "document" ? "document" : "gui";
    // "/" stays as it is; its dump paths then begin "//", which the system reads as "/".
    const std::string_view stored_dir = dir.view();

    // Claim the writer's flag so no dump reads a half-stored configuration; wait for one in
    // progress. acquire: pairs with the release that ends a dump or an earlier installation.
    for (std::int32_t idle = 0; !g_config.busy.compare_exchange_weak(
             idle, 1, std::memory_order_acquire, std::memory_order_relaxed);
         idle = 0) {
        const timespec one_ms{0, 1'000'000};
        ::nanosleep(&one_ms, nullptr);
    }
    std::fill(std::begin(g_config.directory), std::end(g_config.directory), '\0');
    stored_dir.copy(g_config.directory, stored_dir.size());
    std::fill(std::begin(g_config.role), std::end(g_config.role), '\0');
    stored_role.copy(g_config.role, stored_role.size());
    std::fill(std::begin(g_config.executable), std::end(g_config.executable), '\0');
    executable.view().copy(g_config.executable, executable.size());
    g_config.max_dump_bytes = max_dump_bytes;

    struct sigaction action {};
    action.sa_sigaction = native_crash_filter;
    // SA_NODEFER lets a fault inside the writer's guarded walk reach the handler again,
    // which jumps out of the walk.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int s : kCrashSignals)
        ::sigaction(s, &action, nullptr);
    install_crash_alt_stack_for_current_thread();
    g_config.installed = true;
    // release: pairs with the acquire claim of every later dump.
    g_config.busy.store(0, std::memory_order_release);
    return true;
}

NativeDumpResult write_windows_hang_dump() noexcept {
    SORVEL_ASSERT_NOT_REALTIME();
    return write_native_dump(DumpKind::Hang, nullptr);
}

void inject_windows_native_crash_for_test(std::string_view token) {
    if (token != kNativeCrashTestToken)
        throw std::invalid_argument("invalid native crash injection token");
    // release: pairs with the acquire exchange in native_crash_filter.
    g_injected.store(true, std::memory_order_release);
#if defined(__x86_64__) || defined(__i386__)
    // A breakpoint inside this function, so the dump's first frame names it.
    asm volatile("int3");
#else
    ::raise(SIGTRAP);
#endif
    ::_exit(static_cast<int>(kInjectedCrashCode & 0xFF));
}

FaultModule classify_fault_module(std::uintptr_t address) noexcept {
    FaultModule answer;
    if (address == 0)
        return answer;
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return answer;
    // The load base of a file is the start of its mapping at file offset 0, which comes
    // before its other mappings.
    FixedText<kDirectoryCapacity + 128> line;
    FixedText<kDirectoryCapacity> base_path;
    std::uintptr_t base = 0;
    char buffer[2048];
    bool found = false;
    std::string_view path;
    std::uintptr_t start = 0;
    while (!found) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n && !found; ++i) {
            if (buffer[i] != '\n') {
                line.put(buffer[i]);
                continue;
            }
            // "start-end perms offset dev inode   path"
            std::string_view v = line.view();
            auto hex_field = [&v](char end_char) {
                std::uintptr_t value = 0;
                while (!v.empty() && v.front() != end_char) {
                    const char c = v.front();
                    value = value * 16 +
                            static_cast<std::uintptr_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
                    v.remove_prefix(1);
                }
                if (!v.empty())
                    v.remove_prefix(1);
                return value;
            };
            auto skip_field = [&v] {
                while (!v.empty() && v.front() != ' ')
                    v.remove_prefix(1);
                while (!v.empty() && v.front() == ' ')
                    v.remove_prefix(1);
            };
            start = hex_field('-');
            const std::uintptr_t end = hex_field(' ');
            skip_field(); // perms
            const std::uintptr_t offset = hex_field(' ');
            skip_field(); // dev
            skip_field(); // inode
            path = v;
            if (offset == 0 && !path.empty() && path.front() == '/') {
                base_path.clear();
                base_path.put(path);
                base = start;
            }
            if (address >= start && address < end) {
                found = true;
                if (path.empty() || path.front() != '/' || base_path.view() != path)
                    base = start; // anonymous, or a file without its offset-0 mapping
                break;
            }
            line.clear();
        }
    }
    ::close(fd);
    if (!found)
        return answer;
    answer.offset = address - base;
    answer.module_class = "external-or-system";
    if (path.empty() || path.front() != '/')
        return answer;
    std::string_view file = path;
    if (ends_with_bytes(file, " (deleted)"))
        file.remove_suffix(10);
    const std::string_view full = file;
    if (const std::size_t slash = file.rfind('/'); slash != std::string_view::npos)
        file.remove_prefix(slash + 1);
    FixedText<96> lower;
    for (std::size_t i = 0; i < file.size() && i < 95; ++i) {
        const char c = file[i];
        lower.put(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    const std::string_view name = lower.view();
    if (name.starts_with("sorvel_engine"))
        answer.module_class = "sorvel-engine";
    else if (name.starts_with("python") || name.starts_with("libpython"))
        answer.module_class = "python-runtime";
    else if (name.starts_with("sorvel studio") || full == std::string_view(g_config.executable))
        answer.module_class = "sorvel-application";
    return answer;
}

} // namespace sorvel
