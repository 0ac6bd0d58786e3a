// Telling without libjack whether a JACK client's server still runs: the server's socket file,
// recorded when the client opened, gone, made anew by a later server start, or no longer
// listened on.
#include "engine/platform/jack_library_gate.h"
#include "engine/platform/jack_server_identity.h"

#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/jack_gate_users.h"
#include "tests/cpp/support/scoped_env.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using namespace std::chrono_literals;

// A stand-in for a server's request socket under a server name of the test's own: a Unix
// socket listening where JACK 2 puts it.
class FakeServerSocket {
public:
    FakeServerSocket()
        : name_("sorvel-identity-" + std::to_string(::getpid())),
          path_("/dev/shm/jack_" + name_ + "_" + std::to_string(::getuid()) + "_0") {
        if (const char* v = std::getenv("JACK_DEFAULT_SERVER"))
            old_ = v;
        ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    }
    ~FakeServerSocket() {
        remove();
        if (old_.empty())
            ::unsetenv("JACK_DEFAULT_SERVER");
        else
            ::setenv("JACK_DEFAULT_SERVER", old_.c_str(), 1);
    }
    void start() {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path_.size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, path_.c_str());
        const auto* at = reinterpret_cast<const sockaddr*>(&address);
        ASSERT_EQ(::bind(listener_, at, sizeof address), 0);
        ASSERT_EQ(::listen(listener_, 1), 0);
    }
    // A killed server: nobody listens, the file stays.
    void kill() { close_fds(); }
    // A terminated server: the file goes too.
    void remove() {
        close_fds();
        ::unlink(path_.c_str());
    }
    // A paused server: connections queue until its backlog is full.
    void fill_backlog() {
        for (int i = 0; i < 64; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            waiting_.push_back(fd);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, path_.c_str());
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ASSERT_EQ(errno, EAGAIN);
                return;
            }
        }
        FAIL() << "the backlog never filled";
    }

private:
    void close_fds() {
        for (const int fd : waiting_)
            ::close(fd);
        waiting_.clear();
        if (listener_ >= 0)
            ::close(listener_);
        listener_ = -1;
    }

    std::string name_, path_, old_;
    int listener_ = -1;
    std::vector<int> waiting_;
};

enum class Then { Kept, Paused, Killed, Removed, MadeAnew };

struct IdentityCase {
    const char* what;
    bool server_at_record;
    Then then;
    bool gone;
    bool replaced; // what the file alone tells, without a connection
};

class JackServerIdentityCases : public ::testing::TestWithParam<IdentityCase> {};

// Catches an identity that compares names only (a restart under the same name passes for the
// same server), that trusts a socket file a killed server left, that takes a paused server for
// a lost one, or that takes a server it never saw for a lost one.
TEST_P(JackServerIdentityCases, TellsWhetherTheRecordedServerIsStillThere) {
    const IdentityCase& c = GetParam();
    FakeServerSocket server;
    if (c.server_at_record) {
        ASSERT_NO_FATAL_FAILURE(server.start());
    }
    JackServerIdentity identity;
    identity.record();
    switch (c.then) {
    case Then::Kept:
        break;
    case Then::Paused:
        ASSERT_NO_FATAL_FAILURE(server.fill_backlog());
        break;
    case Then::Killed:
        server.kill();
        break;
    case Then::Removed:
        server.remove();
        break;
    case Then::MadeAnew:
        server.remove();
        std::this_thread::sleep_for(10ms); // another creation time, whatever the inode
        ASSERT_NO_FATAL_FAILURE(server.start());
        break;
    }
    EXPECT_EQ(identity.gone(), c.gone) << c.what;
    EXPECT_EQ(identity.replaced(), c.replaced) << c.what;
    identity.clear();
    EXPECT_FALSE(identity.gone()) << c.what << ", after clear";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JackServerIdentityCases,
    ::testing::Values(
        IdentityCase{"server still running", true, Then::Kept, false, false},
        IdentityCase{"server paused, its backlog full", true, Then::Paused, false, false},
        IdentityCase{"server killed, its socket file left", true, Then::Killed, true, false},
        IdentityCase{"server gone", true, Then::Removed, true, true},
        IdentityCase{"server restarted under its name", true, Then::MadeAnew, true, true},
        IdentityCase{"no server seen at the record", false, Then::MadeAnew, false, false}));

// Catches a sole user that waits on a shared user for good (one stuck inside libjack behind a
// paused server), and a sole user let in beside one.
TEST(JackLibraryGate, ConcurrencyASoleUserWaitsForSharedUsersOnlyAsLongAsItsLimit) {
    std::promise<void> entered;
    std::promise<void> leave;
    std::thread shared_user([&] {
        const JackLibraryGate::SharedUse use(5s, JackLibraryGate::Use::ClientCalls);
        EXPECT_TRUE(use.held());
        entered.set_value();
        leave.get_future().wait();
    });
    entered.get_future().wait();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(JackLibraryGate::try_enter_alone(50ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    leave.set_value();
    shared_user.join();
    ASSERT_TRUE(JackLibraryGate::try_enter_alone(5s));
    JackLibraryGate::leave_alone();
}

// Who may come in beside a user holding the gate: any shared use beside another, but never a
// question beside an open or close, and nothing beside a user alone or alone beside anything.
// One kept out comes in as the holder leaves, not at the end of its wait. Catches an open let in
// beside a question (the open frees a dead server's clients under the question's call), a call
// or open held out by a call PortAudio may keep waiting for good, a call run alone let in beside
// a client open or close (the open frees the client the call goes through), and a leave that
// wakes no waiter (each waits out its whole limit, seconds, on every contended use).
using Entry = test::GateEntry;

struct AdmissionCase : test::NamedCase {
    Entry holder, newcomer;
    bool admitted;
};

class JackLibraryGateAdmission : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(JackLibraryGateAdmission, ConcurrencyAUseComesInOnlyBesideUsesItCanRunWith) {
    const AdmissionCase& c = GetParam();
    test::GateHolder holder(c.holder);
    ASSERT_TRUE(holder.held());
    std::thread newcomer([&] {
        const test::InGate in(c.newcomer, 50ms);
        EXPECT_EQ(in.held(), c.admitted);
    });
    newcomer.join();

    using Clock = std::chrono::steady_clock;
    Clock::time_point came_in{};
    std::thread waiter([&] {
        const test::InGate in(c.newcomer, 20s);
        came_in = Clock::now();
        EXPECT_TRUE(in.held()) << "once the holder left";
    });
    // Time for the waiter to start waiting: one that has not yet shows nothing of the wake-up,
    // but fails nothing either.
    std::this_thread::sleep_for(c.admitted ? 0ms : 200ms);
    const Clock::time_point left = Clock::now();
    holder.release();
    waiter.join();
    EXPECT_LT(came_in - left, 5s) << "the waiter was not woken as the holder left";
}

INSTANTIATE_TEST_SUITE_P(
    Uses, JackLibraryGateAdmission,
    ::testing::Values(
        AdmissionCase{{"OpenBesideAQuestion"}, Entry::Questions, Entry::Opens, false},
        AdmissionCase{{"QuestionBesideAnOpen"}, Entry::Opens, Entry::Questions, false},
        AdmissionCase{{"QuestionBesideAQuestion"}, Entry::Questions, Entry::Questions, true},
        AdmissionCase{{"OpenBesideAnOpen"}, Entry::Opens, Entry::Opens, true},
        AdmissionCase{{"OpenBesideACall"}, Entry::Calls, Entry::Opens, true},
        AdmissionCase{{"CallBesideAnOpen"}, Entry::Opens, Entry::Calls, true},
        AdmissionCase{{"CallBesideAQuestion"}, Entry::Questions, Entry::Calls, true},
        AdmissionCase{{"QuestionBesideACall"}, Entry::Calls, Entry::Questions, true},
        AdmissionCase{{"CallBesideACall"}, Entry::Calls, Entry::Calls, true},
        AdmissionCase{{"AloneBesideACall"}, Entry::Calls, Entry::Alone, false},
        AdmissionCase{{"AloneBesideAnOpen"}, Entry::Opens, Entry::Alone, false},
        AdmissionCase{{"AloneBesideAQuestion"}, Entry::Questions, Entry::Alone, false},
        AdmissionCase{{"AloneBesideAlone"}, Entry::Alone, Entry::Alone, false},
        AdmissionCase{{"CallBesideAlone"}, Entry::Alone, Entry::Calls, false},
        AdmissionCase{{"OpenBesideAlone"}, Entry::Alone, Entry::Opens, false},
        AdmissionCase{{"QuestionBesideAlone"}, Entry::Alone, Entry::Questions, false}),
    test::CaseName());

// Catches a call run alone that leaves the gate when its caller stops waiting while the call is
// still inside libjack (the next user would meet libjack in the state it left), a shared user
// that waits for such a call without a bound, and a give-up whose text names nothing.
TEST(JackLibraryGate, ConcurrencyACallRunAloneKeepsTheGateClosedUntilItReturns) {
    const test::ScopedEnv server("JACK_DEFAULT_SERVER", "sorvel-gate-test");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> returned{false};
    const std::optional<BoundedResult> done =
        JackLibraryGate::run_alone(5s, 50ms, "a test call", [released, &returned] {
            released.wait();
            returned.store(true);
            return 7;
        });
    ASSERT_TRUE(done.has_value());
    EXPECT_FALSE(done->returned());
    const auto start = std::chrono::steady_clock::now();
    {
        const JackLibraryGate::SharedUse use(100ms, JackLibraryGate::Use::ClientCalls);
        EXPECT_FALSE(use.held());
    }
    EXPECT_FALSE(JackLibraryGate::try_enter_alone(50ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    std::string text;
    while ((text = JackLibraryGate::stuck_text()).empty() &&
           std::chrono::steady_clock::now() - start < 10s)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(text.find("JACK server 'sorvel-gate-test' did not answer a test call"),
              std::string::npos)
        << text;
    release.set_value();
    {
        const JackLibraryGate::SharedUse use(10s, JackLibraryGate::Use::ClientCalls);
        EXPECT_TRUE(use.held());
        EXPECT_TRUE(returned.load());
    }
    EXPECT_EQ(JackLibraryGate::stuck_text(), "");
}

} // namespace
} // namespace sorvel
