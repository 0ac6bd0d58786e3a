/*
 * Implements WinMM-style MIDI input and output calls over two kinds of port: simulated ones that
 * tests plug in and out, and ports reported by JACK. Both kinds form one device list per
 * direction, and an open goes from a list position to an exclusive claim and then to a handle.
 * Simulated input travels from sim_midi_deliver through the handle's pending queue to its delivery
 * thread, while simulated output is recorded for the test to collect. One world mutex guards the
 * lists, claims and armed failures; where an input handle's mutex is needed as well, the world
 * mutex is taken first.
 */
#include "engine/platform/sim/midi_winmm.h"

#include "engine/platform/clock.h"
#include "engine/platform/process_lifetime.h"
#include "engine/platform/sim/midi_jack.h"
#include "engine/platform/sim/midi_winmm_port.h"
#include "engine/platform/sim/midi_world_state.h"
#include "engine/platform/text.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace sorvel::sim {

// One plugged-in device object, shared by the world's list and the handles opened on it.
// Unplugging drops it from the list, but a handle still holds it, so the memory lives until the
// last handle closes. Its changing fields are written under the world mutex.
struct SimPort {
    SimPortToken token = 0;
    SimMidiPortSpec spec;
    bool present = true;
    bool open = false;
    // Not owned. midi_in_close clears it under the world mutex before it deletes the handle, so
    // whoever holds that mutex may use the pointer.
    MidiInPort* input = nullptr; // the open input handle, for delivery
    std::vector<std::uint32_t> sent;
};

namespace {

// An armed failure: the next `count` takes at its point return `result`.
struct Failure {
    std::uint32_t count = 0;
    MmResult result = kMmError;
};

// One entry of a WinMM device list: a simulated port or a JACK port.
struct PortRef {
    // Null for a JACK port, which is how the other functions tell the two kinds apart.
    std::shared_ptr<SimPort> sim;
    JackMidiPort jack;
};

struct World {
    std::mutex mutex;
    std::vector<std::shared_ptr<SimPort>> ports; // in order of (re-)plugging
    // Starts at 1 because sim_midi_token_at returns 0 for no simulated port.
    SimPortToken next_token = 1;
    std::array<Failure, static_cast<std::size_t>(MidiFailPoint::Count)> failures{};
    // The JACK lists are as of the last device count call; between counts the ids of JACK ports
    // move just when simulated ports come or go.
    std::vector<JackMidiPort> jack_sources;
    std::vector<JackMidiPort> jack_destinations;
    std::set<std::string> jack_open; // "in:" or "out:" + full name: exclusive opens
    std::uint32_t open_inputs = 0;
    int attached = 0;
};

// Never destroyed: the MIDI owner thread and the ports' delivery threads use it until the process
// ends.
World& world() {
    static ProcessLifetime<World> w;
    return *w;
}

// Folds A to Z alone, so 'A' (65) becomes 'a' (97), while letters outside ASCII must match unit
// for unit.
bool ascii_iequal(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z')
            x = static_cast<char16_t>(x + 32);
        if (y >= u'A' && y <= u'Z')
            y = static_cast<char16_t>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

// The device list of one direction, under the world mutex.
std::vector<PortRef> list_locked(World& w, MidiPortDirection dir) {
    std::vector<PortRef> out;
    for (const auto& p : w.ports)
        if (p->present && p->spec.direction == dir)
            out.push_back({p, {}});
    for (const auto& j : dir == MidiPortDirection::Input ? w.jack_sources : w.jack_destinations)
        out.push_back({nullptr, j});
    return out;
}

std::optional<PortRef> port_by_id(MidiPortDirection dir, std::uint32_t id) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    auto list = list_locked(w, dir);
    if (id >= list.size())
        return std::nullopt;
    return list[id];
}

void fill_caps(const PortRef& ref, MidiCaps* caps) {
    *caps = MidiCaps{};
    const std::u16string& name = ref.sim ? ref.sim->spec.name : ref.jack.caps_name;
    // A longer name is cut to leave room for its terminating zero.
    const std::size_t n = std::min<std::size_t>(name.size(), kMaxPortNameUnits - 1);
    std::copy_n(name.data(), n, caps->name);
    if (ref.sim) {
        caps->manufacturer_id = ref.sim->spec.manufacturer_id;
        caps->product_id = ref.sim->spec.product_id;
        caps->driver_version = ref.sim->spec.driver_version;
    }
}

std::u16string jack_interface_path(const JackMidiPort& port, MidiPortDirection dir) {
    std::u16string path = dir == MidiPortDirection::Input ? u"\\\\?\\jack#midi#source#"
                                                          : u"\\\\?\\jack#midi#destination#";
    const std::u16string name = utf8_to_wide(port.full_name);
    if (!name.empty())
        return path + name;
    // Going through unsigned char keeps byte 0xE9 as unit 0x00E9; a signed char would be
    // sign-extended to 0xFFE9.
    for (unsigned char c : port.full_name) // not UTF-8: keep every byte as one unit
        path += static_cast<char16_t>(c);
    return path;
}

MmResult get_caps(MidiPortDirection dir, MidiFailPoint point, std::uint32_t id, MidiCaps* caps) {
    if (!caps)
        return kMmInvalidParam;
    const auto ref = port_by_id(dir, id);
    if (!ref)
        return kMmBadDeviceId;
    // Taken after the argument checks, so a call with a bad id does not use up an armed failure.
    if (const MmResult f = sim_midi_take_failure(point))
        return f;
    fill_caps(*ref, caps);
    return kMmNoError;
}

// Serves the two-step interface path query: the caller asks for the size, then passes a buffer in
// param1 and its byte size in param2. Each step takes from the InterfaceQuery failures, so a
// single armed failure hits the size step.
MmResult driver_message(MidiPortDirection dir, std::uint32_t id, std::uint32_t message,
                        std::uintptr_t param1, std::uintptr_t param2) {
    const auto ref = port_by_id(dir, id);
    if (!ref)
        return kMmBadDeviceId;
    if (message != kDrvQueryDeviceInterfaceSize && message != kDrvQueryDeviceInterface)
        return kMmNotSupported;
    if (const MmResult f = sim_midi_take_failure(MidiFailPoint::InterfaceQuery))
        return f;
    const std::u16string path =
        ref->sim ? ref->sim->spec.interface_path : jack_interface_path(ref->jack, dir);
    if (path.empty())
        return kMmNotSupported;
    // Counts the terminating zero: a path of 30 units needs 31 * 2 = 62 bytes. c_str() supplies
    // that zero for the copy below.
    const auto bytes = static_cast<std::uint32_t>((path.size() + 1) * sizeof(char16_t));
    if (message == kDrvQueryDeviceInterfaceSize) {
        if (!param1)
            return kMmInvalidParam;
        *reinterpret_cast<std::uint32_t*>(param1) = bytes;
        return kMmNoError;
    }
    if (!param1 || param2 < bytes)
        return kMmInvalidParam;
    std::memcpy(reinterpret_cast<void*>(param1), path.c_str(), bytes);
    return kMmNoError;
}

std::uint32_t refresh_count(MidiPortDirection dir) {
    World& w = world();
    std::vector<JackMidiPort> sources, destinations;
    // JACK is asked before the world mutex is taken, so other callers do not wait on it. Both
    // directions are replaced together, whichever one is being counted.
    jack_midi_ports(sources, destinations);
    std::lock_guard lock(w.mutex);
    w.jack_sources = std::move(sources);
    w.jack_destinations = std::move(destinations);
    return static_cast<std::uint32_t>(list_locked(w, dir).size());
}

// An exclusive open in progress: the simulated port marked open, or a JACK port's key taken.
struct Claim {
    std::shared_ptr<SimPort> sim;
    std::string jack_key;
    std::string jack_name;
};

MmResult claim_port(MidiPortDirection dir, MidiFailPoint point, std::uint32_t id, Claim& claim) {
    const auto ref = port_by_id(dir, id);
    if (!ref)
        return kMmBadDeviceId;
    if (const MmResult f = sim_midi_take_failure(point))
        return f;
    World& w = world();
    std::lock_guard lock(w.mutex);
    if (ref->sim) {
        // port_by_id has released the mutex since the lookup, so the port may have been unplugged
        // in between and is checked again. The mutex could not be held throughout, because
        // sim_midi_take_failure locks it too.
        if (!ref->sim->present)
            return kMmBadDeviceId;
        if (ref->sim->open)
            return kMmAllocated;
        ref->sim->open = true;
        claim.sim = ref->sim;
        return kMmNoError;
    }
    claim.jack_name = ref->jack.full_name;
    // The prefix lets a port name be open once for input and once for output; a second insert of
    // the same key fails and reports kMmAllocated.
    claim.jack_key = (dir == MidiPortDirection::Input ? "in:" : "out:") + claim.jack_name;
    return w.jack_open.insert(claim.jack_key).second ? kMmNoError : kMmAllocated;
}

// Acts on the claimed object, not on a token. Closing a handle from before a replug therefore
// leaves the fresh port's open flag alone.
void release_claim(const Claim& claim) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    if (claim.sim)
        claim.sim->open = false;
    else
        w.jack_open.erase(claim.jack_key);
}

} // namespace

// ---- input handles ---------------------------------------------------------------------

struct MidiOutPort {
    std::shared_ptr<SimPort> sim;
    std::string jack_key;
    std::unique_ptr<JackMidiOutputLink> link;
};

std::uint32_t midi_in_get_num_devs() {
    return refresh_count(MidiPortDirection::Input);
}
std::uint32_t midi_out_get_num_devs() {
    return refresh_count(MidiPortDirection::Output);
}

MmResult midi_in_get_dev_caps(std::uint32_t device_id, MidiCaps* caps) {
    return get_caps(MidiPortDirection::Input, MidiFailPoint::InCaps, device_id, caps);
}
MmResult midi_out_get_dev_caps(std::uint32_t device_id, MidiCaps* caps) {
    return get_caps(MidiPortDirection::Output, MidiFailPoint::OutCaps, device_id, caps);
}

MmResult midi_in_message(std::uint32_t device_id, std::uint32_t message, std::uintptr_t param1,
                         std::uintptr_t param2) {
    return driver_message(MidiPortDirection::Input, device_id, message, param1, param2);
}
MmResult midi_out_message(std::uint32_t device_id, std::uint32_t message, std::uintptr_t param1,
                          std::uintptr_t param2) {
    return driver_message(MidiPortDirection::Output, device_id, message, param1, param2);
}

// Claims the port, builds the handle, opens the JACK link if there is one, makes the handle
// visible to sim_midi_deliver, and starts the delivery thread. The claim comes first so that two
// opens of one port cannot both go on.
MmResult midi_in_open(MidiInHandle* handle, std::uint32_t device_id, MidiInCallback callback,
                      std::uintptr_t instance, std::uint32_t flags) {
    if (!handle || (flags != kCallbackFunction && flags != kCallbackNull))
        return kMmInvalidParam;
    *handle = nullptr;
    Claim claim;
    if (const MmResult rc =
            claim_port(MidiPortDirection::Input, MidiFailPoint::InOpen, device_id, claim))
        return rc;
    auto port = std::make_unique<MidiInPort>();
    port->callback = flags == kCallbackFunction ? callback : nullptr;
    port->instance = instance;
    port->sim = claim.sim;
    port->jack_key = claim.jack_key;
    if (!claim.sim) {
        port->link = jack_midi_open_input(claim.jack_name);
        if (!port->link) {
            // Without this the key would stay taken and later opens would report kMmAllocated.
            release_claim(claim);
            return kMmNoDriver;
        }
    }
    {
        World& w = world();
        std::lock_guard lock(w.mutex);
        if (claim.sim)
            claim.sim->input = port.get();
        ++w.open_inputs;
    }
    port->delivery = std::thread([p = port.get()] { p->run(); });
    // The open notice goes out before the handle is stored, so code running in it still finds null
    // in *handle.
    port->call(kMimOpen, 0, 0);
    *handle = port.release();
    return kMmNoError;
}

MmResult midi_in_prepare_header(MidiInHandle handle, MidiHeader* header, std::uint32_t size) {
    if (!handle)
        return kMmInvalidHandle;
    if (!header || size != sizeof(MidiHeader) || !header->data)
        return kMmInvalidParam;
    if (const MmResult f = sim_midi_take_failure(MidiFailPoint::InPrepareHeader))
        return f;
    header->flags |= kMhdrPrepared;
    return kMmNoError;
}

MmResult midi_in_unprepare_header(MidiInHandle handle, MidiHeader* header, std::uint32_t size) {
    if (!handle)
        return kMmInvalidHandle;
    if (!header || size != sizeof(MidiHeader))
        return kMmInvalidParam;
    // The in-queue flag is set under this mutex, so testing it and clearing the prepared flag must
    // form one step against a concurrent add.
    std::lock_guard lock(handle->mutex);
    if (header->flags & kMhdrInQueue)
        return kMidiStillPlaying;
    header->flags &= ~kMhdrPrepared;
    return kMmNoError;
}

// Lends a prepared header to the handle. The queue holds the caller's pointer, so the header and
// its data must stay alive until the buffer is returned.
MmResult midi_in_add_buffer(MidiInHandle handle, MidiHeader* header, std::uint32_t size) {
    if (!handle)
        return kMmInvalidHandle;
    if (!header || size != sizeof(MidiHeader) || header->buffer_length == 0)
        return kMmInvalidParam;
    if (!(header->flags & kMhdrPrepared))
        return kMidiUnprepared;
    // Before the handle's mutex, since taking a failure locks the world mutex and the order is
    // world first.
    if (const MmResult f = sim_midi_take_failure(MidiFailPoint::InAddBuffer))
        return f;
    std::lock_guard lock(handle->mutex);
    if (header->flags & kMhdrInQueue)
        return kMidiStillPlaying;
    header->flags = (header->flags | kMhdrInQueue) & ~kMhdrDone;
    header->bytes_recorded = 0;
    handle->buffers.push_back(header);
    handle->wake.notify_all(); // a SysEx may be waiting for its next buffer
    return kMmNoError;
}

MmResult midi_in_start(MidiInHandle handle) {
    if (!handle)
        return kMmInvalidHandle;
    if (const MmResult f = sim_midi_take_failure(MidiFailPoint::InStart))
        return f;
    {
        std::lock_guard lock(handle->mutex);
        // A second start without a stop in between keeps the first start time.
        if (!handle->started) {
            handle->started = true;
            handle->start_ns = steady_now_ns();
        }
    }
    handle->wake.notify_all();
    return kMmNoError;
}

// Leaves queued buffers and pending input where they are; midi_in_reset is what hands the buffers
// back, and a close needs that first.
MmResult midi_in_stop(MidiInHandle handle) {
    if (!handle)
        return kMmInvalidHandle;
    {
        std::lock_guard lock(handle->mutex);
        handle->started = false;
    }
    handle->wake.notify_all();
    return kMmNoError;
}

MmResult midi_in_reset(MidiInHandle handle) {
    if (!handle)
        return kMmInvalidHandle;
    std::deque<MidiHeader*> returned;
    {
        std::lock_guard lock(handle->mutex);
        handle->started = false;
        handle->pending.clear();
        handle->take_all_buffers(returned);
    }
    handle->wake.notify_all();
    // Called with the mutex released, so a callback may add a buffer again without locking the
    // same mutex twice. A buffer added that way makes the next close report kMidiStillPlaying.
    for (MidiHeader* h : returned)
        handle->call(kMimLongData, reinterpret_cast<std::uintptr_t>(h), 0);
    return kMmNoError;
}

// Refuses while a buffer is queued or being filled, and then changes nothing, so the caller can
// reset and try again. Once accepted, the handle is gone on return. It must not be called on the
// delivery thread, which cannot join itself.
MmResult midi_in_close(MidiInHandle handle) {
    if (!handle)
        return kMmInvalidHandle;
    {
        std::lock_guard lock(handle->mutex);
        if (!handle->buffers.empty() || handle->filling)
            return kMidiStillPlaying;
        handle->closing = true;
    }
    handle->wake.notify_all();
    // The thread uses the handle, so it has to end before the link, the claim and the handle are
    // taken down.
    handle->delivery.join();
    handle->link.reset();
    {
        World& w = world();
        std::lock_guard lock(w.mutex);
        // Under the world mutex, which sim_midi_deliver holds for as long as it uses the pointer;
        // after this no delivery can reach the handle deleted below.
        if (handle->sim)
            handle->sim->input = nullptr;
        --w.open_inputs;
    }
    release_claim({handle->sim, handle->jack_key, {}});
    handle->call(kMimClose, 0, 0);
    delete handle;
    return kMmNoError;
}

MmResult midi_out_open(MidiOutHandle* handle, std::uint32_t device_id, std::uintptr_t callback,
                       std::uintptr_t instance, std::uint32_t flags) {
    (void)callback;
    (void)instance;
    // Output has no callback support, so a request for one is refused rather than ignored.
    if (!handle || flags != kCallbackNull)
        return kMmInvalidParam;
    *handle = nullptr;
    Claim claim;
    if (const MmResult rc =
            claim_port(MidiPortDirection::Output, MidiFailPoint::OutOpen, device_id, claim))
        return rc;
    auto port = std::make_unique<MidiOutPort>();
    port->sim = claim.sim;
    port->jack_key = claim.jack_key;
    if (!claim.sim) {
        port->link = jack_midi_open_output(claim.jack_name);
        if (!port->link) {
            release_claim(claim);
            return kMmNoDriver;
        }
    }
    *handle = port.release();
    return kMmNoError;
}

MmResult midi_out_short_msg(MidiOutHandle handle, std::uint32_t message) {
    // The two send functions hand over to each other by kind of port: linked handles go to the
    // timed one, simulated handles come here. The tests are opposites, so a message changes over
    // at most once and takes from the failures once.
    if (handle && handle->link)
        return midi_out_short_msg_at(handle, message, 0);
    if (!handle)
        return kMmInvalidHandle;
    if (const MmResult f = sim_midi_take_failure(MidiFailPoint::OutShortMsg))
        return f;
    World& w = world();
    std::lock_guard lock(w.mutex);
    // An unplugged port stays reachable through its handle, but sending to it fails from then on.
    if (!handle->sim->present)
        return kMmNoDriver;
    handle->sim->sent.push_back(message);
    return kMmNoError;
}

// Queues a message on the JACK link for the given time. A simulated port has no schedule: due_ns
// is dropped and the message is recorded at once.
MmResult midi_out_short_msg_at(MidiOutHandle handle, std::uint32_t message, std::uint64_t due_ns) {
    if (!handle || !handle->link)
        return handle ? midi_out_short_msg(handle, message) : kMmInvalidHandle;
    if (const MmResult f = sim_midi_take_failure(MidiFailPoint::OutShortMsg))
        return f;
    // The status byte is the lowest one: in 0x00643C90 it is 0x90, a note-on. A status without a
    // length is refused before it reaches the link.
    const int length = midi_message_length(static_cast<std::uint8_t>(message & 0xFF));
    if (length == 0)
        return kMmInvalidParam;
    return handle->link->send(message, length, due_ns) == JackMidiOutputLink::SendResult::Queued
               ? kMmNoError
               : kMmNoDriver;
}

std::uint64_t midi_out_lead_ns(MidiOutHandle handle) {
    return handle && handle->link ? handle->link->lead_ns() : 0;
}

MidiOutReport midi_out_take_report(MidiOutHandle handle) {
    if (!handle || !handle->link)
        return {};
    const JackMidiOutputReport r = handle->link->report();
    return {r.written, r.refused, r.late};
}

MmResult midi_out_reset(MidiOutHandle handle) {
    if (!handle)
        return kMmInvalidHandle;
    // Simulated messages are recorded as they are sent, so there is nothing to flush, and the
    // record is kept for sim_midi_take_sent.
    if (handle->link)
        handle->link->flush();
    return kMmNoError;
}

MmResult midi_out_close(MidiOutHandle handle) {
    if (!handle)
        return kMmInvalidHandle;
    // The link goes before the claim, so a new open of the same port cannot begin while the old
    // link exists.
    handle->link.reset();
    release_claim({handle->sim, handle->jack_key, {}});
    delete handle;
    return kMmNoError;
}

void midi_system_attach() {
    jack_midi_attach();
}
void midi_system_detach() {
    jack_midi_detach();
}

// ---- test hooks ------------------------------------------------------------------------

namespace {

std::shared_ptr<SimPort> find_locked(World& w, SimPortToken token) {
    for (const auto& p : w.ports)
        if (p->token == token && p->present)
            return p;
    return nullptr;
}

// Detaches an open input from a port that went away: nothing more is delivered.
void detach_input_locked(SimPort& port) {
    if (MidiInPort* in = port.input) {
        // Taken with the world mutex already held; locking the two in the opposite order elsewhere
        // could deadlock.
        std::lock_guard lock(in->mutex);
        in->detached = true;
        in->pending.clear();
    }
}

// Takes a port out of the lists; its open handles stay valid but detached.
void unplug_locked(World& w, const std::shared_ptr<SimPort>& port) {
    port->present = false;
    detach_input_locked(*port);
    w.ports.erase(std::find(w.ports.begin(), w.ports.end(), port));
}

} // namespace

// The new port goes after the simulated ones of its direction, so the JACK ids of that direction
// move up by one.
SimPortToken sim_midi_add_port(const SimMidiPortSpec& spec) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    auto port = std::make_shared<SimPort>();
    port->token = w.next_token++;
    port->spec = spec;
    w.ports.push_back(port);
    return port->token;
}

// Later ports of the same direction move down one id, while their tokens stay the same.
bool sim_midi_remove_port(SimPortToken token) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    auto port = find_locked(w, token);
    if (!port)
        return false;
    unplug_locked(w, port);
    return true;
}

// Renames in place: token, position and open handles are kept. A device information set that
// already holds the port still shows the old name.
bool sim_midi_rename_port(SimPortToken token, const std::u16string& name) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    auto port = find_locked(w, token);
    if (!port)
        return false;
    port->spec.name = name;
    port->spec.friendly_name = name;
    return true;
}

// Keeps the token but moves the port to the end: with inputs A, B, C, replugging A gives B, C, A,
// so its id goes from 0 to 2. Messages not yet collected stay behind with the old object.
bool sim_midi_replug_port(SimPortToken token) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    auto port = find_locked(w, token);
    if (!port)
        return false;
    // The old device object dies with its handles; a fresh one takes the same identity.
    unplug_locked(w, port);
    auto fresh = std::make_shared<SimPort>();
    fresh->token = token;
    fresh->spec = port->spec;
    w.ports.push_back(fresh);
    return true;
}

// Unplugs the simulated ports and disarms the failures. Handles still have to be closed by their
// owners, so the open input count and JACK claims are left alone, and tokens continue from where
// they were.
void sim_midi_reset_world() {
    World& w = world();
    std::lock_guard lock(w.mutex);
    for (const auto& p : w.ports) {
        p->present = false;
        detach_input_locked(*p);
    }
    w.ports.clear();
    w.failures = {};
}

// True means the bytes were queued for the open input, not that its callback has run.
bool sim_midi_deliver(SimPortToken token, const std::vector<std::uint8_t>& bytes) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    auto port = find_locked(w, token);
    if (!port || !port->input || bytes.empty())
        return false;
    MidiInPort* in = port->input;
    {
        std::lock_guard in_lock(in->mutex);
        if (in->detached)
            return false;
        in->pending.push_back(bytes);
    }
    in->wake.notify_all();
    return true;
}

// Empties the record as it returns it, so each message is reported once.
std::vector<std::uint32_t> sim_midi_take_sent(SimPortToken token) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    auto port = find_locked(w, token);
    if (!port)
        return {};
    return std::exchange(port->sent, {});
}

bool sim_midi_port_open(SimPortToken token) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    auto port = find_locked(w, token);
    return port && port->open;
}

void sim_midi_fail(MidiFailPoint point, std::uint32_t count, MmResult result) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    // A zero result would read as success in the callers, so it becomes kMmError. Arming a point
    // again replaces its earlier count, and a count of 0 disarms it.
    w.failures[static_cast<std::size_t>(point)] = {count, result ? result : kMmError};
}

std::uint32_t sim_midi_open_input_count() {
    World& w = world();
    std::lock_guard lock(w.mutex);
    return w.open_inputs;
}

// Uses up one armed failure. With a count of 2, two calls return the result and the third returns
// kMmNoError. It locks the world mutex, so the caller must not hold it.
MmResult sim_midi_take_failure(MidiFailPoint point) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    Failure& f = w.failures[static_cast<std::size_t>(point)];
    if (f.count == 0)
        return kMmNoError;
    --f.count;
    return f.result;
}

// Counts as list_locked does. Simulated ports lead that list, so the index is also the device id,
// and the name is cut as in the device caps.
std::optional<SimPortPosition> sim_midi_port_position(SimPortToken token,
                                                      MidiPortDirection direction) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    std::uint32_t index = 0;
    for (const auto& p : w.ports) {
        if (!p->present || p->spec.direction != direction)
            continue;
        if (p->token == token)
            return SimPortPosition{index, p->spec.name.substr(0, kMaxPortNameUnits - 1)};
        ++index;
    }
    return std::nullopt;
}

SimPortToken sim_midi_token_at(MidiPortDirection direction, std::uint32_t device_id) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    auto list = list_locked(w, direction);
    return device_id < list.size() && list[device_id].sim ? list[device_id].sim->token : 0;
}

// Searches both directions and returns a copy of the first match in plugging order. Ports without
// a path are skipped, so an empty path finds nothing.
std::optional<SimMidiPortSpec> sim_midi_find_by_interface(const std::u16string& path) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    for (const auto& p : w.ports)
        if (p->present && !p->spec.interface_path.empty() &&
            ascii_iequal(p->spec.interface_path, path))
            return p->spec;
    return std::nullopt;
}

} // namespace sorvel::sim
