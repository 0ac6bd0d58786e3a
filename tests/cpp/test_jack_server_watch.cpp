// The watch on a real JACK server (our own, on its dummy driver) as the server is killed,
// terminated or paused: a server that ended is lost at once, before libjack's notification,
// and nothing is called through the watch's client once libjack may have dropped it; a paused
// server is not lost, however often it is looked at; a client that connects but cannot be
// activated tells of a server going away, not of none; a question that the libjack gate keeps
// out tells nothing of the server.
#include "engine/devices/jack_server_watch.h"
#include "engine/devices/jack_server_watch_faults.h"
#include "engine/devices/quiet_backends.h"
#include "engine/platform/jack_library_gate.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/jack_gate_users.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/server_socket.h"

#include <gtest/gtest.h>

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using namespace std::chrono_literals;

enum class Ending { Killed, Terminated, Paused };

struct WatchCase {
    const char* what;
    Ending ending;
};

class JackServerWatchTest : public ::testing::TestWithParam<WatchCase> {
protected:
    void TearDown() override { EXPECT_TRUE(server_.stop()); }

    test::JackServer server_;
};

// Watches live as long as the process, as the engine's do: libjack may still call a watch's
// notification once its test is over. Kept reachable, so a leak check does not report them.
JackServerWatch* watch_for_the_process() {
    static auto* kept = new std::vector<std::unique_ptr<JackServerWatch>>;
    return kept->emplace_back(std::make_unique<JackServerWatch>()).get();
}

// After a server died, libjack's next client open in the process closes and deletes every
// client of it, the watch's among them. The open finds no server here.
void open_a_client_as_another_thread_would() {
    ScopedQuietBackends quiet;
    jack_status_t status{};
    if (jack_client_t* client = jack_client_open("sorvel-test-other", JackNoStartServer, &status))
        jack_client_close(client);
}

// Catches a watch that waits for libjack's notification to call a killed server lost (its
// socket file stays), one that takes a paused server for a lost one once its backlog fills,
// and a question or close put through a client libjack deleted (a crash under ASan).
TEST_P(JackServerWatchTest, AServerThatEndedIsLostAtOnceAndAPausedOneNever) {
    const WatchCase& c = GetParam();
    ASSERT_TRUE(server_.start()) << server_.error();
    JackServerWatch* watch = watch_for_the_process();
    ASSERT_TRUE(watch->open());
    EXPECT_FALSE(watch->lost());
    EXPECT_TRUE(watch->confirm_alive(5s));
    const JackServerWatch::CallCheck check = watch->call_check();

    if (c.ending == Ending::Paused) {
        ASSERT_TRUE(server_.pause());
        for (int look = 0; look < 50; ++look)
            ASSERT_FALSE(watch->lost()) << c.what << ", look " << look;
        EXPECT_FALSE(check.server_gone()) << c.what;
        ASSERT_TRUE(server_.resume());
        EXPECT_TRUE(watch->confirm_alive(10s)) << c.what;
        EXPECT_FALSE(watch->lost()) << c.what;
        watch->close();
        EXPECT_FALSE(watch->is_open()) << c.what;
        return;
    }

    ASSERT_TRUE(server_.end_with_signal(c.ending == Ending::Killed ? SIGKILL : SIGTERM));
    EXPECT_TRUE(watch->lost()) << c.what;
    open_a_client_as_another_thread_would();
    // The check taken while the server ran looks again when it is used.
    EXPECT_TRUE(check.server_gone()) << c.what;
    EXPECT_FALSE(watch->confirm_alive(1s)) << c.what;
    EXPECT_FALSE(watch->waiting_for_answer()) << c.what;
    watch->close();
    EXPECT_TRUE(watch->is_open()) << c.what << ": a dead server's client is never closed";
}

INSTANTIATE_TEST_SUITE_P(Endings, JackServerWatchTest,
                         ::testing::Values(WatchCase{"killed", Ending::Killed},
                                           WatchCase{"terminated", Ending::Terminated},
                                           WatchCase{"paused", Ending::Paused}));

// What keeps the libjack gate closed to a question while the server runs: another thread's
// client open (Opens), or a call run alone (Alone, one the MIDI bridge makes), inside libjack.
class JackServerWatchGateTest : public ::testing::TestWithParam<test::GateHolderCase> {};

// Catches a question kept out of the gate read as a failed answer: the watch then declared the
// running server lost, and the watchdog set a healthy stream aside (playback stopped).
TEST_P(JackServerWatchGateTest, ConcurrencyAQuestionKeptOutOfTheGateLosesNoServer) {
    const test::GateHolderCase& c = GetParam();
    test::JackServer server;
    ASSERT_TRUE(server.start()) << server.error();
    JackServerWatch* watch = watch_for_the_process();
    ASSERT_TRUE(watch->open());

    test::GateHolder holder(c.holder);
    ASSERT_TRUE(holder.held()) << c.name;
    // The question gives up on the gate after half the budget, well inside it.
    EXPECT_FALSE(watch->confirm_alive(2s)) << c.name;
    EXPECT_FALSE(watch->lost()) << c.name << " made the watch call a running server lost";
    EXPECT_FALSE(watch->told_lost()) << c.name;
    holder.release();

    EXPECT_TRUE(watch->confirm_alive(10s)) << c.name;
    EXPECT_FALSE(watch->lost()) << c.name;
    watch->close();
    EXPECT_FALSE(watch->is_open()) << c.name;
    EXPECT_TRUE(server.stop()) << server.error();
}

INSTANTIATE_TEST_SUITE_P(
    Holders, JackServerWatchGateTest,
    ::testing::Values(test::GateHolderCase{{"AClientOpen"}, test::GateEntry::Opens},
                      test::GateHolderCase{{"ACallRunAlone"}, test::GateEntry::Alone}),
    test::CaseName());

// Catches an open that read a failed activation of its client as "no server" (false, not
// lost): the server that had just answered the connection was then taken for one never there,
// instead of one lost.
TEST(JackServerWatchOpen, AClientThatCannotBeActivatedTellsOfALostServer) {
    test::JackServer server;
    ASSERT_TRUE(server.start()) << server.error();
    JackServerWatch* watch = watch_for_the_process();
    JackServerWatchFaults::fail_next_activation();
    EXPECT_FALSE(watch->open());
    EXPECT_TRUE(watch->lost()) << "a failed activation was read as no server";
    EXPECT_FALSE(watch->is_open());
    EXPECT_FALSE(JackServerWatchFaults::take_activation_failure()) << "the open took the fault";
    EXPECT_TRUE(server.stop());
}

// Catches the client of an open that failed to activate it left in the watch's libjack for
// good: nothing ever closed it, so its threads and its mapping of the server's memory stayed,
// and a copy of the audio library whose watch it was could never be given back (its libjack's
// threads never ended), holding a dead server's memory.
TEST(JackServerWatchOpen, AClientLeftByAFailedOpenIsHandedOverToBeClosed) {
    test::JackServer server;
    ASSERT_TRUE(server.start()) << server.error();
    JackServerWatch* watch = watch_for_the_process();
    JackServerWatchFaults::fail_next_activation();
    EXPECT_FALSE(watch->open());
    ASSERT_TRUE(test::client_on_server("sorvel-server-watch")) << "the open left no client to end";
    EXPECT_FALSE(watch->call_left_running());
    std::vector<jack_client_t*> clients;
    watch->take_clients(clients);
    ASSERT_EQ(clients.size(), 1u) << "the failed open's client was not handed over";
    for (jack_client_t* client : clients)
        EXPECT_EQ(jack_client_close(client), 0);
    EXPECT_FALSE(test::client_on_server("sorvel-server-watch"));
    clients.clear();
    watch->take_clients(clients);
    EXPECT_TRUE(clients.empty()) << "a client was handed over twice";
    EXPECT_TRUE(server.stop());
}

// Catches a watch whose opening thread recorded no server: only libjack's shutdown notification
// then told a dead or replaced server, and none comes while the old server is stopped (nor for a
// client libjack's next open freed first). The server is paused, so that no notification comes,
// and its socket file replaced, as a server started anew under its name leaves it.
TEST(JackServerWatchOpen, AServerReplacedUnderItsNameIsToldWithoutItsNotification) {
    test::JackServer server;
    ASSERT_TRUE(server.start()) << server.error();
    JackServerWatch* watch = watch_for_the_process();
    ASSERT_TRUE(watch->open());
    ASSERT_FALSE(watch->lost());
    ASSERT_TRUE(server.pause());
    {
        test::ListeningSocket replaced(test::jack_server_socket_path(server.name()));
        ASSERT_TRUE(replaced.listening());
        EXPECT_TRUE(watch->told_lost()) << "a replaced server read as the watch's own";
        EXPECT_TRUE(watch->lost());
    }
    ASSERT_TRUE(server.resume());
    EXPECT_TRUE(server.stop()) << server.error();
}

// Catches a question put through the watch's client beside another thread's client open as the
// server dies (as a copy of the audio library initialises while another copy's watch is asked):
// the open frees every client of the dead server, the watch's among them, and the question then
// calls through freed memory (a crash under ASan). The question is stopped between its last
// look at the server and its call, as a loaded machine may stop it; the opener takes the gate
// as the engine's opens do and must wait until the question has returned.
TEST(JackServerWatchConcurrency, ConcurrencyAClientOpenWaitsForAQuestionInsideLibjack) {
    test::JackServer server;
    ASSERT_TRUE(server.start()) << server.error();
    JackServerWatch* watch = watch_for_the_process();
    ASSERT_TRUE(watch->open());
    TestHold& hold = JackServerWatchFaults::question_hold();
    hold.arm();
    EXPECT_FALSE(watch->confirm_alive(100ms)); // the question stays stopped
    ASSERT_TRUE(hold.held());
    ASSERT_TRUE(server.end_with_signal(SIGKILL));

    std::atomic<bool> opened{false};
    std::thread opener([&opened] {
        const JackLibraryGate::SharedUse gate(10s, JackLibraryGate::Use::ClientOpens);
        opened.store(true, std::memory_order_relaxed);
        if (gate.held())
            open_a_client_as_another_thread_would();
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(opened.load(std::memory_order_relaxed))
        << "a client open ran beside a question inside libjack";
    hold.release();
    opener.join();
    EXPECT_TRUE(watch->wait_for_loss(5s));
    EXPECT_FALSE(watch->confirm_alive(1s));
    EXPECT_TRUE(server.stop()) << server.error();
}

} // namespace
} // namespace sorvel
