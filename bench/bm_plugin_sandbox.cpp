// Round trip of one audio block through the plug-in sandbox (host, shared region, events,
// the test worker process echoing the block) against a raw shared-memory ping-pong between
// two processes that moves the same bytes with the same wake-ups and nothing else. Each
// iteration is one block; the p50_us and p99_us counters are percentiles of the iterations.
#include "engine/platform/thread.h"
#include "engine/sandbox/plugin_sandbox_host.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void report(benchmark::State& s, std::vector<double>& us) {
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    s.counters["p50_us"] = us[us.size() / 2];
    s.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The baseline: one shared page set, a request and a response sequence, two eventfds.
struct PingPong {
    static constexpr std::size_t kMaxFrames = 4096;
    struct Shared {
        std::atomic<std::int64_t> request{0};
        std::atomic<std::int64_t> response{0};
        std::int32_t frames = 0;
        std::int32_t quit = 0;
        float audio[2 * kMaxFrames];
    };
    Shared* shared = nullptr;
    int request_fd = -1, response_fd = -1;
    pid_t child = -1;

    PingPong() {
        void* p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return;
        shared = new (p) Shared();
        request_fd = ::eventfd(0, EFD_CLOEXEC);
        response_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        child = ::fork();
        if (child == 0)
            serve();
    }
    ~PingPong() {
        if (child > 0) {
            shared->quit = 1;
            // Release pairs with the child's acquire load of the request sequence.
            shared->request.fetch_add(1, std::memory_order_seq_cst);
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto n = ::write(request_fd, &one, sizeof one);
            int status = 0;
            ::waitpid(child, &status, 0);
        }
        ::close(request_fd);
        ::close(response_fd);
        if (shared != nullptr)
            ::munmap(shared, sizeof(Shared));
    }

    [[noreturn]] void serve() {
        std::int64_t answered = 0;
        for (;;) {
            std::uint64_t count;
            if (::read(request_fd, &count, sizeof count) != sizeof count)
                ::_exit(1);
            // Acquire pairs with the parent's full-barrier exchange of the request.
            const std::int64_t seq = shared->request.load(std::memory_order_acquire);
            if (seq == answered)
                continue;
            answered = seq;
            if (shared->quit != 0)
                ::_exit(0);
            for (std::int32_t i = 0; i < 2 * shared->frames; ++i)
                shared->audio[i] *= 1.0f;
            // Release pairs with the parent's acquire load of the response.
            shared->response.store(seq, std::memory_order_release);
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto n = ::write(response_fd, &one, sizeof one);
        }
    }

    bool round_trip(float* block, std::int32_t frames, std::int64_t seq) {
        std::copy_n(block, 2 * frames, shared->audio);
        shared->frames = frames;
        // Full barrier, as the sandbox publishes its request.
        shared->request.exchange(seq, std::memory_order_seq_cst);
        const std::uint64_t one = 1;
        if (::write(request_fd, &one, sizeof one) != sizeof one)
            return false;
        while (shared->response.load(std::memory_order_acquire) != seq) {
            pollfd p{response_fd, POLLIN, 0};
            if (::poll(&p, 1, 250) <= 0)
                return false;
            std::uint64_t count;
            [[maybe_unused]] const auto n = ::read(response_fd, &count, sizeof count);
        }
        std::copy_n(shared->audio, 2 * frames, block);
        return true;
    }
};

void BM_pingpong_Baseline(benchmark::State& s) {
    const auto frames = static_cast<std::int32_t>(s.range(0));
    PingPong pp;
    if (pp.child <= 0) {
        s.SkipWithError("cannot start the ping-pong child");
        return;
    }
    std::vector<float> block(2 * static_cast<std::size_t>(frames), 0.5f);
    std::vector<double> us;
    us.reserve(1 << 20);
    std::int64_t seq = 0;
    for (auto _ : s) {
        const auto t0 = Clock::now();
        if (!pp.round_trip(block.data(), frames, ++seq)) {
            s.SkipWithError("the ping-pong child stopped answering");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report(s, us);
}

void BM_sandbox_RoundTrip(benchmark::State& s) {
    const auto frames = static_cast<std::int32_t>(s.range(0));
    const fs::path worker = fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
                            "test_plugins" / "sorvel_sandbox_test_worker";
    sorvel::PluginSandboxHost host;
    if (!host.start("/bench/Echo.vst3", "echo:1", 4096, worker.string(), "", 30.0)) {
        s.SkipWithError(host.last_error().c_str());
        return;
    }
    sorvel::ScopedThreadRole role(sorvel::ThreadRole::Audio);
    std::vector<float> block(2 * static_cast<std::size_t>(frames), 0.5f);
    std::vector<double> us;
    us.reserve(1 << 20);
    for (auto _ : s) {
        const auto t0 = Clock::now();
        if (!host.process_block(block.data(), frames, 0.25)) {
            s.SkipWithError(host.last_error().c_str());
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report(s, us);
}

BENCHMARK(BM_pingpong_Baseline)->Arg(64)->Arg(256);
BENCHMARK(BM_sandbox_RoundTrip)->Arg(64)->Arg(256);

} // namespace

BENCHMARK_MAIN();
