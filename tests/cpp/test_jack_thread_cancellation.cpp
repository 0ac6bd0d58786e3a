// The threads a private copy of libjack starts for a client, as libjack ends them: its
// notification thread only where it waits for the server, its process thread anywhere. A real
// server (our own, on its dummy driver) and real libjack.
#include "engine/devices/jack_client_library.h"
#include "engine/platform/bounded_call.h"
#include "engine/platform/jack_thread_cancellation.h"
#include "engine/platform/shared_library.h"
#include "engine/platform/sim/midi_jack.h"
#include "tests/cpp/support/jack_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using namespace std::chrono_literals;

// A copy of libjack for one test (each test runs in a process of its own), with its client.
struct CopyClient {
    std::unique_ptr<JackClientLibrary> jack;
    jack_client_t* client = nullptr;
};

// Opens a client named `name` through a fresh private copy of libjack, its threads handled as
// the engine's clients' are; not yet activated.
CopyClient open_copy_client(const char* name) {
    CopyClient made;
    std::string error;
    made.jack = JackClientLibrary::load_private_copy(&error);
    EXPECT_NE(made.jack, nullptr) << error;
    if (!made.jack)
        return made;
    jack_status_t status{};
    made.client = made.jack->jack_client_open(name, JackNoStartServer, &status);
    EXPECT_NE(made.client, nullptr);
    if (made.client)
        made.jack->keep_threads_cancellation_deferred(made.client);
    return made;
}

// The cancellation state and type of the calling thread, as the thread has them.
struct Cancellation {
    int state = -1;
    int type = -1;
};
Cancellation cancellation_here() {
    Cancellation c;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &c.state);
    ::pthread_setcancelstate(c.state, nullptr);
    ::pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &c.type);
    ::pthread_setcanceltype(c.type, nullptr);
    return c;
}

struct Seen {
    std::atomic<bool> process{false}, notification{false};
    Cancellation process_thread, notification_thread; // written before the flag (release)
};

int on_process(jack_nframes_t, void* arg) {
    auto* seen = static_cast<Seen*>(arg);
    if (!seen->process.load(std::memory_order_acquire)) {
        seen->process_thread = cancellation_here();
        seen->process.store(true, std::memory_order_release); // pairs with the test's acquire
    }
    return 0;
}

void on_client_registration(const char*, int, void* arg) {
    auto* seen = static_cast<Seen*>(arg);
    if (!seen->notification.load(std::memory_order_acquire)) {
        seen->notification_thread = cancellation_here();
        seen->notification.store(true, std::memory_order_release); // pairs with the acquire
    }
}

template <class Fn>
Fn copy_call(const JackClientLibrary& jack, const char* name) {
    return reinterpret_cast<Fn>(shared_library_symbol(jack.handle, name));
}

// What checking a client's threads needs of the libjack the client belongs to.
struct ThreadCheckCalls {
    decltype(&jack_set_process_callback) set_process;
    decltype(&jack_set_client_registration_callback) set_registration;
    std::function<int(jack_client_t*)> activate;
};

// Activates `client` with callbacks that note in `seen` how its process and notification threads
// can be cancelled, brings another client to the server (told to ours by the notification
// thread), and checks both threads as the engine's clients must have them. The callbacks go on
// until the client is closed: `seen` must outlive it.
void expect_cancelled_only_where_they_wait(jack_client_t* client, const ThreadCheckCalls& calls,
                                           Seen& seen) {
    calls.set_process(client, &on_process, &seen);
    calls.set_registration(client, &on_client_registration, &seen);
    ASSERT_EQ(calls.activate(client), 0);
    std::string error;
    jack_client_t* other = test::open_jack_client("sorvel-test-other", error); // told to ours
    ASSERT_NE(other, nullptr) << error;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(seen.process.load(std::memory_order_acquire) &&
             seen.notification.load(std::memory_order_acquire)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    jack_client_close(other);
    ASSERT_TRUE(seen.process.load(std::memory_order_acquire));
    ASSERT_TRUE(seen.notification.load(std::memory_order_acquire));
    EXPECT_EQ(seen.notification_thread.state, PTHREAD_CANCEL_DISABLE);
    EXPECT_EQ(seen.notification_thread.type, PTHREAD_CANCEL_DEFERRED);
    EXPECT_EQ(seen.process_thread.state, PTHREAD_CANCEL_ENABLE);
    EXPECT_EQ(seen.process_thread.type, PTHREAD_CANCEL_ASYNCHRONOUS);
}

// Catches a notification thread left cancellable at any point, as libjack starts it: cancelled
// in the middle of its work as its client closes, it died holding libjack's lock of its client
// table, and every later client open in that libjack waited for ever. Its process thread must
// stay cancellable at any point: libjack ends it from a wait that is no cancellation point.
TEST(JackThreadCancellation, TheNotificationThreadIsCancelledOnlyWhereItWaits) {
    test::JackServer server;
    ASSERT_TRUE(server.start()) << server.error();
    CopyClient copy = open_copy_client("sorvel-test-threads");
    ASSERT_NE(copy.client, nullptr);
    Seen seen; // outlives the client's callbacks
    expect_cancelled_only_where_they_wait(
        copy.client,
        {copy_call<decltype(&jack_set_process_callback)>(*copy.jack, "jack_set_process_callback"),
         copy_call<decltype(&jack_set_client_registration_callback)>(
             *copy.jack, "jack_set_client_registration_callback"),
         copy.jack->jack_activate},
        seen);
    EXPECT_EQ(copy.jack->jack_client_close(copy.client), 0);
    EXPECT_TRUE(server.stop()) << server.error();
}

// Catches the JACK MIDI bridge's client left in a libjack that starts its threads cancellable at
// any point: the process's own libjack, where the bridge's client lives, kept its notification
// thread so, and the bridge's close could end it while it held libjack's lock of its client table.
// Once the bridge has opened its client, that libjack's clients have their threads as the audio
// library's copies have theirs.
TEST(JackThreadCancellation, TheMidiBridgesLibjackCancelsItsThreadsOnlyWhereTheyWait) {
    test::JackServer server;
    ASSERT_TRUE(server.start()) << server.error();
    sim::jack_midi_attach();
    std::vector<sim::JackMidiPort> sources, destinations;
    sim::jack_midi_ports(sources, destinations); // opens the bridge's client
    ASSERT_TRUE(sim::jack_midi_server_recorded_for_test()) << "the bridge opened no client";
    std::string error;
    jack_client_t* beside = test::open_jack_client("sorvel-test-beside-bridge", error);
    ASSERT_NE(beside, nullptr) << error;
    Seen seen; // outlives the client's callbacks
    expect_cancelled_only_where_they_wait(beside,
                                          {&jack_set_process_callback,
                                           &jack_set_client_registration_callback,
                                           &test::activate_jack_client},
                                          seen);
    EXPECT_EQ(jack_client_close(beside), 0);
    sim::jack_midi_detach();
    EXPECT_TRUE(server.stop()) << server.error();
}

// Where the copy's libjack opens another client's files (its semaphore) as that client comes,
// under its lock of the client table: a test stops the notification thread there. Not a
// TestHold: a cancellation must be able to unwind the thread out of the wait, as out of the
// file open it stands for.
enum : int { kIdle, kArmed, kHeld, kReleased };
std::atomic<int> g_opening{kIdle};
int held_shm_open(const char* name, int flags, mode_t mode) {
    int armed = kArmed;
    if (g_opening.compare_exchange_strong(armed, kHeld, std::memory_order_relaxed)) {
        while (g_opening.load(std::memory_order_acquire) == kHeld)     // pairs with the release
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // a cancellation point
    }
    return ::shm_open(name, flags, mode);
}

// Catches a client close that cancels its notification thread in the middle of its work: the
// thread, stopped where libjack opens a coming client's semaphore under its lock of the client
// table (as a loaded machine may stop it), died holding the lock as the close cancelled it, and
// the close itself then waited for that lock for ever (as every later client open of that
// libjack did: the process never reached JACK again).
TEST(JackThreadCancellation, ACloseWaitsForItsNotificationThreadToLeaveLibjacksLock) {
    test::JackServer server;
    ASSERT_TRUE(server.start()) << server.error();
    CopyClient copy = open_copy_client("sorvel-test-closing");
    ASSERT_NE(copy.client, nullptr);
    ASSERT_EQ(copy.jack->jack_activate(copy.client), 0);
    ASSERT_TRUE(redirect_library_import(copy.jack->handle, "shm_open",
                                        reinterpret_cast<void*>(&held_shm_open)));
    g_opening.store(kArmed, std::memory_order_relaxed);
    std::string error;
    jack_client_t* other = test::open_jack_client("sorvel-test-coming", error);
    ASSERT_NE(other, nullptr) << error;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (g_opening.load(std::memory_order_relaxed) != kHeld &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(g_opening.load(std::memory_order_relaxed), kHeld)
        << "the notification of the coming client never came";

    // The close cancels the held thread; the thread is let go a little later.
    const BoundedResult closed = run_bounded(
        [close = copy.jack->jack_client_close, client = copy.client] { return close(client); },
        std::chrono::milliseconds(300));
    EXPECT_FALSE(closed.returned()) << "the close did not wait for its notification thread";
    g_opening.store(kReleased, std::memory_order_release);  // pairs with the stand-in's acquire
    auto again = std::make_shared<jack_client_t*>(nullptr); // outlives a call left running
    const BoundedResult reopened = run_bounded(
        [open = copy.jack->jack_client_open, again] {
            jack_status_t status{};
            *again = open("sorvel-test-again", JackNoStartServer, &status);
            return *again ? 0 : -1;
        },
        std::chrono::milliseconds(10000));
    ASSERT_TRUE(reopened.returned()) << "the copy's libjack stayed locked";
    EXPECT_EQ(*reopened.value, 0);
    EXPECT_EQ(copy.jack->jack_client_close(*again), 0);
    jack_client_close(other);
    EXPECT_TRUE(server.stop()) << server.error();
}

// Catches a copy's libjack taken as quiet while a thread it started still runs (its code and the
// servers' memory it maps would then be given back under that thread), and one never taken as
// quiet once its clients closed and their threads ended (given back never).
TEST(JackThreadCancellation, ALibjacksThreadsAreKnownEndedOnlyOnceTheyAre) {
    test::JackServer server;
    ASSERT_TRUE(server.start()) << server.error();
    CopyClient copy = open_copy_client("sorvel-test-ended");
    ASSERT_NE(copy.client, nullptr);
    ASSERT_EQ(copy.jack->jack_activate(copy.client), 0);
    EXPECT_FALSE(libjack_threads_ended(copy.jack->handle)) << "the client's threads run";
    ASSERT_EQ(copy.jack->jack_client_close(copy.client), 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        ended = libjack_threads_ended(copy.jack->handle);
        if (!ended)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended) << "the closed client's threads never read as ended";
    EXPECT_TRUE(server.stop()) << server.error();
}

// Where a loaded machine holds a thread libjack starts back for longer than libjack waits for it.
enum class SlowStart { AtTheOpen, AtTheActivation };

class JackSlowThreadStart : public ::testing::TestWithParam<SlowStart> {
protected:
    void TearDown() override { delay_libjack_thread_starts_for_test(0ms); }
};

// Catches libjack going on without a thread it started that had not run yet within its wait (about
// a second): the open of a client failed, or its activation failed with its process thread left
// running, and the close then freed the client under that thread, which started later on freed
// memory (SIGSEGV at the thread's first call into its client).
TEST_P(JackSlowThreadStart, AThreadHeldBackAsItStartsIsWaitedFor) {
    test::JackServer server;
    ASSERT_TRUE(server.start()) << server.error();
    constexpr auto kHeldBack = 1500ms; // past libjack's wait
    if (GetParam() == SlowStart::AtTheOpen)
        delay_libjack_thread_starts_for_test(kHeldBack);
    CopyClient copy = open_copy_client("sorvel-test-slow-start");
    ASSERT_NE(copy.client, nullptr) << "the open went on without its notification thread";
    // A client with a process callback has a process thread, started as it is activated.
    const auto set_process =
        copy_call<decltype(&jack_set_process_callback)>(*copy.jack, "jack_set_process_callback");
    ASSERT_EQ(set_process(
                  copy.client, [](jack_nframes_t, void*) { return 0; }, nullptr),
              0);
    delay_libjack_thread_starts_for_test(kHeldBack);
    EXPECT_EQ(copy.jack->jack_activate(copy.client), 0)
        << "the activation went on without its process thread";
    delay_libjack_thread_starts_for_test(0ms);
    EXPECT_EQ(copy.jack->jack_client_close(copy.client), 0);
    bool ended = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         !ended && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms))
        ended = libjack_threads_ended(copy.jack->handle);
    EXPECT_TRUE(ended) << "a thread of the closed client still runs";
    EXPECT_TRUE(server.stop()) << server.error();
}

INSTANTIATE_TEST_SUITE_P(Starts, JackSlowThreadStart,
                         ::testing::Values(SlowStart::AtTheOpen, SlowStart::AtTheActivation),
                         [](const ::testing::TestParamInfo<SlowStart>& param_info) {
                             return param_info.param == SlowStart::AtTheOpen ? "AtTheOpen"
                                                                             : "AtTheActivation";
                         });

// The mappings of the process whose file is named `name`.
int mappings_named(const char* name) {
    FILE* maps = std::fopen("/proc/self/maps", "r");
    int found = 0;
    char line[512];
    while (maps && std::fgets(line, sizeof line, maps))
        found += std::strstr(line, name) != nullptr;
    if (maps)
        std::fclose(maps);
    return found;
}

// Catches a copy of a library unloaded in name only: its code left mapped and its descriptor open
// for every copy made, whatever was given back.
TEST(SharedLibraryCopy, AnUnloadedCopyLeavesNoMappingBehind) {
    const int before = mappings_named("sorvel-library-copy");
    std::string error;
    void* copy = load_shared_library("libportaudio.so.2", true, &error);
    ASSERT_NE(copy, nullptr) << error;
    EXPECT_GT(mappings_named("sorvel-library-copy"), before);
    EXPECT_TRUE(unload_shared_library_copy(copy));
    EXPECT_EQ(mappings_named("sorvel-library-copy"), before);
    // A copy made after it under the same descriptor number is a copy of its own, not the one
    // given back.
    void* again = load_shared_library("libportaudio.so.2", true, &error);
    ASSERT_NE(again, nullptr) << error;
    EXPECT_NE(shared_library_symbol(again, "Pa_Initialize"), nullptr);
    EXPECT_TRUE(unload_shared_library_copy(again));
    EXPECT_EQ(mappings_named("sorvel-library-copy"), before);
}

} // namespace
} // namespace sorvel
