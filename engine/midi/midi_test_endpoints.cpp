// The backend's in-process test endpoints: injection into the built-in test input and the UMP
// test destination with its capture ring.
#include "engine/common/saturating_cast.h"
#include "engine/midi/windows_midi_backend_impl.h"
#include "engine/platform/clock.h"

#include <chrono>
#include <cstring>

namespace sorvel {

namespace {

// Upper limit on how long an injecting caller blocks when the drain does not catch up.
constexpr auto kInjectionWait = std::chrono::seconds(2);

} // namespace

std::uint32_t WindowsMidiBackend::Impl::test_input_time_ms() const noexcept {
    // Milliseconds since the test input's base. The guard keeps the unsigned subtraction from
    // wrapping and avoids dividing by zero; at 10,000,000 ticks per second, 25,000 ticks are 2.5
    // ms and give 2.
    const std::uint64_t now = qpc_now();
    const std::uint64_t base = test_input->mapper.base_qpc;
    if (now < base || counter_frequency <= 0)
        return 0;
    const double ms =
        static_cast<double>(now - base) * 1000.0 / static_cast<double>(counter_frequency);
    return static_cast<std::uint32_t>(saturating_trunc_u64(ms));
}

bool WindowsMidiBackend::inject_raw_for_test(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty() || bytes.size() > 256)
        return false;
    WinmmCallbackPacket packet;
    packet.time_ms = impl_->test_input_time_ms();
    packet.length = static_cast<std::uint16_t>(bytes.size());
    // Decides by first byte as well as by size: F0 7E F7 is long data although it has three bytes,
    // while 90 3C 64 is a short message.
    packet.long_data = bytes[0] == 0xF0 || bytes.size() > 3 ? 1 : 0;
    std::memcpy(packet.data.data(), bytes.data(), bytes.size());

    std::uint64_t target = 0;
    {
        std::lock_guard lock(impl_->state_mutex);
        // Read before the push. Read afterwards, the generation might already include this
        // packet's drain, and the wait would then be for one more that may not come.
        target = impl_->drain_generation + 1;
    }
    {
        // The input lock keeps concurrent injectors (and the burst) off the ring's one
        // producer side.
        std::lock_guard lock(impl_->input_mutex);
        if (!impl_->test_input->push(packet))
            return false;
    }
    impl_->state_cv.notify_all();
    std::unique_lock lock(impl_->state_mutex);
    const bool reached = impl_->state_cv.wait_for(
        lock, kInjectionWait, [&] { return impl_->drain_generation >= target || impl_->stopped; });
    // False after a timeout or a stop does not mean the packet was refused: it was pushed and may
    // still be drained later.
    return reached && !impl_->stopped && impl_->drain_generation >= target;
}

WindowsMidiQueueStats WindowsMidiBackend::inject_burst_for_test(std::uint64_t packets) {
    WinmmCallbackPacket packet;
    packet.time_ms = impl_->test_input_time_ms();
    packet.length = 3;
    packet.data[0] = 0x90;
    packet.data[1] = 0x3C;
    packet.data[2] = 0x64;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(impl_->state_mutex);
        generation = impl_->drain_generation;
    }
    std::uint64_t stored = 0;
    {
        std::lock_guard lock(impl_->input_mutex);
        for (std::uint64_t i = 0; i < packets; ++i)
            stored += impl_->test_input->push(packet) ? 1 : 0;
    }
    impl_->state_cv.notify_all();
    if (stored > 0) {
        std::unique_lock lock(impl_->state_mutex);
        // The outcome of the wait is ignored, so after a timeout or a stop the statistics are
        // returned as they stand.
        impl_->state_cv.wait_for(lock, kInjectionWait, [&] {
            return impl_->drain_generation >= generation + stored || impl_->stopped;
        });
    }
    return queue_stats();
}

std::uint64_t WindowsMidiBackend::create_ump_test_destination(const std::string& name) {
    impl_->out.capture.discard_all();
    {
        std::lock_guard lock(impl_->state_mutex);
        // The generation moves only when the destination goes from inactive to active; creating it
        // again while active changes the name and empties the capture, and returns the same id.
        if (!impl_->test_destination_active)
            ++impl_->test_destination_generation;
        impl_->test_destination_active = true;
        impl_->test_destination_name = name.empty() ? "Sorvel UMP Sink" : name;
    }
    impl_->state_cv.notify_all();
    return kMidiTestOutputId;
}

void WindowsMidiBackend::destroy_ump_test_destinations() {
    {
        std::lock_guard lock(impl_->state_mutex);
        impl_->test_destination_active = false;
        ++impl_->test_destination_generation;
        // A selection that pointed at the test destination is reset to 0 under the same lock, so
        // no holder of state_mutex sees it selected but inactive.
        if (impl_->selected_output == kMidiTestOutputId)
            impl_->selected_output = 0;
    }
    impl_->out.capture.discard_all();
    impl_->state_cv.notify_all();
}

std::vector<CapturedUmpPacket> WindowsMidiBackend::drain_ump_test_capture() {
    std::vector<CapturedUmpPacket> packets;
    packets.reserve(static_cast<std::size_t>(impl_->out.capture.size()));
    CapturedUmpPacket p;
    // Pops until the ring is empty, so packets captured during the loop are returned too; the
    // reserved size is only a first estimate.
    while (impl_->out.capture.try_pop(p))
        packets.push_back(p);
    return packets;
}

std::vector<std::uint32_t> WindowsMidiBackend::drain_ump_test_capture_words() {
    std::vector<std::uint32_t> words;
    for (const CapturedUmpPacket& p : drain_ump_test_capture())
        words.insert(words.end(), p.words.begin(), p.words.begin() + p.word_count);
    return words;
}

} // namespace sorvel
