// Callback timing statistics (histogram bins, percentiles, deadline misses, the duration ring)
// and the telemetry ring's read-back, including readers racing the writer.
#include "engine/core/audio_stats.h"
#include "engine/core/callback_telemetry.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

// The inner braces in the tables fill the NamedCase base, which carries the case name.
struct BinCase : test::NamedCase {
    double duration_us;
    std::size_t bin;
};

class HistogramBin : public ::testing::TestWithParam<BinCase> {};

TEST_P(HistogramBin, DurationLandsInItsBin) {
    EXPECT_EQ(histogram_bin(GetParam().duration_us), GetParam().bin);
}

// Bins are 32 us wide, so 40 us falls in bin 1 and 16383.9 us in bin 511. From 512 * 32 = 16384 us
// on, everything goes to the open bin 512, even 1e12. Negative durations and NaN count in bin 0;
// NaN has no integer value, so it must be dealt with before any conversion to an index.
INSTANTIATE_TEST_SUITE_P(
    Table, HistogramBin,
    ::testing::Values(BinCase{{"zero"}, 0.0, 0}, BinCase{{"just_below_32"}, 31.999, 0},
                      BinCase{{"edge_32"}, 32.0, 1}, BinCase{{"forty"}, 40.0, 1},
                      BinCase{{"edge_64"}, 64.0, 2}, BinCase{{"last_closed_bin"}, 16383.9, 511},
                      BinCase{{"open_bin_edge"}, 16384.0, 512},
                      BinCase{{"twenty_ms"}, 20000.0, 512}, BinCase{{"huge"}, 1e12, 512},
                      BinCase{{"negative"}, -5.0, 0},
                      BinCase{{"nan"}, std::numeric_limits<double>::quiet_NaN(), 0}),
    test::CaseName{});

struct PercentileCase : test::NamedCase {
    std::uint64_t short_callbacks; // of 40 us
    std::uint64_t long_callbacks;  // of 20000 us
    // Expected percentiles in microseconds: the upper edge of the bin that is reached, or the
    // maximum for the open bin.
    double p95, p99, p999, p9999;
};

class Percentiles : public ::testing::TestWithParam<PercentileCase> {};

// Feeds two fixed durations through the statistics and reads percentiles from the resulting
// histogram. A percentile is only as fine as its bin, so 40 us is reported as 64, the upper edge
// of the bin from 32 to 64, although that is above the real maximum.
TEST_P(Percentiles, FollowTheHistogramUpperEdgesOrTheMaximum) {
    const PercentileCase& c = GetParam();
    CallbackStatistics stats;
    for (std::uint64_t i = 0; i < c.short_callbacks; ++i)
        stats.update(40.0, 256, 48000.0);
    for (std::uint64_t i = 0; i < c.long_callbacks; ++i)
        stats.update(20000.0, 256, 48000.0);
    std::array<std::uint64_t, kHistogramBins> bins{};
    const std::uint64_t total = stats.histogram(bins);
    EXPECT_EQ(total, c.short_callbacks + c.long_callbacks);
    // The open bin has no upper edge, so the percentile function needs the maximum as the answer
    // for it.
    const double max = stats.max_since_reset_us();
    EXPECT_DOUBLE_EQ(histogram_percentile(total, bins, max, 0.95), c.p95);
    EXPECT_DOUBLE_EQ(histogram_percentile(total, bins, max, 0.99), c.p99);
    EXPECT_DOUBLE_EQ(histogram_percentile(total, bins, max, 0.999), c.p999);
    EXPECT_DOUBLE_EQ(histogram_percentile(total, bins, max, 0.9999), c.p9999);
}

// With 99 short callbacks and one long one, the 95th and 99th percentiles are covered by the short
// ones and give 64. The 99.9th needs more than 99 of the 100, so it reaches the long callback and
// gives 20000. An empty histogram gives 0.
INSTANTIATE_TEST_SUITE_P(
    Table, Percentiles,
    ::testing::Values(PercentileCase{{"empty"}, 0, 0, 0.0, 0.0, 0.0, 0.0},
                      PercentileCase{{"hundred_short"}, 100, 0, 64.0, 64.0, 64.0, 64.0},
                      PercentileCase{
                          {"one_long_among_hundred"}, 99, 1, 64.0, 64.0, 20000.0, 20000.0},
                      PercentileCase{{"all_long"}, 0, 3, 20000.0, 20000.0, 20000.0, 20000.0}),
    test::CaseName{});

struct DeadlineCase : test::NamedCase {
    double duration_us;
    std::uint64_t frames;
    double rate;
    std::uint64_t misses;
};

class DeadlineMiss : public ::testing::TestWithParam<DeadlineCase> {};

// A callback misses its deadline when it takes longer than the audio it handles lasts, which is
// frames / rate.
TEST_P(DeadlineMiss, CountsCallbacksLongerThanTheirBlock) {
    CallbackStatistics stats;
    stats.update(GetParam().duration_us, GetParam().frames, GetParam().rate);
    EXPECT_EQ(stats.deadline_miss_count(), GetParam().misses);
}

// 256 frames at 48000 Hz last 5333.333 us, so the first two rows sit just on either side of the
// limit. 64 frames at 44100 Hz last about 1451.2 us, so 1452 is a miss. A rate of 0 gives no
// budget to exceed, and even 1e9 us is not counted.
INSTANTIATE_TEST_SUITE_P(
    Table, DeadlineMiss,
    ::testing::Values(DeadlineCase{{"within_256_at_48k"}, 5333.33, 256, 48000.0, 0},
                      DeadlineCase{{"over_256_at_48k"}, 5333.34, 256, 48000.0, 1},
                      DeadlineCase{{"over_64_at_44k1"}, 1452.0, 64, 44100.0, 1},
                      DeadlineCase{{"no_rate_no_budget"}, 1e9, 256, 0.0, 0}),
    test::CaseName{});

// The maximum follows the last 1024 callbacks only, the average moves by 1/1024 of each step,
// and a reset zeroes everything.
TEST(CallbackStatistics, RingMaximumAverageAndReset) {
    CallbackStatistics stats;
    stats.update(1000.0, 256, 48000.0);
    // The average starts at 0 and moves by 1/1024 of the difference, so a single 1000 us callback
    // brings it to about 0.98 and not to 1000.
    EXPECT_DOUBLE_EQ(stats.avg_us(), 1000.0 / 1024.0);
    EXPECT_DOUBLE_EQ(stats.max_us(), 1000.0);
    // Together with the first update these make 1024 entries, so the ring is exactly full and
    // still holds the 1000 us one.
    for (int i = 0; i < 1023; ++i)
        stats.update(10.0, 256, 48000.0);
    EXPECT_DOUBLE_EQ(stats.max_us(), 1000.0);
    stats.update(10.0, 256, 48000.0); // the 1000 us entry leaves the ring
    EXPECT_DOUBLE_EQ(stats.max_us(), 10.0);
    // This maximum is not tied to the ring and keeps the value until the reset.
    EXPECT_DOUBLE_EQ(stats.max_since_reset_us(), 1000.0);
    // Makes the xrun counter non-zero, so that the reset has something to clear.
    stats.count_xrun();
    stats.reset();
    std::array<std::uint64_t, kHistogramBins> bins{};
    EXPECT_EQ(stats.histogram(bins), 0u);
    EXPECT_EQ(stats.xrun_count(), 0u);
    EXPECT_DOUBLE_EQ(stats.avg_us(), 0.0);
    EXPECT_DOUBLE_EQ(stats.max_since_reset_us(), 0.0);
    // A reset that left the old 10 us entries in the ring would report 10 here.
    stats.update(7.0, 256, 48000.0);
    EXPECT_DOUBLE_EQ(stats.max_us(), 7.0);
}

// The kept maximum always equals a scan of the last 1024 durations (unwritten entries count
// as 0), for random durations and for a falling run that moves the maximum out every time.
TEST(CallbackStatistics, RingMaximumMatchesAFullScan) {
    constexpr unsigned kSeed = 1919;
    std::printf("seed %u\n", kSeed);
    std::mt19937 rng(kSeed);
    std::uniform_real_distribution<double> duration(0.0, 500.0);
    std::vector<double> values;
    for (int i = 0; i < 3000; ++i)
        values.push_back(duration(rng));
    // These values fall from 3000 to 1, all above or following larger ones, so once the run fills
    // the window its oldest entry is the maximum. Every further update then pushes the maximum out
    // and the next one has to be found.
    for (int i = 0; i < 3000; ++i)
        values.push_back(3000.0 - i);
    CallbackStatistics stats;
    // The reference model: a plain ring that starts with zeros and is scanned in full after each
    // update.
    std::vector<double> ring(kDurationRingSize, 0.0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        stats.update(values[i], 256, 48000.0);
        ring[i % kDurationRingSize] = values[i];
        // Exact comparison is intended, since the maximum has to be one of the stored values and
        // not a rounded result.
        ASSERT_EQ(stats.max_us(), *std::max_element(ring.begin(), ring.end())) << "update " << i;
    }
}

// Every field of record s is a function of s, so a reader can tell a torn record.
CallbackTelemetry record_for(std::uint64_t s) {
    // The sequence number is not set here; the ring numbers the records, and its write returns
    // that number.
    CallbackTelemetry r;
    r.steady_time_ns = s * 7;
    r.frame_count = static_cast<std::uint32_t>(s * 3);
    r.sample_rate = static_cast<double>(s) * 0.5;
    r.inter_arrival_us = static_cast<double>(s) + 0.25;
    r.expected_period_us = static_cast<double>(s) + 0.75;
    r.status_flags = s ^ 0x5555;
    // This flag follows bit 0 and graph_locked follows bit 1, so four records in a row go through
    // all combinations of the two.
    r.time_info_valid = (s & 1) != 0;
    r.input_buffer_adc_time = static_cast<double>(s) * 2.0;
    r.current_time = static_cast<double>(s) * 3.0;
    r.output_buffer_dac_time = static_cast<double>(s) * 4.0;
    r.graph_locked = (s & 2) != 0;
    r.graph_window_seq = s + 11;
    r.operation_id = s + 13;
    return r;
}

// Rebuilds the record from its own sequence number and compares the other fields. A record mixed
// from two writes fails, and so does an intact one that carries the wrong number.
bool matches(const CallbackTelemetry& r) {
    const CallbackTelemetry e = record_for(r.seq);
    return r.steady_time_ns == e.steady_time_ns && r.frame_count == e.frame_count &&
           r.sample_rate == e.sample_rate && r.inter_arrival_us == e.inter_arrival_us &&
           r.expected_period_us == e.expected_period_us && r.status_flags == e.status_flags &&
           r.time_info_valid == e.time_info_valid &&
           r.input_buffer_adc_time == e.input_buffer_adc_time && r.current_time == e.current_time &&
           r.output_buffer_dac_time == e.output_buffer_dac_time &&
           r.graph_locked == e.graph_locked && r.graph_window_seq == e.graph_window_seq &&
           r.operation_id == e.operation_id;
}

struct ReadCase : test::NamedCase {
    std::uint64_t written;
    // Exclusive: only records numbered above this are wanted, so since 7 starts at 8.
    std::uint64_t since;
    std::uint64_t first; // 0: none expected
    std::uint64_t last;
};

class TelemetryReadBack : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TelemetryReadBack, ReturnsTheRecordsStillInTheRingInOrder) {
    const ReadCase& c = GetParam();
    auto ring = std::make_unique<CallbackTelemetryRing>();
    // Numbering starts at 1, which leaves 0 free to mean "from the beginning" as a read position.
    for (std::uint64_t s = 1; s <= c.written; ++s)
        ASSERT_EQ(ring->write(record_for(s)), s);
    // The count covers all records ever written, also those already overwritten.
    EXPECT_EQ(ring->count(), c.written);
    std::vector<CallbackTelemetry> out;
    ring->read_since(c.since, out);
    // Leaves early because first and last are both 0 here and the size formula below would ask for
    // one record.
    if (c.first == 0) {
        EXPECT_TRUE(out.empty());
        return;
    }
    ASSERT_EQ(out.size(), c.last - c.first + 1);
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].seq, c.first + i);
        EXPECT_TRUE(matches(out[i])) << "record " << out[i].seq;
    }
}

// The ring keeps 4096 records. After 5000 writes the oldest one left is 5000 - 4096 + 1 = 905, and
// after 4097 it is 2. A position beyond the newest record must give nothing; an unsigned 10 - 20
// would wrap to a huge count.
INSTANTIATE_TEST_SUITE_P(
    Table, TelemetryReadBack,
    ::testing::Values(ReadCase{{"empty"}, 0, 0, 0, 0}, ReadCase{{"since_current"}, 10, 10, 0, 0},
                      ReadCase{{"since_beyond"}, 10, 20, 0, 0},
                      ReadCase{{"all_of_ten"}, 10, 0, 1, 10},
                      ReadCase{{"tail_of_ten"}, 10, 7, 8, 10},
                      ReadCase{{"exactly_full"}, 4096, 0, 1, 4096},
                      ReadCase{{"one_past_full"}, 4097, 0, 2, 4097},
                      ReadCase{{"five_thousand"}, 5000, 0, 905, 5000},
                      ReadCase{{"five_thousand_recent"}, 5000, 4990, 4991, 5000}),
    test::CaseName{});

// Readers racing the writer never get a torn or misnumbered record, and each read is in
// sequence order. Catches a sequence lock that publishes before the fields or a reader that
// keeps a slot overwritten while it copied.
TEST(CallbackTelemetryConcurrency, ReadersNeverReturnTornRecords) {
    // Enough to go round the 4096 slots about 97 times, so slots are overwritten again and again
    // while the readers copy.
    constexpr std::uint64_t kRecords = 400'000;
    std::printf("writer publishes %llu records; two readers\n",
                static_cast<unsigned long long>(kRecords));
    auto ring = std::make_unique<CallbackTelemetryRing>();
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> torn{0}, disordered{0}, read_total{0};
    std::atomic<int> readers_started{0};
    // Each reader makes at least one pass, even when a loaded machine schedules it only after
    // the writer has finished.
    auto reader = [&] {
        std::vector<CallbackTelemetry> out;
        std::uint64_t since = 0;
        readers_started.fetch_add(1, std::memory_order_relaxed);
        bool last_pass = false;
        while (!last_pass) {
            // The flag is read before the ring. If it is set, the acquire load makes all of the
            // writer's records visible, so the last pass runs over a finished ring.
            last_pass = done.load(std::memory_order_acquire);
            out.clear();
            // Steps back 100 records to read some of them again; the test avoids unsigned
            // wrap-around near the start. Because of the overlap read_total counts records more
            // than once.
            ring->read_since(since > 100 ? since - 100 : 0, out);
            std::uint64_t previous = 0;
            for (const auto& r : out) {
                if (!matches(r))
                    torn.fetch_add(1, std::memory_order_relaxed);
                // Numbers must rise within one read, but gaps are accepted. previous starts at 0
                // for each pass because passes overlap.
                if (r.seq <= previous)
                    disordered.fetch_add(1, std::memory_order_relaxed);
                previous = r.seq;
            }
            read_total.fetch_add(out.size(), std::memory_order_relaxed);
            if (!out.empty())
                since = out.back().seq;
        }
    };
    std::thread a(reader), b(reader);
    // Writing begins only when both readers are running, so that they have a chance to race it.
    while (readers_started.load(std::memory_order_relaxed) < 2)
        std::this_thread::yield();
    for (std::uint64_t s = 1; s <= kRecords; ++s)
        ring->write(record_for(s));
    // Pairs with the acquire load in the readers, and must come after the last write.
    done.store(true, std::memory_order_release);
    a.join();
    b.join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(disordered.load(), 0u);
    // Without any records read, the two checks above would pass while proving nothing.
    EXPECT_GT(read_total.load(), 0u);
    EXPECT_EQ(ring->count(), kRecords);
}

} // namespace
} // namespace sorvel
