#include "engine/platform/crash_dump_body.h"

#include <atomic>
#include <csetjmp>
#include <cstddef>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

namespace sorvel::crash_body {

namespace {

using crash_text::CappedFileWriter;
using crash_text::FixedText;

constexpr int kMaxFrames = 64;
// The stack bytes kept: the red zone below the stack pointer and 8 KiB above it.
constexpr std::uintptr_t kStackBelow = 128;
constexpr std::uintptr_t kStackAbove = 8192;
constexpr std::size_t kStackLineBytes = 32;

// The guarded walk. Only the thread that holds the dump writer's busy flag arms it, so one
// jump buffer serves the process. relaxed/acquire/release: g_guard_thread is stored with
// release after sigsetjmp filled the buffer and read with acquire by the handler on the same
// thread (a signal handler interrupting its own thread), so the buffer is complete when read.
std::atomic<std::uint32_t> g_guard_thread{0};
sigjmp_buf g_guard_jump;

// Reads len bytes at address without faulting: the kernel copies them and refuses an
// unmapped or unreadable range. False unless every byte was read.
bool safe_read(std::uintptr_t address, void* to, std::size_t len) noexcept {
    iovec local{to, len};
    iovec remote{reinterpret_cast<void*>(address), len};
    const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    return n == static_cast<ssize_t>(len);
}

// Hands each chunk read from the file at path to take, until the end, a read error or a
// false from take; false when the file cannot be opened.
template <class Take>
bool read_chunks(const char* path, Take&& take) noexcept {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !take(std::string_view(buffer, static_cast<std::size_t>(n))))
            break;
    }
    ::close(fd);
    return true;
}

// Reads a small file (a /proc entry) into text, cut at its capacity.
template <std::size_t N>
bool read_small_file(const char* path, FixedText<N>& text) noexcept {
    return read_chunks(path, [&text](std::string_view chunk) {
        text.put(chunk);
        return !text.truncated();
    });
}

// Copies a whole file (the memory map) into the dump as it comes.
void copy_file(CappedFileWriter& out, const char* path) noexcept {
    const bool opened = read_chunks(path, [&out](std::string_view chunk) {
        out.put(chunk);
        return !out.full();
    });
    if (!opened)
        out.put("  unreadable\n");
}

// Drops a trailing line feed and turns other control bytes into blanks, so a value stays on
// its line.
template <std::size_t N>
FixedText<N> one_line(const FixedText<N>& text) noexcept {
    FixedText<N> out;
    std::string_view v = text.view();
    while (!v.empty() && v.back() == '\n')
        v.remove_suffix(1);
    for (char c : v)
        out.put(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    return out;
}

#if defined(__x86_64__)
constexpr const char* kRegisterNames[NGREG] = {
    "r8",  "r9",  "r10", "r11", "r12", "r13",    "r14",    "r15", "rdi",    "rsi",     "rbp", "rbx",
    "rdx", "rax", "rcx", "rsp", "rip", "eflags", "csgsfs", "err", "trapno", "oldmask", "cr2"};

std::uintptr_t context_pc(const void* uc) noexcept {
    return static_cast<std::uintptr_t>(
        static_cast<const ucontext_t*>(uc)->uc_mcontext.gregs[REG_RIP]);
}
std::uintptr_t context_sp(const void* uc) noexcept {
    return static_cast<std::uintptr_t>(
        static_cast<const ucontext_t*>(uc)->uc_mcontext.gregs[REG_RSP]);
}
std::uintptr_t context_fp(const void* uc) noexcept {
    return static_cast<std::uintptr_t>(
        static_cast<const ucontext_t*>(uc)->uc_mcontext.gregs[REG_RBP]);
}

void write_registers(CappedFileWriter& out, const void* uc) noexcept {
    const auto& gregs = static_cast<const ucontext_t*>(uc)->uc_mcontext.gregs;
    out.put("registers:\n");
    for (int i = 0; i < NGREG; ++i) {
        FixedText<64> line;
        line.put("  ").put(kRegisterNames[i]).put(' ').addr(static_cast<std::uint64_t>(gregs[i]));
        out.put(line.put('\n'));
    }
}
#else
std::uintptr_t context_pc(const void*) noexcept {
    return 0;
}
std::uintptr_t context_sp(const void*) noexcept {
    return 0;
}
std::uintptr_t context_fp(const void*) noexcept {
    return 0;
}
void write_registers(CappedFileWriter& out, const void*) noexcept {
    out.put("registers: unavailable on this architecture\n");
}
#endif

struct FrameList {
    std::uintptr_t pcs[kMaxFrames] = {};
    int count = 0;
    // A crash's walk starts inside the handler; frames before the interrupted pc are skipped.
    std::uintptr_t start_pc = 0;
    bool started = false;
};

_Unwind_Reason_Code collect_frame(_Unwind_Context* context, void* arg) {
    auto* frames = static_cast<FrameList*>(arg);
    int before_instruction = 0;
    const std::uintptr_t pc = _Unwind_GetIPInfo(context, &before_instruction);
    if (!frames->started) {
        if (frames->start_pc != 0 && pc != frames->start_pc)
            return _URC_NO_REASON;
        frames->started = true;
    }
    if (pc == 0 || frames->count == kMaxFrames)
        return _URC_END_OF_STACK;
    frames->pcs[frames->count++] = pc;
    return _URC_NO_REASON;
}

// The table-driven unwinder (libgcc finds each object's tables through _dl_find_object,
// which takes no lock) reads the stack by the unwind tables; a corrupt stack can make it
// fault, which the handler turns into a jump back here. Returns the frames it found.
void guarded_unwind(FrameList& frames, std::uint32_t thread_id) noexcept {
    if (sigsetjmp(g_guard_jump, 1) == 0) {
        // release: pairs with the acquire load in recover_from_fault_in_guarded_walk.
        g_guard_thread.store(thread_id, std::memory_order_release);
        _Unwind_Backtrace(collect_frame, &frames);
    }
    // relaxed: only this thread reads its own guard after this point.
    g_guard_thread.store(0, std::memory_order_relaxed);
}

// Frame pointers, checked with safe reads: used when the tables found nothing past the
// fault (code built without unwind tables, or a walk that faulted early).
void frame_pointer_walk(FrameList& frames, std::uintptr_t fp, std::uintptr_t sp) noexcept {
    while (frames.count < kMaxFrames && fp >= sp && fp % sizeof(void*) == 0) {
        std::uintptr_t record[2];
        if (!safe_read(fp, record, sizeof record) || record[1] == 0)
            return;
        frames.pcs[frames.count++] = record[1];
        if (record[0] <= fp)
            return;
        fp = record[0];
    }
}

void write_backtrace(CappedFileWriter& out, const FaultContext* fault,
                     std::uint32_t thread_id) noexcept {
    FrameList frames;
    const std::uintptr_t pc = fault && fault->ucontext ? context_pc(fault->ucontext) : 0;
    frames.start_pc = pc;
    guarded_unwind(frames, thread_id);
    if (pc != 0 && frames.count <= 1) {
        frames.count = 0;
        frames.pcs[frames.count++] = pc;
        frame_pointer_walk(frames, context_fp(fault->ucontext), context_sp(fault->ucontext));
    }
    // Frame 0 of a crash is the faulting instruction itself; every other address is a
    // return address, which a reader moves back by one byte to find the call.
    out.put("backtrace:\n");
    for (int i = 0; i < frames.count; ++i) {
        FixedText<64> line;
        line.put("  #").dec(static_cast<std::uint64_t>(i)).put(' ').addr(frames.pcs[i]);
        line.put(i == 0 && pc != 0 ? " pc\n" : " ret\n");
        out.put(line);
    }
}

void write_stack(CappedFileWriter& out, std::uintptr_t sp) noexcept {
    const std::uintptr_t first = (sp > kStackBelow ? sp - kStackBelow : 0) & ~std::uintptr_t{15};
    const std::uintptr_t last = sp + kStackAbove;
    FixedText<64> head;
    out.put(head.put("stack: sp ").addr(sp).put('\n'));
    bool any = false;
    for (std::uintptr_t at = first; at < last && !out.full(); at += kStackLineBytes) {
        unsigned char bytes[kStackLineBytes];
        if (!safe_read(at, bytes, sizeof bytes)) {
            // Below the stack pointer of an overflow lies the guard page; above the stack, the
            // end of its mapping.
            if (any)
                break;
            continue;
        }
        any = true;
        FixedText<128> line;
        line.put("  ").addr(at).put(':');
        for (unsigned char b : bytes)
            line.put(' ').hex(b, 2);
        out.put(line.put('\n'));
    }
}

// One line per thread: id, name, scheduler state and, for a thread waiting in a system call,
// the kernel's "nr args... sp pc" of that call ("running" otherwise).
void write_thread(CappedFileWriter& out, std::string_view tid) noexcept {
    FixedText<96> path;
    path.put("/proc/self/task/").put(tid).put("/comm");
    FixedText<64> comm;
    read_small_file(path.c_str(), comm);

    path.clear();
    path.put("/proc/self/task/").put(tid).put("/stat");
    FixedText<512> stat;
    read_small_file(path.c_str(), stat);
    char state = '?';
    const std::string_view s = stat.view();
    const std::size_t close = s.rfind(')');
    if (close != std::string_view::npos && close + 2 < s.size())
        state = s[close + 2];

    path.clear();
    path.put("/proc/self/task/").put(tid).put("/syscall");
    FixedText<256> call;
    if (!read_small_file(path.c_str(), call))
        call.put("unreadable");

    FixedText<512> line;
    line.put("  tid ").put(tid).put(" state ").put(state).put(" syscall ");
    line.put(one_line(call).view()).put(" name ").put(one_line(comm).view()).put('\n');
    out.put(line);
}

struct LinuxDirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

void write_threads(CappedFileWriter& out) noexcept {
    out.put("threads:\n");
    const int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        out.put("  unreadable\n");
        return;
    }
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
            at += entry->d_reclen;
            const std::string_view name(entry->d_name);
            if (!name.empty() && name[0] >= '0' && name[0] <= '9')
                write_thread(out, name);
        }
    }
    ::close(fd);
}

const char* signal_name(int signal_number) noexcept {
    switch (signal_number) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    case SIGTRAP:
        return "SIGTRAP";
    default:
        return "other";
    }
}

void write_header(CappedFileWriter& out, const DumpHeader& h, const FaultContext* fault) noexcept {
    FixedText<512> t;
    t.put("SORVEL-NATIVE-DUMP 1\n");
    t.put("kind: ").put(h.kind).put('\n');
    t.put("timestamp_utc: ").put(h.timestamp_utc).put('\n');
    t.put("pid: ").dec(h.pid).put('\n');
    t.put("thread_id: ").dec(h.thread_id).put('\n');
    t.put("exception_code: 0x").hex(h.exception_code, 8).put('\n');
    t.put("exception_address: ").addr(h.exception_address).put('\n');
    t.put("module: ").put(h.module_class).put(" +0x").hex(h.module_offset).put('\n');
    if (fault) {
        t.put("signal: ").dec(static_cast<std::uint64_t>(fault->signal_number)).put(' ');
        t.put(signal_name(fault->signal_number)).put('\n');
        if (fault->info) {
            t.put("si_code: ").put(fault->info->si_code < 0 ? "-" : "");
            const int code = fault->info->si_code;
            t.dec(static_cast<std::uint64_t>(code < 0 ? -static_cast<std::int64_t>(code) : code));
            t.put("\nsi_addr: ").addr(reinterpret_cast<std::uintptr_t>(fault->info->si_addr));
            t.put('\n');
        }
    }
    out.put(t);
}

} // namespace

std::uint32_t raw_thread_id() noexcept {
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

std::uintptr_t fault_instruction_address(const FaultContext& fault) noexcept {
    if (fault.ucontext) {
        if (const std::uintptr_t pc = context_pc(fault.ucontext))
            return pc;
    }
    // SIGILL and SIGFPE name the faulting instruction; SIGSEGV and SIGBUS the data address,
    // which is no code address.
    if (fault.info && (fault.signal_number == SIGILL || fault.signal_number == SIGFPE))
        return reinterpret_cast<std::uintptr_t>(fault.info->si_addr);
    return 0;
}

void recover_from_fault_in_guarded_walk(std::uint32_t thread_id) noexcept {
    // acquire: pairs with the release store in guarded_unwind (the jump buffer is filled).
    if (thread_id != 0 && g_guard_thread.load(std::memory_order_acquire) == thread_id) {
        // relaxed: the same thread reads it again only after the jump.
        g_guard_thread.store(0, std::memory_order_relaxed);
        siglongjmp(g_guard_jump, 1);
    }
}

void write_dump_body(CappedFileWriter& out, const DumpHeader& header,
                     const FaultContext* fault) noexcept {
    write_header(out, header, fault);
    const bool has_context = fault && fault->ucontext;
    if (has_context)
        write_registers(out, fault->ucontext);
    write_backtrace(out, fault, header.thread_id);
    int here = 0;
    write_stack(out, has_context ? context_sp(fault->ucontext)
                                 : reinterpret_cast<std::uintptr_t>(&here));
    write_threads(out);
    out.put("maps:\n");
    copy_file(out, "/proc/self/maps");
    out.put("end\n");
    out.flush();
}

} // namespace sorvel::crash_body
