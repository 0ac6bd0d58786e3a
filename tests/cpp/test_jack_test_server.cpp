// The tests' own JACK server: a start that fails says why in jackd's own words, and a server
// that died without ending cleanly has its entry in JACK's shared registry freed (the registry
// has room for a few servers per machine, and a killed jackd keeps its entry). What a test does to
// JACK stays in its own process's store, and a jammed store fails a start or an open within its
// bound.
#include "tests/cpp/support/child_process.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/scoped_env.h"
#include "tests/cpp/support/stderr_capture.h"
#include "tests/cpp/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvel {
namespace {

using namespace std::chrono_literals;

using ::testing::HasSubstr;

// A jackd of the test's own, first on the search path. A real one is never ended while it
// starts: a server killed in the middle of setting up can leave JACK's shared state broken for
// every client on the machine.
class FakeJackd {
public:
    explicit FakeJackd(const std::string& script) {
        {
            std::ofstream file(bin_.file("jackd"));
            file << "#!/bin/sh\n" << script;
        }
        ::chmod(bin_.file("jackd").c_str(), 0755);
    }
    std::string search_path() const {
        const char* path = std::getenv("PATH");
        return bin_.path() + ":" + (path ? path : "/usr/bin:/bin");
    }

private:
    test::TempDir bin_;
};

// It refuses as a real one does when the registry is full.
TEST(JackTestServer, AFailedStartCarriesJackdsOwnWords) {
    const FakeJackd jackd("echo \"Too many servers already active ($2)\" >&2\nexit 255\n");
    test::ScopedEnv search("PATH", jackd.search_path().c_str());
    test::JackServer server;
    EXPECT_FALSE(server.start());
    EXPECT_FALSE(server.running());
    EXPECT_THAT(server.error(), HasSubstr("jackd '" + server.name() +
                                          "' did not become ready (exited with status 255); it "
                                          "said: Too many servers already active (" +
                                          server.name() + ")"));
}

// It never answers, and ends cleanly when asked to.
TEST(JackTestServer, AStartThatTimesOutEndsItsServerAndSaysSo) {
    const FakeJackd jackd("trap 'exit 0' TERM\necho \"fake jackd $2 waits\"\n"
                          "while :; do sleep 0.05; done\n");
    test::ScopedEnv search("PATH", jackd.search_path().c_str());
    test::JackServer server;
    EXPECT_FALSE(server.start(2000));
    EXPECT_FALSE(server.running());
    EXPECT_THAT(server.error(), HasSubstr("jackd '" + server.name() +
                                          "' did not become ready within 2000 ms (JACK's store "
                                          "in /dev/shm jammed?); it said: fake jackd " +
                                          server.name() + " waits"));
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Catches a killed server whose registry entry stayed taken for the rest of the machine's life.
TEST(JackTestServer, StopFreesTheRegistryEntryOfAKilledServer) {
    test::JackServer server;
    ASSERT_TRUE(server.start()) << server.error();
    const std::string freed = "[test] freed the registry entry that jackd '" + server.name() + "'";
    ASSERT_TRUE(server.end_with_signal(SIGKILL));
    test::StderrCapture captured;
    EXPECT_TRUE(server.stop()) << server.error();
    EXPECT_EQ(count(captured.text(), freed), 1u);
    // The name is usable again, and a server that ends cleanly leaves nothing to free.
    ASSERT_TRUE(server.start_named(server.name())) << server.error();
    EXPECT_TRUE(server.stop());
    EXPECT_EQ(count(captured.text(), freed), 1u);
}

// Set in the process that runs the jam scenario below.
constexpr const char* kJamScenarioVariable = "SORVEL_TEST_JACK_JAM_SCENARIO";

// The scenario of the next test, run by it as a fresh process of this program (a forked child
// keeps libjack's view of the store its parent met): the process's own store is jammed, then a
// client open and a server start must fail within their bounds, saying so.
TEST(JackStoreJam, ScenarioRunByTheTestBelow) {
    if (!std::getenv(kJamScenarioVariable))
        GTEST_SKIP() << "run only as the child of AJammedStoreFails...";
    if (!test::in_private_jack_store())
        std::_Exit(77); // never jam a store that other processes use
    test::JackServer first;
    ASSERT_TRUE(first.start()) << first.error();
    // Whoever opens the metadata store now waits for good, as behind the lock of a server killed
    // while it held it.
    const std::string db = std::string(test::jack_store_dir()) + "/jack_db-" +
                           std::to_string(::getuid()) + "/metadata.db";
    ASSERT_EQ(std::rename(db.c_str(), (db + ".jammed").c_str()), 0);
    ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
    const auto t0 = std::chrono::steady_clock::now();
    std::string error;
    EXPECT_EQ(test::open_jack_client("sorvel-jam-probe", error, 1s), nullptr);
    std::fprintf(stderr, "open: %s\n", error.c_str());
    test::JackServer second;
    EXPECT_FALSE(second.start(4000));
    std::fprintf(stderr, "start: %s\n", second.error().c_str());
    const auto took = std::chrono::steady_clock::now() - t0;
    std::fprintf(stderr, "took %.1f s\n", std::chrono::duration<double>(took).count());
    EXPECT_LT(took, 30s);
    // Nothing is ended cleanly: the jammed calls hold libjack in this process.
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Catches a harness wait on JACK without a bound (a start or a client open behind a jammed store
// hangs the test run), and a jam that reaches past the store of the process that made it.
TEST(JackTestServer, AJammedStoreFailsStartsAndOpensWithinTheirBoundsInItsOwnNamespaceOnly) {
    const test::ChildEnd end = test::run_in_child(
        [] {
            ::setenv(kJamScenarioVariable, "1", 1);
            ::execl("/proc/self/exe", "/proc/self/exe",
                    "--gtest_filter=JackStoreJam.ScenarioRunByTheTestBelow", nullptr);
            std::_Exit(127);
        },
        90s);
    if (end.exited && end.exit_code == 77)
        GTEST_SKIP() << "no JACK store of its own can be made here";
    ASSERT_FALSE(end.hung) << end.error_text;
    EXPECT_TRUE(end.exited && end.exit_code == 0) << end.exit_code << ": " << end.error_text;
    EXPECT_THAT(end.error_text, HasSubstr("open: jack_client_open did not return within 1000 ms"));
    EXPECT_THAT(end.error_text, HasSubstr("did not become ready"));
    // This process's store is another: its next server starts.
    test::JackServer next;
    ASSERT_TRUE(next.start()) << next.error();
    EXPECT_TRUE(next.stop());
}

} // namespace
} // namespace sorvel
