#pragma once
// WinMM-shaped MIDI ports of the simulated Windows world.
//
// Device ids are indexes into the current port lists, inputs and outputs counted apart, as
// WinMM numbers them: first the simulated ports (test hooks in midi_world.h), then the MIDI
// ports of a running JACK server (midi_jack.h), which makes real MIDI reachable on Linux. An
// id therefore names another port after a port before it went away; callers re-enumerate.
//
// Ports open exclusively. Every open input runs a delivery thread of its own that calls the
// caller's callback with millisecond time stamps counted from the port's start, as WinMM's
// callback threads do; the callback must not block and must not call back into these
// functions for the same handle. A JACK input is read as a driver reads a byte stream: each
// message is stamped with the time of the JACK event that completed it, a SysEx of any length
// goes out whole through as many queued buffers as it needs (the delivery waits up to 2 s for
// the client to queue the next one), bytes that belong to no message come as kMimError, and
// events the bridge had to drop as one kMimDataLost.
#include <cstdint>

namespace sorvel::sim {

using MmResult = std::uint32_t;
inline constexpr MmResult kMmNoError = 0;
inline constexpr MmResult kMmError = 1;
inline constexpr MmResult kMmBadDeviceId = 2;
inline constexpr MmResult kMmAllocated = 4;
inline constexpr MmResult kMmInvalidHandle = 5;
inline constexpr MmResult kMmNoDriver = 6;
inline constexpr MmResult kMmNotSupported = 8;
inline constexpr MmResult kMmInvalidParam = 11;
inline constexpr MmResult kMidiUnprepared = 64;
inline constexpr MmResult kMidiStillPlaying = 65;

// Callback messages of an input port.
inline constexpr std::uint32_t kMimOpen = 0x3C1;
inline constexpr std::uint32_t kMimClose = 0x3C2;
inline constexpr std::uint32_t kMimData = 0x3C3;
inline constexpr std::uint32_t kMimLongData = 0x3C4;
inline constexpr std::uint32_t kMimError = 0x3C5;
inline constexpr std::uint32_t kMimLongError = 0x3C6;
inline constexpr std::uint32_t kMimMoreData = 0x3CC;
// Not a WinMM message: this world's JACK bridge reports with it that param1 messages were
// lost before the driver could hand them over (its ring was full or a message too large).
inline constexpr std::uint32_t kMimDataLost = 0x3CF;

// Driver messages of midi_in_message / midi_out_message.
inline constexpr std::uint32_t kDrvQueryDeviceInterface = 0x80C;
inline constexpr std::uint32_t kDrvQueryDeviceInterfaceSize = 0x80D;

// Open flags.
inline constexpr std::uint32_t kCallbackNull = 0;
inline constexpr std::uint32_t kCallbackFunction = 0x30000;

// Header flags.
inline constexpr std::uint32_t kMhdrDone = 0x1;
inline constexpr std::uint32_t kMhdrPrepared = 0x2;
inline constexpr std::uint32_t kMhdrInQueue = 0x4;

inline constexpr int kMaxPortNameUnits = 32; // including the terminating zero

struct MidiCaps {
    std::uint16_t manufacturer_id = 0;
    std::uint16_t product_id = 0;
    std::uint32_t driver_version = 0;
    char16_t name[kMaxPortNameUnits] = {};
};

struct MidiHeader {
    char* data = nullptr;
    std::uint32_t buffer_length = 0;
    std::uint32_t bytes_recorded = 0;
    std::uintptr_t user = 0;
    std::uint32_t flags = 0;
    MidiHeader* next = nullptr; // owned by the port while queued
};

struct MidiInPort;
struct MidiOutPort;
using MidiInHandle = MidiInPort*;
using MidiOutHandle = MidiOutPort*;
using MidiInCallback = void (*)(MidiInHandle, std::uint32_t message, std::uintptr_t instance,
                                std::uintptr_t param1, std::uintptr_t param2);

// [any] Port counts; they also refresh the JACK port snapshot that the ids index.
std::uint32_t midi_in_get_num_devs();
std::uint32_t midi_out_get_num_devs();

// [any] Capabilities of a port by device id.
MmResult midi_in_get_dev_caps(std::uint32_t device_id, MidiCaps* caps);
MmResult midi_out_get_dev_caps(std::uint32_t device_id, MidiCaps* caps);

// [any] Driver query with the device id as the handle: kDrvQueryDeviceInterfaceSize writes the
// byte size (zero terminator included) of the device interface path to *param1;
// kDrvQueryDeviceInterface copies the path (UTF-16, zero-terminated) into the buffer param1 of
// param2 bytes. A port without an interface path answers kMmNotSupported.
MmResult midi_in_message(std::uint32_t device_id, std::uint32_t message, std::uintptr_t param1,
                         std::uintptr_t param2);
MmResult midi_out_message(std::uint32_t device_id, std::uint32_t message, std::uintptr_t param1,
                          std::uintptr_t param2);

// [any] Input port operations. Opening sends kMimOpen from the calling thread; closing sends
// kMimClose and joins the delivery thread. Close fails with kMidiStillPlaying while buffers
// are queued; unprepare fails with it while the header is queued.
MmResult midi_in_open(MidiInHandle* handle, std::uint32_t device_id, MidiInCallback callback,
                      std::uintptr_t instance, std::uint32_t flags);
MmResult midi_in_prepare_header(MidiInHandle handle, MidiHeader* header, std::uint32_t size);
MmResult midi_in_unprepare_header(MidiInHandle handle, MidiHeader* header, std::uint32_t size);
MmResult midi_in_add_buffer(MidiInHandle handle, MidiHeader* header, std::uint32_t size);
MmResult midi_in_start(MidiInHandle handle);
MmResult midi_in_stop(MidiInHandle handle);
// Stops input and returns every queued buffer, marked done, through kMimLongData callbacks.
MmResult midi_in_reset(MidiInHandle handle);
MmResult midi_in_close(MidiInHandle handle);

// [any] Output port operations (no callback).
MmResult midi_out_open(MidiOutHandle* handle, std::uint32_t device_id, std::uintptr_t callback,
                       std::uintptr_t instance, std::uint32_t flags);
MmResult midi_out_short_msg(MidiOutHandle handle, std::uint32_t message);
// Linux: also writes out what a JACK-backed port still holds (waiting at most 200 ms).
MmResult midi_out_reset(MidiOutHandle handle);
MmResult midi_out_close(MidiOutHandle handle);

// Linux: a JACK-backed output port is timed. It takes a message with the steady time it is due
// and writes it at the frame of that time, and says later what JACK did with it. Simulated
// ports send at once and report nothing.
struct MidiOutReport {
    std::uint64_t written = 0; // taken by JACK
    std::uint64_t refused = 0; // refused by JACK, dropped
    std::uint64_t late = 0;    // of those written, due before the cycle they went in began
};
// [any, the port's one sender] How long before its time a message may be handed to a timed
// port; 0 for a port that is not timed (it sends what it is given at once).
std::uint64_t midi_out_lead_ns(MidiOutHandle handle);
// [any, the port's one sender] midi_out_short_msg for a timed port, due at `due_ns` on the
// steady clock (0: at once). kMmNoError means queued: the outcome comes in the report.
MmResult midi_out_short_msg_at(MidiOutHandle handle, std::uint32_t message, std::uint64_t due_ns);
// [any, the port's one sender] What a timed port did since the last call (zeros for another).
MidiOutReport midi_out_take_report(MidiOutHandle handle);

} // namespace sorvel::sim

namespace sorvel::sim {

// [any] Linux: JACK ports are listed only while at least one holder is attached (calls nest).
// The last detach closes the JACK client, so that a server can stop once its holders are
// gone. The simulated ports do not depend on it.
void midi_system_attach();
void midi_system_detach();

} // namespace sorvel::sim
