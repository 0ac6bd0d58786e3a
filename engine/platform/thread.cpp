#include "engine/platform/thread.h"

#include "engine/platform/crash_dump.h"
#include "engine/platform/text.h"

#include <atomic>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sorvel {

namespace {
thread_local std::string t_full_name;
thread_local ThreadRole t_role = ThreadRole::Unknown;
} // namespace

namespace {
thread_local std::uint32_t t_thread_id = 0;
thread_local ThreadToken t_token = 0;
// Relaxed: a count only; each thread takes a distinct value and orders nothing else by it.
std::atomic<ThreadToken> g_next_token{1};
} // namespace

std::uint32_t current_thread_id() noexcept {
    if (t_thread_id == 0)
        t_thread_id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    return t_thread_id;
}

ThreadToken current_thread_token() noexcept {
    if (t_token == 0)
        t_token = g_next_token.fetch_add(1, std::memory_order_relaxed);
    return t_token;
}

void assume_thread_id_for_test(std::uint32_t id) noexcept {
    t_thread_id = id;
}

void set_current_thread_name(const std::string& name) {
    t_full_name = name;
    pthread_setname_np(pthread_self(), utf8_prefix(name, 15).c_str());
    install_crash_alt_stack_for_current_thread();
}

std::string current_thread_name() {
    if (!t_full_name.empty())
        return t_full_name;
    char buf[16] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0)
        return {};
    return buf;
}

ThreadRole current_thread_role() noexcept {
    return t_role;
}

ScopedThreadRole::ScopedThreadRole(ThreadRole role) noexcept : previous_(t_role) {
    t_role = role;
}
ScopedThreadRole::~ScopedThreadRole() {
    t_role = previous_;
}

// Without the address sanitizer's redzones: a cancellation unwinds out of these frames without
// their epilogues, and a redzone left marked on the stack would make the sanitizer report the
// next frame that uses that stack (the unwinder's landing pads call into it).
__attribute__((no_sanitize("address"))) HeldCancellation hold_off_cancellation() {
    // The type first: once it is deferred, a cancellation signal that arrives acts no more.
    HeldCancellation held{PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_DEFERRED};
    ::pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &held.type);
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &held.state);
    return held;
}

__attribute__((no_sanitize("address"))) void give_back_cancellation(HeldCancellation held) {
    ::pthread_setcancelstate(held.state, nullptr); // still deferred: nothing acts here
    ::pthread_setcanceltype(held.type, nullptr);   // a pending cancellation acts here
}

} // namespace sorvel
