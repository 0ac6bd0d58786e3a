#pragma once
// The seam between the engine's MIDI handles and a MIDI backend. WindowsMidiBackend implements
// it; a test stand-in may implement only the audio-thread operations, and every other
// operation then answers as a backend with no endpoints would.
#include "engine/common/midi_in_event.h"
#include "engine/midi/midi_endpoint_info.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sorvel {

class EngineMidiBackend {
public:
    virtual ~EngineMidiBackend() = default;

    // [audio] Takes the requested panics (input overflow, device loss) and counts them as
    // delivered. Lock-free.
    virtual std::uint64_t take_pending_panics() noexcept = 0;
    // [audio, one consumer at a time] One pop of ring A (byte-stream devices) or ring B
    // (packet devices); false when empty. Lock-free, allocation-free.
    virtual bool pop_winmm_event(MidiInEvent& out) noexcept = 0;
    virtual bool pop_ump_event(MidiInEvent& out) noexcept = 0;
    // [any] Takes ring A for one consumer (false while another consumer holds it; never
    // waits) and gives it back. A backend without competing consumers always grants it.
    virtual bool try_acquire_ring_a() noexcept { return true; }
    virtual void release_ring_a() noexcept {}

    // [control] The rest of the handles' operations; see WindowsMidiBackend.
    virtual std::vector<std::uint32_t> drain_ump_input_sysex(std::uint64_t) { return {}; }
    virtual std::vector<WindowsMidiEndpointInfo> endpoints() const { return {}; }
    virtual std::uint64_t inventory_revision() const { return 0; }
    virtual void set_input(std::uint64_t) {}
    virtual void set_input_identity(const std::string&) {}
    virtual std::uint64_t selected_input() const { return 0; }
    virtual std::string selected_input_identity() const { return {}; }
    virtual bool inject_raw_for_test(const std::vector<std::uint8_t>&) { return false; }
    virtual void set_output(std::uint64_t) {}
    virtual std::uint64_t selected_output() const { return 0; }
    virtual bool send_ump(const std::vector<std::uint32_t>&) { return false; }
    virtual bool send_ump_at(const std::vector<std::uint32_t>&, std::uint64_t) { return false; }
    virtual bool ump_available() const { return false; }
    virtual std::uint64_t create_ump_test_destination(const std::string&) { return 0; }
    virtual void destroy_ump_test_destinations() {}
    // [control, one drain at a time] The captured packets' words, each packet's first
    // word_count words, in capture order.
    virtual std::vector<std::uint32_t> drain_ump_test_capture_words() { return {}; }
};

} // namespace sorvel
