#include "engine/platform/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sorvel {

namespace {
thread_local std::string t_full_name;
thread_local ThreadRole t_role = ThreadRole::Unknown;

// Cuts at most 15 bytes without splitting a UTF-8 sequence.
std::string os_thread_name(const std::string& name) {
    std::size_t n = name.size() < 15 ? name.size() : 15;
    while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
        --n;
    return name.substr(0, n);
}
} // namespace

std::uint32_t current_thread_id() noexcept {
    static thread_local const auto tid = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    return tid;
}

void set_current_thread_name(const std::string& name) {
    t_full_name = name;
    pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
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

} // namespace sorvel
