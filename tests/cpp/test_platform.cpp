/*
 * Exercises the thin layer between the engine and Linux: clock, thread names and roles, scheduling
 * priority, floating-point mode, memory, processor counts, text conversion and thread
 * cancellation. Many of these change state that belongs to the calling thread, so tests either run
 * on a short-lived thread or use a scope object and check that the earlier state returns. Where
 * the result depends on the machine, the expectation is taken from the system itself or accepts
 * both outcomes.
 */
#include "engine/platform/clock.h"
#include "engine/platform/cpu_info.h"
#include "engine/platform/fp_mode.h"
#include "engine/platform/memory.h"
#include "engine/platform/mmcss.h"
#include "engine/platform/text.h"
#include "engine/platform/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace sorvel {
namespace {

TEST(Clock, CountsHundredNanosecondTicks) {
    EXPECT_EQ(qpc_frequency(), 10'000'000u);
    EXPECT_DOUBLE_EQ(qpc_microseconds_per_tick(), 0.1);
    const std::uint64_t a = qpc_now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::uint64_t b = qpc_now();
    EXPECT_GT(a, 0u);
    // Ten million ticks per second make 2 ms equal to 20,000 ticks. There is no upper bound, as a
    // sleep may last longer than asked.
    EXPECT_GE(b - a, 20'000u); // at least 2 ms
}

// Linux stores at most 15 bytes of a thread name plus the terminator, so the full name has to be
// kept separately. The name is set on a thread of its own, which leaves the test runner's name
// alone.
TEST(ThreadName, KeepsFullNameAndCutsOsNameAtFifteenBytes) {
    std::string os_name, full_name;
    std::thread([&] {
        set_current_thread_name("sorvel-graph-worker-12");
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        os_name = buf;
        full_name = current_thread_name();
    }).join();
    EXPECT_EQ(os_name, "sorvel-graph-wo");
    EXPECT_EQ(full_name, "sorvel-graph-worker-12");
}

TEST(ThreadName, NeverSplitsAUtf8Character) {
    std::string os_name;
    std::thread([&] {
        // Fourteen letters come first, so the two bytes of the last character are numbers 15 and
        // 16. A plain cut at 15 would leave a lone 0xC3; the whole character is dropped instead.
        // The x after \xA9 also ends the escape, which a hex digit there would extend.
        set_current_thread_name("abcdefghijklmn\xC3\xA9xyz"); // 'é' straddles byte 15
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        os_name = buf;
    }).join();
    EXPECT_EQ(os_name, "abcdefghijklmn");
}

TEST(ThreadRole, ScopesNest) {
    EXPECT_EQ(current_thread_role(), ThreadRole::Unknown);
    {
        ScopedThreadRole audio(ThreadRole::Audio);
        EXPECT_TRUE(is_realtime_role(current_thread_role()));
        {
            ScopedThreadRole control(ThreadRole::Control);
            EXPECT_FALSE(is_realtime_role(current_thread_role()));
        }
        // Leaving the inner scope brings back the enclosing role, not Unknown.
        EXPECT_EQ(current_thread_role(), ThreadRole::Audio);
    }
    EXPECT_EQ(current_thread_role(), ThreadRole::Unknown);
    EXPECT_NE(current_thread_id(), 0u);
}

TEST(Mmcss, JoinAlwaysSucceedsAndRaiseIsBestEffort) {
    // A raised priority applies to the calling thread, so the registration lives on one that ends
    // with the test.
    std::thread([] {
        MmcssRegistration r = mmcss_join_task("Pro Audio", MmcssPriority::High);
        EXPECT_TRUE(r.registered);
        EXPECT_NE(r.handle, 0u);
        // Real-time scheduling usually needs a privilege or a resource limit, so both outcomes are
        // valid as long as the reported policy agrees.
        if (r.priority_raised) {
            EXPECT_EQ(r.scheduler_policy, SCHED_FIFO);
        } else {
            EXPECT_NE(r.scheduler_policy, SCHED_FIFO); // reported as it really is
        }
        EXPECT_TRUE(mmcss_revert(r));
        // The first revert used up the registration, so a second one reports false.
        EXPECT_FALSE(mmcss_revert(r));
    }).join();
}

TEST(Mmcss, MissingLibraryHookFailsRegistration) {
    mmcss_set_library_missing_for_test(true);
    MmcssRegistration r = mmcss_join_task("Pro Audio", MmcssPriority::High);
    // Switched back before the expectations, so a failing one cannot leave the hook set for later
    // tests.
    mmcss_set_library_missing_for_test(false);
    EXPECT_FALSE(r.registered);
    EXPECT_EQ(r.handle, 0u);
    EXPECT_FALSE(mmcss_revert(r));
}

TEST(FpMode, ScopeSetsAndRestoresFlushToZero) {
    const std::uint32_t before = read_mxcsr();
    {
        ScopedFlushDenormals ftz;
        const std::uint32_t inside = read_mxcsr();
        EXPECT_EQ(inside & kMxcsrFlushToZero, kMxcsrFlushToZero);
        EXPECT_EQ(inside & kMxcsrDenormalsAreZero, kMxcsrDenormalsAreZero);
        // Volatile keeps the compiler from working out the product in advance, where the
        // processor's mode would have no effect. The product is about 1e-41, which a float can
        // otherwise hold as a denormal.
        volatile float tiny = 1e-38f;
        volatile float r = tiny * 1e-3f; // a denormal result flushes to zero
        EXPECT_EQ(r, 0.0f);
    }
    EXPECT_EQ(read_mxcsr(), before);
}

TEST(Memory, AlignedAndDirectAllocations) {
    // Size 0 must still give a pointer that can be freed, and 1, 63 and 4097 are not multiples of
    // the alignment.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{4097}}) {
        void* p = aligned_alloc_64(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
        aligned_free_64(p);
    }
    // Rounding this size up to a multiple of 64 would wrap around to a small number, so the
    // request has to be refused.
    EXPECT_EQ(aligned_alloc_64(static_cast<std::size_t>(-1)), nullptr);
    auto arr = make_aligned_array<float>(100);
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr[99], 0.0f);
    // The count fits in size_t but the count times eight bytes does not, so the result must be
    // empty.
    EXPECT_FALSE(make_aligned_array<double>(static_cast<std::size_t>(-1) / 4));

    auto* v = static_cast<unsigned char*>(virtual_alloc(1 << 20));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[0], 0);
    // Writing the last byte checks that the full 1 MiB is mapped, not just its start.
    v[(1 << 20) - 1] = 7;
    virtual_free(v);
    virtual_free(nullptr);
}

TEST(CpuInfo, CountsAreCappedByAffinity) {
    const int logical = count_logical_processors();
    const int physical = count_physical_cores();
    EXPECT_GE(physical, 1);
    EXPECT_LE(physical, logical);
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // The expected count comes from the affinity mask, so the test also holds where the process is
    // confined to some of the processors.
    EXPECT_EQ(logical, CPU_COUNT(&set));
}

struct Utf8Case {
    const char* name;
    std::string utf8;
    std::u16string utf16; // empty: invalid
    // GoogleTest finds this by argument lookup and prints the row's name instead of its raw,
    // partly invalid bytes.
    friend void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }
};

class Utf8ToWide : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToWide, ConvertsStrictly) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(utf8_to_wide(c.utf8), c.utf16);
    // An empty result also stands for rejected input, whose original bytes cannot be recovered, so
    // the way back is checked for non-empty results.
    if (!c.utf16.empty()) {
        EXPECT_EQ(wide_to_utf8(c.utf16), c.utf8);
    }
}

// The four-byte row becomes the surrogate pair D83C DFB9. The rejected rows include a slash
// spelled in two bytes (C0 AF), the surrogate D800 (ED A0 80) and 0x110000, one past the last code
// point. Rejection covers the whole string: the valid "a" before a stray 0x80 is not returned.
INSTANTIATE_TEST_SUITE_P(Table, Utf8ToWide,
                         ::testing::Values(Utf8Case{"ascii", "Kick 01.wav", u"Kick 01.wav"},
                                           Utf8Case{"two_byte", "caf\xC3\xA9", u"caf\u00E9"},
                                           Utf8Case{"three_byte", "\xE2\x82\xAC", u"\u20AC"},
                                           Utf8Case{"four_byte", "\xF0\x9F\x8E\xB9", u"\U0001F3B9"},
                                           Utf8Case{"empty", "", u""},
                                           Utf8Case{"lone_continuation", "a\x80", u""},
                                           Utf8Case{"truncated", "\xE2\x82", u""},
                                           Utf8Case{"overlong", "\xC0\xAF", u""},
                                           Utf8Case{"encoded_surrogate", "\xED\xA0\x80", u""},
                                           Utf8Case{"beyond_unicode", "\xF4\x90\x80\x80", u""}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(WideToUtf8, RejectsUnpairedSurrogates) {
    const char16_t high_alone[] = {u'a', 0xD83C, u'b', 0};
    const char16_t low_alone[] = {0xDFB9, 0};
    // Here the high half is followed directly by the terminator, which must count as a missing low
    // half and not be skipped.
    const char16_t at_end[] = {u'x', 0xD83C, 0};
    EXPECT_EQ(utf8_from_wide(high_alone), "");
    EXPECT_EQ(utf8_from_wide(low_alone), "");
    EXPECT_EQ(utf8_from_wide(at_end), "");
    EXPECT_EQ(utf8_from_wide(nullptr), "");
    EXPECT_EQ(utf8_from_wide(u"Speakers"), "Speakers");
}

TEST(Paths, ExtendedFormsRoundTrip) {
    EXPECT_EQ(utf8_to_extended_path("/opt/vst3/Synth.vst3"), u"/opt/vst3/Synth.vst3");
    EXPECT_EQ(extended_path_to_utf8(u"/opt/vst3/Synth.vst3"), "/opt/vst3/Synth.vst3");
    // The extended prefix is removed on the way back to UTF-8, and the UNC form regains its two
    // leading backslashes. Paths without a prefix pass through unchanged.
    EXPECT_EQ(extended_path_to_utf8(u"\\\\?\\C:\\x"), "C:\\x");
    EXPECT_EQ(extended_path_to_utf8(u"\\\\?\\UNC\\srv\\share"), "\\\\srv\\share");
    EXPECT_FALSE(open_file_utf8("/nonexistent/dir/file.wav", "rb"));
}

// What pthread_cancel does to a thread it finds asynchronously cancellable: it sends the thread
// the C library's cancellation signal (the first real-time signal, which SIGRTMIN leaves to the
// library). One sent just before the thread held off its cancellation arrives inside the
// hold-off; here the thread sends it to itself there. The library handles the signal from its
// first pthread_cancel on (install_cancellation_handling).
void install_cancellation_handling() {
    pthread_t waiter{};
    ASSERT_EQ(::pthread_create(
                  &waiter, nullptr,
                  [](void*) -> void* {
                      ::pause(); // a cancellation point
                      return nullptr;
                  },
                  nullptr),
              0);
    ::pthread_cancel(waiter);
    ::pthread_join(waiter, nullptr);
}

void cancellation_signal_arrives() {
    // Sent by a direct system call, because glibc's pthread_kill refuses this signal. The call
    // addresses one thread, so it takes both the process id and the kernel's thread id.
    constexpr int kCancellationSignal = 32;
    ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), kCancellationSignal);
}

// Catches a hold-off that only disabled the cancellation: the signal still acted on the
// asynchronous thread and unwound it half-way through the work (out of the wait of the relay of
// PortAudio's JACK shutdown handler on libjack's thread, where ASan's runtime failed its own
// check).
TEST(CancellationHeldOff, ASignalAlreadyOnItsWayActsOnlyOnceTheWorkIsDone) {
    struct Seen {
        std::atomic<bool> work_done{false};
        std::atomic<bool> went_on{false};
    } seen;
    // Has to come first: without a handler in place, the default action of a real-time signal
    // would end the whole process.
    install_cancellation_handling();
    pthread_t thread{};
    ASSERT_EQ(::pthread_create(
                  &thread, nullptr,
                  [](void* arg) -> void* {
                      auto* s = static_cast<Seen*>(arg);
                      // As libjack's threads are.
                      ::pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
                      run_with_cancellation_held_off([s] {
                          cancellation_signal_arrives();
                          // Sleeping is a cancellation point, so a cancellation that was merely
                          // postponed for asynchronous delivery would still get its chance to act
                          // before work_done is set.
                          std::this_thread::sleep_for(std::chrono::milliseconds(20));
                          s->work_done.store(true);
                      });
                      s->went_on.store(true); // never: the cancellation acts as the hold-off ends
                      return nullptr;
                  },
                  &seen),
              0);
    void* result = nullptr;
    ASSERT_EQ(::pthread_join(thread, &result), 0);
    EXPECT_TRUE(seen.work_done.load()) << "the cancellation acted inside the work";
    EXPECT_FALSE(seen.went_on.load());
    // A normal return would yield nullptr, so this value shows that the thread was cancelled. No
    // pthread_cancel is aimed at it; the signal sent inside the hold-off is what ends it.
    EXPECT_EQ(result, PTHREAD_CANCELED);
}

} // namespace
} // namespace sorvel
