#include "engine/platform/sim/midi_jack.h"

#include "engine/platform/bounded_call.h"
#include "engine/platform/clock.h"
#include "engine/platform/jack_library_gate.h"
#include "engine/platform/jack_server_identity.h"
#include "engine/platform/jack_thread_cancellation.h"
#include "engine/platform/process_lifetime.h"
#include "engine/platform/race_order.h"
#include "engine/platform/sim/jack_frame_clock.h"
#include "engine/platform/text.h"
#include "engine/platform/thread.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace sorvel::sim {

namespace {

constexpr std::size_t kMaxLinks = 64;
constexpr auto kFlushLimit = std::chrono::milliseconds(200);
// How long a listing, open or reconnection waits for the audio library's libjack calls to end
// before it gives up for now.
constexpr auto kGateWait = std::chrono::milliseconds(100);
// A libjack call answers within milliseconds; far longer means its server stopped answering (or
// libjack is stuck). Such a call is left running and keeps the libjack gate closed until it
// returns (see JackLibraryGate::run_alone).
constexpr auto kCallLimit = std::chrono::seconds(5);
// What a call through the client returns when it found the client's server gone.
constexpr int kServerFoundGone = -2;

// An input record in the ring: this header, then the event's bytes.
struct InputHeader {
    std::uint64_t time_ns = 0; // steady clock (steady_now_ns)
    std::uint32_t size = 0;
};
constexpr std::size_t kInputHeaderBytes = sizeof(std::uint64_t) + sizeof(std::uint32_t);
static_assert(kInputHeaderBytes == JackMidiInputLink::kRecordHeaderBytes);

// One queued short message.
struct OutputMessage {
    std::uint64_t due_ns = 0; // steady clock; 0: at once
    std::uint8_t length = 0;
    std::array<std::uint8_t, 3> bytes{};
};

// The JACK thread's own list of output messages taken from the ring, in the order they are due
// (messages for at once first), those due at the same time in the order they came. Messages
// queued ahead of their time wait here for their cycle while later ones for an earlier time
// pass them.
struct PendingOutput {
    static constexpr std::size_t kSlots = 1024;
    std::array<OutputMessage, kSlots> items{};
    std::size_t count = 0;

    bool full() const noexcept { return count == kSlots; }
    void insert(const OutputMessage& m) noexcept {
        const auto end = items.begin() + static_cast<std::ptrdiff_t>(count);
        const auto at = std::upper_bound(
            items.begin(), end, m,
            [](const OutputMessage& a, const OutputMessage& b) { return a.due_ns < b.due_ns; });
        std::copy_backward(at, end, end + 1);
        *at = m;
        ++count;
    }
    void drop_front(std::size_t n) noexcept {
        std::copy(items.begin() + static_cast<std::ptrdiff_t>(n),
                  items.begin() + static_cast<std::ptrdiff_t>(count), items.begin());
        count -= n;
    }
};

// One registered port of this process's client and its lock-free ring to the JACK thread (the
// JACK thread writes input records and reads output messages). JACK's ring moves the indices
// and orders each side's bytes before the index that hands them over. The bytes are copied
// here (ring_part, copy_in or copy_out, hand_over), which states that ordering to the race
// detector: it cannot see it inside libjack, and a report it then suppresses still stalls a
// JACK process callback long enough to miss cycles.
struct LinkState {
    bool input = true;
    jack_port_t* port = nullptr;
    std::string peer;
    jack_ringbuffer_t* ring = nullptr;
    // Counters only, handing over no data: relaxed.
    std::atomic<std::uint64_t> lost{0};    // input events the ring could not take, missed cycles
    std::atomic<std::uint64_t> written{0}; // output messages JACK took
    std::atomic<std::uint64_t> refused{0}; // output messages JACK refused outright
    std::atomic<std::uint64_t> late{0};    // output messages written after their time
    std::atomic<std::uint64_t> handled{0}; // output messages written or refused
    // JACK thread only: output messages taken from the ring and not yet written.
    PendingOutput pending;
};

struct Bridge {
    std::mutex mutex; // guards everything but the slots and the cycle counter
    int attached = 0;
    jack_client_t* client = nullptr;
    std::chrono::steady_clock::time_point next_attempt{};
    std::size_t links = 0;
    std::uint64_t port_serial = 0;
    // The client whose process callback serves the slots: a client opened or activated by a
    // call given up on, or dropped, has its callbacks return at once. Published with release
    // before any slot of it is filled; read with acquire.
    std::atomic<jack_client_t*> live{nullptr};
    // The last listing, repeated while the audio library is inside libjack.
    std::vector<JackMidiPort> sources, destinations;
    // Read by the process callback; a slot is published with release and read with acquire.
    std::array<std::atomic<LinkState*>, kMaxLinks> slots{};
    // The client's idle ports: those of closed links. A port stays registered on the client,
    // disconnected, until the next link of its direction takes it or the client closes:
    // libjack's notification thread walks the client's own list of its ports each time the
    // server recomputes latencies (on every connection, disconnection and client that comes or
    // goes), and jack_port_unregister takes the port out of that list from the calling thread
    // with nothing between the two, freeing the entry a walk may stand on. A client's close ends
    // its notification thread before the server lets go of its ports, so the client takes them
    // all when its last link closes. A port is registered only when none of its direction is
    // idle, so no more are ever registered than links can be open.
    std::vector<jack_port_t*> idle_inputs;
    // The idle outputs, which the process callback empties each cycle: whatever is connected to
    // one reads no stale events. Published with release, read with acquire.
    std::array<std::atomic<jack_port_t*>, kMaxLinks> idle_outputs{};
    std::atomic<std::uint64_t> cycles{0};
    std::atomic<bool> server_gone{false};
    // The client an open in progress is activating: its server's shutdown notification counts
    // from the moment it is set, before the client is live. Release/acquire with on_shutdown.
    std::atomic<jack_client_t*> opening{nullptr};
    JackServerIdentity server;                   // the server of client (see OpenedClient)
    std::atomic<std::uint64_t> period_ns{0};     // relaxed: a figure, no data behind it
    std::atomic<std::uint64_t> missed_cycles{0}; // relaxed: a count, no data behind it
    JackFrameClock clock; // the process callback's; reset only while no client runs
    // Test hook: keys whose next note message is taken as refused (bit k of word k / 64).
    std::array<std::atomic<std::uint64_t>, 2> refuse_keys{};
    TestHold call_hold;   // test hook, see jack_midi_call_hold_for_test
    TestHold opened_hold; // test hook, see jack_midi_opened_hold_for_test
    TestHold cycle_hold;  // test hook, see jack_midi_cycle_hold_for_test
    // Test hook (jack_midi_shut_down_next_activation_for_test); relaxed: a flag only.
    std::atomic<bool> shut_down_next_activation{false};
};

// Never destroyed: the MIDI owner thread, libjack's threads and calls left running use it until
// the process ends.
Bridge& bridge() {
    static ProcessLifetime<Bridge> b;
    return *b;
}

void quiet(const char*) {}

// The free or the filled part of a ring, in the two pieces JACK's ring vectors give.
using RingParts = std::array<jack_ringbuffer_data_t, 2>;

std::size_t total(const RingParts& parts) noexcept {
    return parts[0].len + parts[1].len;
}

// [any, one side of the ring] Calls piece(ring bytes, offset into the caller's bytes, count) for
// each piece of the `size` bytes that start `at` bytes into the parts; the caller checked that
// the parts hold at + size bytes.
template <class Piece>
void for_each_piece(const RingParts& parts, std::size_t at, std::size_t size, Piece piece) {
    std::size_t done = 0;
    for (const jack_ringbuffer_data_t& part : parts) {
        if (at >= part.len) {
            at -= part.len;
            continue;
        }
        const std::size_t n = std::min(size - done, part.len - at);
        piece(part.buf + at, done, n);
        done += n;
        at = 0;
    }
}
void copy_in(const RingParts& parts, std::size_t at, const void* from, std::size_t size) noexcept {
    const auto* src = static_cast<const char*>(from);
    for_each_piece(parts, at, size, [&](char* ring, std::size_t off, std::size_t n) {
        std::memcpy(ring, src + off, n);
    });
}
void copy_out(const RingParts& parts, std::size_t at, void* to, std::size_t size) noexcept {
    auto* dst = static_cast<char*>(to);
    for_each_piece(parts, at, size, [&](char* ring, std::size_t off, std::size_t n) {
        std::memcpy(dst + off, ring, n);
    });
}

// Which side of a ring a thread is: the writer copies into the free part, the reader out of
// the filled part.
enum class RingSide { Writer, Reader };

// [any, the side's one thread] The part of the ring this side may copy, ordered after the other
// side's copies (it released them before its index handed the part over).
RingParts ring_part(jack_ringbuffer_t* ring, RingSide side) noexcept {
    RingParts parts{};
    if (side == RingSide::Writer)
        jack_ringbuffer_get_write_vector(ring, parts.data());
    else
        jack_ringbuffer_get_read_vector(ring, parts.data());
    race_acquire(ring);
    return parts;
}

// [any, the side's one thread] Hands `size` bytes this side copied over to the other side.
void hand_over(jack_ringbuffer_t* ring, RingSide side, std::size_t size) noexcept {
    race_release(ring); // the copies come before the index that hands them over
    if (side == RingSide::Writer)
        jack_ringbuffer_write_advance(ring, size);
    else
        jack_ringbuffer_read_advance(ring, size);
}

// A cycle's input records, copied into the ring's free part and handed to the reader together.
struct CycleRecords {
    RingParts space{};
    std::size_t used = 0;
};

// [JACK process thread] Copies one event into the cycle's records, or counts it lost when the
// ring has no room left for it (also when it is larger than the whole ring).
void add_record(LinkState& link, CycleRecords& records, const std::uint8_t* bytes, std::size_t size,
                std::uint64_t time_ns) noexcept {
    const std::size_t at = records.used;
    if (total(records.space) - at < kInputHeaderBytes + size) {
        link.lost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const auto size32 = static_cast<std::uint32_t>(size);
    copy_in(records.space, at, &time_ns, sizeof time_ns);
    copy_in(records.space, at + sizeof time_ns, &size32, sizeof size32);
    copy_in(records.space, at + kInputHeaderBytes, bytes, size);
    records.used += kInputHeaderBytes + size;
}

// [JACK process thread] Hands the cycle's events over together, each stamped with its frame's
// time; cycles the client missed count as lost.
void read_input(LinkState& link, const JackFrameClock& clock, jack_nframes_t frames,
                std::uint64_t missed) noexcept {
    if (missed > 0)
        link.lost.fetch_add(missed, std::memory_order_relaxed);
    void* buffer = jack_port_get_buffer(link.port, frames);
    const jack_nframes_t n = jack_midi_get_event_count(buffer);
    if (n == 0)
        return;
    CycleRecords records;
    records.space = ring_part(link.ring, RingSide::Writer);
    for (jack_nframes_t i = 0; i < n; ++i) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, buffer, i) != 0 || ev.size == 0)
            continue;
        add_record(link, records, ev.buffer, ev.size, clock.time_of(std::min(ev.time, frames)));
    }
    if (records.used > 0)
        hand_over(link.ring, RingSide::Writer, records.used);
}

// [JACK process thread] Moves what the ring holds into the pending list, as much as it takes.
void take_queued(LinkState& link) noexcept {
    const RingParts queued = ring_part(link.ring, RingSide::Reader);
    std::size_t used = 0;
    while (!link.pending.full() && total(queued) - used >= sizeof(OutputMessage)) {
        OutputMessage m;
        copy_out(queued, used, &m, sizeof m);
        link.pending.insert(m);
        used += sizeof m;
    }
    if (used > 0)
        hand_over(link.ring, RingSide::Reader, used);
}

// [JACK process thread] Test hook: true (once) when the message is a note message for a key
// the test named.
bool refused_for_test(const OutputMessage& m) noexcept {
    if (m.length < 2 || (m.bytes[0] & 0xE0) != 0x80)
        return false;
    const std::uint8_t key = m.bytes[1] & 0x7F;
    const std::uint64_t bit = std::uint64_t{1} << (key % 64);
    std::atomic<std::uint64_t>& word = bridge().refuse_keys[key / 64];
    // Relaxed: a test's wish, with no data behind it.
    return (word.load(std::memory_order_relaxed) & bit) != 0 &&
           (word.fetch_and(~bit, std::memory_order_relaxed) & bit) != 0;
}

enum class Written { Yes, Full, Refused };

// [JACK process thread] Writes one message at `frame` (or, for a port that takes one event per
// frame, the next one). Full: this cycle's buffer has no room left, the message waits.
Written write_event(void* buffer, jack_nframes_t& frame, jack_nframes_t frames,
                    const OutputMessage& m, bool wrote) noexcept {
    if (refused_for_test(m))
        return Written::Refused;
    int rc = jack_midi_event_write(buffer, frame, m.bytes.data(), m.length);
    if (rc != 0 && wrote && frame + 1 < frames) {
        rc = jack_midi_event_write(buffer, frame + 1, m.bytes.data(), m.length);
        frame += rc == 0 ? 1 : 0;
    }
    if (rc == 0)
        return Written::Yes;
    return wrote ? Written::Full : Written::Refused;
}

// [JACK process thread] Writes the pending messages this cycle holds, each at its frame (never
// before one written earlier in the cycle); a message already late goes at the cycle's start.
// What the buffer cannot take waits for the next cycle; a message that even an empty buffer
// refuses is counted and dropped.
void write_output(LinkState& link, const JackFrameClock& clock, jack_nframes_t frames) noexcept {
    void* buffer = jack_port_get_buffer(link.port, frames);
    jack_midi_clear_buffer(buffer);
    take_queued(link);
    if (frames == 0)
        return;
    jack_nframes_t cursor = 0;
    bool wrote = false;
    std::size_t done = 0;
    for (; done < link.pending.count; ++done) {
        const OutputMessage& m = link.pending.items[done];
        const JackFrameClock::Placement at = clock.place(m.due_ns);
        if (at.kind == JackFrameClock::Placement::Kind::Later)
            break; // sorted: the rest is due later still
        jack_nframes_t frame = std::max<jack_nframes_t>(at.frame, cursor);
        const Written result = write_event(buffer, frame, frames, m, wrote);
        if (result == Written::Full)
            break;
        if (result == Written::Yes) {
            cursor = frame;
            wrote = true;
            link.written.fetch_add(1, std::memory_order_relaxed);
            if (at.kind == JackFrameClock::Placement::Kind::Late)
                link.late.fetch_add(1, std::memory_order_relaxed);
        } else {
            link.refused.fetch_add(1, std::memory_order_relaxed);
        }
        link.handled.fetch_add(1, std::memory_order_relaxed);
    }
    link.pending.drop_front(done);
}

// [JACK process thread] One cycle of process. Never inlined into it: its cleanups would give
// process an unwind table that a cancellation outside the hold could not unwind through.
[[gnu::noinline]] int process_cycle(jack_nframes_t frames, void* arg) noexcept {
    Bridge& b = bridge();
    auto* c = static_cast<jack_client_t*>(arg);
    if (c != b.live.load(std::memory_order_acquire))
        return 0;
    b.cycle_hold.pass();
    const std::uint64_t missed = b.clock.observe(jack_last_frame_time(c), frames, steady_now_ns(),
                                                 static_cast<double>(jack_get_sample_rate(c)));
    if (missed > 0)
        b.missed_cycles.fetch_add(missed, std::memory_order_relaxed);
    // Idle outputs first: a port in both lists for a cycle (its link closing or taking it) is
    // emptied before its link writes.
    for (auto& idle : b.idle_outputs) {
        // Pairs with the release stores of keep_idle_locked / take_idle_locked.
        if (jack_port_t* port = idle.load(std::memory_order_acquire))
            jack_midi_clear_buffer(jack_port_get_buffer(port, frames));
    }
    for (auto& slot : b.slots) {
        // Pairs with the release store of open_link / close_link.
        LinkState* link = slot.load(std::memory_order_acquire);
        if (!link)
            continue;
        if (link->input)
            read_input(*link, b.clock, frames, missed);
        else
            write_output(*link, b.clock, frames);
    }
    // Pairs with the acquire loads in wait_cycles.
    b.cycles.fetch_add(1, std::memory_order_release);
    return 0;
}

// [JACK process thread] arg: the client. libjack ends this thread with pthread_cancel as the
// client closes, and keeps it cancellable at any instruction (see jack_thread_cancellation.h)
// so that it ends where it waits for the server. A cancellation that acted inside the cycle, as
// a close while a loaded machine holds the thread there, would unwind the cycle's frames from an
// instruction their unwind tables do not cover, and the runtime would end the process. So the
// cycle runs with cancellation held off: a close that comes meanwhile waits for the cycle and
// ends the thread as it returns, through this frame, which has nothing to clean up (as in
// run_with_cancellation_held_off, whose lambda would make the result a local taken by address).
int process(jack_nframes_t frames, void* arg) {
    const HeldCancellation held = hold_off_cancellation();
    const int result = process_cycle(frames, arg);
    give_back_cancellation(held);
    return result;
}

// [libjack's notification thread] arg: the client. A client that is not live (see Bridge::live)
// tells nothing of the live one's server.
void on_shutdown(void* arg) {
    Bridge& b = bridge();
    if (arg == b.live.load(std::memory_order_acquire) ||
        arg == b.opening.load(std::memory_order_acquire))
        b.server_gone.store(true, std::memory_order_relaxed);
}

// Releases the libjack gate kept out (a call of the bridge's still waiting on a server that
// stopped answering keeps it closed): a client's idle ports to disconnect, and the client to close
// when the bridge has let go of it. Made by the next call of the bridge that enters the gate, or
// by the call that kept it closed once it returns, provided the client's server still runs (a
// client whose server is gone takes its ports with it, and libjack frees it itself). Kept for
// the process, beside the gate: a call left running makes them from its own thread.
struct OwedRelease {
    jack_client_t* client = nullptr;
    JackServerIdentity server;
    std::vector<jack_port_t*> disconnect;
    bool close = false;
};

struct OwedReleases {
    std::mutex mutex;
    std::vector<OwedRelease> owed; // guarded by mutex
};

OwedReleases& owed_releases() {
    static ProcessLifetime<OwedReleases> owed; // a call left running may use it late
    return *owed;
}

void owe_release(OwedRelease release) {
    OwedReleases& o = owed_releases();
    const std::lock_guard lock(o.mutex);
    o.owed.push_back(std::move(release));
}

bool releases_owed() {
    OwedReleases& o = owed_releases();
    const std::lock_guard lock(o.mutex);
    return !o.owed.empty();
}

// [inside the libjack gate, alone] Makes every release owed.
void make_owed_releases() REQUIRES(jack_library_gate) {
    std::vector<OwedRelease> owed;
    {
        OwedReleases& o = owed_releases();
        const std::lock_guard lock(o.mutex);
        owed.swap(o.owed);
    }
    for (const OwedRelease& release : owed) {
        if (release.server.gone())
            continue;
        for (jack_port_t* port : release.disconnect)
            jack_port_disconnect(release.client, port);
        if (release.close)
            jack_client_close(release.client);
    }
}

// What became of a call run alone in the libjack gate.
enum class Call {
    Done,    // returned 0 in time
    Failed,  // returned a failure, or did not return in time (it keeps the gate closed until
             // it does, and owns what it touches)
    NotMade, // the gate stayed closed (a call of the audio library, or an earlier call of the
             // bridge still waiting on its server), its server was found gone, or no thread
             // could be started
};

// Under the bridge mutex: runs `call` alone in the libjack gate for at most kCallLimit; the
// releases owed are made before it and once it returns, still alone in the gate (when it kept
// the gate closed, those it kept out; see OwedRelease).
Call call_alone(const char* what, std::function<int()> call) {
    try {
        const std::optional<BoundedResult> done = JackLibraryGate::run_alone(
            kGateWait, kCallLimit, what, [call = std::move(call)]() REQUIRES(jack_library_gate) {
                // Owed releases first, too: one kept out earlier may name the client this call
                // closes.
                make_owed_releases();
                const int result = call();
                make_owed_releases();
                return result;
            });
        if (!done)
            return Call::NotMade;
        return done->returned() && *done->value == 0 ? Call::Done : Call::Failed;
    } catch (const std::system_error&) {
        return Call::NotMade;
    }
}

// What a client open hands back: the client, opened and active, and its period.
struct OpenedClient {
    jack_client_t* client = nullptr;
    std::uint64_t period_ns = 0;
    JackServerIdentity server; // recorded before the open, or right after it if none was found
};

// Under the bridge mutex: drops the client (see client_locked), closed or given up with its
// idle ports. Its process callback returns at once from its next cycle on (it is not live); the
// next live client's callback finds no idle port, as its client goes live after this.
void drop_client_locked(Bridge& b) {
    b.live.store(nullptr, std::memory_order_release);
    b.client = nullptr;
    b.idle_inputs.clear();
    for (auto& idle : b.idle_outputs)
        idle.store(nullptr, std::memory_order_relaxed); // ordered by the next live store
}

// Under the bridge mutex: keeps the port of a closing link for the next link of its direction
// (see Bridge::idle_inputs). An output is emptied by every cycle from the next one on.
void keep_idle_locked(Bridge& b, jack_port_t* port, bool input) {
    if (input) {
        b.idle_inputs.push_back(port);
        return;
    }
    for (auto& idle : b.idle_outputs) {
        if (!idle.load(std::memory_order_relaxed)) {
            idle.store(port, std::memory_order_release); // pairs with process's acquire
            return;
        }
    }
}

// Under the bridge mutex: an idle port of that direction, no longer idle, or nullptr.
jack_port_t* take_idle_locked(Bridge& b, bool input) {
    if (input) {
        if (b.idle_inputs.empty())
            return nullptr;
        jack_port_t* port = b.idle_inputs.back();
        b.idle_inputs.pop_back();
        return port;
    }
    for (auto& idle : b.idle_outputs) {
        if (jack_port_t* port = idle.load(std::memory_order_relaxed)) {
            idle.store(nullptr, std::memory_order_release); // pairs with process's acquire
            return port;
        }
    }
    return nullptr;
}

// Under the bridge mutex: whether the client's server is gone, as its notification told or as
// its socket tells before then (see JackServerIdentity).
bool server_gone_locked(Bridge& b) {
    if (b.client && b.server.gone())
        b.server_gone.store(true, std::memory_order_relaxed);
    return b.server_gone.load(std::memory_order_relaxed);
}

// Under the bridge mutex: runs `call`, made through the bridge's client, as call_alone does, once
// the client's server is found running with the gate held. libjack's next client open anywhere
// in the process frees every client of a server that died: a look taken before the wait for the
// gate says nothing of the client by the time the call goes in. A server found gone is noted
// and the call is not made.
Call call_through_client_as_it_went(Bridge& b, const char* what, std::function<int()> call) {
    if (!b.client || server_gone_locked(b))
        return Call::NotMade;
    b.call_hold.pass();
    const Call went = call_alone(what, [server = b.server, call = std::move(call)] {
        Bridge& live_bridge = bridge(); // never destroyed
        if (live_bridge.server_gone.load(std::memory_order_relaxed) || server.gone()) {
            live_bridge.server_gone.store(true, std::memory_order_relaxed);
            return kServerFoundGone;
        }
        return call();
    });
    // A server found gone inside the gate reads as a call not made.
    return went == Call::Failed && b.server_gone.load(std::memory_order_relaxed) ? Call::NotMade
                                                                                 : went;
}

// As call_through_client_as_it_went; true when the call was made and returned 0 in time.
bool call_through_client(Bridge& b, const char* what, std::function<int()> call) {
    return call_through_client_as_it_went(b, what, std::move(call)) == Call::Done;
}

// Under the bridge mutex: makes the releases owed (OwedRelease), alone in the gate, if the gate
// lets the bridge in now.
void settle_owed_locked() {
    if (releases_owed())
        static_cast<void>(call_alone("a JACK MIDI port's release", [] { return 0; }));
}

// Under the bridge mutex: opens the client when attached and none is open (at most once a
// second after a failure: no server is the common case).
jack_client_t* client_locked(Bridge& b) {
    // A client whose server is gone is dropped, not closed: libjack can crash closing it once
    // the process has other clients, and a restarted server needs a new client anyway.
    if (b.client && server_gone_locked(b) && b.links == 0)
        drop_client_locked(b);
    if (b.client || b.attached == 0 || std::chrono::steady_clock::now() < b.next_attempt)
        return b.client;
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    b.clock = JackFrameClock{}; // no process callback serves the slots: no client is live
    // The server is recorded and the loss flag cleared before the open: a server that dies (and
    // is replaced) while the client activates must read as gone, or the client that libjack has
    // since freed would be closed or used. Only when none was found then is the server recorded
    // right after the open, on the open's thread: the one that started while the open waited.
    b.server_gone.store(false, std::memory_order_relaxed);
    // A client opened or activated after the call was given up on stays with it, never live.
    auto opened = std::make_shared<OpenedClient>();
    opened->server.record();
    b.call_hold.pass();
    const Call returned = call_alone("a JACK MIDI client open", [opened] {
        // libjack sets up state of its own before it looks for a server: it is asked only while
        // one listens (see JackServerIdentity::listening).
        // Its threads are kept from cancellation where they may hold libjack's locks, as the
        // audio library's copies keep theirs: a client whose threads could not be is not opened.
        if (!JackServerIdentity::listening() ||
            !cancel_process_libjack_threads_only_while_they_wait())
            return -1;
        jack_status_t status{};
        jack_client_t* c = jack_client_open("sorvel-midi", JackNoStartServer, &status);
        if (!c)
            return -1;
        bridge().opened_hold.pass();
        opened->server.record_if_unknown();
        jack_set_process_callback(c, process, c);
        bridge().opening.store(c, std::memory_order_release); // pairs with on_shutdown
        jack_on_shutdown(c, on_shutdown, c);
        // A failed activation means a server going away: its client is dropped like one whose
        // server is gone. One whose process thread could not be made cancellable again is never
        // activated (its close would wait for that thread for ever).
        if (!keep_client_threads_cancellation_deferred(
                c, JackThreadCalls{&jack_set_thread_init_callback, &jack_client_thread_id}) ||
            jack_activate(c) != 0)
            return -1;
        if (bridge().shut_down_next_activation.exchange(false, std::memory_order_relaxed))
            on_shutdown(c); // as libjack's notification thread would, for the test
        // An open the bridge gave up on meanwhile (a server slow to answer, a loaded machine)
        // hands its client to no one: closed here, still alone in the gate, it leaves neither
        // its threads nor its name on the server for the process (the next open would take
        // another name beside it). One whose server is gone is dropped, as the bridge drops its
        // own (see client_locked).
        if (!claim_bounded_result()) {
            jack_client_t* mine = c;
            // Pairs with on_shutdown's acquire load: the shutdown no longer speaks for the bridge.
            bridge().opening.compare_exchange_strong(mine, nullptr, std::memory_order_release,
                                                     std::memory_order_relaxed);
            if (!bridge().server_gone.load(std::memory_order_relaxed) && !opened->server.gone())
                jack_client_close(c);
            return -1;
        }
        opened->period_ns = static_cast<std::uint64_t>(jack_get_buffer_size(c)) * 1'000'000'000u /
                            std::max<jack_nframes_t>(jack_get_sample_rate(c), 1);
        opened->client = c;
        return 0;
    });
    // The thread's writes happened before its result was handed over.
    if (returned != Call::Done || !opened->client) {
        b.next_attempt = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        return nullptr;
    }
    b.period_ns.store(opened->period_ns, std::memory_order_relaxed);
    b.server = opened->server;
    b.client = opened->client;
    b.live.store(b.client, std::memory_order_release); // pairs with process's acquire
    b.opening.store(nullptr, std::memory_order_release);
    return b.client;
}

// Inside the gate: the listing reads the process's view of the server.
void list(jack_client_t* c, unsigned long flags, std::vector<JackMidiPort>& out)
    REQUIRES(jack_library_gate) {
    const char** names = jack_get_ports(c, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
    if (!names)
        return;
    for (const char** n = names; *n; ++n) {
        jack_port_t* p = jack_port_by_name(c, *n);
        if (!p || jack_port_is_mine(c, p))
            continue;
        out.push_back({*n, utf8_to_wide(*n)});
    }
    jack_free(names);
}

// Waits until the process callback has run twice, so no cycle still sees a retired slot; gives
// up after 200 ms when the server no longer runs cycles.
void wait_cycles(Bridge& b) {
    const std::uint64_t start = b.cycles.load(std::memory_order_acquire);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (b.cycles.load(std::memory_order_acquire) < start + 2 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void close_link(LinkState* link) {
    Bridge& b = bridge();
    std::lock_guard lock(b.mutex);
    // Idle before the link's last cycle: the events that cycle writes are not read again by
    // whatever stays connected to the port.
    jack_port_t* port = link->port;
    keep_idle_locked(b, port, link->input);
    for (auto& slot : b.slots)
        if (slot.load(std::memory_order_relaxed) == link)
            slot.store(nullptr, std::memory_order_release); // pairs with process's acquire
    wait_cycles(b);
    // The process callback no longer reaches the link, so its memory goes in any case.
    jack_ringbuffer_free(link->ring);
    delete link;
    // The last link's close takes the client, and with it every port it registered; the next
    // listing opens a fresh one. Otherwise the port is disconnected and kept (see
    // Bridge::idle_inputs). A call the libjack gate keeps out (behind a server that stopped
    // answering) is owed (OwedRelease), so that neither the client nor a connection stays on the
    // server for good; one given up on is left running, and the client left to it.
    const bool last = --b.links == 0;
    const Call went =
        last ? call_through_client_as_it_went(b, "a JACK MIDI client close",
                                              [c = b.client] { return jack_client_close(c); })
             : call_through_client_as_it_went(b, "a JACK MIDI port's disconnection",
                                              [c = b.client, port] {
                                                  jack_port_disconnect(c, port);
                                                  return 0;
                                              });
    if (went == Call::NotMade && b.client && !server_gone_locked(b))
        owe_release(last ? OwedRelease{b.client, b.server, {}, true}
                         : OwedRelease{b.client, b.server, {port}, false});
    if (last)
        drop_client_locked(b);
}

LinkState* open_link(const std::string& peer, bool input) {
    Bridge& b = bridge();
    std::lock_guard lock(b.mutex);
    settle_owed_locked();
    jack_client_t* c = client_locked(b);
    if (!c || b.links == kMaxLinks)
        return nullptr;
    // An idle port of the direction is taken again (disconnected first from whatever a kept-out
    // disconnection left); only when none is idle is a port registered. A port the call got but
    // could not connect is idle again; one registered after the call was given up on stays with
    // the client, unused.
    auto port = std::make_shared<std::atomic<jack_port_t*>>(take_idle_locked(b, input));
    const std::string name = (input ? "in_" : "out_") + std::to_string(++b.port_serial);
    const bool returned =
        call_through_client(b, "a JACK MIDI port's connection", [c, port, name, peer, input] {
            // Relaxed: read by the caller only once the call returned or was given up on, and
            // then only to keep the port idle.
            jack_port_t* p = port->load(std::memory_order_relaxed);
            if (p) {
                jack_port_disconnect(c, p);
            } else {
                p = jack_port_register(c, name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                       input ? JackPortIsInput : JackPortIsOutput, 0);
                if (!p)
                    return -1;
                port->store(p, std::memory_order_relaxed);
            }
            const std::string mine = jack_port_name(p);
            const int rc = input ? jack_connect(c, peer.c_str(), mine.c_str())
                                 : jack_connect(c, mine.c_str(), peer.c_str());
            return rc == 0 || rc == EEXIST ? 0 : -1;
        });
    // When the call returned, its writes happened before its result was handed over.
    jack_port_t* const got = port->load(std::memory_order_relaxed);
    if (!returned) {
        if (got)
            keep_idle_locked(b, got, input);
        return nullptr;
    }
    for (auto& slot : b.slots) {
        if (slot.load(std::memory_order_relaxed))
            continue;
        auto* link = new LinkState;
        link->ring = jack_ringbuffer_create(JackMidiInputLink::kRingBytes);
        link->input = input;
        link->port = got;
        link->peer = peer;
        slot.store(link, std::memory_order_release); // pairs with process's acquire
        ++b.links;
        return link;
    }
    return nullptr; // never: a free slot was counted above
}

class InputLink final : public JackMidiInputLink {
public:
    explicit InputLink(LinkState* link) : link_(link) {}
    ~InputLink() override { close_link(link_); }

    bool read(std::vector<std::uint8_t>& event, std::uint64_t& steady_ns) override {
        // The JACK thread hands over whole records.
        const RingParts ready = ring_part(link_->ring, RingSide::Reader);
        if (total(ready) < kInputHeaderBytes)
            return false;
        InputHeader h;
        copy_out(ready, 0, &h.time_ns, sizeof h.time_ns);
        copy_out(ready, sizeof h.time_ns, &h.size, sizeof h.size);
        if (total(ready) < kInputHeaderBytes + h.size)
            return false; // never: a record is handed over whole
        event.resize(h.size);
        copy_out(ready, kInputHeaderBytes, event.data(), h.size);
        hand_over(link_->ring, RingSide::Reader, kInputHeaderBytes + h.size);
        // The stamps of one link never go back.
        last_ns_ = std::max(last_ns_, h.time_ns);
        steady_ns = last_ns_;
        return true;
    }

    std::uint64_t take_lost() override {
        return link_->lost.exchange(0, std::memory_order_relaxed);
    }

private:
    LinkState* link_;
    std::uint64_t last_ns_ = 0;
};

class OutputLink final : public JackMidiOutputLink {
public:
    // Messages may be queued this many periods ahead of their time.
    static constexpr std::uint64_t kLeadPeriods = 8;

    explicit OutputLink(LinkState* link) : link_(link) {}
    ~OutputLink() override {
        flush();
        close_link(link_);
    }

    SendResult send(std::uint32_t packed, int length, std::uint64_t due_ns) override {
        if (bridge().server_gone.load(std::memory_order_relaxed) || !connected())
            return SendResult::Failed;
        OutputMessage m;
        m.due_ns = due_ns;
        m.length = static_cast<std::uint8_t>(std::clamp(length, 1, 3));
        for (std::size_t i = 0; i < m.bytes.size(); ++i)
            m.bytes[i] = static_cast<std::uint8_t>((packed >> (8 * i)) & 0xFF);
        const RingParts space = ring_part(link_->ring, RingSide::Writer);
        if (total(space) < sizeof m)
            return SendResult::Failed;
        copy_in(space, 0, &m, sizeof m);
        hand_over(link_->ring, RingSide::Writer, sizeof m);
        ++queued_;
        return SendResult::Queued;
    }

    std::uint64_t lead_ns() const override {
        return kLeadPeriods * bridge().period_ns.load(std::memory_order_relaxed);
    }

    // Waits until the JACK thread has handled every queued message, or the server stopped
    // running cycles.
    void flush() override {
        const auto deadline = std::chrono::steady_clock::now() + kFlushLimit;
        while (link_->handled.load(std::memory_order_relaxed) < queued_ &&
               !bridge().server_gone.load(std::memory_order_relaxed) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    JackMidiOutputReport report() override {
        JackMidiOutputReport r;
        r.written = link_->written.exchange(0, std::memory_order_relaxed);
        r.refused = link_->refused.exchange(0, std::memory_order_relaxed);
        r.late = link_->late.exchange(0, std::memory_order_relaxed);
        return r;
    }

private:
    // The destination may have gone and come back, which leaves this port unconnected.
    bool connected() {
        if (jack_port_connected_to(link_->port, link_->peer.c_str()))
            return true;
        Bridge& b = bridge();
        std::lock_guard lock(b.mutex);
        return call_through_client(
            b, "a JACK MIDI reconnection", [c = b.client, port = link_->port, peer = link_->peer] {
                const int rc = jack_connect(c, jack_port_name(port), peer.c_str());
                return rc == 0 || rc == EEXIST ? 0 : -1;
            });
    }

    LinkState* link_;
    std::uint64_t queued_ = 0; // sender only
};

} // namespace

void jack_midi_attach() {
    Bridge& b = bridge();
    std::lock_guard lock(b.mutex);
    ++b.attached;
}

void jack_midi_detach() {
    Bridge& b = bridge();
    std::lock_guard lock(b.mutex);
    if (b.attached == 0 || --b.attached > 0)
        return;
    b.next_attempt = {}; // the next holder looks for a server at once
    if (b.links == 0 && b.client) {
        // A close the libjack gate keeps out is owed (OwedRelease); one given up on is left
        // running, and its client left to it.
        if (call_through_client_as_it_went(b, "a JACK MIDI client close",
                                           [c = b.client] { return jack_client_close(c); }) ==
                Call::NotMade &&
            !server_gone_locked(b))
            owe_release(OwedRelease{b.client, b.server, {}, true});
        drop_client_locked(b);
    }
}

void jack_midi_ports(std::vector<JackMidiPort>& sources, std::vector<JackMidiPort>& destinations) {
    Bridge& b = bridge();
    std::lock_guard lock(b.mutex);
    settle_owed_locked();
    jack_client_t* c = client_locked(b);
    using Listing = std::array<std::vector<JackMidiPort>, 2>;
    auto found = std::make_shared<Listing>();
    if (c && call_through_client(b, "a JACK MIDI port listing",
                                 [c, found]() REQUIRES(jack_library_gate) {
                                     list(c, JackPortIsOutput, (*found)[0]);
                                     list(c, JackPortIsInput, (*found)[1]);
                                     return 0;
                                 })) {
        b.sources = std::move((*found)[0]);
        b.destinations = std::move((*found)[1]);
    } else if (!c || server_gone_locked(b)) {
        b.sources.clear();
        b.destinations.clear();
    } // else the listing stays as it was while the libjack gate stays closed
    sources = b.sources;
    destinations = b.destinations;
}

std::unique_ptr<JackMidiInputLink> jack_midi_open_input(const std::string& source) {
    LinkState* link = open_link(source, true);
    return link ? std::make_unique<InputLink>(link) : nullptr;
}

std::unique_ptr<JackMidiOutputLink> jack_midi_open_output(const std::string& destination) {
    LinkState* link = open_link(destination, false);
    return link ? std::make_unique<OutputLink>(link) : nullptr;
}

std::uint64_t jack_midi_missed_cycles() {
    return bridge().missed_cycles.load(std::memory_order_relaxed);
}

void jack_midi_refuse_keys_for_test(const std::vector<std::uint8_t>& keys) {
    for (const std::uint8_t key : keys)
        bridge().refuse_keys[(key & 0x7F) / 64].fetch_or(std::uint64_t{1} << (key % 64),
                                                         std::memory_order_relaxed);
}

TestHold& jack_midi_call_hold_for_test() {
    return bridge().call_hold;
}

TestHold& jack_midi_opened_hold_for_test() {
    return bridge().opened_hold;
}

TestHold& jack_midi_cycle_hold_for_test() {
    return bridge().cycle_hold;
}

bool jack_midi_server_recorded_for_test() {
    Bridge& b = bridge();
    std::lock_guard lock(b.mutex);
    return b.client && b.server.known();
}

void jack_midi_shut_down_next_activation_for_test() {
    bridge().shut_down_next_activation.store(true, std::memory_order_relaxed);
}

} // namespace sorvel::sim
