#include "engine/platform/jack_thread_cancellation.h"

#include "engine/platform/shared_library.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <mutex>
#include <vector>

namespace sorvel {

namespace {

// What the thread start callback needs; kept for the process (libjack may start a thread for
// the client, and call the callback, until the client is gone).
struct ClientThreads {
    jack_client_t* client;
    JackThreadCalls calls;
};

// [a thread libjack starts for the client, before its work]
void on_thread_start(void* arg) {
    const auto* threads = static_cast<const ClientThreads*>(arg);
    if (::pthread_equal(::pthread_self(), threads->calls.client_thread_id(threads->client))) {
        ::pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
        ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    } else {
        ::pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    }
}

// The stand-ins inside a libjack (cancel_libjack_threads_only_while_they_wait). Its threads ask
// for the asynchronous type as they start: they get the deferred one, and no cancellation until
// they wait for the server.
int start_uncancellable(int, int* old_type) {
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    return ::pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, old_type);
}

// Runs `wait` (a cancellation point) with the thread's cancellation enabled, and gives the state
// back after it. Other threads' calls change nothing: theirs is enabled already.
template <class Wait>
auto cancellable_while(Wait wait) {
    int state = PTHREAD_CANCEL_ENABLE;
    ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
    const auto result = wait();
    const int saved_errno = errno;
    ::pthread_setcancelstate(state, nullptr);
    errno = saved_errno;
    return result;
}

ssize_t read_cancellable(int fd, void* buffer, std::size_t bytes) {
    return cancellable_while([&] { return ::read(fd, buffer, bytes); });
}

int accept_cancellable(int fd, sockaddr* address, socklen_t* length) {
    return cancellable_while([&] { return ::accept(fd, address, length); });
}

// Every record handed to libjack, reachable for the life of the process (so that a leak check at
// exit sees it held).
std::mutex g_kept_mutex;
std::vector<std::unique_ptr<ClientThreads>>* g_kept = nullptr; // guarded by g_kept_mutex

} // namespace

bool keep_client_threads_cancellation_deferred(jack_client_t* client,
                                               JackThreadCalls calls) noexcept {
    ClientThreads* threads = nullptr;
    try {
        const std::lock_guard lock(g_kept_mutex);
        if (!g_kept)
            g_kept = new std::vector<std::unique_ptr<ClientThreads>>;
        threads =
            g_kept->emplace_back(std::make_unique<ClientThreads>(ClientThreads{client, calls}))
                .get();
    } catch (const std::exception&) {
        return false;
    }
    return calls.set_thread_init_callback(client, &on_thread_start, threads) == 0;
}

bool cancel_libjack_threads_only_while_they_wait(void* handle) noexcept {
    return redirect_library_import(handle, "pthread_setcanceltype",
                                   reinterpret_cast<void*>(&start_uncancellable)) &&
           redirect_library_import(handle, "read", reinterpret_cast<void*>(&read_cancellable)) &&
           redirect_library_import(handle, "accept", reinterpret_cast<void*>(&accept_cancellable));
}

bool cancel_process_libjack_threads_only_while_they_wait() noexcept {
    // The loader hands back the process's own libjack for its name: it was loaded first, and
    // the private copies are loaded under names of their own.
    static const bool redirected = [] {
        void* handle = ::dlopen("libjack.so.0", RTLD_NOW | RTLD_NOLOAD);
        return handle && cancel_libjack_threads_only_while_they_wait(handle);
    }();
    return redirected;
}

} // namespace sorvel
