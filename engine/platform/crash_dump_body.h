#pragma once
// The sections of a dump file. Internal to the dump writer (crash_dump.cpp); every function
// here is async-signal-safe: fixed buffers, raw system calls, no heap.
#include "engine/platform/crash_dump_text.h"

#include <csignal>
#include <cstdint>
#include <string_view>

namespace sorvel::crash_body {

// What the signal handler knows about a fault; none for a hang dump.
struct FaultContext {
    int signal_number = 0;
    const siginfo_t* info = nullptr;
    const void* ucontext = nullptr; // the handler's ucontext_t
    std::uint32_t exception_code = 0;
};

// The header lines every dump starts with.
struct DumpHeader {
    std::string_view kind; // "crash" or "hang"
    std::string_view timestamp_utc;
    std::uint32_t pid = 0;
    std::uint32_t thread_id = 0;
    std::uint32_t exception_code = 0;
    std::uintptr_t exception_address = 0;
    std::string_view module_class;
    std::uint64_t module_offset = 0;
};

// [any] The instruction address of a fault: the interrupted pc, else the siginfo address of a
// fault that names one; 0 when there is none.
std::uintptr_t fault_instruction_address(const FaultContext& fault) noexcept;

// [any, holding the dump writer's busy flag] Writes the whole dump: header, registers (crash
// only), backtrace, stack bytes, threads and the memory map.
void write_dump_body(crash_text::CappedFileWriter& out, const DumpHeader& header,
                     const FaultContext* fault) noexcept;

// [any, in the fault handler] Called first by the signal handler: when thread_id is the dump
// writer inside a guarded walk of possibly corrupt memory (the unwinder), jumps back out of
// that walk and does not return. Returns otherwise.
void recover_from_fault_in_guarded_walk(std::uint32_t thread_id) noexcept;

// [any] The calling thread's id, read from the kernel (no thread-local storage, which a signal
// handler in a loaded module must not touch first).
std::uint32_t raw_thread_id() noexcept;

} // namespace sorvel::crash_body
