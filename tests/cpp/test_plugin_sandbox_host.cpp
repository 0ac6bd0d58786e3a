// The sandbox host against the test worker: start-up, the exchanges, every way a worker can
// fail, and that a failure is latched, kills the worker and releases everything.
#include "engine/platform/thread.h"
#include "engine/sandbox/plugin_sandbox_host.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/sandbox_rig.h"
#include "tests/cpp/support/scoped_env.h"
#include "tests/cpp/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sorvel {
namespace {

using test::sandbox_test_worker;

// How long a test waits for a block it expects to be answered: a loaded machine can keep the
// worker process from its processor for longer than the audio thread's 0.25 s, which only the
// tests of a worker that never answers use.
constexpr double kAnsweredBlockWaitS = 10.0;

// Fixture for the host tests. The test framework builds it before a test body and destroys it
// after the body's locals, so limits_ outlives a host declared in a test.
class PluginSandboxHostTest : public ::testing::Test {
protected:
    // Returns the host's result instead of asserting, since one test expects a second start to be
    // refused. The uid picks how the test worker behaves: "echo:0.5" answers each sample
    // multiplied by 0.5.
    bool start(PluginSandboxHost& host, const std::string& uid, std::int32_t capacity = 256) {
        return host.start("/plug-ins/Test.vst3", uid, capacity, sandbox_test_worker(), "", 30.0);
    }
    test::ScopedSandboxLimits limits_;
};

TEST_F(PluginSandboxHostTest, EchoWorkerProcessesBlocksAndAnswersCommands) {
    // Counted before the host exists, so that the same count after its destruction shows that no
    // descriptor leaked.
    const int fds_before = test::open_fd_count();
    std::string region;
    long pid = 0;
    {
        PluginSandboxHost host;
        ASSERT_TRUE(start(host, "echo:0.5")) << host.last_error();
        // The process id and region path are copied out because the checks after the inner scope
        // need them once the host is gone.
        pid = static_cast<long>(host.worker_pid());
        region = host.region_path();
        EXPECT_GT(pid, 0);
        EXPECT_TRUE(host.is_worker_running());
        EXPECT_TRUE(host.job_owned());
        EXPECT_EQ(host.name(), "Test echo");
        // With a worker executable and an empty project folder the worker is launched directly.
        // The interpreter test below passes a folder and gets "source-bootstrap".
        EXPECT_EQ(host.launch_mode(), "frozen-sentinel");
        EXPECT_TRUE(host.work_file_path().empty());
        EXPECT_TRUE(test::path_exists(region));
        EXPECT_TRUE(test::maps_mention(region));

        std::vector<float> block(2 * 256);
        // Values cycle through -3 to 3, which stay exact in float when halved, so the comparison
        // needs no tolerance. The second half of the buffer starts at 256 % 7 = 4, giving 1 rather
        // than -3, so swapped halves would show.
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<float>(i % 7) - 3.0f;
        const std::vector<float> input = block;
        for (int round = 0; round < 3; ++round) {
            // process_block writes its answer over the input. Without this refill the second round
            // would start from already halved samples and the comparison with input would fail.
            block = input;
            ASSERT_TRUE(host.process_block(block.data(), 256, kAnsweredBlockWaitS))
                << host.last_error();
            for (std::size_t i = 0; i < block.size(); ++i)
                ASSERT_EQ(block[i], input[i] * 0.5f) << i;
        }
        // An accepted edit marks the parameters dirty, and flush_parameters below clears the mark.
        // The negative third argument is accepted as well.
        EXPECT_TRUE(host.set_parameter(0, 0.25, -5, 0.0));
        EXPECT_TRUE(host.params_dirty());
        EXPECT_DOUBLE_EQ(host.get_parameter(0), 0.25);
        // The worker declines parameter 7, which returns false but leaves the host usable. Only a
        // failure latches.
        EXPECT_FALSE(host.set_parameter(7, 0.25, 0, 0.0)) << "a refusal";
        EXPECT_FALSE(host.failed()) << "a refusal latches nothing";
        EXPECT_TRUE(host.flush_parameters(0.0));
        EXPECT_FALSE(host.params_dirty());
        const std::vector<std::uint8_t> saved = host.get_component_state();
        // The echo plug-in's state is its parameter written as text with six decimals, so 0.25
        // becomes "0.250000".
        EXPECT_EQ(std::string(saved.begin(), saved.end()), "0.250000");
        const std::string state = "0.125";
        // The opposite direction: the text "0.125" is handed to the worker, and reading parameter
        // 0 back shows that it was taken. The value is exact in binary.
        EXPECT_TRUE(host.set_component_state({state.begin(), state.end()}));
        EXPECT_DOUBLE_EQ(host.get_parameter(0), 0.125);
        std::int32_t latency = -1;
        std::int64_t tail = -1;
        EXPECT_TRUE(host.reconfigure(48000.0, 256, latency, tail));
        EXPECT_TRUE(host.set_offline_mode(true, latency, tail));
        EXPECT_EQ(host.negotiated_arrangement(), "in 2 / out 2");
        HostTransportSnapshot snapshot;
        snapshot.valid = true;
        EXPECT_TRUE(host.set_process_context(snapshot, 0.0));
        // A start on a running host must fail without replacing the worker, hence the check that
        // the process id is unchanged.
        EXPECT_FALSE(start(host, "echo")) << "a second start changes nothing";
        EXPECT_EQ(host.worker_pid(), pid);
    }
    // The host's destructor has run by now. It must have ended the worker, deleted the region's
    // file, unmapped it and closed its descriptors, without an explicit shutdown call.
    EXPECT_TRUE(test::process_gone(pid));
    EXPECT_FALSE(test::path_exists(region));
    EXPECT_FALSE(test::maps_mention(region));
    EXPECT_EQ(test::open_fd_count(), fds_before);
}

// A process id that no longer runs: a child that ended and was reaped.
pid_t ended_process() {
    const pid_t pid = ::fork();
    // _exit ends the child at once, without running the exit handlers or flushing the stream
    // buffers it inherited from the test process.
    if (pid == 0)
        ::_exit(0);
    // Reaping matters: until its parent waits for it, an ended child keeps its process id as a
    // zombie and could still be taken for a running process.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// Starting a host also sweeps its temporary folder. Three leftovers cover the cases: a dead owner
// with only sandbox files, a dead owner with a foreign file, and an owner that still runs.
TEST_F(PluginSandboxHostTest, StartRemovesTheFoldersOfHostsThatNoLongerRun) {
    // A writable array, since mkdtemp replaces the six X characters in place.
    char base[] = "/tmp/sorvel-sweep-XXXXXX";
    ASSERT_NE(::mkdtemp(base), nullptr);
    const std::string tmp = base;
    // Points the sweep at a private folder, so the test neither sees nor removes what other hosts
    // left in the usual place. It must be set before the start.
    const test::ScopedEnv env("TMPDIR", base);
    // The owner's process id is part of the folder name: an ended process 4321 gives
    // "/sorvel-sandbox-4321-", to which a suffix such as "d1e2f3" is added.
    const std::string dead = tmp + "/sorvel-sandbox-" + std::to_string(ended_process()) + "-";
    // The parent process serves as another host that still runs, so this folder must survive
    // although it holds nothing but a sandbox file.
    const std::string alive = tmp + "/sorvel-sandbox-" + std::to_string(::getppid()) + "-a1b2c3";
    for (const std::string& folder : {dead + "d1e2f3", dead + "0th3r5", alive})
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
    for (const std::string& file : {dead + "d1e2f3/sorvel-sandbox-{1}.svhshm",
                                    dead + "d1e2f3/sorvel-sandbox-{1}.hostwork.json",
                                    dead + "0th3r5/keep.txt", alive + "/sorvel-sandbox-{2}.svhshm"})
        std::ofstream(file) << "x";
    {
        PluginSandboxHost host;
        ASSERT_TRUE(start(host, "echo:1")) << host.last_error();
        // rfind with position 0 can only match at the start, so a result of 0 means that the path
        // begins with this prefix, which carries the test's own process id.
        EXPECT_EQ(host.region_path().rfind(
                      tmp + "/sorvel-sandbox-" + std::to_string(::getpid()) + "-", 0),
                  0u)
            << host.region_path();
    }
    EXPECT_FALSE(test::path_exists(dead + "d1e2f3"));
    EXPECT_TRUE(test::path_exists(dead + "0th3r5/keep.txt")); // not only a sandbox's files
    EXPECT_TRUE(test::path_exists(alive + "/sorvel-sandbox-{2}.svhshm"));
    std::filesystem::remove_all(tmp);
}

TEST_F(PluginSandboxHostTest, StartNeedsAWorkerAndAPositiveCapacity) {
    // One pair has a zero capacity with a valid worker, the other a valid capacity with no worker.
    // Either fault alone must be refused, and both give the same text.
    for (const auto& [capacity, executable] :
         {std::pair{0, sandbox_test_worker()}, std::pair{256, std::string()}}) {
        PluginSandboxHost host;
        EXPECT_FALSE(host.start("/p/T.vst3", "echo", capacity, executable, "", 30.0));
        EXPECT_EQ(host.last_error(),
                  "sandbox host requires a worker executable and positive block size");
    }
}

TEST_F(PluginSandboxHostTest, InterpreterBootstrapRunsTheProjectsWorker) {
    namespace fs = std::filesystem;
    // mkdtemp rewrites the string's own buffer through data(), so project holds the real folder
    // name afterwards.
    std::string project = (fs::temp_directory_path() / "sorvel-bootstrap-XXXXXX").string();
    ASSERT_NE(::mkdtemp(project.data()), nullptr);
    fs::create_directories(fs::path(project) / "core");
    // The interpreter is given the project folder, and the worker script must lie at
    // core/plugin_host_worker.py below it. The name "Python echo" checked later shows that this
    // script answered and not the compiled worker, which reports "Test echo".
    fs::copy_file(fs::path(test::kSourceDir) /
                      "tests/cpp/fixtures/sandbox_worker/plugin_host_worker.py",
                  fs::path(project) / "core" / "plugin_host_worker.py");
    long pid = 0;
    {
        PluginSandboxHost host;
        ASSERT_TRUE(
            host.start("/p/T.vst3", "echo:0.5", 64, "/usr/bin/python3", project + "/", 30.0))
            << host.last_error();
        pid = static_cast<long>(host.worker_pid());
        EXPECT_EQ(host.launch_mode(), "source-bootstrap");
        EXPECT_EQ(host.name(), "Python echo");
        std::vector<float> block(2 * 64, 0.5f);
        ASSERT_TRUE(host.process_block(block.data(), 64, kAnsweredBlockWaitS)) << host.last_error();
        EXPECT_EQ(block[0], 0.25f);
        EXPECT_TRUE(host.set_parameter(0, 2.0, 0, 0.0));
        // The block still holds the first answer, 0.25. With the parameter now at 2.0 the second
        // answer is 0.25 * 2.0 = 0.5.
        ASSERT_TRUE(host.process_block(block.data(), 64, kAnsweredBlockWaitS)) << host.last_error();
        EXPECT_EQ(block[5], 0.5f);
        // A worker that predates states in parts answers every request, but never with the
        // count of bytes it took: a large state fails with that reason, a small one crosses.
        EXPECT_FALSE(host.set_component_state(std::vector<std::uint8_t>(2097152, 1)));
        EXPECT_EQ(host.last_error(),
                  "sandbox worker did not take a component state of 2097152 bytes");
        EXPECT_FALSE(host.failed());
        EXPECT_TRUE(host.set_component_state(std::vector<std::uint8_t>(16, 1)));
    }
    EXPECT_TRUE(test::process_gone(pid));
    fs::remove_all(project);
}

TEST_F(PluginSandboxHostTest, LatencyAndTailComeFromTheWorker) {
    PluginSandboxHost host;
    // The uid carries the numbers that the worker reports: 123 for the latency and 456 for the
    // tail.
    ASSERT_TRUE(start(host, "latency:123:456")) << host.last_error();
    std::int32_t latency = 0;
    std::int64_t tail = 0;
    ASSERT_TRUE(host.query_latency_tail(latency, tail, 0.0));
    EXPECT_EQ(latency, 123);
    EXPECT_EQ(tail, 456);
}

// An edit the audio thread makes while a control exchange holds the host (a read the worker
// takes a second to answer) is kept and reaches the plug-in before the next block.
TEST_F(PluginSandboxHostTest, AnAudioThreadEditThatFindsTheHostBusyReachesTheNextBlock) {
    SandboxTimeLimits limits = sandbox_time_limits();
    limits.control = 10.0; // the slow read answers after a second, also on a loaded machine
    set_sandbox_time_limits_for_test(limits);
    PluginSandboxHost host;
    ASSERT_TRUE(start(host, "slow-read:0.5")) << host.last_error();
    // Taken only after the start, so the start itself does not run under the audio role. From here
    // on this thread counts as the audio thread.
    const ScopedThreadRole audio(ThreadRole::Audio);
    std::vector<float> block(2 * 256, 1.0f);
    // The audio thread's block is refused without a request, the host still sound, exactly
    // while another caller holds the mutex.
    const auto host_busy = [&] {
        // Checking failed() as well tells a refusal because the host is busy from a block lost to
        // a broken worker.
        return !host.process_block(block.data(), 256, kAnsweredBlockWaitS) && !host.failed();
    };
    std::thread reader([&] { host.get_parameter(0); });
    bool busy_before = false;
    // Until the reader has the host, blocks are answered normally, so this repeats until one is
    // refused. The bound ends the loop if the read is never caught.
    for (int i = 0; i < 100'000 && !busy_before; ++i)
        busy_before = host_busy();
    // Two edits of the same parameter: the later one, 0.75, must win.
    const bool first = host.set_parameter(0, 0.25, 17, 0.25);
    const bool second = host.set_parameter(0, 0.75, 17, 0.25);
    // Probing again after the edits brackets them. There is only one read, so a host busy both
    // before and after was held by it during both edits.
    const bool busy_after = host_busy();
    // Joined before the assertion below, because leaving the test with a joinable thread would
    // terminate the whole process.
    reader.join();
    ASSERT_TRUE(busy_before && busy_after) << "both edits fell inside the one slow read";
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    // The probing blocks may have scaled the samples in place. Starting again from 1.0 makes the
    // answer equal to the parameter: 0.75 for the later edit, 0.25 if only the first arrived, 0.5
    // if neither did.
    std::fill(block.begin(), block.end(), 1.0f);
    ASSERT_TRUE(host.process_block(block.data(), 256, kAnsweredBlockWaitS)) << host.last_error();
    for (std::size_t i = 0; i < block.size(); ++i)
        ASSERT_EQ(block[i], 0.75f) << i;
}

// The uid tells the worker which text length to claim, and want is the length the host must then
// report.
struct PayloadCase {
    std::string uid;
    std::size_t want;
};

class PluginSandboxHostPayload : public PluginSandboxHostTest,
                                 public ::testing::WithParamInterface<PayloadCase> {};

// A text is cut at the payload area; a state never is (test_plugin_sandbox_state.cpp).
TEST_P(PluginSandboxHostPayload, ReportedTextLengthIsCapped) {
    PluginSandboxHost host;
    ASSERT_TRUE(start(host, GetParam().uid)) << host.last_error();
    EXPECT_EQ(host.negotiated_arrangement().size(), GetParam().want);
}

// A claimed length of -1 and one of 1048577, a byte too many, both end at the cap of 1048576. A
// length of 3 passes unchanged.
INSTANTIATE_TEST_SUITE_P(Table, PluginSandboxHostPayload,
                         ::testing::Values(PayloadCase{"bad-payload:-1", 1048576},
                                           PayloadCase{"bad-payload:1048577", 1048576},
                                           PayloadCase{"bad-payload:3", 3}));

TEST_F(PluginSandboxHostTest, StateOfOneMebibyteIsSentWholeAndOneByteMoreInParts) {
    PluginSandboxHost host;
    ASSERT_TRUE(start(host, "echo")) << host.last_error();
    // Exactly 1048576 bytes, the largest state that crosses in one piece. The push_back below
    // makes 1048577, the smallest that needs parts, and the controller state takes that path too.
    std::vector<std::uint8_t> state(1048576, '0');
    EXPECT_TRUE(host.set_component_state(state));
    state.push_back('0');
    EXPECT_TRUE(host.set_component_state(state)) << host.last_error();
    EXPECT_TRUE(host.set_controller_state(state)) << host.last_error();
    EXPECT_FALSE(host.failed());
}

TEST_F(PluginSandboxHostTest, BadBlockArgumentsAreRefusedWithoutARequest) {
    PluginSandboxHost host;
    ASSERT_TRUE(start(host, "echo", 64)) << host.last_error();
    // Room for 65 frames in two channels although the host was started for 64, so the oversized
    // call is refused for its frame count and not for a short buffer.
    std::vector<float> block(2 * 65);
    EXPECT_FALSE(host.process_block(block.data(), 0, 0.25));
    EXPECT_FALSE(host.process_block(block.data(), 65, 0.25));
    EXPECT_FALSE(host.process_block(nullptr, 16, 0.25));
    EXPECT_FALSE(host.failed());
    EXPECT_TRUE(host.process_block(block.data(), 64, kAnsweredBlockWaitS));
    std::int32_t latency = 0;
    std::int64_t tail = 0;
    // Unlike an oversized block, an oversized reconfigure latches a failure, so the parameter edit
    // after it is refused too.
    EXPECT_FALSE(host.reconfigure(48000.0, 65, latency, tail));
    EXPECT_TRUE(host.failed());
    EXPECT_EQ(host.last_error(), "sandbox reconfigure requested a larger block than the region");
    EXPECT_FALSE(host.set_parameter(0, 1.0, 0, 0.0));
    EXPECT_TRUE(host.params_dirty()) << "a refused edit still marks the parameters";
}

// A process writing to a pipe that nobody reads stops once the pipe is full. Ten answered blocks
// show that a worker that keeps printing is not held up this way.
TEST_F(PluginSandboxHostTest, WorkerThatPrintsAfterReadyNeverBlocks) {
    PluginSandboxHost host;
    ASSERT_TRUE(start(host, "chatty")) << host.last_error();
    std::vector<float> block(2 * 256, 1.0f);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(host.process_block(block.data(), 256, kAnsweredBlockWaitS))
            << host.last_error();
}

struct StartFailureCase : test::NamedCase {
    // An empty executable stands for the test worker. Only the beginning of the error is compared,
    // so details may follow it.
    std::string executable, uid, error_prefix;
    double startup_timeout_s = 30.0; // the node's; shorter where the start is meant to time out
};

class PluginSandboxHostStartFailure : public PluginSandboxHostTest,
                                      public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(PluginSandboxHostStartFailure, FailsWithTheTextAndLeavesNothing) {
    const StartFailureCase& c = GetParam();
    const int fds_before = test::open_fd_count();
    std::string region;
    {
        PluginSandboxHost host;
        EXPECT_FALSE(host.start("/plug-ins/Test.vst3", c.uid, 256,
                                c.executable.empty() ? sandbox_test_worker() : c.executable, "",
                                c.startup_timeout_s));
        EXPECT_TRUE(host.failed());
        EXPECT_EQ(host.last_error().substr(0, c.error_prefix.size()), c.error_prefix)
            << host.last_error();
        // A failed start must look as if no worker had ever existed: no process id, nothing
        // running and, below, no region file. The descriptor count is compared after the host is
        // destroyed.
        EXPECT_EQ(host.worker_pid(), 0);
        EXPECT_FALSE(host.is_worker_running());
        region = host.region_path();
        EXPECT_FALSE(test::path_exists(region));
    }
    EXPECT_EQ(test::open_fd_count(), fds_before);
}

// Layouts 1 and 3 lie on either side of the engine's 2, so neither an older nor a newer worker is
// accepted. Garbage output is no ready message, so that case ends by timeout, as silence does. The
// byte 0xff can never occur in valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Table, PluginSandboxHostStartFailure,
    ::testing::Values(
        StartFailureCase{
            {"fatal"}, "", "fatal", "sandbox worker fatal: the test plug-in refuses to load"},
        StartFailureCase{{"silence"},
                         "",
                         "silence",
                         "sandbox worker startup timed out",
                         test::kStartMeantToTimeOutS},
        StartFailureCase{{"worker_of_layout_1"},
                         "",
                         "old-ready",
                         "sandbox worker speaks shared-region layout 1; the engine's is layout 2"},
        StartFailureCase{{"worker_of_layout_3"},
                         "",
                         "layout:3",
                         "sandbox worker speaks shared-region layout 3; the engine's is layout 2"},
        StartFailureCase{{"crash"}, "", "crash@load", "sandbox worker exited during startup"},
        StartFailureCase{{"exit"}, "", "exit@load", "sandbox worker exited during startup"},
        StartFailureCase{{"garbage"},
                         "",
                         "garbage@load",
                         "sandbox worker startup timed out",
                         test::kStartMeantToTimeOutS},
        StartFailureCase{{"missing"},
                         "/nonexistent/worker",
                         "echo",
                         "CreateProcessW sandbox worker failed (errno 2)"},
        StartFailureCase{
            {"bad_utf8"}, "", "bad\xff", "sandbox worker command contains invalid UTF-8"},
        StartFailureCase{
            {"directory_as_worker"}, "/", "echo", "CreateProcessW sandbox worker failed"}),
    test::CaseName{});

// The worker's side of the layout check: a region of another layout than the worker's makes it
// print a fatal line naming both and exit before it reads or writes anything else. Catches a
// worker that served a host of another layout, whose fields it would misread.
TEST(PluginSandboxWorkerLayout, ARegionOfAnotherLayoutIsRefused) {
    const test::TempDir dir;
    constexpr std::int32_t kCapacity = 256;
    const std::string region_path = dir.file("region.bin");
    {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(sandbox::region_size(kCapacity)));
        const sandbox::RegionView region(bytes.data(), kCapacity);
        sandbox::initialise_region(region);
        // Only the version is changed after a normal initialisation, so the layout is the one
        // thing the worker can object to.
        region.set_header<std::int32_t>(sandbox::kOffVersion, sandbox::kVersion - 1);
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the worker opens it.
        std::ofstream(region_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    const std::string work_path = dir.file("work.json");
    std::ofstream(work_path) << build_work_file_text(region_path, "/plug-ins/Test.vst3", "echo:1",
                                                     kCapacity, 98, 99);

    // Standard input is empty, so the worker cannot wait on the test's own, and standard error is
    // dropped. What the pipe delivers is standard output alone.
    const std::string command = sandbox_test_worker() + " " + sandbox::kFrozenFlag + " " +
                                work_path + " </dev/null 2>/dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string printed;
    std::array<char, 256> chunk{};
    // fread returns 0 once the worker has closed its output, which ends the loop. A short read
    // appends just the bytes that came.
    while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), out))
        printed.append(chunk.data(), n);
    const int status = ::pclose(out);
    // Excludes death by a signal first, since the exit code has a meaning only for a process that
    // ended by itself.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 2);
    // The whole output is compared, so a ready message or any other line before or after the fatal
    // one would fail the test.
    EXPECT_EQ(printed, "{\"t\":\"fatal\",\"error\":\"sandbox shared region has layout " +
                           std::to_string(sandbox::kVersion - 1) + "; this worker speaks layout " +
                           std::to_string(sandbox::kVersion) + "\"}\n");
}

struct ExchangeFailureCase : test::NamedCase {
    std::string uid;
    bool audio; // else a parameter command
    std::string error;
};

class PluginSandboxHostExchangeFailure : public PluginSandboxHostTest,
                                         public ::testing::WithParamInterface<ExchangeFailureCase> {
};

// Any failed exchange must lead to the same end state, whether the worker exits, crashes, hangs or
// answers nonsense, and whether it was serving audio or a command.
TEST_P(PluginSandboxHostExchangeFailure, LatchesKillsAndClosesTheRegion) {
    const ExchangeFailureCase& c = GetParam();
    PluginSandboxHost host;
    ASSERT_TRUE(start(host, c.uid)) << host.last_error();
    const long pid = static_cast<long>(host.worker_pid());
    // Remembered while the host is sound, so the path can be checked after the failure has
    // released the region.
    const std::string region = host.region_path();
    std::vector<float> block(2 * 256, 0.5f);
    if (c.audio)
        EXPECT_FALSE(host.process_block(block.data(), 256, 0.25));
    else
        EXPECT_FALSE(host.set_parameter(0, 0.5, 0, 0.0));
    EXPECT_TRUE(host.failed());
    EXPECT_EQ(host.last_error(), c.error);
    // These checks come before shutdown(), so the cleanup they see was done by the failing call
    // itself.
    EXPECT_EQ(host.worker_pid(), 0);
    EXPECT_FALSE(host.is_worker_running());
    EXPECT_FALSE(test::path_exists(region));
    EXPECT_FALSE(test::maps_mention(region));
    EXPECT_FALSE(host.process_block(block.data(), 256, 0.25)) << "no request after a failure";
    // Shutting down a host that has already failed must be harmless. After it the old process must
    // be gone.
    host.shutdown();
    EXPECT_TRUE(test::process_gone(pid));
}

// A worker that ends is reported with its exit code, one that stays silent as hung. Garbage
// instead of a block's answer is reported as hung too, since no valid answer arrives within the
// limit.
INSTANTIATE_TEST_SUITE_P(
    Table, PluginSandboxHostExchangeFailure,
    ::testing::Values(
        ExchangeFailureCase{{"exit_control"},
                            "exit@control",
                            false,
                            "sandbox worker exited during control command (code 3)"},
        ExchangeFailureCase{"crash_control", "crash@control", false,
                            "sandbox worker exited during control command (code -1073741819)"},
        ExchangeFailureCase{
            {"hang_control"}, "hang@control", false, "sandbox worker hung during control command"},
        ExchangeFailureCase{{"exit_audio"},
                            "exit@process",
                            true,
                            "sandbox worker exited during audio block (code 3)"},
        ExchangeFailureCase{
            {"hang_audio"}, "hang@process", true, "sandbox worker hung during audio block"},
        ExchangeFailureCase{
            {"garbage_audio"}, "garbage@process", true, "sandbox worker hung during audio block"}),
    test::CaseName{});

} // namespace
} // namespace sorvel
