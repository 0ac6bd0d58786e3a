// The temporaries of replacements that a process leaves open when it ends: a termination signal
// at its default action removes them, a signal the application handles or ignores stays its
// own, and a forked child's end leaves its parent's temporaries alone. (The removal at exit()
// is tested from Python, in a process of its own: a forked child of this process that called
// exit() would run the static destructors of objects whose threads did not follow it.)
#include "engine/platform/file_replacement.h"
#include "engine/platform/temporary_files.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/child_process.h"
#include "tests/cpp/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sorvel {
namespace {

namespace fs = std::filesystem;

// How many entries a folder holds, hidden ones included.
std::size_t count_in(const std::string& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}

// How the child ends while its replacement is open.
enum class End { Term, Hup, TermIgnored, TermHandled, ForkedChildEnds };

struct WayOutCase : test::NamedCase {
    End end;
    bool removed;   // the temporary is gone afterwards
    int signal_end; // the signal that ends the child, 0 for an exit
    int exit_code;  // for an exit
};

void handled(int) {}

class TemporaryFilesWayOut : public ::testing::TestWithParam<WayOutCase> {};

// Catches temporaries left in the user's folder when the process ended under a render (SIGTERM
// from a session manager, SIGHUP from a closed terminal), and an end that took from the
// application a signal it handles or from a parent its files.
TEST_P(TemporaryFilesWayOut, RemovesTheTemporariesOfAProcessThatEndsWhereItWould) {
    const WayOutCase& c = GetParam();
    const test::TempDir folder;
    const test::ChildEnd end = test::run_in_child(
        [&] {
            // Set before the first listing of this process: the registry then leaves it alone.
            if (c.end == End::TermIgnored)
                std::signal(SIGTERM, SIG_IGN);
            if (c.end == End::TermHandled)
                std::signal(SIGTERM, handled);
            auto* replacement = new FileReplacement; // never destroyed: the process just ends
            std::string error;
            if (!replacement->open(folder.file("take.wav"), error) ||
                !replacement->write("partial", 7, error))
                ::_exit(3);
            switch (c.end) {
            case End::Term:
            case End::TermIgnored:
            case End::TermHandled:
                ::raise(SIGTERM);
                ::_exit(5); // the signal was not the end
            case End::Hup:
                ::raise(SIGHUP);
                ::_exit(5);
            case End::ForkedChildEnds: {
                const pid_t pid = ::fork();
                if (pid == 0)
                    ::raise(SIGTERM); // the handler it inherited, for its parent's list
                int status = 0;
                ::waitpid(pid, &status, 0);
                ::_exit(6);
            }
            }
        },
        std::chrono::seconds(60));
    ASSERT_FALSE(end.hung);
    if (c.signal_end != 0) {
        EXPECT_FALSE(end.exited) << end.exit_code << ": " << end.error_text;
        EXPECT_EQ(end.signal, c.signal_end);
    } else {
        ASSERT_TRUE(end.exited) << end.error_text;
        EXPECT_EQ(end.exit_code, c.exit_code) << end.error_text;
    }
    EXPECT_EQ(count_in(folder.path()), c.removed ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TemporaryFilesWayOut,
    ::testing::Values(WayOutCase{{"sigterm"}, End::Term, true, SIGTERM, 0},
                      WayOutCase{{"sighup"}, End::Hup, true, SIGHUP, 0},
                      WayOutCase{{"sigterm_ignored"}, End::TermIgnored, false, 0, 5},
                      WayOutCase{{"sigterm_handled"}, End::TermHandled, false, 0, 5},
                      WayOutCase{{"forked_child_ends"}, End::ForkedChildEnds, false, 0, 6}),
    test::CaseName{});

// Catches a list that a removal read while another thread listed or unlisted (a torn slot, a
// freed path): four threads list and unlist files of their own while a fifth removes every
// listed file again and again. Every file that is listed at the removal goes; no file that is
// never listed does.
TEST(TemporaryFilesConcurrency, RemovalBesideListingAndUnlisting) {
    const test::TempDir folder;
    const std::string kept = folder.file("never_listed");
    std::ofstream(kept) << "kept";
    std::atomic<bool> stop{false};
    std::thread remover([&] {
        while (!stop.load(std::memory_order_relaxed))
            remove_listed_temporary_files_for_test();
    });
    std::vector<std::thread> listers;
    for (int t = 0; t < 4; ++t) {
        listers.emplace_back([&folder, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string path =
                    folder.file("t" + std::to_string(t) + "_" + std::to_string(i));
                std::ofstream(path) << i;
                ListedTemporaryFile listed(AT_FDCWD, path);
                ListedTemporaryFile moved(std::move(listed));
                moved.unlist();
                ::unlink(path.c_str()); // gone already when the remover met it listed
            }
        });
    }
    for (std::thread& lister : listers)
        lister.join();
    stop.store(true, std::memory_order_relaxed);
    remover.join();
    remove_listed_temporary_files_for_test();
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(count_in(folder.path()), 1u);
}

} // namespace
} // namespace sorvel
