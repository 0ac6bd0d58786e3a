// SFZ banks from outside: text that expands without bound through #include or #define, and
// paths that name something other than a regular file (devices, FIFOs). A load must end
// promptly with a bounded amount of work and say why it refused.
#include "engine/sfz/parser.h"
#include "engine/sfz/synth.h"
#include "tests/cpp/fixtures/sfz_bank.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvel::sfz {
namespace {

using Clock = std::chrono::steady_clock;

bool any_message_has(const LoadReport& r, const std::string& text) {
    for (const auto& m : r.messages)
        if (m.find(text) != std::string::npos)
            return true;
    return false;
}

std::string all_messages(const LoadReport& r) {
    std::string out;
    for (const auto& m : r.messages)
        out += m + "\n";
    return out;
}

// Writes files d0.sfz .. d<depth>.sfz, each including the next twice; the last holds `leaf`.
void write_doubling_includes(const test::TempDir& dir, int depth, const std::string& leaf) {
    for (int i = 0; i < depth; ++i) {
        const std::string next = "#include \"d" + std::to_string(i + 1) + ".sfz\"\n";
        test::write_text(dir.file("d" + std::to_string(i) + ".sfz"), next + next);
    }
    test::write_text(dir.file("d" + std::to_string(depth) + ".sfz"), leaf);
}

struct AmplificationCase : test::NamedCase {
    std::function<void(const test::TempDir&)> write; // writes bank.sfz and what it includes
    const char* reason;                              // in the refusal message
};

class SfzAmplification : public ::testing::TestWithParam<AmplificationCase> {};

// Catches a bank that multiplies itself: the load is refused as a whole, quickly, with a
// message naming the limit, and nothing of it stays loaded.
TEST_P(SfzAmplification, IsRefusedWithAClearMessage) {
    const AmplificationCase& c = GetParam();
    test::ConstantBank bank;
    c.write(bank.dir);
    const auto start = Clock::now();
    EXPECT_FALSE(bank.synth.load_file(bank.dir.file("bank.sfz")));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LT(seconds, 30.0); // generous for a loaded machine: the bounded work takes seconds
    EXPECT_EQ(bank.synth.num_regions(), 0u);
    const LoadReport& r = bank.synth.load_report();
    EXPECT_EQ(r.limits_exceeded, 1u);
    EXPECT_TRUE(any_message_has(r, c.reason)) << all_messages(r);
    EXPECT_TRUE(any_message_has(r, "the instrument is not loaded")) << all_messages(r);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SfzAmplification,
    ::testing::Values(
        // Twenty files each including the next twice: a million regions.
        AmplificationCase{{"DoublingIncludes"},
                          [](const test::TempDir& d) {
                              write_doubling_includes(d, 20, "<region> sample=A.wav\n");
                              test::write_text(d.file("bank.sfz"), "#include \"d0.sfz\"\n");
                          },
                          "#include directives"},
        // Fewer includes, each bringing many regions.
        AmplificationCase{{"DoublingIncludesOfManyRegions"},
                          [](const test::TempDir& d) {
                              std::string leaf;
                              for (int i = 0; i < 128; ++i)
                                  leaf += "<region> sample=A.wav\n";
                              write_doubling_includes(d, 10, leaf);
                              test::write_text(d.file("bank.sfz"), "#include \"d0.sfz\"\n");
                          },
                          "regions"},
        AmplificationCase{{"DefineExpansion"},
                          [](const test::TempDir& d) {
                              std::string text = "#define $X " + std::string(4096, 'x') + "\n";
                              for (int line = 0; line < 64; ++line)
                                  text += "<region> sample=A.wav label_cc1=" + [] {
                                      std::string refs;
                                      for (int i = 0; i < 512; ++i)
                                          refs += "$X";
                                      return refs;
                                  }() + "\n";
                              test::write_text(d.file("bank.sfz"), text);
                          },
                          "SFZ text"},
        AmplificationCase{{"HugeInclude"},
                          [](const test::TempDir& d) {
                              test::write_text(d.file("big.sfz"), "");
                              std::filesystem::resize_file(d.file("big.sfz"), 200u << 20);
                              test::write_text(d.file("bank.sfz"), "#include \"big.sfz\"\n"
                                                                   "<region> sample=A.wav\n");
                          },
                          "SFZ text"}),
    test::CaseName{});

TEST(SfzAmplificationLimits, ManyIncludesWithinTheLimitsLoad) {
    test::ConstantBank bank;
    // 4096 regions through 8191 includes: large, but within every limit.
    write_doubling_includes(bank.dir, 12, "<region> sample=A.wav key=60\n");
    test::write_text(bank.dir.file("bank.sfz"), "#include \"d0.sfz\"\n");
    ASSERT_TRUE(bank.synth.load_file(bank.dir.file("bank.sfz")))
        << all_messages(bank.synth.load_report());
    EXPECT_EQ(bank.synth.num_regions(), 4096u);
    EXPECT_EQ(bank.synth.load_report().limits_exceeded, 0u);
}

// Runs fn on another thread. A FIFO nobody writes blocks a reader in open() for good; if fn
// is still running after a generous wait, the test opens and closes the FIFO's write end so
// the reader sees end-of-file and returns, and reports the block as a failure.
void run_unblocking(const std::string& fifo, const std::function<void()>& fn) {
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
        return done.get();
    ADD_FAILURE() << "blocked on the FIFO " << fifo;
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }
}

struct NotRegularCase : test::NamedCase {
    const char* target; // what the bank names: "fifo" (made in the bank folder) or a device path
    enum class Use { Bank, Include, Sample } use;
    bool loads; // the rest of the bank (one good region) still loads
};

class SfzNotARegularFile : public ::testing::TestWithParam<NotRegularCase> {};

// Catches reads that never end or never start: /dev/zero read as an SFZ file without bound,
// and a FIFO as bank, include or sample blocking the loading thread forever.
TEST_P(SfzNotARegularFile, IsRefusedWithoutReadingOrBlocking) {
    const NotRegularCase& c = GetParam();
    test::ConstantBank bank;
    const std::string fifo = bank.dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string target = std::string(c.target) == "fifo" ? fifo : c.target;
    std::string bank_path = bank.dir.file("bank.sfz");
    switch (c.use) {
    case NotRegularCase::Use::Bank:
        bank_path = target;
        break;
    case NotRegularCase::Use::Include:
        test::write_text(bank_path, "#include \"" + target + "\"\n<region> sample=A.wav\n");
        break;
    case NotRegularCase::Use::Sample:
        test::write_text(bank_path, "<region> sample=" + target +
                                        " key=61\n"
                                        "<region> sample=A.wav key=60\n");
        break;
    }
    bool loaded = !c.loads;
    const auto start = Clock::now();
    run_unblocking(fifo, [&] { loaded = bank.synth.load_file(bank_path); });
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
    EXPECT_EQ(loaded, c.loads);
    const LoadReport& r = bank.synth.load_report();
    EXPECT_TRUE(any_message_has(r, "not a regular file")) << all_messages(r);
    EXPECT_EQ(r.include_errors, c.use == NotRegularCase::Use::Include ? 1u : 0u);
    EXPECT_EQ(r.missing_samples, c.use == NotRegularCase::Use::Sample ? 1u : 0u);
    if (c.loads) {
        EXPECT_EQ(bank.play(60), test::ConstantBank::kA);
    }
}

using Use = NotRegularCase::Use;
INSTANTIATE_TEST_SUITE_P(
    Table, SfzNotARegularFile,
    ::testing::Values(NotRegularCase{{"FifoBank"}, "fifo", Use::Bank, false},
                      NotRegularCase{{"DeviceBank"}, "/dev/zero", Use::Bank, false},
                      NotRegularCase{{"FifoInclude"}, "fifo", Use::Include, true},
                      NotRegularCase{{"DeviceInclude"}, "/dev/zero", Use::Include, true},
                      NotRegularCase{{"FolderInclude"}, "/", Use::Include, true},
                      NotRegularCase{{"FifoSample"}, "fifo", Use::Sample, true},
                      NotRegularCase{{"DeviceSample"}, "/dev/zero", Use::Sample, true}),
    test::CaseName{});

} // namespace
} // namespace sorvel::sfz
