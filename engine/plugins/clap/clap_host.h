#pragma once
// The host side of the CLAP records that the instance hands to a plug-in besides the host
// record itself: event lists over the host's own storage, the discarding output list, and
// byte streams for state transfer. Each adapter points at storage the caller owns and keeps
// alive for the duration of the plug-in call; none allocates except the growing output stream.
#include "engine/plugins/abi/clap_ext.h"

#include <cstdint>
#include <vector>

namespace sorvel::clap {

// An input event list over an array of event pointers. get() of an index beyond the end
// answers null. [any] Real-time safe.
class InputEventList {
public:
    InputEventList(const clap_event_header_t* const* events, std::uint32_t count) noexcept;
    InputEventList(const InputEventList&) = delete;
    InputEventList& operator=(const InputEventList&) = delete;

    const clap_input_events_t* list() const noexcept { return &list_; }

private:
    const clap_event_header_t* const* events_;
    std::uint32_t count_;
    clap_input_events_t list_{};
};

// [any] An output event list that accepts every event and drops it. Real-time safe.
const clap_output_events_t* discarding_output_events() noexcept;

// An output stream appending every write to a byte vector. [control] Allocates as it grows.
class ByteOutputStream {
public:
    explicit ByteOutputStream(std::vector<std::uint8_t>& bytes) noexcept;
    ByteOutputStream(const ByteOutputStream&) = delete;
    ByteOutputStream& operator=(const ByteOutputStream&) = delete;

    const clap_ostream_t* stream() const noexcept { return &stream_; }

private:
    std::vector<std::uint8_t>& bytes_;
    clap_ostream_t stream_{};
};

// An input stream reading a byte range front to back; 0 at the end. [control]
class ByteInputStream {
public:
    ByteInputStream(const std::uint8_t* bytes, std::uint64_t size) noexcept;
    ByteInputStream(const ByteInputStream&) = delete;
    ByteInputStream& operator=(const ByteInputStream&) = delete;

    const clap_istream_t* stream() const noexcept { return &stream_; }

private:
    const std::uint8_t* bytes_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    clap_istream_t stream_{};
};

// [any] True when the two texts are equal byte for byte (both non-null). Real-time safe.
bool same_id(const char* a, const char* b) noexcept;

} // namespace sorvel::clap
