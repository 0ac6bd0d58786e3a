/*
 * Measures how long each audio graph block would take if only its longest dependency chain
 * counted, next to its summed node time and the graph time the caller passes in. Slots are first
 * classified from the live source ids, then arm() clears the results and opens the gate. Each
 * block runs begin_block, node_finished for its nodes, then end_block or abort_block. Nodes pass
 * their finish times downstream through finish_ticks_, and end_block folds the open_ totals into
 * histograms, sums and an optional trace that report() and trace() read. The armed_ and measuring_
 * flags keep arming from clearing data that a block is still writing.
 */
#include "engine/graph/critical_path_profiler.h"

#include "engine/graph/graph_chain.h"
#include "engine/platform/clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <thread>

namespace sorvel {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Relaxed compare-and-swap maximum: values are statistics, or finish times whose ordering
// comes from the scheduler (a node runs only after its predecessors finished).
void raise_to(std::atomic<std::uint64_t>& maximum, std::uint64_t value) noexcept {
    std::uint64_t seen = maximum.load(std::memory_order_relaxed);
    // A failed exchange reloads seen with the current maximum, so the loop ends as soon as another
    // thread has stored an equal or larger value.
    while (seen < value && !maximum.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

void add(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) noexcept {
    counter.fetch_add(n, std::memory_order_relaxed);
}

std::uint64_t load(const std::atomic<std::uint64_t>& counter) noexcept {
    return counter.load(std::memory_order_relaxed);
}

// Microseconds to whole nanoseconds: 0 when not positive (or not a number), saturated at the
// top of the range.
std::uint64_t to_ns(double us) noexcept {
    if (!(us > 0.0))
        return 0;
    // The limit of 1.8e19 lies just below 2^64 (about 1.845e19), so the cast only sees values that
    // fit; infinity saturates as well.
    const double ns = us * 1000.0;
    return ns >= 1.8e19 ? kMaxU64 : static_cast<std::uint64_t>(ns);
}

double mean_us(std::uint64_t sum_ns, std::uint64_t count) noexcept {
    // Sum in nanoseconds, result in microseconds: 3000 ns over 2 samples gives 1.5. A count of
    // zero gives 0 instead of a division by zero.
    return count == 0 ? 0.0 : static_cast<double>(sum_ns) / (static_cast<double>(count) * 1000.0);
}

} // namespace

// Polls with a yield between checks and returns false on timeout. The flag is tested before the
// clock, so a flag that is already clear succeeds even with ms 0.
bool wait_until_flag_clear(const std::atomic<std::uint8_t>& flag, std::uint32_t ms) noexcept {
    const auto start = std::chrono::steady_clock::now();
    // Sequentially consistent: pairs with the flag's stores in begin_block and end_block.
    while (flag.load(std::memory_order_seq_cst) != 0) {
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(ms))
            return false;
        std::this_thread::yield();
    }
    return true;
}

// The stores are separate, so a sample added meanwhile could be half erased; arm() calls this only
// after disarm() has seen the open block finish.
void CriticalPathProfiler::Histogram::clear() noexcept {
    for (auto& bin : bins)
        bin.store(0, std::memory_order_relaxed);
    count.store(0, std::memory_order_relaxed);
    sum_ns.store(0, std::memory_order_relaxed);
    max_ns.store(0, std::memory_order_relaxed);
}

CriticalPathProfiler::CriticalPathProfiler() = default;
CriticalPathProfiler::~CriticalPathProfiler() = default;

void CriticalPathProfiler::add_histogram_sample(Histogram& h, double us) noexcept {
    const double scaled = us * 0.0625;
    // Bins are 16 us wide: 40 us scales to 2.5 and lands in bin 2. Times from 16384 us up,
    // negative values and NaN all go to bin 1024, and the range test comes before the cast because
    // casting such values to an index would be undefined.
    const std::size_t bin = us >= 0.0 && scaled < 1024.0 ? static_cast<std::size_t>(scaled) : 1024;
    add(h.bins[bin]);
    add(h.count);
    const std::uint64_t v = to_ns(us);
    add(h.sum_ns, v);
    raise_to(h.max_ns, v);
}

// Walks the bins until the running count reaches the rank of the quantile and returns that bin's
// upper edge, so the result can exceed the recorded maximum. With 3 samples and q 0.5 the rank is
// ceil(1.5) = 2.
double CriticalPathProfiler::percentile_us(const Histogram& h, double q) noexcept {
    const std::uint64_t count = load(h.count);
    if (count == 0)
        return 0.0;
    auto target = static_cast<std::uint64_t>(std::ceil(static_cast<double>(count) * q));
    // Rank 0 would be met by an empty first bin, so the lowest rank is the first sample.
    if (target == 0)
        target = 1;
    std::uint64_t running = 0;
    for (int i = 0; i < kBins - 1; ++i) {
        running += load(h.bins[i]);
        if (running >= target)
            return (i + 1) * kBucketUs;
    }
    // The rank falls in the overflow bin, which has no upper edge; the result is the lower limit
    // of that bin, and max_ns holds the real extreme.
    return 16384.0;
}

std::uint64_t CriticalPathProfiler::ticks_to_ns(std::uint64_t ticks) const noexcept {
    return to_ns(static_cast<double>(ticks) * qpc_microseconds_per_tick());
}

// Sorted because classify_slots looks ids up by binary search, and free of duplicates so the count
// is of distinct ids. Slots keep their old class until classify_slots runs again.
void CriticalPathProfiler::set_live_sources(std::vector<std::uint32_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    live_sources_ = std::move(ids);
    live_source_count_.store(live_sources_.size(), std::memory_order_relaxed);
}

// Marks each slot that is a live source or is reached from one; a node fed by both live and other
// inputs counts as live. The arrays may be replaced here without waiting for measuring_, so no
// block may be open.
void CriticalPathProfiler::classify_slots(const GraphChain& chain) {
    const auto& nodes = chain.nodes();
    const std::uint64_t n = nodes.size();
    if (load(capacity_) < n) {
        finish_ticks_.reset(new std::atomic<std::uint64_t>[n]());
        live_class_.reset(new std::atomic<std::uint8_t>[n]());
        capacity_.store(n, std::memory_order_relaxed);
    }
    // begin_block compares the generation and slot count with the block's own, so a block of a
    // changed graph is skipped until its chain has been classified.
    classified_generation_.store(chain.generation(), std::memory_order_relaxed);
    classified_slots_.store(n, std::memory_order_relaxed);
    live_only_slots_.store(0, std::memory_order_relaxed);
    if (n == 0)
        return;
    const std::uint64_t capacity = load(capacity_);
    for (std::uint64_t i = 0; i < capacity; ++i)
        live_class_[i].store(0, std::memory_order_relaxed);
    const auto& downstream = chain.downstream();
    std::uint64_t live_only = 0;
    // A single forward pass carries the mark along a whole chain only if downstream slots have
    // higher indices than their predecessors. With 0 -> 1 -> 2 and slot 0 live, visiting 0 marks
    // 1, visiting 1 marks 2, and live_only ends at 3.
    for (std::uint64_t i = 0; i < n; ++i) {
        const bool live = live_class_[i].load(std::memory_order_relaxed) != 0 ||
                          std::binary_search(live_sources_.begin(), live_sources_.end(),
                                             static_cast<std::uint32_t>(nodes[i].node_id));
        if (!live)
            continue;
        live_class_[i].store(1, std::memory_order_relaxed);
        ++live_only;
        const auto first = static_cast<std::size_t>(nodes[i].first_downstream);
        for (std::int32_t k = 0; k < nodes[i].downstream_count; ++k) {
            const std::uint32_t d = downstream[first + k];
            if (d < n)
                live_class_[d].store(1, std::memory_order_relaxed);
        }
    }
    live_only_slots_.store(live_only, std::memory_order_relaxed);
}

bool CriticalPathProfiler::disarm() noexcept {
    // Sequentially consistent store before reading measuring: a block either sees armed
    // clear or is waited for (see begin_block).
    armed_.store(0, std::memory_order_seq_cst);
    // On a timeout this returns false, but armed_ stays clear, so no further block starts
    // measuring.
    return wait_until_flag_clear(measuring_, kArmWaitMs);
}

bool CriticalPathProfiler::arm(std::uint64_t trace_capacity) {
    // Keeps trace() from copying samples while the array is replaced below.
    const std::lock_guard<std::mutex> hold(trace_lock_);
    // If a block is still open after the wait, nothing is cleared, because that block may still
    // write its results.
    if (!disarm())
        return false;
    cp_.clear();
    total_.clear();
    graph_.clear();
    for (auto* counter : {&ahead_sum_ns_, &live_sum_ns_, &blocks_measured_, &blocks_skipped_,
                          &blocks_aborted_, &parallel_blocks_})
        counter->store(0, std::memory_order_relaxed);
    trace_count_.store(0, std::memory_order_relaxed);
    trace_capacity_.store(0, std::memory_order_relaxed);
    trace_.reset();
    if (trace_capacity > 0) {
        // Rejects a capacity whose byte size would not fit size_t. This and a failed allocation
        // leave the profiler disarmed, with the statistics already cleared and no trace.
        if (trace_capacity > std::numeric_limits<std::size_t>::max() / sizeof(CriticalPathSample))
            return false;
        trace_.reset(new (std::nothrow) CriticalPathSample[trace_capacity]());
        if (!trace_)
            return false;
        trace_capacity_.store(trace_capacity, std::memory_order_relaxed);
    }
    // Set last, so a block can start measuring only once the counters and the trace are ready.
    armed_.store(1, std::memory_order_seq_cst);
    return true;
}

bool CriticalPathProfiler::begin_block(std::uint64_t steps, std::uint64_t generation,
                                       bool parallel) noexcept {
    // Measuring first, then armed, both sequentially consistent: arming clears armed and
    // then waits for measuring, so either this block sees armed clear or arming waits for it.
    const bool already_open = measuring_.exchange(1, std::memory_order_seq_cst) != 0;
    if (armed_.load(std::memory_order_seq_cst) == 0) {
        if (!already_open)
            measuring_.store(0, std::memory_order_seq_cst);
        return false;
    }
    if (already_open || steps == 0 || steps > load(capacity_) || steps != load(classified_slots_) ||
        generation != load(classified_generation_)) {
        // When an earlier block is still open the flag belongs to it and stays set; otherwise the
        // flag raised above is taken back, or the next arm() would wait for a block that does not
        // exist. Blocks refused here count as skipped, those refused while disarmed do not.
        if (!already_open)
            measuring_.store(0, std::memory_order_seq_cst);
        add(blocks_skipped_);
        return false;
    }
    // During a block each entry holds the latest finish among the slot's predecessors, so a node
    // without predecessors starts at 0.
    for (std::uint64_t s = 0; s < steps; ++s)
        finish_ticks_[s].store(0, std::memory_order_relaxed);
    for (auto* value : {&open_cp_ticks_, &open_total_ticks_, &open_ahead_ticks_, &open_live_ticks_})
        value->store(0, std::memory_order_relaxed);
    open_nodes_.store(0, std::memory_order_relaxed);
    open_slots_.store(static_cast<std::uint32_t>(steps), std::memory_order_relaxed);
    open_parallel_.store(parallel ? 1 : 0, std::memory_order_relaxed);
    return true;
}

// Must run once per executed node, and before its downstream nodes report, since they read the
// finish time pushed to them here.
void CriticalPathProfiler::node_finished(std::uint32_t slot, std::uint64_t ticks,
                                         const GraphChain& chain) noexcept {
    // Relaxed: participants run only inside a block the block thread opened before it
    // published the block to them.
    if (measuring_.load(std::memory_order_relaxed) == 0)
        return;
    const auto& nodes = chain.nodes();
    const std::uint32_t open = open_slots_.load(std::memory_order_relaxed);
    if (slot >= open || slot >= nodes.size())
        return;
    // The node could start once its slowest predecessor finished. If A (5 ticks) and B (8) both
    // feed C (4), C finishes at 8 + 4 = 12, which becomes the critical path, while the total is
    // 17.
    const std::uint64_t finish = finish_ticks_[slot].load(std::memory_order_relaxed) + ticks;
    raise_to(open_cp_ticks_, finish);
    add(open_total_ticks_, ticks);
    // Each node's ticks go to exactly one of the two sums, so together they make up the total.
    add(live_class_[slot].load(std::memory_order_relaxed) ? open_live_ticks_ : open_ahead_ticks_,
        ticks);
    open_nodes_.fetch_add(1, std::memory_order_relaxed);
    const auto& downstream = chain.downstream();
    const auto first = static_cast<std::size_t>(nodes[slot].first_downstream);
    for (std::int32_t k = 0; k < nodes[slot].downstream_count; ++k) {
        const std::uint32_t d = downstream[first + k];
        if (d < open)
            raise_to(finish_ticks_[d], finish);
    }
}

// Expects that all participants have reported, since the totals are read once. Without an open
// block it does nothing, so it may follow a refused begin_block.
void CriticalPathProfiler::end_block(std::uint64_t graph_ticks) noexcept {
    if (measuring_.load(std::memory_order_seq_cst) == 0)
        return;
    const double k = qpc_microseconds_per_tick();
    add_histogram_sample(cp_, static_cast<double>(load(open_cp_ticks_)) * k);
    add_histogram_sample(total_, static_cast<double>(load(open_total_ticks_)) * k);
    add_histogram_sample(graph_, static_cast<double>(graph_ticks) * k);
    add(ahead_sum_ns_, ticks_to_ns(load(open_ahead_ticks_)));
    add(live_sum_ns_, ticks_to_ns(load(open_live_ticks_)));
    // Load and store are separate steps, which relies on one thread at a time ending blocks.
    // Numbering starts at 0 after arm() and goes on when the trace is full.
    const std::uint64_t sequence = load(blocks_measured_);
    blocks_measured_.store(sequence + 1, std::memory_order_relaxed);
    const bool parallel = open_parallel_.load(std::memory_order_relaxed) != 0;
    if (parallel)
        add(parallel_blocks_);
    const std::uint64_t count = load(trace_count_);
    // A full trace keeps its earliest samples and drops later ones; the histograms still receive
    // them.
    if (trace_ && count < load(trace_capacity_)) {
        CriticalPathSample& sample = trace_[count];
        sample.sequence = sequence;
        sample.graph_us = static_cast<float>(static_cast<double>(graph_ticks) * k);
        sample.total_us = static_cast<float>(static_cast<double>(load(open_total_ticks_)) * k);
        sample.cp_us = static_cast<float>(static_cast<double>(load(open_cp_ticks_)) * k);
        sample.ahead_us = static_cast<float>(static_cast<double>(load(open_ahead_ticks_)) * k);
        sample.live_us = static_cast<float>(static_cast<double>(load(open_live_ticks_)) * k);
        sample.nodes = open_nodes_.load(std::memory_order_relaxed);
        sample.flags = parallel ? kCriticalPathParallelFlag : 0;
        // Release: pairs with the acquire load in trace(); the sample is complete first.
        trace_count_.store(count + 1, std::memory_order_release);
    }
    // Last: arming waits for this before it touches any of the above.
    measuring_.store(0, std::memory_order_seq_cst);
}

void CriticalPathProfiler::abort_block() noexcept {
    if (measuring_.load(std::memory_order_seq_cst) == 0)
        return;
    // The partial totals are left as they are, because the next begin_block zeroes them.
    add(blocks_aborted_);
    measuring_.store(0, std::memory_order_seq_cst);
}

// Takes no lock, so figures read while blocks run may come from neighbouring blocks.
CriticalPathReport CriticalPathProfiler::report() const {
    CriticalPathReport r;
    r.armed = armed();
    r.est_sized = load(capacity_) != 0;
    r.generation = load(classified_generation_);
    r.blocks = load(blocks_measured_);
    r.skipped_blocks = load(blocks_skipped_);
    r.aborted_blocks = load(blocks_aborted_);
    r.parallel_blocks = load(parallel_blocks_);
    r.live_source_count = load(live_source_count_);
    r.live_only_slots = load(live_only_slots_);
    r.classified_slots = load(classified_slots_);
    // The two counts are loaded separately; the comparison keeps the unsigned subtraction from
    // wrapping if they do not match.
    r.ahead_slots =
        r.classified_slots > r.live_only_slots ? r.classified_slots - r.live_only_slots : 0;
    r.clock_resolution_us = qpc_microseconds_per_tick();
    // One count serves all the means, because end_block adds one sample to each histogram and one
    // amount to each sum per block.
    const std::uint64_t count = load(cp_.count);
    r.cp_mean_us = mean_us(load(cp_.sum_ns), count);
    r.cp_max_us = static_cast<double>(load(cp_.max_ns)) / 1000.0;
    r.cp_p50_us = percentile_us(cp_, 0.5);
    r.cp_p90_us = percentile_us(cp_, 0.9);
    r.cp_p99_us = percentile_us(cp_, 0.99);
    r.cp_p999_us = percentile_us(cp_, 0.999);
    r.total_mean_us = mean_us(load(total_.sum_ns), count);
    r.total_max_us = static_cast<double>(load(total_.max_ns)) / 1000.0;
    r.total_p50_us = percentile_us(total_, 0.5);
    r.total_p99_us = percentile_us(total_, 0.99);
    r.graph_mean_us = mean_us(load(graph_.sum_ns), count);
    r.graph_max_us = static_cast<double>(load(graph_.max_ns)) / 1000.0;
    r.graph_p50_us = percentile_us(graph_, 0.5);
    r.graph_p99_us = percentile_us(graph_, 0.99);
    r.ahead_mean_us = mean_us(load(ahead_sum_ns_), count);
    r.live_mean_us = mean_us(load(live_sum_ns_), count);
    r.histogram_bucket_us = kBucketUs;
    r.cp_overflow_blocks = load(cp_.bins[kBins - 1]);
    r.total_overflow_blocks = load(total_.bins[kBins - 1]);
    r.graph_overflow_blocks = load(graph_.bins[kBins - 1]);
    r.trace_capacity = load(trace_capacity_);
    r.trace_count = trace_count_.load(std::memory_order_acquire);
    r.trace_full = r.trace_capacity > 0 && r.trace_count >= r.trace_capacity;
    return r;
}

std::vector<CriticalPathSample> CriticalPathProfiler::trace(std::uint64_t start,
                                                            std::uint64_t count) const {
    // Holds off arm(), which frees the array, but not end_block, which only writes samples beyond
    // the published count.
    const std::lock_guard<std::mutex> hold(trace_lock_);
    // Acquire: pairs with the release store in end_block.
    const std::uint64_t available = trace_count_.load(std::memory_order_acquire);
    if (!trace_ || count == 0 || start >= available)
        return {};
    // Clamping to what is left avoids overflow in start + count: with 10 samples, start 8 and
    // count 5, the end is 10.
    const std::uint64_t end = start + std::min(count, available - start);
    return std::vector<CriticalPathSample>(trace_.get() + start, trace_.get() + end);
}

} // namespace sorvel
