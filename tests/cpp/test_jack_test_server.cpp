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

// A jackd first on the search path that refuses as a real one does when the registry is full.
TEST(JackTestServer, AFailedStartCarriesJackdsOwnWords) {
    test::TempDir bin;
    {
        std::ofstream script(bin.file("jackd"));
        script << "#!/bin/sh\necho \"Too many servers already active ($2)\" >&2\nexit 255\n";
    }
    ASSERT_EQ(::chmod(bin.file("jackd").c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    test::ScopedEnv search("PATH", (bin.path() + ":" + (path ? path : "/usr/bin:/bin")).c_str());
    test::JackServer server;
    EXPECT_FALSE(server.start());
    EXPECT_FALSE(server.running());
    EXPECT_THAT(server.error(), HasSubstr("jackd '" + server.name() +
                                          "' did not become ready (exited with status 255); it "
                                          "said: Too many servers already active (" +
                                          server.name() + ")"));
}

TEST(JackTestServer, AStartThatTimesOutEndsItsServerAndSaysSo) {
    test::JackServer server;
    EXPECT_FALSE(server.start(1));
    EXPECT_FALSE(server.running());
    EXPECT_THAT(server.error(), HasSubstr("did not become ready within 1 ms; it said: "));
    EXPECT_TRUE(server.stop());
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
