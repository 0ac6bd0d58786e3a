#include "engine/core/callback_telemetry.h"

#include <algorithm>
#include <bit>

namespace sorvel {
namespace {

enum Word : std::size_t {
    kSteadyTime,
    kFrameCount,
    kSampleRate,
    kInterArrival,
    kExpectedPeriod,
    kStatusFlags,
    kTimeInfoValid,
    kAdcTime,
    kCurrentTime,
    kDacTime,
    kGraphLocked,
    kWindowSeq,
    kOperationId,
};

std::uint64_t bits(double v) noexcept {
    return std::bit_cast<std::uint64_t>(v);
}

double real(std::uint64_t w) noexcept {
    return std::bit_cast<double>(w);
}

} // namespace

std::uint64_t CallbackTelemetryRing::write(const CallbackTelemetry& r) noexcept {
    // Only this thread writes count_, so a relaxed load reads its own last store.
    const std::uint64_t s = count_.load(std::memory_order_relaxed) + 1;
    Slot& slot = slots_[s % kSlots];
    // Sequence 0 marks the slot as being written. The release fence orders this store before
    // the field stores below; it pairs with the acquire fence in read_slot, so a reader that
    // copied any new field then sees a sequence other than the one it wanted.
    slot.seq.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    auto put = [&slot](Word w, std::uint64_t v) {
        slot.words[w].store(v, std::memory_order_relaxed);
    };
    put(kSteadyTime, r.steady_time_ns);
    put(kFrameCount, r.frame_count);
    put(kSampleRate, bits(r.sample_rate));
    put(kInterArrival, bits(r.inter_arrival_us));
    put(kExpectedPeriod, bits(r.expected_period_us));
    put(kStatusFlags, r.status_flags);
    put(kTimeInfoValid, r.time_info_valid ? 1u : 0u);
    put(kAdcTime, bits(r.input_buffer_adc_time));
    put(kCurrentTime, bits(r.current_time));
    put(kDacTime, bits(r.output_buffer_dac_time));
    put(kGraphLocked, r.graph_locked ? 1u : 0u);
    put(kWindowSeq, r.graph_window_seq);
    put(kOperationId, r.operation_id);
    // Release pairs with the acquire load of the slot's sequence in read_slot: a reader that
    // sees s sees every field written above.
    slot.seq.store(s, std::memory_order_release);
    // Release pairs with the acquire load in count(): a reader that sees s finds slot s
    // published (or already overwritten by a later record).
    count_.store(s, std::memory_order_release);
    return s;
}

bool CallbackTelemetryRing::read_slot(std::uint64_t s, CallbackTelemetry& out) const noexcept {
    const Slot& slot = slots_[s % kSlots];
    // Acquire pairs with the writer's release store of the sequence.
    if (slot.seq.load(std::memory_order_acquire) != s)
        return false;
    auto get = [&slot](Word w) { return slot.words[w].load(std::memory_order_relaxed); };
    out.seq = s;
    out.steady_time_ns = get(kSteadyTime);
    out.frame_count = static_cast<std::uint32_t>(get(kFrameCount));
    out.sample_rate = real(get(kSampleRate));
    out.inter_arrival_us = real(get(kInterArrival));
    out.expected_period_us = real(get(kExpectedPeriod));
    out.status_flags = get(kStatusFlags);
    out.time_info_valid = get(kTimeInfoValid) != 0;
    out.input_buffer_adc_time = real(get(kAdcTime));
    out.current_time = real(get(kCurrentTime));
    out.output_buffer_dac_time = real(get(kDacTime));
    out.graph_locked = get(kGraphLocked) != 0;
    out.graph_window_seq = get(kWindowSeq);
    out.operation_id = get(kOperationId);
    // Acquire fence pairs with the writer's release fence after it cleared the sequence: if
    // any field above came from a later write, the load below sees 0 or a later sequence.
    std::atomic_thread_fence(std::memory_order_acquire);
    return slot.seq.load(std::memory_order_relaxed) == s;
}

void CallbackTelemetryRing::read_since(std::uint64_t since_seq,
                                       std::vector<CallbackTelemetry>& out) const {
    const std::uint64_t last = count();
    if (last <= since_seq)
        return;
    const std::uint64_t oldest = last > kSlots ? last - (kSlots - 1) : 1;
    const std::uint64_t first = std::max(since_seq + 1, oldest);
    out.reserve(out.size() + static_cast<std::size_t>(last - first + 1));
    CallbackTelemetry record;
    for (std::uint64_t s = first; s <= last; ++s)
        if (read_slot(s, record))
            out.push_back(record);
}

} // namespace sorvel
