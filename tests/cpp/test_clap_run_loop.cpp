// The CLAP editor's run loop: the host's timer-support and posix-fd-support extensions, served on
// the editor's UI thread, against a plug-in of the test's own that counts its on_timer and on_fd
// calls and acts on the loop from inside them as editors do.
#include "engine/plugins/clap/clap_run_loop.h"

#include "engine/plugins/plugin_call.h"
#include "tests/cpp/support/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

namespace sorvel {
namespace {

// A plug-in with the timer and descriptor extensions; the test's fixture is its plug-in data.
struct FakePlugin {
    ClapRunLoop* loop = nullptr;
    int timer_calls = 0;
    int fd_calls = 0;
    clap_id last_timer = CLAP_INVALID_ID;
    int last_fd = -1;
    clap_posix_fd_flags_t last_flags = 0;
    bool marked = true; // every call was a marked plug-in call
    std::function<void(clap_id)> on_timer;
    std::function<void(int)> on_fd;
    clap_plugin_t plugin{};

    FakePlugin() { plugin.plugin_data = this; }
    static FakePlugin& of(const clap_plugin_t* plugin) {
        return *static_cast<FakePlugin*>(plugin->plugin_data);
    }
};

const clap_plugin_timer_support_t kTimers = {[](const clap_plugin_t* plugin, clap_id id) {
    FakePlugin& self = FakePlugin::of(plugin);
    ++self.timer_calls;
    self.last_timer = id;
    self.marked = self.marked && PluginCallMark::held();
    if (self.on_timer)
        self.on_timer(id);
}};

const clap_plugin_posix_fd_support_t kDescriptors = {
    [](const clap_plugin_t* plugin, int fd, clap_posix_fd_flags_t flags) {
        FakePlugin& self = FakePlugin::of(plugin);
        ++self.fd_calls;
        self.last_fd = fd;
        self.last_flags = flags;
        self.marked = self.marked && PluginCallMark::held();
        if (self.on_fd)
            self.on_fd(fd);
    }};

using test::Pipe;

// Longer than the 1 ms timers the tests register, so each is due after it.
void pass_a_timer_interval() {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
}

template <class Work>
void on_another_thread(Work work) {
    std::thread(work).join();
}

class ClapRunLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake.loop = &loop;
        loop.set_plugin(&fake.plugin, &kTimers, &kDescriptors);
        loop.open();
    }

    std::atomic<bool> threw{false};
    ClapRunLoop loop{threw};
    FakePlugin fake;
    Pipe pipe;
};

// What happens to the registrations (a 1 ms timer and the pipe's read end, watched for reading
// and made readable) around two runs of the loop on the UI thread, and what each should give.
enum class Registered : std::uint8_t { OnTheUiThread, OnAnotherThread, WithoutASession };
enum class Act : std::uint8_t {
    Nothing,
    UnregisterOnAnotherThread, // before the runs
    Stop,                      // before the runs
    RunOnAnotherThread,        // the runs are made there
    UnregisterInsideTheCall,   // each handler unregisters itself from inside its call
    StopInsideTheCall,         // the descriptor's handler stops the loop
    CloseInsideTheCall,        // the descriptor's handler ends the session
};

struct RuleCase {
    const char* name;
    Registered registered;
    Act act;
    bool registrations_taken;
    int fd_calls; // over the two runs
    int timer_calls;
    std::size_t left_after; // registrations of each kind still held after the runs
};

void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.name;
}

class ClapRunLoopRules : public ClapRunLoopTest, public ::testing::WithParamInterface<RuleCase> {};

// Catches a loop that takes registrations off the editor's thread or outside its session, calls
// a handler unregistered (on any thread, also from inside its own call) or after the session was
// stopped, or runs anything off the UI thread.
TEST_P(ClapRunLoopRules, HoldTheRegistrationsAndTheirCalls) {
    const RuleCase& c = GetParam();
    if (c.registered == Registered::WithoutASession)
        loop.close();
    clap_id timer = 0;
    bool timer_taken = false;
    bool fd_taken = false;
    const auto register_both = [&] {
        timer_taken = loop.register_timer(1, &timer);
        fd_taken = loop.register_fd(pipe.fds[0], CLAP_POSIX_FD_READ);
    };
    if (c.registered == Registered::OnAnotherThread)
        on_another_thread(register_both);
    else
        register_both();
    EXPECT_EQ(timer_taken, c.registrations_taken);
    EXPECT_EQ(fd_taken, c.registrations_taken);
    EXPECT_EQ(timer == CLAP_INVALID_ID, !c.registrations_taken);
    pipe.make_readable();

    switch (c.act) {
    case Act::UnregisterOnAnotherThread:
        on_another_thread([&] {
            EXPECT_TRUE(loop.unregister_timer(timer));
            EXPECT_TRUE(loop.unregister_fd(pipe.fds[0]));
        });
        break;
    case Act::Stop:
        loop.stop();
        break;
    case Act::UnregisterInsideTheCall:
        fake.on_timer = [&](clap_id id) { EXPECT_TRUE(loop.unregister_timer(id)); };
        fake.on_fd = [&](int fd) { EXPECT_TRUE(loop.unregister_fd(fd)); };
        break;
    case Act::StopInsideTheCall:
        fake.on_fd = [&](int) { loop.stop(); };
        break;
    case Act::CloseInsideTheCall:
        fake.on_fd = [&](int) { loop.close(); };
        break;
    default:
        break;
    }
    for (int run = 0; run < 2; ++run) {
        pass_a_timer_interval();
        if (c.act == Act::RunOnAnotherThread)
            on_another_thread([&] { EXPECT_EQ(loop.run_due(), 0); });
        else
            loop.run_due();
    }
    EXPECT_EQ(fake.fd_calls, c.fd_calls);
    EXPECT_EQ(fake.timer_calls, c.timer_calls);
    EXPECT_TRUE(fake.marked);
    EXPECT_EQ(loop.timer_count(), c.left_after);
    EXPECT_EQ(loop.fd_count(), c.left_after);
    if (fake.timer_calls > 0) {
        EXPECT_EQ(fake.last_timer, timer);
    }
    if (fake.fd_calls > 0) {
        EXPECT_EQ(fake.last_fd, pipe.fds[0]);
        EXPECT_EQ(fake.last_flags, CLAP_POSIX_FD_READ);
    }

    // A stopped loop still lets its registrations go, and takes no new one.
    loop.stop();
    clap_id again = 0;
    EXPECT_FALSE(loop.register_timer(1, &again));
    EXPECT_EQ(again, CLAP_INVALID_ID);
    loop.close();
    EXPECT_EQ(loop.timer_count() + loop.fd_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClapRunLoopRules,
    ::testing::Values(RuleCase{"Runs", Registered::OnTheUiThread, Act::Nothing, true, 2, 2, 1},
                      RuleCase{"RegisteredOffTheUiThread", Registered::OnAnotherThread,
                               Act::Nothing, false, 0, 0, 0},
                      RuleCase{"RegisteredWithoutASession", Registered::WithoutASession,
                               Act::Nothing, false, 0, 0, 0},
                      RuleCase{"UnregisteredOnAnotherThread", Registered::OnTheUiThread,
                               Act::UnregisterOnAnotherThread, true, 0, 0, 0},
                      RuleCase{"Stopped", Registered::OnTheUiThread, Act::Stop, true, 0, 0, 1},
                      RuleCase{"RunOffTheUiThread", Registered::OnTheUiThread,
                               Act::RunOnAnotherThread, true, 0, 0, 1},
                      RuleCase{"UnregisteredInsideItsCall", Registered::OnTheUiThread,
                               Act::UnregisterInsideTheCall, true, 1, 1, 0},
                      RuleCase{"StoppedInsideACall", Registered::OnTheUiThread,
                               Act::StopInsideTheCall, true, 1, 0, 1},
                      RuleCase{"ClosedInsideACall", Registered::OnTheUiThread,
                               Act::CloseInsideTheCall, true, 1, 0, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A descriptor is called only for what it watches and what is ready: the pipe's read end once it
// holds a byte, its write end for writing; modify_fd changes what is watched, and the flags are
// checked. Catches a handler called for a descriptor that is not ready, or told the wrong flags.
TEST_F(ClapRunLoopTest, ADescriptorIsCalledForWhatIsReadyOfWhatItWatches) {
    EXPECT_FALSE(loop.register_fd(-1, CLAP_POSIX_FD_READ));
    EXPECT_FALSE(loop.register_fd(pipe.fds[0], 1u << 3));          // no such flag
    EXPECT_FALSE(loop.modify_fd(pipe.fds[0], CLAP_POSIX_FD_READ)); // not registered
    ASSERT_TRUE(loop.register_fd(pipe.fds[0], CLAP_POSIX_FD_READ | CLAP_POSIX_FD_ERROR));
    EXPECT_FALSE(loop.register_fd(pipe.fds[0], CLAP_POSIX_FD_READ)); // once per descriptor
    ASSERT_TRUE(loop.register_fd(pipe.fds[1], CLAP_POSIX_FD_READ));
    EXPECT_EQ(loop.run_due(), 0); // nothing readable yet

    pipe.make_readable();
    EXPECT_EQ(loop.run_due(), 1);
    EXPECT_EQ(fake.last_fd, pipe.fds[0]);
    EXPECT_EQ(fake.last_flags, CLAP_POSIX_FD_READ);

    // Watched for writing, the write end is ready; the read end, no longer watched for reading,
    // is not called.
    EXPECT_FALSE(loop.modify_fd(pipe.fds[1], 1u << 3));
    bool modified = true;
    on_another_thread([&] { modified = loop.modify_fd(pipe.fds[1], CLAP_POSIX_FD_WRITE); });
    EXPECT_FALSE(modified); // only on the UI thread
    ASSERT_TRUE(loop.modify_fd(pipe.fds[1], CLAP_POSIX_FD_WRITE));
    ASSERT_TRUE(loop.modify_fd(pipe.fds[0], CLAP_POSIX_FD_ERROR));
    EXPECT_EQ(loop.run_due(), 1);
    EXPECT_EQ(fake.last_fd, pipe.fds[1]);
    EXPECT_EQ(fake.last_flags, CLAP_POSIX_FD_WRITE);
    EXPECT_EQ(fake.fd_calls, 2);

    EXPECT_TRUE(loop.unregister_fd(pipe.fds[1]));
    EXPECT_FALSE(loop.unregister_fd(pipe.fds[1]));
    EXPECT_EQ(loop.fd_count(), 1u);
}

// Timer registrations the extension refuses, the ids it gives, and a late unregistration of an
// ended session's timer, which finds nothing in the next session. Catches an id reused across
// sessions, which would let a late unregistration remove the new session's timer.
TEST_F(ClapRunLoopTest, TimersAreRefusedAsTheExtensionSaysAndIdsAreNotReused) {
    clap_id id = 0;
    EXPECT_FALSE(loop.register_timer(0, &id));
    EXPECT_EQ(id, CLAP_INVALID_ID);
    EXPECT_FALSE(loop.register_timer(1, nullptr));
    EXPECT_FALSE(loop.unregister_timer(CLAP_INVALID_ID));
    clap_id first = 0;
    ASSERT_TRUE(loop.register_timer(1, &first));
    clap_id second = 0;
    ASSERT_TRUE(loop.register_timer(1, &second));
    EXPECT_NE(first, second);
    pass_a_timer_interval();
    EXPECT_EQ(loop.run_due(), 2);

    loop.close(); // the session ends, its timers with it
    loop.open();
    clap_id next = 0;
    ASSERT_TRUE(loop.register_timer(1, &next));
    EXPECT_NE(next, first);
    EXPECT_NE(next, second);
    EXPECT_FALSE(loop.unregister_timer(first));
    EXPECT_EQ(loop.timer_count(), 1u);

    // A plug-in without the timer or descriptor extension has nothing to call.
    loop.close();
    loop.set_plugin(&fake.plugin, nullptr, nullptr);
    loop.open();
    EXPECT_FALSE(loop.register_timer(1, &id));
    EXPECT_FALSE(loop.register_fd(pipe.fds[0], CLAP_POSIX_FD_READ));
}

// What a plug-in's on_timer throws stops at the loop: the call is counted as a fault and the
// loop goes on.
TEST_F(ClapRunLoopTest, AThrowingTimerIsCaughtAndCounted) {
    fake.on_timer = [](clap_id) { throw std::runtime_error("plug-in fault"); };
    clap_id id = 0;
    ASSERT_TRUE(loop.register_timer(1, &id));
    pass_a_timer_interval();
    EXPECT_EQ(loop.run_due(), 1);
    EXPECT_TRUE(threw.load());
    pass_a_timer_interval();
    EXPECT_EQ(loop.run_due(), 1);
    EXPECT_EQ(fake.timer_calls, 2);
}

// Another thread unregisters the plug-in's timer and descriptor while the UI thread runs the loop,
// round after round: the loop's lists are shared without a race (TSan), and once the
// unregistration has returned, a run the UI thread starts after it calls neither. Catches a
// registration list read or changed outside the loop's lock, and a removal that later runs
// still call.
TEST_F(ClapRunLoopTest, ConcurrencyUnregisteredOnAnotherThreadWhileTheLoopRuns) {
    constexpr int kRounds = 50;
    pipe.make_readable(); // the read end stays readable
    for (int round = 0; round < kRounds; ++round) {
        clap_id timer = 0;
        ASSERT_TRUE(loop.register_timer(1, &timer));
        ASSERT_TRUE(loop.register_fd(pipe.fds[0], CLAP_POSIX_FD_READ));
        std::atomic<bool> called{false};
        std::atomic<bool> gone{false};
        fake.on_fd = [&](int) {
            // Release: pairs with the other thread's acquire wait below.
            called.store(true, std::memory_order_release);
        };
        std::thread other([&] {
            // Acquire: pairs with the store in the handler; a bounded wait.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!called.load(std::memory_order_acquire) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            EXPECT_TRUE(loop.unregister_timer(timer));
            EXPECT_TRUE(loop.unregister_fd(pipe.fds[0]));
            // Release: pairs with the UI thread's acquire load before each run.
            gone.store(true, std::memory_order_release);
        });
        int calls_after = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            // Acquire: pairs with the release store after the unregistrations.
            const bool unregistered = gone.load(std::memory_order_acquire);
            const int calls = loop.run_due();
            if (unregistered) {
                calls_after += calls;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline)
                break;
        }
        other.join();
        EXPECT_EQ(calls_after, 0) << "round " << round;
        EXPECT_EQ(loop.timer_count() + loop.fd_count(), 0u);
    }
    EXPECT_GE(fake.fd_calls, kRounds);
}

} // namespace
} // namespace sorvel
