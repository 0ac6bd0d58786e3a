/*
 * Checks how sample buffers are shared by key and how long they live. A key combines the file's
 * normalised path, size and time with the direction and the requested frame count, so equal
 * requests receive the same buffer and a rewritten file gets a new one. Entries don't keep
 * ordinary buffers alive: once the last holder lets go, the entry stays behind as expired until it
 * is pruned or loaded again. The tests count loader calls and compare pointers to tell sharing
 * from reloading, then repeat the pattern through whole synths and with several threads.
 */
#include "engine/sfz/shared_sample_cache.h"
#include "engine/sfz/synth.h"
#include "tests/cpp/fixtures/sfz_bank.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

namespace sorvel::sfz {
namespace {

using test::TempDir;

// Splits a key at its NUL separators.
std::vector<std::string> fields(const std::string& key) {
    // Starts with one empty field, so n separators give n + 1 fields and an empty key gives one.
    std::vector<std::string> out(1);
    for (char c : key) {
        if (c == '\0')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

// Builds a mono buffer holding value in every frame; the frame count is set once the samples are
// written.
AudioBuffer constant_buffer(float value, std::uint32_t frames) {
    AudioBuffer b;
    b.reset(1, frames);
    std::fill(b.channel(0), b.channel(0) + frames, value);
    b.set_frames(frames);
    return b;
}

class SfzSampleCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder must exist for sub/../x.wav to resolve on disk.
        std::filesystem::create_directories(dir.file("sub"));
        test::write_constant_wav(dir.file("x.wav"), 0.5f, 100);
        // Needs a file system that tells case apart; otherwise this write would replace x.wav and
        // the tests expecting two files would fail.
        test::write_constant_wav(dir.file("X.wav"), 0.25f, 100);
    }
    TempDir dir;
};

struct PathCase {
    const char* a;
    const char* b;
    bool same;
};

class SfzSampleCacheKeys : public SfzSampleCacheTest,
                           public ::testing::WithParamInterface<PathCase> {};

TEST_P(SfzSampleCacheKeys, NormalisesDotSegmentsButKeepsCaseAndBackslashes) {
    const PathCase c = GetParam();
    // Direction and length are the same for both keys, so only the file's own fields can differ.
    // The sub/x.wav pair names two files that don't exist, which leaves the path text alone to
    // separate them. The gone pair shows that dot segments are removed even when the folder is
    // absent.
    const std::string ka = SharedSampleCache::make_key(dir.file(c.a), Direction::Forward, 64);
    const std::string kb = SharedSampleCache::make_key(dir.file(c.b), Direction::Forward, 64);
    EXPECT_EQ(ka == kb, c.same) << ka << " vs " << kb;
}

INSTANTIATE_TEST_SUITE_P(Table, SfzSampleCacheKeys,
                         ::testing::Values(PathCase{"x.wav", "./x.wav", true},
                                           PathCase{"x.wav", "sub/../x.wav", true},
                                           PathCase{"x.wav", "sub//..//x.wav", true},
                                           PathCase{"x.wav", "X.wav", false},
                                           PathCase{"sub/x.wav", "sub\\x.wav", false},
                                           PathCase{"gone/a.wav", "gone/./a.wav", true}));

TEST_F(SfzSampleCacheTest, KeyHoldsPathSizeTimeDirectionAndFrames) {
    const auto f =
        fields(SharedSampleCache::make_key(dir.file("sub/../x.wav"), Direction::Reverse, 77));
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0], std::filesystem::canonical(dir.file("x.wav")).string());
    EXPECT_EQ(f[1], std::to_string(std::filesystem::file_size(dir.file("x.wav"))));
    // The time varies from run to run, so it is checked only against the 0 that a missing file
    // gives.
    EXPECT_NE(f[2], "0");
    EXPECT_EQ(f[3], "reverse");
    EXPECT_EQ(f[4], "77");

    const auto missing =
        fields(SharedSampleCache::make_key(dir.file("none.wav"), Direction::Forward, 1));
    // This is the largest 64-bit value, which std::filesystem::file_size returns on error. A
    // missing file therefore still gets a well-formed key instead of an exception.
    EXPECT_EQ(missing[1], "18446744073709551615");
    EXPECT_EQ(missing[2], "0");
    EXPECT_EQ(missing[3], "forward");
}

struct ShareCase {
    const char* name;
    Direction second_direction;
    std::uint32_t second_frames;
    bool rewrite_between;
    bool same;
};

class SfzSampleCacheSharing : public SfzSampleCacheTest,
                              public ::testing::WithParamInterface<ShareCase> {};

TEST_P(SfzSampleCacheSharing, SharesOnlyTheSameFileDirectionAndLength) {
    const ShareCase c = GetParam();
    SharedSampleCache cache;
    int loads = 0;
    // Returns 10 frames whatever length was asked for, so the OtherLength case shows that the key
    // uses the requested count, not the size of the buffer.
    auto loader = [&loads] {
        ++loads;
        return constant_buffer(0.5f, 10);
    };
    // first stays held to the end of the test. If it were dropped, its entry would expire and even
    // the Same case would load twice.
    auto first = cache.get_or_load(dir.file("x.wav"), Direction::Forward, 64, loader);
    // Going from 100 to 200 frames changes the file size, so the key changes even if the file's
    // time is too coarse to show the rewrite.
    if (c.rewrite_between)
        test::write_constant_wav(dir.file("x.wav"), 0.5f, 200); // new size
    auto second = cache.get_or_load(dir.file("x.wav"), c.second_direction, c.second_frames, loader);
    EXPECT_EQ(first == second, c.same);
    EXPECT_EQ(loads, c.same ? 1 : 2);
    // A different key adds an entry and leaves the first in place, including the one for the
    // file's earlier contents.
    EXPECT_EQ(cache.entry_count(), c.same ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SfzSampleCacheSharing,
    ::testing::Values(ShareCase{"Same", Direction::Forward, 64, false, true},
                      ShareCase{"OtherLength", Direction::Forward, 65, false, false},
                      ShareCase{"Reverse", Direction::Reverse, 64, false, false},
                      ShareCase{"Rewritten", Direction::Forward, 64, true, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SfzSampleCacheTest, ExpiredBufferIsLoadedAgainAndItsStaleEntryReplaced) {
    SharedSampleCache cache;
    int loads = 0;
    auto loader = [&loads] {
        ++loads;
        // The value is the number of the load, so reading 2.0 later proves the data came from the
        // second call.
        return constant_buffer(static_cast<float>(loads), 4);
    };
    auto a = cache.get_or_load(dir.file("x.wav"), Direction::Forward, 4, loader);
    // Drops the only owner, which frees the buffer while its entry remains.
    a.reset();
    EXPECT_EQ(cache.entry_count(), 1u); // expired but not pruned
    auto b = cache.get_or_load(dir.file("x.wav"), Direction::Forward, 4, loader);
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(b->channel(0)[0], 2.0f);
    EXPECT_EQ(cache.entry_count(), 1u);

    b.reset();
    cache.prune_expired();
    EXPECT_EQ(cache.entry_count(), 0u);
}

// A load asked to stay warm outlives its last holder (until its time runs out); a cold one
// does not. The header of a file version is known exactly while a buffer of it is held.
TEST_F(SfzSampleCacheTest, WarmLoadOutlivesItsHoldersAndKeepsItsHeaderKnown) {
    using Warmth = SharedSampleCache::Warmth;
    SharedSampleCache cache;
    const std::string version = SharedSampleCache::file_version(dir.file("x.wav"));
    // Cold has to come first: both rounds use the same key, and a buffer kept warm by an earlier
    // round would still be alive when the cold one is tested.
    for (Warmth warmth : {Warmth::Cold, Warmth::KeepWarm}) {
        const bool warm = warmth == Warmth::KeepWarm;
        SampleReader reader;
        ASSERT_TRUE(reader.open(dir.file("x.wav")));
        // Storing the result in a weak_ptr drops the returned owner at the end of this statement,
        // so afterwards only the cache itself can keep the buffer alive.
        const std::weak_ptr<const AudioBuffer> loaded =
            cache.load_shared_version(version, Direction::Forward, 100, reader, warmth);
        cache.prune_expired();
        EXPECT_EQ(loaded.expired(), !warm);
        const std::optional<SampleInfo> info = cache.held_info(version);
        // Must be an ASSERT, because info is dereferenced below in the warm round.
        ASSERT_EQ(info.has_value(), warm);
        // Covers both rounds: the same buffer when warm, null on both sides when cold.
        EXPECT_EQ(cache.find_held(version, Direction::Forward, 100), loaded.lock());
        if (warm) {
            EXPECT_EQ(info->frames, 100u);
        }
    }
}

TEST_F(SfzSampleCacheTest, FailingOrEmptyLoaderStoresNothing) {
    SharedSampleCache cache;
    // The loader's exception reaches the caller with its type intact, and the key is left without
    // an entry.
    EXPECT_THROW(cache.get_or_load(dir.file("x.wav"), Direction::Forward, 4,
                                   []() -> AudioBuffer { throw SampleLoadError("bad"); }),
                 SampleLoadError);
    // An empty std::function throws bad_function_call when invoked, and this must leave no entry
    // either.
    EXPECT_THROW(
        cache.get_or_load(dir.file("x.wav"), Direction::Forward, 4, SharedSampleCache::Loader()),
        std::bad_function_call);
    EXPECT_EQ(cache.entry_count(), 0u);
}

TEST_F(SfzSampleCacheTest, LoadSharedReadsTheRequestedFramesOfTheFile) {
    SharedSampleCache cache;
    test::write_ramp_wav(dir.file("ramp.wav"), 1000);
    SampleReader reader;
    ASSERT_TRUE(reader.open(dir.file("ramp.wav")));
    auto fwd = cache.load_shared(dir.file("ramp.wav"), Direction::Forward, 300, reader);
    // Uses the reader that has already served the forward load, so the result must not depend on
    // where that load left it.
    auto rev = cache.load_shared(dir.file("ramp.wav"), Direction::Reverse, 300, reader);
    ASSERT_EQ(fwd->frames(), 300u);
    ASSERT_EQ(rev->frames(), 300u);
    EXPECT_EQ(fwd->channel(0)[299], test::ramp_value(299, 1000));
    // A reversed buffer begins at the end of the file: its frame 0 is file frame 999, and its
    // frame 299 is 999 - 299 = 700.
    EXPECT_EQ(rev->channel(0)[0], test::ramp_value(999, 1000));
    EXPECT_EQ(rev->channel(0)[299], test::ramp_value(700, 1000));
}

TEST_F(SfzSampleCacheTest, TwoSynthsLoadingOneBankShareItsBuffers) {
    test::write_text(dir.file("bank.sfz"), "<region> sample=x.wav\n<region> sample=X.wav\n");
    Synth a, b;
    ASSERT_TRUE(a.load_file(dir.file("bank.sfz")));
    ASSERT_TRUE(b.load_file(dir.file("bank.sfz")));
    ASSERT_EQ(a.file_pool().file_count(), 2u);
    // Comparing pointers rather than samples shows that the second synth reused the first one's
    // buffers.
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(a.file_pool().file(i).preloaded, b.file_pool().file(i).preloaded);
    EXPECT_NE(a.file_pool().file(0).preloaded, a.file_pool().file(1).preloaded);
}

// Catches a buffer handed out for the wrong key, or a use after free, when threads load,
// drop and prune the same keys at once.
class SfzSampleCacheConcurrency : public SfzSampleCacheTest {};

TEST_F(SfzSampleCacheConcurrency, LoadersDroppersAndPrunersAgree) {
    SharedSampleCache cache;
    std::atomic<bool> stop{false};
    std::atomic<int> loads{0};
    auto user = [&](std::uint32_t salt) {
        for (int i = 0; i < 2000; ++i) {
            // Cycles through four keys. The salt shifts the second thread by one, so at i = 0 the
            // threads ask for 1 and 2 frames, and each key keeps being dropped by one thread while
            // the other may want it.
            const std::uint32_t frames = 1 + (i + salt) % 4;
            auto buf = cache.get_or_load(dir.file("x.wav"), Direction::Forward, frames, [&] {
                loads.fetch_add(1, std::memory_order_relaxed);
                // Value and length both equal the requested count, so a buffer from another key
                // fails the checks below.
                return constant_buffer(static_cast<float>(frames), frames);
            });
            // A failed ASSERT inside the lambda only returns from it, so the thread ends early and
            // can still be joined.
            ASSERT_EQ(buf->frames(), frames);
            ASSERT_EQ(buf->channel(0)[frames - 1], static_cast<float>(frames));
        }
    };
    std::thread pruner([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            cache.prune_expired();
            std::this_thread::yield();
        }
    });
    std::thread a(user, 0), b(user, 1);
    a.join();
    b.join();
    // Set only after both users have finished, so pruning overlaps all their loads. Relaxed order
    // is enough because the flag carries no other data and join synchronises the threads.
    stop.store(true, std::memory_order_relaxed);
    pruner.join();
    // Removes entries that expired after the pruner's last pass.
    cache.prune_expired();
    EXPECT_EQ(cache.entry_count(), 0u);
    // Each of the four keys loads at least once. The exact number depends on how the threads
    // interleave, so there is no upper bound.
    EXPECT_GE(loads.load(), 4);
}

} // namespace
} // namespace sorvel::sfz
