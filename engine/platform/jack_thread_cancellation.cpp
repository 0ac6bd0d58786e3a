#include "engine/platform/jack_thread_cancellation.h"

#include "engine/platform/shared_library.h"

#include <jack/thread.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sorvel {

namespace {

// A thread a libjack started, known by the libjack's load address and the thread's kernel id.
struct StartedThread {
    const void* library;
    pid_t tid;
};
std::mutex g_started_mutex;
std::vector<StartedThread>* g_started = nullptr; // guarded by g_started_mutex; never freed
// A thread could not be recorded. Relaxed: a flag that only ever goes up, read under the mutex
// the record would have been made under.
std::atomic<bool> g_lost_track{false};

// The load address of the library whose code holds `address`, or null.
const void* library_at(const void* address) {
    Dl_info info{};
    return address && ::dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

// [a thread a libjack starts, its cancellation disabled] Records the thread with the libjack
// whose code `caller` lies in (libjack_threads_ended).
void note_started_thread(const void* caller) noexcept {
    const void* library = library_at(caller);
    if (!library)
        return;
    try {
        const std::lock_guard lock(g_started_mutex);
        if (!g_started)
            g_started = new std::vector<StartedThread>;
        g_started->push_back({library, static_cast<pid_t>(::gettid())});
    } catch (...) {
        // Unrecorded, the thread cannot be told apart: no libjack is taken as quiet any more.
        g_lost_track.store(true, std::memory_order_relaxed);
    }
}

// What the thread start callback needs; kept for the process (libjack may start a thread for
// the client, and call the callback, until the client is gone).
struct ClientThreads {
    jack_client_t* client;
    JackThreadCalls calls;
};

// [a thread libjack starts for the client, before its work]
void on_thread_start(void* arg) {
    const auto* threads = static_cast<const ClientThreads*>(arg);
    // A thread that does not pass through libjack's thread start stand-in is known from here.
    note_started_thread(reinterpret_cast<const void*>(threads->calls.set_thread_init_callback));
    if (::pthread_equal(::pthread_self(), threads->calls.client_thread_id(threads->client))) {
        ::pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
        ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    } else {
        ::pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    }
}

// The stand-ins inside a libjack (cancel_libjack_threads_only_while_they_wait). Its threads ask
// for the asynchronous type as they start: they get the deferred one, and no cancellation until
// they wait for the server. Each is recorded with its libjack first (nothing is cancelled here).
int start_uncancellable(int, int* old_type) {
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    note_started_thread(__builtin_extract_return_addr(__builtin_return_address(0)));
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

// A thread libjack asked for, handed by start_threads_before_handing_them_over to the thread. It
// lives on the creator's stack: the creator returns only once the thread said it started, and
// the thread touches it no more after saying so (the mutex is let go last, see the creator).
struct PendingStart {
    void* (*routine)(void*);
    void* arg;
    std::mutex mutex;
    std::condition_variable said;
    bool started = false; // guarded by mutex
};

// Relaxed: a test's setting, made before the threads it delays are asked for.
std::atomic<int> g_start_delay_ms{0};

// [the new thread] Tells the creator the thread runs; `pending` may be gone once it returns.
[[gnu::noinline]] void say_started(PendingStart& pending) {
    if (const int delay = g_start_delay_ms.load(std::memory_order_relaxed); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay)); // a loaded machine's wait
    const std::lock_guard lock(pending.mutex);
    pending.started = true;
    pending.said.notify_one();
}

// The thread's first frame, below libjack's: it holds nothing on its stack, since libjack ends
// its threads with pthread_exit or a cancellation, which leave it without returning.
void* run_started_thread(void* pending_start) {
    auto* pending = static_cast<PendingStart*>(pending_start);
    void* (*const routine)(void*) = pending->routine;
    void* const arg = pending->arg;
    say_started(*pending);
    return routine(arg);
}

// libjack's thread creator. libjack waits about a second for a thread it starts (a client's
// notification thread as the client opens, its process thread as it is activated) to leave
// its starting state, and takes one that has not for one that failed: it then goes on without
// it, and a client whose activation failed so is freed as it closes while its process thread,
// never stopped, starts later on the freed client. A loaded machine can hold a new thread back
// that long. So the thread is handed over only once it runs: libjack's wait then counts from
// the thread's first step, a few instructions before it leaves that state.
int start_threads_before_handing_them_over(pthread_t* thread, const pthread_attr_t* attributes,
                                           void* (*routine)(void*), void* arg) {
    PendingStart pending{routine, arg, {}, {}, false};
    const int made = ::pthread_create(thread, attributes, &run_started_thread, &pending);
    if (made != 0)
        return made;
    std::unique_lock lock(pending.mutex);
    pending.said.wait(lock, [&pending] { return pending.started; });
    return 0;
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

bool libjack_threads_ended(void* handle) noexcept {
    const void* library = library_at(handle ? ::dlsym(handle, "jack_client_open") : nullptr);
    if (!library)
        return false;
    const std::lock_guard lock(g_started_mutex);
    if (g_lost_track.load(std::memory_order_relaxed))
        return false;
    if (!g_started)
        return true;
    // Every thread found ended is forgotten, whatever its libjack.
    std::erase_if(*g_started, [](const StartedThread& t) {
        char task[48];
        std::snprintf(task, sizeof task, "/proc/self/task/%d", static_cast<int>(t.tid));
        return ::access(task, F_OK) != 0;
    });
    return std::none_of(g_started->begin(), g_started->end(),
                        [library](const StartedThread& t) { return t.library == library; });
}

bool cancel_libjack_threads_only_while_they_wait(void* handle) noexcept {
    using SetThreadCreator = void (*)(jack_thread_creator_t);
    const auto set_creator =
        reinterpret_cast<SetThreadCreator>(::dlsym(handle, "jack_set_thread_creator"));
    if (!set_creator)
        return false;
    set_creator(&start_threads_before_handing_them_over);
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

void delay_libjack_thread_starts_for_test(std::chrono::milliseconds delay) noexcept {
    g_start_delay_ms.store(static_cast<int>(delay.count()), std::memory_order_relaxed);
}

} // namespace sorvel
