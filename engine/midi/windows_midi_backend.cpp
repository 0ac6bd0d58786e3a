/*
 * Creates, hands out and ends the process's MIDI backend, and runs the handshake with its owner
 * thread. instance() builds a backend, whose Impl constructor starts the thread and then sleeps on
 * state_cv until the owner reports started or the start-up budget runs out. Shutdown goes the
 * other way: it raises stop_requested, wakes the owner and joins it. Status, trace and the
 * lifecycle flags are shared between the threads under state_mutex.
 */
#include "engine/midi/windows_midi_backend.h"

#include "engine/midi/windows_midi_backend_impl.h"
#include "engine/platform/clock.h"
#include "engine/platform/process_lifetime.h"
#include "engine/platform/thread.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace sorvel {

namespace {

constexpr const char* kBudgetReason =
    "Windows MIDI initialization exceeded the startup budget; audio, editing, and rendering "
    "remain available while MIDI continues starting in the background";

// The process-wide instance: a weak reference (callers' shared references keep the backend
// alive) and the count of backends not yet fully destroyed, so that a new one is built only
// after the previous owner thread has been joined.
struct InstanceRegistry {
    std::mutex mutex;
    std::weak_ptr<WindowsMidiBackend> current;
    // Separate from mutex because instance() keeps mutex while it waits for live to reach 0; the
    // dying backend's destructor takes only live_mutex, so it can still lower the count.
    std::mutex live_mutex;
    std::condition_variable live_cv;
    int live = 0;
};

// Never destroyed: threads that outlive the static destructors may still make or end a backend.
InstanceRegistry& registry() {
    static ProcessLifetime<InstanceRegistry> r;
    return *r;
}

} // namespace

std::uint32_t read_test_env_ms(const char* name, std::uint32_t fallback) {
    const char* gate = std::getenv("SORVEL_DEVICE_FREE_TEST");
    if (!gate || std::strcmp(gate, "1") != 0)
        return fallback;
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    std::uint64_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return fallback;
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
        // Checked after each digit, so value is at most 10000 before the next multiplication and
        // cannot overflow however long the text is. "2500" passes as 2, 25, 250, 2500; "10001"
        // gives the fallback.
        if (value > 10000)
            return fallback;
    }
    return static_cast<std::uint32_t>(value);
}

// ---- instance ------------------------------------------------------------------------------

std::shared_ptr<WindowsMidiBackend> WindowsMidiBackend::instance() {
    SORVEL_ASSERT_NOT_REALTIME();
    InstanceRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto live = r.current.lock())
        return live;
    {
        // The weak reference expires as soon as the last caller lets go, while the destructor may
        // still be joining the old owner thread. Waiting here keeps two owner threads from running
        // at once.
        std::unique_lock live_lock(r.live_mutex);
        r.live_cv.wait(live_lock, [&] { return r.live == 0; });
        ++r.live;
    }
    std::shared_ptr<WindowsMidiBackend> backend;
    try {
        backend.reset(new WindowsMidiBackend(std::make_unique<Impl>()));
    } catch (...) {
        // When building the Impl throws, there is no backend whose destructor would lower the
        // count, and the next instance() call would wait forever.
        std::lock_guard live_lock(r.live_mutex);
        --r.live;
        r.live_cv.notify_all();
        throw;
    }
    r.current = backend;
    return backend;
}

WindowsMidiBackend::WindowsMidiBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WindowsMidiBackend::~WindowsMidiBackend() {
    impl_.reset(); // joins the owner thread
    InstanceRegistry& r = registry();
    std::lock_guard live_lock(r.live_mutex);
    --r.live;
    r.live_cv.notify_all();
}

void WindowsMidiBackend::shutdown() {
    // impl_ stays in place, so status and trace can still be read after the owner has ended.
    impl_->request_shutdown();
}

std::vector<std::string> WindowsMidiBackend::shutdown_trace() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->shutdown_trace;
}

WindowsMidiRuntimeInfo WindowsMidiBackend::runtime_info() const {
    WindowsMidiRuntimeInfo info;
    {
        std::lock_guard lock(impl_->state_mutex);
        info = impl_->runtime_status;
    }
    info.caller_thread_id = current_thread_id();
    return info;
}

bool WindowsMidiBackend::ump_available() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->runtime_status.mode_id == 2 || impl_->runtime_status.mode_id == 3;
}

// ---- Impl lifecycle ------------------------------------------------------------------------

WindowsMidiBackend::Impl::Impl() {
    const std::uint64_t frequency = qpc_frequency();
    counter_frequency = static_cast<std::int64_t>(frequency);
    counter_base = static_cast<std::int64_t>(qpc_now());
    test_input = std::make_unique<WinmmInputContext>();
    test_input->unique_id = kMidiTestInputId;
    test_input->mapper.base_qpc = static_cast<std::uint64_t>(counter_base);
    // The test input's clock ticks in milliseconds, and a 32-bit count of those wraps after about
    // 49.7 days.
    test_input->mapper.native_frequency = 1000;
    test_input->mapper.qpc_frequency = frequency;
    test_input->mapper.wraps_at_32_bits = true;
    // Started last, because the new thread may use the fields set above at once and without a
    // lock.
    owner = std::thread([this] { owner_thread_entry(); }); // throws std::system_error

    const std::uint32_t budget_ms =
        read_test_env_ms("SORVEL_TEST_WINDOWS_MIDI_STARTUP_TIMEOUT_MS", 3000);
    std::unique_lock lock(state_mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
    // The predicate also covers an owner that reported before this wait began, whose notification
    // would otherwise be missed.
    state_cv.wait_until(lock, deadline, [&] { return started; });
    // Running out of budget does not stop the owner. This status is provisional: a later
    // initialization failure replaces it in owner_thread_entry().
    if (!started) {
        runtime_status.mode_id = 0;
        runtime_status.mode = "Unavailable";
        runtime_status.reason = kBudgetReason;
        runtime_status.apartment = "startup-pending";
        started = true;
    }
}

WindowsMidiBackend::Impl::~Impl() {
    // Destroying a std::thread that is still joinable would terminate the process.
    request_shutdown();
}

void WindowsMidiBackend::Impl::request_shutdown() {
    {
        // Setting the flag under the lock keeps the owner from missing it between testing its wait
        // condition and falling asleep.
        std::lock_guard lock(state_mutex);
        if (!stopped)
            stop_requested = true;
    }
    state_cv.notify_all();
    // Joined without the state lock, which the owner still needs for append_trace() and its
    // failure report.
    if (owner.joinable())
        owner.join();
}

bool WindowsMidiBackend::Impl::wait_for_selection(std::unique_lock<std::mutex>& lock,
                                                  double seconds, std::uint64_t target) {
    return state_cv.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return applied_selection_generation >= target || stopped; });
}

void WindowsMidiBackend::Impl::append_trace(const char* step) {
    // Takes the state lock itself, so a caller that already holds it would deadlock.
    std::lock_guard lock(state_mutex);
    shutdown_trace.emplace_back(step);
}

void WindowsMidiBackend::Impl::owner_thread_entry() {
    set_current_thread_name("sorvel-midi-owner");
    std::string reason;
    // An exception leaving a thread function would call std::terminate, so failures are turned
    // into a status text instead.
    try {
        owner_main();
        return;
    } catch (const std::exception& e) {
        reason = std::string("MIDI owner initialization failed: ") + e.what();
    } catch (...) {
        reason = "MIDI owner initialization failed";
    }
    {
        // Status and both flags change together: started releases the constructor before its
        // budget ends, and stopped releases callers in wait_for_selection().
        std::lock_guard lock(state_mutex);
        runtime_status.mode_id = 0;
        runtime_status.mode = "Unavailable";
        runtime_status.reason = std::move(reason);
        runtime_status.owner_thread_id = current_thread_id();
        runtime_status.apartment = "initialization-failed";
        started = true;
        stopped = true;
    }
    state_cv.notify_all();
}

} // namespace sorvel
