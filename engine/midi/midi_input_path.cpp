// The owner's side of MIDI input: draining the callback rings, parsing MIDI 1.0 bytes and
// SysEx, decoding UMP, publishing into rings A and B and the SysEx7 ring, panic forwarding,
// and the statistics.
#include "engine/midi/windows_midi_backend_impl.h"
#include "engine/platform/clock.h"

#include <algorithm>

namespace sorvel {

// panic_requests only grows, so the part not yet forwarded is its difference from
// panic_requests_seen: with 5 raised and 3 seen, 2 are added. Each request is therefore forwarded
// once, however often this runs.
template <class Packet>
void WindowsMidiBackend::Impl::forward_panics(MidiInputSource<Packet>& source) noexcept {
    const std::uint64_t raised = source.panic_requests.load(std::memory_order_relaxed);
    if (raised <= source.panic_requests_seen)
        return;
    // Relaxed: a count with no data behind it; the audio thread's exchange takes it whole.
    pending_panic_requests.fetch_add(raised - source.panic_requests_seen,
                                     std::memory_order_relaxed);
    source.panic_requests_seen = raised;
}

// Call once for each source being closed, since a second call would add its counters to
// closed_totals again. The panic is raised before forwarding and adding up, so it reaches both the
// pending count and the totals.
template <class Packet>
void WindowsMidiBackend::Impl::fold_closed(MidiInputSource<Packet>& source) {
    // Packets still waiting in the ring have not been through track_note, so having received
    // anything at all is enough to raise the panic.
    if (source.any_note_on() || source.callback_packets.load(std::memory_order_relaxed) > 0)
        source.panic_requests.fetch_add(1, std::memory_order_relaxed);
    forward_panics(source);
    WindowsMidiQueueStats& t = closed_totals;
    source.add_to(t);
}

// The template body is visible only in this source file; these instantiations let other files link
// to it.
template void WindowsMidiBackend::Impl::fold_closed(MidiInputSource<UmpCallbackPacket>&);
template void WindowsMidiBackend::Impl::fold_closed(MidiInputSource<WinmmCallbackPacket>&);

void WindowsMidiBackend::Impl::push_event(SpscRing<MidiInEvent, kEngineRingSlots>& ring,
                                          const MidiInEvent& e,
                                          std::atomic<std::uint64_t>& panic_requests) noexcept {
    // The lost event may be a note-off, which would leave a note sounding, so a panic is raised
    // with the drop. The count belongs to the source and goes out with its next forward_panics.
    if (!ring.try_push(e)) {
        downstream_drops.fetch_add(1, std::memory_order_relaxed);
        panic_requests.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    delivered_packets.fetch_add(1, std::memory_order_relaxed);
}

// Packs up to six data bytes into one two-word SysEx7 packet in group 0. Status is 0 for a
// complete message, 1 for a start, 2 for a continuation and 3 for an end. The bytes 7E 7F 06 with
// status 0 become 0x30037E7F and 0x06000000.
bool WindowsMidiBackend::Impl::push_sysex7(WinmmInputContext& context, std::uint8_t status,
                                           const std::uint8_t* bytes, std::uint32_t count) {
    const std::uint32_t n = std::min<std::uint32_t>(count, 6);
    std::array<std::uint32_t, 6> b{};
    for (std::uint32_t i = 0; i < n; ++i)
        b[i] = bytes[i] & 0x7Fu;
    // Both words go in or neither does, since half a packet would misalign the reader. At size
    // kEngineRingSlots - 3 two more words still fit. The consumer can only make more room, so the
    // pushes below need no check.
    if (sysex_ring.size() > kEngineRingSlots - 3) {
        downstream_drops.fetch_add(1, std::memory_order_relaxed);
        context.panic_requests.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    const std::uint32_t w0 =
        (0x3u << 28) | ((status & 0xFu) << 20) | (n << 16) | (b[0] << 8) | b[1];
    const std::uint32_t w1 = (b[2] << 24) | (b[3] << 16) | (b[4] << 8) | b[5];
    sysex_ring.try_push(w0);
    sysex_ring.try_push(w1);
    ++context.sysex_packets;
    delivered_packets.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// The SysEx state lives in the context, so a message may span several packets. Bytes are held
// until it is known whether more follow, which decides the status each piece gets.
void WindowsMidiBackend::Impl::assemble_sysex(WinmmInputContext& c,
                                              const WinmmCallbackPacket& packet) {
    auto abandon = [&c] {
        c.inside_sysex = false;
        c.sysex_continuation = false;
        c.sysex_pending_count = 0;
    };
    if (packet.error) {
        abandon();
        return;
    }
    for (std::uint32_t i = 0; i < packet.length; ++i) {
        const std::uint8_t b = packet.data[i];
        // Real-time bytes may appear inside a SysEx message and must not end it.
        if (b >= 0xF8) {
            ++c.realtime_bytes_filtered;
        } else if (b == 0xF0) {
            // A new start while a message is open means the old one was never finished; its held
            // bytes are discarded.
            if (c.inside_sysex)
                c.invalid_packets.fetch_add(1, std::memory_order_relaxed);
            c.inside_sysex = true;
            c.sysex_continuation = false;
            c.sysex_pending_count = 0;
        } else if (b == 0xF7) {
            if (!c.inside_sysex) {
                c.invalid_packets.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            // Without an earlier piece the message is complete in one packet (0); otherwise this
            // is its end (3).
            push_sysex7(c, c.sysex_continuation ? 3 : 0, c.sysex_pending.data(),
                        c.sysex_pending_count);
            abandon();
        } else if (b >= 0x80) {
            // Another status byte breaks off an open message. Outside a message such bytes, like
            // stray data bytes, are ignored.
            if (c.inside_sysex) {
                c.invalid_packets.fetch_add(1, std::memory_order_relaxed);
                abandon();
            }
        } else if (c.inside_sysex) {
            // Six held bytes are sent only when a seventh arrives, so the end packet always has
            // its last bytes. Exactly 6 bytes give one complete packet; 13 give a start with 6, a
            // continuation with 6 and an end with 1.
            if (c.sysex_pending_count == 6) {
                push_sysex7(c, c.sysex_continuation ? 2 : 1, c.sysex_pending.data(), 6);
                c.sysex_pending_count = 0;
                c.sysex_continuation = true;
            }
            c.sysex_pending[c.sysex_pending_count++] = b;
        }
    }
}

// Returns the number of packets popped, including those thrown away. With deliver false the ring
// is still emptied, so that old packets do not fill it or turn up later.
std::uint64_t WindowsMidiBackend::Impl::drain_winmm_inputs(WinmmInputContext& c, bool deliver) {
    std::uint64_t popped = 0;
    WinmmCallbackPacket packet;
    while (c.ring.try_pop(packet)) {
        ++popped;
        if (packet.length == 0 || !deliver)
            continue;
        if (packet.long_data || packet.data[0] == 0xF0) {
            assemble_sysex(c, packet);
            continue;
        }
        const std::uint8_t status = packet.data[0];
        if (status >= 0xF8) {
            ++c.realtime_bytes_filtered;
            continue;
        }
        // Channel messages go on; a leading data byte or a system common status is skipped without
        // being counted as invalid.
        if (status < 0x80 || status >= 0xF0)
            continue;
        // Program change and channel pressure (0xC0 to 0xDF) carry one data byte, the other
        // channel messages two.
        const std::uint32_t needed = status >= 0xC0 && status <= 0xDF ? 2 : 3;
        if (packet.length < needed || packet.data[1] >= 0x80 ||
            (needed == 3 && packet.data[2] >= 0x80)) {
            c.invalid_packets.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        std::uint64_t host_time = 0;
        // Mapped only after the bytes have been checked, so a malformed message leaves the
        // mapper's history untouched.
        if (!map_timestamp_to_qpc(c.mapper, packet.time_ms, qpc_now(), host_time)) {
            c.invalid_packets.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        MidiInEvent e;
        e.host_time = host_time;
        e.status = status;
        e.data1 = packet.data[1];
        e.data2 = needed == 3 ? packet.data[2] : 0;
        c.track_note(e);
        push_event(ring_a, e, c.panic_requests);
    }
    // Runs after the loop, so panics raised by drops during this drain go out in the same pass.
    forward_panics(c);
    return popped;
}

// Takes input_mutex itself, so it must not be called with that lock held.
void WindowsMidiBackend::Impl::drain_ump_inputs(std::uint64_t selected) {
    std::lock_guard lock(input_mutex);
    for (auto& context : ump_connections) {
        UmpConnectionContext& c = *context;
        UmpCallbackPacket p;
        while (c.ring.try_pop(p)) {
            // Packets of other endpoints are popped and discarded, not left in the ring, where
            // they would block the selected ones. A selected id of 0 lets everything through.
            if (selected != 0 && p.unique_id != selected)
                continue;
            const std::uint32_t mt = p.words[0] >> 28;
            if (mt == 2 || mt == 4) {
                std::uint64_t host_time = 0;
                if (!map_timestamp_to_qpc(c.mapper, p.timestamp, qpc_now(), host_time)) {
                    c.invalid_packets.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                if (mt == 4 && p.word_count < 2) {
                    c.invalid_packets.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                MidiInEvent e;
                // Types 2 and 4 that are not supported channel-voice messages are skipped without
                // an invalid count, though their stamp has already moved the mapper forward.
                if (!decode_ump_packet(p.words.data(), p.word_count, host_time, e))
                    continue;
                c.track_note(e);
                push_event(ring_b, e, c.panic_requests);
            } else if (mt == 3) {
                if (p.word_count < 2)
                    continue;
                // The same two-word room check as in push_sysex7. The words are passed on
                // unchanged, so their group and status are kept.
                if (sysex_ring.size() > kEngineRingSlots - 3) {
                    downstream_drops.fetch_add(1, std::memory_order_relaxed);
                    c.panic_requests.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                sysex_ring.try_push(p.words[0]);
                sysex_ring.try_push(p.words[1]);
                ++c.sysex_packets;
                delivered_packets.fetch_add(1, std::memory_order_relaxed);
            } else if (mt == 1 && ((p.words[0] >> 16) & 0xFF) >= 0xF8) {
                ++c.realtime_bytes_filtered;
            }
        }
        forward_panics(c);
    }
}

// Drains the open WinMM ports, then the test input, then the UMP connections. The selected id
// filters the last two only; open WinMM ports are always delivered.
void WindowsMidiBackend::Impl::service_inputs(std::uint64_t selected) {
    std::uint64_t test_packets = 0;
    {
        std::lock_guard lock(input_mutex);
        for (auto& context : winmm_inputs) {
            if (!context->handle)
                continue;
            drain_winmm_inputs(*context, true);
            for (auto& header : context->headers) {
                if (!(header.flags & sim::kMhdrDone))
                    continue;
                // The header is reset before it is handed back, because the driver may fill it
                // again as soon as it is added. If adding fails, the panic waits for the next
                // pass, as this port has already forwarded its own.
                header.bytes_recorded = 0;
                header.flags &= ~sim::kMhdrDone;
                if (sim::midi_in_add_buffer(context->handle, &header, sizeof header) !=
                    sim::kMmNoError)
                    context->count_invalid_and_panic();
            }
        }
        test_packets =
            drain_winmm_inputs(*test_input, selected == 0 || selected == kMidiTestInputId);
    }
    if (test_packets > 0) {
        {
            // Taken after input_mutex has been released, so the two locks are not nested here. The
            // count changes under state_mutex so that a waiter checking it cannot miss the wake-up
            // that follows.
            std::lock_guard lock(state_mutex);
            drain_generation += test_packets;
        }
        state_cv.notify_all();
    }
    drain_ump_inputs(selected);
}

void WindowsMidiBackend::Impl::on_message_received(UmpConnectionContext* context,
                                                   const sim::midi2::MidiMessage& message) {
    if (!context)
        return;
    // The upper limit also keeps the copy below inside the four words of the packet.
    if (message.word_count < 1 || message.word_count > 4) {
        context->count_invalid_and_panic();
        return;
    }
    UmpCallbackPacket packet;
    packet.timestamp = message.timestamp;
    packet.word_count = static_cast<std::uint8_t>(message.word_count);
    for (std::uint32_t i = 0; i < message.word_count; ++i)
        packet.words[i] = message.words[i];
    // The group is the second-highest hex digit: 0x43903C00 belongs to group 3. It is looked up
    // here so that drain_ump_inputs can filter by unique_id alone.
    packet.group = static_cast<std::uint8_t>((packet.words[0] >> 24) & 0xF);
    packet.unique_id = context->group_unique_ids[packet.group];
    context->push(packet);
}

WindowsMidiQueueStats WindowsMidiBackend::Impl::queue_stats() {
    // Held throughout so the source lists and closed_totals stay consistent while they are summed.
    // Callbacks may still raise their counters, so the snapshot is not from a single instant.
    std::lock_guard lock(input_mutex);
    WindowsMidiQueueStats s = closed_totals;
    for (const auto& c : winmm_inputs)
        c->add_to(s);
    test_input->add_to(s);
    for (const auto& c : ump_connections)
        c->add_to(s);
    // These four are kept once for the whole backend, so they are assigned after the per-source
    // sums.
    s.delivered_packets = delivered_packets.load(std::memory_order_relaxed);
    s.downstream_drops = downstream_drops.load(std::memory_order_relaxed);
    s.pending_panic_requests = pending_panic_requests.load(std::memory_order_relaxed);
    s.panic_deliveries = panic_deliveries.load(std::memory_order_relaxed);
    s.callback_capacity = 1023;
    return s;
}

// ---- public input operations ----

bool WindowsMidiBackend::pop_winmm_event(MidiInEvent& out) noexcept {
    return impl_->ring_a.try_pop(out);
}

bool WindowsMidiBackend::pop_ump_event(MidiInEvent& out) noexcept {
    return impl_->ring_b.try_pop(out);
}

// Does not wait: false means another consumer holds the ring.
bool WindowsMidiBackend::try_acquire_ring_a() noexcept {
    bool expected = false;
    // Acquire pairs with the release store in release_ring_a: the previous consumer's pops
    // (its read-index stores) happen before ours.
    return impl_->ring_a_consumer.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                                          std::memory_order_relaxed);
}

// Only the current holder may call this, or two consumers could pop at once.
void WindowsMidiBackend::release_ring_a() noexcept {
    // Release pairs with the acquire exchange in try_acquire_ring_a.
    impl_->ring_a_consumer.store(false, std::memory_order_release);
}

// SysEx from WinMM and from UMP arrives here in the same two-word form. Use an even max_words to
// keep pairs together: 3 would return one packet and the first word of the next.
std::vector<std::uint32_t> WindowsMidiBackend::drain_ump_input_sysex(std::uint64_t max_words) {
    std::vector<std::uint32_t> words;
    // Reserves no more than is waiting, so a very large max_words does not cause a large
    // allocation.
    words.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(max_words, impl_->sysex_ring.size())));
    std::uint32_t w = 0;
    while (words.size() < max_words && impl_->sysex_ring.try_pop(w))
        words.push_back(w);
    return words;
}

// Reading and clearing happen in one step, so a request added at the same moment is returned
// either now or by the next call, never lost or returned twice.
std::uint64_t WindowsMidiBackend::take_pending_panics() noexcept {
    // Relaxed: pairs with the owner's fetch_add in forward_panics only through the value.
    const std::uint64_t n = impl_->pending_panic_requests.exchange(0, std::memory_order_relaxed);
    if (n != 0)
        impl_->panic_deliveries.fetch_add(n, std::memory_order_relaxed);
    return n;
}

WindowsMidiQueueStats WindowsMidiBackend::queue_stats() const {
    return impl_->queue_stats();
}

} // namespace sorvel
