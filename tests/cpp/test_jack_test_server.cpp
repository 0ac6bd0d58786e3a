// The tests' own JACK server: a start that fails says why in jackd's own words, and a server
// that died without ending cleanly has its entry in JACK's shared registry freed (the registry
// has room for a few servers per machine, and a killed jackd keeps its entry).
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/scoped_env.h"
#include "tests/cpp/support/stderr_capture.h"
#include "tests/cpp/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace sorvel {
namespace {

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
                                          "' did not become ready within 2000 ms; it "
                                          "said: fake jackd " +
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

} // namespace
} // namespace sorvel
