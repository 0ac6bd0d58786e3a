#pragma once
// Reads MIDI 1.0 bytes as a serial-port driver does, whatever way a sender cut them into
// events: running status, system real-time bytes anywhere (also inside another message or a
// SysEx), short messages and SysEx split across events. State carries from one feed() to the
// next. Internal to the simulated platform (the JACK bridge's input ports).
#include <cstddef>
#include <cstdint>

namespace sorvel::sim {

// Bytes of a MIDI 1.0 message by its status byte: 2 for 0xC0-0xDF, 0xF1 and 0xF3, 3 for the
// other channel messages and 0xF2, 1 for the other system bytes, 0 below 0x80.
constexpr int midi_message_length(std::uint8_t status) noexcept {
    if (status < 0x80)
        return 0;
    if (status < 0xF0)
        return status >= 0xC0 && status <= 0xDF ? 2 : 3;
    if (status == 0xF1 || status == 0xF3)
        return 2;
    return status == 0xF2 ? 3 : 1;
}

class MidiByteStream {
public:
    // What the reader finds, in stream order.
    class Sink {
    public:
        virtual ~Sink() = default;
        // A complete short message or a real-time byte, packed status first (low byte).
        virtual void short_message(std::uint32_t packed) = 0;
        // One byte of a SysEx, 0xF0 and 0xF7 included.
        virtual void sysex_byte(std::uint8_t byte) = 0;
        // The SysEx ended with 0xF7 (after its sysex_byte).
        virtual void sysex_end() = 0;
        // A status byte broke into the SysEx in progress; it is incomplete.
        virtual void sysex_abort() = 0;
        // A byte that belongs to no message: a data byte without a status, a 0xF7 outside a
        // SysEx, or the status byte of a message the next status byte cut short.
        virtual void stray(std::uint8_t byte) = 0;
    };

    // [any, one thread per stream]
    void feed(const std::uint8_t* bytes, std::size_t count, Sink& sink);
    void reset() noexcept { *this = MidiByteStream{}; }

private:
    void status_byte(std::uint8_t b, Sink& sink);
    void data_byte(std::uint8_t b, Sink& sink);

    std::uint8_t running_ = 0; // channel status that later data bytes may reuse; 0 = none
    std::uint8_t current_ = 0; // status of the message being read; 0 = none
    std::uint8_t data_[2] = {};
    int count_ = 0; // data bytes of the current message read so far
    bool in_sysex_ = false;
};

} // namespace sorvel::sim
