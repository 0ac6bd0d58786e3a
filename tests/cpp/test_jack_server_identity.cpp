// Telling a JACK client's server incarnation apart without libjack: the server's socket file,
// recorded when the client opened, gone or made anew by a later server start.
#include "engine/platform/jack_library_gate.h"
#include "engine/platform/jack_server_identity.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace sorvel {
namespace {

using namespace std::chrono_literals;

// A stand-in for a server's socket file under a server name of the test's own.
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
    void create() {
        const int fd = ::open(path_.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    void remove() { ::unlink(path_.c_str()); }

private:
    std::string name_, path_, old_;
};

enum class Then { Kept, Removed, MadeAnew };

struct IdentityCase {
    const char* what;
    bool socket_at_record;
    Then then;
    bool replaced;
};

class JackServerIdentityCases : public ::testing::TestWithParam<IdentityCase> {};

// Catches an identity that compares names only (a restart under the same name passes for the
// same server) or that takes a server it never saw for a lost one.
TEST_P(JackServerIdentityCases, TellsWhetherTheRecordedServerIsStillThere) {
    const IdentityCase& c = GetParam();
    FakeServerSocket socket;
    if (c.socket_at_record)
        socket.create();
    JackServerIdentity identity;
    identity.record();
    switch (c.then) {
    case Then::Kept:
        break;
    case Then::Removed:
        socket.remove();
        break;
    case Then::MadeAnew:
        socket.remove();
        std::this_thread::sleep_for(10ms); // another creation time, whatever the inode
        socket.create();
        break;
    }
    EXPECT_EQ(identity.replaced(), c.replaced) << c.what;
    identity.clear();
    EXPECT_FALSE(identity.replaced()) << c.what << ", after clear";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JackServerIdentityCases,
    ::testing::Values(IdentityCase{"server still running", true, Then::Kept, false},
                      IdentityCase{"server gone", true, Then::Removed, true},
                      IdentityCase{"server restarted under its name", true, Then::MadeAnew, true},
                      IdentityCase{"no server seen at the record", false, Then::MadeAnew, false}));

// Catches a sole user that waits on a shared user for good (one stuck inside libjack behind a
// paused server), and a sole user let in beside one.
TEST(JackLibraryGate, ConcurrencyASoleUserWaitsForSharedUsersOnlyAsLongAsItsLimit) {
    std::promise<void> entered;
    std::promise<void> leave;
    std::thread shared_user([&] {
        const JackLibraryGate::SharedUse use;
        entered.set_value();
        leave.get_future().wait();
    });
    entered.get_future().wait();
    const auto start = std::chrono::steady_clock::now();
    {
        const JackLibraryGate::SoleUse sole(50ms);
        EXPECT_FALSE(sole.held());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    leave.set_value();
    shared_user.join();
    const JackLibraryGate::SoleUse sole(5s);
    EXPECT_TRUE(sole.held());
}

} // namespace
} // namespace sorvel
