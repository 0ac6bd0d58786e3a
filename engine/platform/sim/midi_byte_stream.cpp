/*
 * Splits a MIDI byte stream into messages for a Sink, byte by byte. Real-time bytes bypass the
 * parser state, status bytes start or end a message, and data bytes fill it up to
 * midi_message_length. Between bytes, at most one of in_sysex_ and current_ is set.
 */
#include "engine/platform/sim/midi_byte_stream.h"

namespace sorvel::sim {

void MidiByteStream::feed(const std::uint8_t* bytes, std::size_t count, Sink& sink) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        if (b >= 0xF8)
            sink.short_message(b); // real time: at once, disturbing nothing
        else if (b >= 0x80)
            status_byte(b, sink);
        else
            data_byte(b, sink);
    }
}

void MidiByteStream::status_byte(std::uint8_t b, Sink& sink) {
    if (b == 0xF7) {
        if (in_sysex_) {
            sink.sysex_byte(b);
            sink.sysex_end();
        } else {
            sink.stray(b);
        }
        in_sysex_ = false;
        running_ = current_ = 0;
        count_ = 0;
        return;
    }
    if (in_sysex_)
        sink.sysex_abort();
    else if (current_ != 0)
        sink.stray(current_); // cut short
    in_sysex_ = false;
    current_ = 0;
    count_ = 0;
    running_ = b < 0xF0 ? b : 0; // system messages end running status
    if (b == 0xF0) {
        in_sysex_ = true;
        sink.sysex_byte(b);
    } else if (midi_message_length(b) == 1) {
        sink.short_message(b);
    } else {
        current_ = b;
    }
}

void MidiByteStream::data_byte(std::uint8_t b, Sink& sink) {
    if (in_sysex_) {
        sink.sysex_byte(b);
        return;
    }
    if (current_ == 0) {
        if (running_ == 0) {
            sink.stray(b);
            return;
        }
        // Running status: 90 3C 40 3E 40 gives two messages, the second reusing 0x90.
        current_ = running_;
    }
    data_[count_++] = b;
    // The added 1 is the status byte: 0x90 (length 3) waits for two data bytes, 0xC0 (length 2)
    // for one.
    if (count_ + 1 < midi_message_length(current_))
        return;
    // 90 3C 40 packs to 0x403C90.
    std::uint32_t packed = current_ | std::uint32_t{data_[0]} << 8;
    if (count_ == 2)
        packed |= std::uint32_t{data_[1]} << 16;
    sink.short_message(packed);
    current_ = 0;
    count_ = 0;
}

} // namespace sorvel::sim
