// The MIDI output path: bounded acceptance on caller threads, the owner's due-time heap and
// the sends to the test destination, WinMM and MIDI Services.
#include "engine/common/saturating_cast.h"
#include "engine/midi/midi_winmm_inventory.h"
#include "engine/midi/windows_midi_backend_impl.h"
#include "engine/platform/clock.h"

#include <algorithm>

namespace sorvel {

namespace {

using Counter = std::atomic<std::uint64_t>;

// The counter and the steady clock are one clock (CLOCK_MONOTONIC) in different units.
constexpr std::uint64_t kNanosecondsPerTick = 1'000'000'000u / kQpcFrequency;

void bump(Counter& c, std::uint64_t n = 1) noexcept {
    c.fetch_add(n, std::memory_order_relaxed);
}

void raise_depth(std::atomic<std::uint32_t>& depth, std::uint32_t value) noexcept {
    std::uint32_t seen = depth.load(std::memory_order_relaxed);
    while (value > seen && !depth.compare_exchange_weak(seen, value, std::memory_order_relaxed))
        ;
}

// Equal due times fall back on the acceptance order; without that the heap, which is not stable,
// could swap a note on and its note off.
bool earlier(const ScheduledUmpPacket& a, const ScheduledUmpPacket& b) noexcept {
    return a.due_qpc != b.due_qpc ? a.due_qpc < b.due_qpc : a.sequence < b.sequence;
}

const WindowsMidiEndpointInfo* find_output(const std::vector<WindowsMidiEndpointInfo>& list,
                                           std::uint64_t unique_id) {
    for (const auto& r : list)
        if (r.output && r.available && r.unique_id == unique_id)
            return &r;
    return nullptr;
}

// 64-bit scaling with rounding to nearest: v in [0, max] onto [0, 127].
std::uint8_t scale_to_7(std::uint64_t v, std::uint64_t max) noexcept {
    // Half the range is added before dividing: 0x8000 of 0xFFFF gives (4161536 + 32767) / 65535 =
    // 64. The 64-bit type keeps a 32-bit value times 127 from overflowing.
    return static_cast<std::uint8_t>((v * 127 + max / 2) / max);
}

} // namespace

// Turns one packet into at most three MIDI 1.0 bytes. Types 1 and 2 already carry such bytes and
// are checked and copied; type 4 is scaled down from its higher resolution. Invalid means
// malformed, NotRepresentable means there is no MIDI 1.0 form for it here, and both leave length
// at 0.
Midi1Translation ump_to_midi1(const std::uint32_t* words, std::uint32_t word_count,
                              std::array<std::uint8_t, 3>& bytes, std::uint8_t& length) noexcept {
    length = 0;
    if (word_count == 0 || !words)
        return Midi1Translation::Invalid;
    const std::uint32_t w0 = words[0];
    const std::uint32_t mt = w0 >> 28;
    if (mt == 1 || mt == 2) {
        const auto s = static_cast<std::uint8_t>((w0 >> 16) & 0xFF);
        const std::uint32_t n = midi1_message_length(s);
        if (n == 0)
            return Midi1Translation::Invalid;
        bytes = {s, 0, 0};
        if (n >= 2)
            bytes[1] = static_cast<std::uint8_t>((w0 >> 8) & 0xFF);
        if (n == 3)
            bytes[2] = static_cast<std::uint8_t>(w0 & 0xFF);
        // Data bytes must stay below 0x80, or a receiver would take them for a status. Unused
        // bytes are 0 and pass.
        if (bytes[1] >= 0x80 || bytes[2] >= 0x80) {
            bytes = {};
            return Midi1Translation::Invalid;
        }
        length = static_cast<std::uint8_t>(n);
        return Midi1Translation::Translated;
    }
    if (mt != 4 || word_count < 2)
        return Midi1Translation::NotRepresentable;
    const std::uint32_t op = (w0 >> 20) & 0xF;
    const std::uint8_t ch = (w0 >> 16) & 0xF;
    const auto n = static_cast<std::uint8_t>((w0 >> 8) & 0x7F);
    const std::uint32_t w1 = words[1];
    const auto status = static_cast<std::uint8_t>((op << 4) | ch);
    switch (op) {
    case 0x8:
    case 0x9: {
        std::uint8_t v = scale_to_7(w1 >> 16, 0xFFFF);
        // MIDI 1.0 reads a note on with velocity 0 as a note off. A 16-bit velocity of 258 rounds
        // to 0, so it is raised to 1 and stays a note on.
        if (op == 0x9 && v == 0)
            v = 1;
        bytes = {status, n, v};
        length = 3;
        break;
    }
    case 0xA:
    case 0xB:
        bytes = {status, n, scale_to_7(w1, 0xFFFFFFFFull)};
        length = 3;
        break;
    case 0xC:
        bytes = {status, static_cast<std::uint8_t>((w1 >> 24) & 0x7F), 0};
        length = 2;
        break;
    case 0xD:
        bytes = {status, scale_to_7(w1, 0xFFFFFFFFull), 0};
        length = 2;
        break;
    case 0xE:
        // The top 14 of the 32 bits are kept, low seven first: the centre 0x80000000 gives 0x00
        // and 0x40, which is 8192.
        bytes = {status, static_cast<std::uint8_t>((w1 >> 18) & 0x7F),
                 static_cast<std::uint8_t>(w1 >> 25)};
        length = 3;
        break;
    default:
        return Midi1Translation::NotRepresentable;
    }
    return Midi1Translation::Translated;
}

// Accepts a batch as a whole or not at all. It checks the packet boundaries, notes the destination
// under the state lock, reserves room in the budget, copies the packets into the inbox under the
// output lock and then wakes the owner. The two locks are not held together here.
bool WindowsMidiBackend::Impl::enqueue_ump(const std::vector<std::uint32_t>& words,
                                           std::uint64_t requested) {
    MidiOutputState::Counters& c = out.counters;
    bump(c.enqueue_calls);
    if (words.empty()) {
        bump(c.invalid_packets);
        return false;
    }
    std::uint64_t n = 0;
    // n counts packets, not words: a two-word type 4 packet and a one-word type 2 packet make 2. A
    // last packet that runs past the end rejects the batch before anything is reserved.
    for (std::size_t i = 0; i < words.size(); ++n) {
        const std::uint32_t size = ump_words_for_type(words[i] >> 28);
        if (i + size > words.size()) {
            bump(c.invalid_packets);
            return false;
        }
        i += size;
    }
    if (n > MidiOutputState::kInboxSlots) {
        bump(c.queue_drops, n);
        return false;
    }
    std::uint64_t destination = 0;
    std::uint64_t generation = 0;
    std::uint32_t selection = 0;
    {
        std::lock_guard lock(state_mutex);
        if (stop_requested || stopped)
            return false;
        destination = selected_output;
        // Read under the same lock as the destination, so the number belongs to that choice of
        // output and later steps can tell whether it still stands.
        selection = out.budget.selection();
        if (destination == kMidiTestOutputId) {
            if (!test_destination_active) {
                bump(c.disconnected_drops, n);
                return false;
            }
            generation = test_destination_generation;
        } else if (destination == 0 || !find_output(published, destination)) {
            bump(c.disconnected_drops, n);
            return false;
        }
    }
    const std::uint64_t now = qpc_now();
    // A time of 0 or in the past becomes now. The future flag records which it was, since only
    // packets with a time ahead are judged for lateness or given a timestamp.
    const std::uint64_t due = std::max(now, requested);
    const std::uint8_t future = requested > now ? 1 : 0;

    const auto count = static_cast<std::uint32_t>(n);
    // Room is taken before the output lock; from here on a failure must either give it back or
    // belong to a selection that has ended.
    switch (out.budget.reserve(selection, count, MidiOutputState::kHeapSlots)) {
    case MidiOutputBudget::Reservation::Taken:
        break;
    case MidiOutputBudget::Reservation::Full:
        bump(c.queue_drops, n);
        return false;
    case MidiOutputBudget::Reservation::Ended: // the output was selected again meanwhile
        bump(c.disconnected_drops, n);
        return false;
    }
    {
        std::lock_guard lock(out.lock);
        // A selection made since has emptied the inbox of its predecessors' packets; these
        // would follow them. Seen here: set_output started it before it took this lock.
        if (out.budget.selection() != selection) {
            // No release is needed: the new selection began with a count of 0, and the reservation
            // went with the old one.
            bump(c.disconnected_drops, n);
            return false;
        }
        if (MidiOutputState::kInboxSlots - out.inbox_count < n) {
            // The budget had room but the inbox, which the owner empties, does not. The
            // reservation is returned, or the selection would lose that room for good.
            out.budget.release(selection, count);
            bump(c.queue_drops, n);
            return false;
        }
        for (std::size_t i = 0; i < words.size();) {
            ScheduledUmpPacket p;
            p.destination = destination;
            p.destination_generation = generation;
            p.due_qpc = due;
            p.future = future;
            p.selection = selection;
            p.word_count = static_cast<std::uint8_t>(ump_words_for_type(words[i] >> 28));
            for (std::uint32_t k = 0; k < p.word_count; ++k)
                p.words[k] = words[i + k];
            i += p.word_count;
            // Numbered under the output lock, so sequence order matches inbox order and the
            // packets of a batch, which share one due time, go out as given.
            p.sequence = out.sequence.fetch_add(1, std::memory_order_relaxed) + 1;
            out.inbox[out.inbox_write] = p;
            out.inbox_write = (out.inbox_write + 1) % MidiOutputState::kInboxSlots;
            ++out.inbox_count;
        }
    }
    bump(c.enqueued_packets, n);
    if (future)
        bump(c.scheduled_packets, n);
    raise_depth(c.maximum_queue_depth, out.budget.count());
    {
        // Set under the state lock, so the owner either sees it before it waits or is already
        // waiting when the broadcast comes.
        std::lock_guard lock(state_mutex);
        output_wake = true;
    }
    state_cv.notify_all();
    return true;
}

// Closes up the ring in place, keeping order. kept never passes i, so no unread entry is
// overwritten. The budget is left alone, because a release for an ended selection changes nothing.
void WindowsMidiBackend::Impl::drop_inbox_of_earlier_selections(std::uint32_t selection) {
    std::lock_guard lock(out.lock);
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < out.inbox_count; ++i) {
        const ScheduledUmpPacket& p =
            out.inbox[(out.inbox_read + i) % MidiOutputState::kInboxSlots];
        if (p.selection == selection)
            out.inbox[(out.inbox_read + kept++) % MidiOutputState::kInboxSlots] = p;
        else
            bump(out.counters.disconnected_drops);
    }
    out.inbox_count = kept;
    out.inbox_write = (out.inbox_read + kept) % MidiOutputState::kInboxSlots;
}

// Takes the output lock once per packet, so callers wait only for one copy, and sifts into the
// heap without it. When the heap is full the rest stay in the inbox, in order.
void WindowsMidiBackend::Impl::move_inbox_to_heap() {
    auto& heap = out.heap;
    while (out.heap_size < MidiOutputState::kHeapSlots) {
        ScheduledUmpPacket p;
        {
            std::lock_guard lock(out.lock);
            if (out.inbox_count == 0)
                break;
            p = out.inbox[out.inbox_read];
            out.inbox_read = (out.inbox_read + 1) % MidiOutputState::kInboxSlots;
            --out.inbox_count;
        }
        std::uint32_t i = out.heap_size++;
        while (i > 0) {
            const std::uint32_t parent = (i - 1) / 2;
            if (!earlier(p, heap[parent]))
                break;
            heap[i] = heap[parent];
            i = parent;
        }
        heap[i] = p;
    }
    std::uint32_t inbox = 0;
    {
        std::lock_guard lock(out.lock);
        inbox = out.inbox_count;
    }
    raise_depth(out.counters.maximum_queue_depth, out.heap_size + inbox);
}

namespace {

// Restores the heap below i, given that both subtrees under i are already in order. The children
// of entry 1 are 3 and 4; a size of 0 or 1 returns at once.
void sift_down(std::array<ScheduledUmpPacket, MidiOutputState::kHeapSlots>& heap,
               std::uint32_t size, std::uint32_t i) noexcept {
    for (;;) {
        std::uint32_t smallest = i;
        const std::uint32_t l = 2 * i + 1, r = 2 * i + 2;
        if (l < size && earlier(heap[l], heap[smallest]))
            smallest = l;
        if (r < size && earlier(heap[r], heap[smallest]))
            smallest = r;
        if (smallest == i)
            return;
        std::swap(heap[i], heap[smallest]);
        i = smallest;
    }
}

} // namespace

// Keeps the packets of the current selection whose destination is still usable. The test
// destination also needs its generation to match, so packets accepted under another generation are
// dropped.
void WindowsMidiBackend::Impl::purge_vanished_destinations(
    const std::vector<WindowsMidiEndpointInfo>& list) {
    bool active = false;
    std::uint64_t generation = 0;
    std::uint32_t selection = 0;
    {
        // Also orders the budget's selection: set_output starts one under this lock.
        std::lock_guard lock(state_mutex);
        active = test_destination_active;
        generation = test_destination_generation;
        selection = out.budget.selection();
    }
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < out.heap_size; ++i) {
        const ScheduledUmpPacket& p = out.heap[i];
        const bool destination_usable = p.destination == kMidiTestOutputId
                                            ? active && p.destination_generation == generation
                                            : find_output(list, p.destination) != nullptr;
        if (p.selection == selection && destination_usable) {
            out.heap[kept++] = p;
        } else {
            bump(out.counters.disconnected_drops);
            out.budget.release(p.selection, 1);
        }
    }
    out.heap_size = kept;
    // Removing entries can break the heap order, so it is rebuilt from the last parent up to the
    // root: with 5 kept packets it sifts entry 1, then 0.
    for (std::uint32_t i = kept / 2; i-- > 0;)
        sift_down(out.heap, kept, i);
}

void WindowsMidiBackend::Impl::pump_output(const std::vector<WindowsMidiEndpointInfo>& list) {
    // Two passes, because a heap full of dead packets blocks the inbox: the first purge makes room
    // and the second pass moves in and checks what was waiting.
    for (int pass = 0; pass < 2; ++pass) {
        move_inbox_to_heap();
        purge_vanished_destinations(list);
    }
    close_deselected_winmm_output();
    open_output_ahead(list);
    const std::uint64_t frequency = static_cast<std::uint64_t>(counter_frequency);
    // A five-hundredth of a second, 2 ms, and at least one tick: at 10,000,000 ticks a second it
    // is 20,000.
    const std::uint64_t late_limit = std::max<std::uint64_t>(1, frequency / 500);
    // A timed output takes its packets ahead of time and writes each at its own time.
    const auto lead_for = [this, lead = output_lead_ticks()](const ScheduledUmpPacket& p) {
        return out.winmm_handle && p.destination == out.winmm_unique_id ? lead : 0;
    };
    std::uint64_t now = qpc_now();
    while (out.heap_size > 0 && out.heap[0].due_qpc <= now + lead_for(out.heap[0])) {
        const ScheduledUmpPacket p = out.heap[0];
        out.heap[0] = out.heap[--out.heap_size];
        sift_down(out.heap, out.heap_size, 0);
        if (p.selection != out.budget.selection()) {
            // The output was selected again since the purge: dropped as the purge drops it.
            bump(out.counters.disconnected_drops);
        } else {
            const bool late = p.future && now > p.due_qpc && now - p.due_qpc > late_limit;
            const PacketFate fate = send_packet(p, list);
            // A timed output judges lateness itself, by the cycle the packet went in.
            if (late && fate != PacketFate::Handed)
                bump(out.counters.late_packets);
            if (fate == PacketFate::Sent)
                bump(out.counters.sent_packets);
            // Given back whatever became of the packet, and only after the send, so a packet being
            // sent still counts as held.
            out.budget.release(p.selection, 1);
        }
        // Time moves on during a send, so the clock is read again and new packets are brought in;
        // one that is due earlier then goes before those already waiting.
        now = qpc_now();
        move_inbox_to_heap();
    }
    take_output_report();
}

// Opens the WinMM device for the first packet before it is due, so the time an open takes need not
// delay it and the device's lead is known when the send loop asks for it.
void WindowsMidiBackend::Impl::open_output_ahead(const std::vector<WindowsMidiEndpointInfo>& list) {
    if (out.heap_size == 0)
        return;
    const ScheduledUmpPacket& first = out.heap[0];
    if (first.sequence == out.opened_ahead_for ||
        (out.winmm_handle && out.winmm_unique_id == first.destination))
        return;
    out.opened_ahead_for = first.sequence; // once per packet: a failed open is not retried
    const WindowsMidiEndpointInfo* record = find_output(list, first.destination);
    if (record && record->backend == "WinMM")
        open_winmm_output(*record); // a failure is met again, and counted, when it is due
}

std::uint64_t WindowsMidiBackend::Impl::output_lead_ticks() const {
    const std::uint64_t ns = out.winmm_handle ? sim::midi_out_lead_ns(out.winmm_handle) : 0;
    return ns / kNanosecondsPerTick;
}

// Adds the report to the running totals. Nothing is counted twice, because pump_output does not
// count Handed packets as sent or late.
void WindowsMidiBackend::Impl::take_output_report() {
    if (!out.winmm_handle)
        return;
    const sim::MidiOutReport r = sim::midi_out_take_report(out.winmm_handle);
    MidiOutputState::Counters& c = out.counters;
    c.sent_packets.fetch_add(r.written, std::memory_order_relaxed);
    c.native_send_failures.fetch_add(r.refused, std::memory_order_relaxed);
    c.late_packets.fetch_add(r.late, std::memory_order_relaxed);
}

// Sends one packet by the kind of its destination. Sent and Dropped are final, and the reason for
// a drop is counted on the way; Handed means a timed output took the packet and reports the
// outcome later.
WindowsMidiBackend::Impl::PacketFate
WindowsMidiBackend::Impl::send_packet(const ScheduledUmpPacket& p,
                                      const std::vector<WindowsMidiEndpointInfo>& list) {
    const auto sent = [](bool ok) { return ok ? PacketFate::Sent : PacketFate::Dropped; };
    MidiOutputState::Counters& c = out.counters;
    if (p.destination == kMidiTestOutputId) {
        std::lock_guard lock(state_mutex);
        if (!test_destination_active || test_destination_generation != p.destination_generation) {
            bump(c.disconnected_drops);
            return PacketFate::Dropped;
        }
        CapturedUmpPacket record;
        record.destination_unique_id = p.destination;
        record.due_qpc = p.due_qpc;
        record.sent_qpc = qpc_now();
        record.sequence = p.sequence;
        record.words = p.words;
        record.word_count = p.word_count;
        // A packet with no MIDI 1.0 form is still captured, with midi1_length 0; only a malformed
        // one is refused.
        if (ump_to_midi1(p.words.data(), p.word_count, record.midi1_bytes, record.midi1_length) ==
            Midi1Translation::Invalid) {
            bump(c.invalid_packets);
            return PacketFate::Dropped;
        }
        if (!out.capture.try_push(record)) {
            bump(c.capture_drops);
            return PacketFate::Dropped;
        }
        return PacketFate::Sent;
    }
    const WindowsMidiEndpointInfo* record = find_output(list, p.destination);
    if (!record) {
        bump(c.disconnected_drops);
        return PacketFate::Dropped;
    }
    if (record->backend == "WinMM") {
        std::array<std::uint8_t, 3> bytes{};
        std::uint8_t length = 0;
        const Midi1Translation t = ump_to_midi1(p.words.data(), p.word_count, bytes, length);
        if (t == Midi1Translation::Invalid) {
            bump(c.invalid_packets);
            return PacketFate::Dropped;
        }
        // A short message cannot carry system exclusive data, so its start and end bytes are
        // refused along with packets that have no MIDI 1.0 form.
        if (t == Midi1Translation::NotRepresentable || length == 0 || bytes[0] == 0xF0 ||
            bytes[0] == 0xF7) {
            bump(c.protocol_rejections);
            return PacketFate::Dropped;
        }
        if (!open_winmm_output(*record)) {
            bump(c.disconnected_drops);
            return PacketFate::Dropped;
        }
        // Status in the low byte, data above it: 0x90, 0x3C, 0x64 become 0x00643C90.
        std::uint32_t message = bytes[0];
        if (length >= 2)
            message |= std::uint32_t{bytes[1]} << 8;
        if (length == 3)
            message |= std::uint32_t{bytes[2]} << 16;
        if (sim::midi_out_lead_ns(out.winmm_handle) > 0) {
            const std::uint64_t due_ns = p.future ? p.due_qpc * kNanosecondsPerTick : 0;
            if (sim::midi_out_short_msg_at(out.winmm_handle, message, due_ns) == sim::kMmNoError)
                return PacketFate::Handed;
        } else if (sim::midi_out_short_msg(out.winmm_handle, message) == sim::kMmNoError) {
            return PacketFate::Sent;
        }
        bump(c.native_send_failures);
        close_winmm_output();
        return PacketFate::Dropped;
    }
    if (record->backend == "WindowsMidiServices")
        return sent(send_to_midi_services(p, *record));
    bump(c.protocol_rejections);
    return PacketFate::Dropped;
}

bool WindowsMidiBackend::Impl::send_to_midi_services(const ScheduledUmpPacket& packet,
                                                     const WindowsMidiEndpointInfo& record) {
    MidiOutputState::Counters& c = out.counters;
    ScheduledUmpPacket p = packet;
    // MIDI 2.0 channel voice packets are type 4 and go only to a record whose protocol names MIDI
    // 2.0; they are not translated down here.
    if ((p.words[0] >> 28) == 4 &&
        lowercase_key(record.protocol).find("midi 2.0") == std::string::npos) {
        bump(c.protocol_rejections);
        return false;
    }
    // Bits 24 to 27 hold the group: 0x40903C00 for group 3 becomes 0x43903C00. The copy p is
    // changed, not the caller's packet.
    p.words[0] = (p.words[0] & 0xF0FFFFFFu) | ((record.group & 0xFu) << 24);
    // Held until the send returns, so release_connections cannot destroy the context in between.
    std::lock_guard lock(input_mutex);
    UmpConnectionContext* context = nullptr;
    for (auto& candidate : ump_connections)
        if (candidate->group_unique_ids[record.group & 0xF] == record.unique_id) {
            context = candidate.get();
            break;
        }
    if (!context || !context->connection) {
        bump(c.disconnected_drops);
        return false;
    }
    std::uint64_t stamp = 0;
    if (p.future) {
        const MidiTimestampMapper& m = context->mapper;
        const std::uint64_t clock_now = sim::midi2::midi_clock_now();
        if (m.native_frequency == 0 || m.qpc_frequency == 0 || m.base_qpc == 0) {
            stamp = clock_now;
        } else {
            // Maps the due time onto the native clock from the paired bases. With bases 1000
            // native and 5000 counter, and a native clock ten times as fast, a due time of 5100
            // gives 2000. A result behind the clock's present value is raised to it.
            const double t = static_cast<double>(m.base_native) +
                             (static_cast<double>(p.due_qpc) - static_cast<double>(m.base_qpc)) *
                                 static_cast<double>(m.native_frequency) /
                                 static_cast<double>(m.qpc_frequency);
            stamp = std::max(saturating_trunc_u64(t + 0.5), clock_now);
        }
    }
    if (p.word_count < 1 || p.word_count > 4) {
        bump(c.invalid_packets);
        return false;
    }
    bool sent = false;
    try {
        sent = context->connection->send_words(stamp, p.words.data(), p.word_count);
    } catch (...) {
        sent = false;
    }
    if (!sent) {
        bump(c.native_send_failures);
        return false;
    }
    return true;
}

// Reuses the open handle when both id and device index match. Otherwise it closes that handle and
// checks a fresh enumeration, because device indexes can shift as devices come and go and the old
// one could name another port. On failure no output is open.
bool WindowsMidiBackend::Impl::open_winmm_output(const WindowsMidiEndpointInfo& record) {
    if (out.winmm_handle && out.winmm_unique_id == record.unique_id &&
        out.winmm_device_index == record.winmm_device_index)
        return true;
    close_winmm_output();
    if (!lists_winmm_output(enumerate_winmm_endpoints(), record.unique_id,
                            record.winmm_device_index))
        return false;
    sim::MidiOutHandle handle = nullptr;
    if (sim::midi_out_open(&handle, record.winmm_device_index, 0, 0, sim::kCallbackNull) !=
            sim::kMmNoError ||
        !handle)
        return false;
    out.winmm_handle = handle;
    out.winmm_unique_id = record.unique_id;
    out.winmm_device_index = record.winmm_device_index;
    return true;
}

bool WindowsMidiBackend::Impl::lists_winmm_output(const std::vector<WindowsMidiEndpointInfo>& list,
                                                  std::uint64_t unique_id,
                                                  std::uint32_t device_index) {
    return std::any_of(list.begin(), list.end(), [&](const WindowsMidiEndpointInfo& r) {
        return r.output && r.available && r.backend == "WinMM" && r.unique_id == unique_id &&
               r.winmm_device_index == device_index;
    });
}

void WindowsMidiBackend::Impl::close_vanished_winmm_output(
    const std::vector<WindowsMidiEndpointInfo>& list) {
    if (out.winmm_handle && !lists_winmm_output(list, out.winmm_unique_id, out.winmm_device_index))
        close_winmm_output();
}

void WindowsMidiBackend::Impl::close_deselected_winmm_output() {
    if (!out.winmm_handle)
        return;
    std::uint64_t selected = 0;
    {
        std::lock_guard lock(state_mutex);
        selected = selected_output;
    }
    if (selected != out.winmm_unique_id)
        close_winmm_output();
}

// The report is taken after the reset, so that packets written by it are counted, and before the
// close, while the handle still exists. Clearing the fields makes a second call do nothing.
void WindowsMidiBackend::Impl::close_winmm_output() {
    if (!out.winmm_handle)
        return;
    sim::midi_out_reset(out.winmm_handle); // a timed output writes what it holds
    take_output_report();
    sim::midi_out_close(out.winmm_handle);
    out.winmm_handle = nullptr;
    out.winmm_unique_id = 0;
    out.winmm_device_index = 0;
}

// ---- public output operations ----

bool WindowsMidiBackend::send_ump(const std::vector<std::uint32_t>& words) {
    // A time of 0 is never ahead of the clock, so the packets are due at once and do not count as
    // scheduled.
    return impl_->enqueue_ump(words, 0);
}

bool WindowsMidiBackend::send_ump_at(const std::vector<std::uint32_t>& words,
                                     std::uint64_t qpc_time) {
    // The time is in ticks of query_qpc_counter, the clock enqueue_ump compares it with; a past
    // time means at once.
    return impl_->enqueue_ump(words, qpc_time);
}

WindowsMidiOutputStats WindowsMidiBackend::output_stats() const {
    const MidiOutputState::Counters& c = impl_->out.counters;
    auto get = [](const Counter& v) { return v.load(std::memory_order_relaxed); };
    WindowsMidiOutputStats s;
    s.enqueue_calls = get(c.enqueue_calls);
    s.enqueued_packets = get(c.enqueued_packets);
    s.sent_packets = get(c.sent_packets);
    s.scheduled_packets = get(c.scheduled_packets);
    s.queue_drops = get(c.queue_drops);
    s.invalid_packets = get(c.invalid_packets);
    s.disconnected_drops = get(c.disconnected_drops);
    s.protocol_rejections = get(c.protocol_rejections);
    s.native_send_failures = get(c.native_send_failures);
    s.late_packets = get(c.late_packets);
    s.capture_drops = get(c.capture_drops);
    s.maximum_queue_depth = c.maximum_queue_depth.load(std::memory_order_relaxed);
    s.qpc_frequency = static_cast<std::uint64_t>(impl_->counter_frequency);
    return s;
}

std::uint64_t query_qpc_counter() noexcept {
    return qpc_now();
}

std::uint64_t query_qpc_frequency() noexcept {
    return qpc_frequency();
}

} // namespace sorvel
