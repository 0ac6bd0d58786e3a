// Time-stamp mapping, UMP decoding and the input path's test helpers over local objects.
#include "engine/common/saturating_cast.h"
#include "engine/midi/midi_input_records.h"
#include "engine/midi/windows_midi_backend_impl.h"

#include <algorithm>
#include <memory>

namespace sorvel {

// Unwraps the stamp if needed, scales its distance from the base, limits it to just after now, and
// refuses results that run backwards. out_qpc is written only on success. The mapper's history
// must be kept per source, since each check compares with the previous stamp.
bool map_timestamp_to_qpc(MidiTimestampMapper& m, std::uint64_t native, std::uint64_t now,
                          std::uint64_t& out_qpc) noexcept {
    // base_native may be 0, as a source can start counting there; a 0 in the other values means
    // the time base was not set.
    if (m.native_frequency == 0 || m.qpc_frequency == 0 || m.base_qpc == 0 || now == 0) {
        ++m.regressions;
        return false;
    }
    constexpr std::uint64_t kHalfRange = std::uint64_t{1} << 31;
    std::uint64_t x = native;
    if (m.wraps_at_32_bits) {
        const auto lo = static_cast<std::uint32_t>(native);
        if (m.has_last_native) {
            if (lo < m.last_native32) {
                // A drop of more than half the range is a wrap: from 0xFFFFFFF0 to 0x10 the
                // difference is 0xFFFFFFE0, so 2^32 is added. A smaller drop is a stamp that
                // really went back.
                if (m.last_native32 - lo > kHalfRange) {
                    m.wrap_offset += std::uint64_t{1} << 32;
                } else {
                    ++m.regressions;
                    return false;
                }
            } else if (lo - m.last_native32 > kHalfRange) {
                ++m.regressions;
                return false;
            }
        }
        // Stored even if the result is refused further down, so that last_native32 stays in step
        // with wrap_offset.
        m.last_native32 = lo;
        x = m.wrap_offset + lo;
    } else if (m.has_last_native && native < m.last_native) {
        ++m.regressions;
        return false;
    }
    // Difference, product, quotient, sum, in that order, in double precision.
    const double difference = static_cast<double>(x) - static_cast<double>(m.base_native);
    // With a 1000 Hz source, a 10000000 Hz counter, base_native 100 and base_qpc 5000000, stamp
    // 250 gives 150, then 1500000000, then 1500000, and ends at 6500000. In 64-bit integers this
    // product could overflow.
    const double product = difference * static_cast<double>(m.qpc_frequency);
    const double quotient = product / static_cast<double>(m.native_frequency);
    const double sum = static_cast<double>(m.base_qpc) + quotient;
    std::uint64_t q = saturating_trunc_u64(sum + 0.5);
    const std::uint64_t step = std::max<std::uint64_t>(1, m.qpc_frequency / 1000);
    // One millisecond of counter ticks past now is tolerated, and the sum is held at the maximum
    // instead of wrapping.
    const std::uint64_t limit = now > ~std::uint64_t{0} - step ? ~std::uint64_t{0} : now + step;
    if (q > limit) {
        ++m.future_clamps;
        q = limit;
    }
    // Compared after clamping, so a clamped result also becomes the floor for later stamps. Equal
    // times are accepted.
    if (m.has_last_qpc && q < m.last_qpc) {
        ++m.regressions;
        return false;
    }
    m.has_last_native = m.has_last_qpc = true;
    m.last_native = x;
    m.last_qpc = q;
    out_qpc = q;
    return true;
}

std::uint32_t ump_words_for_type(std::uint32_t message_type) noexcept {
    static constexpr std::uint8_t kWords[16] = {1, 1, 1, 2, 2, 4, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4};
    // The mask keeps the index inside the table for any argument.
    return kWords[message_type & 0xF];
}

bool decode_ump_packet(const std::uint32_t* words, std::uint32_t word_count,
                       std::uint64_t host_time, MidiInEvent& out) noexcept {
    if (!words || word_count == 0)
        return false;
    const std::uint32_t w0 = words[0];
    MidiInEvent e;
    e.host_time = host_time;
    switch (w0 >> 28) {
    case 2: {
        const auto status = static_cast<std::uint8_t>((w0 >> 16) & 0xFF);
        // Only channel-voice status bytes pass. The word 0x20903C64 gives status 0x90, data1 0x3C
        // and data2 0x64.
        if (status < 0x80 || status > 0xEF)
            return false;
        e.status = status;
        e.data1 = static_cast<std::uint8_t>((w0 >> 8) & 0x7F);
        e.data2 = static_cast<std::uint8_t>(w0 & 0x7F);
        out = e;
        return true;
    }
    case 4: {
        if (word_count < 2)
            return false;
        const std::uint32_t op = (w0 >> 20) & 0xF;
        const auto ch = static_cast<std::uint8_t>((w0 >> 16) & 0xF);
        const auto n = static_cast<std::uint8_t>((w0 >> 8) & 0x7F);
        const std::uint32_t w1 = words[1];
        // The top seven bits turn a 32-bit value into its MIDI 1.0 size: 0x80000000 becomes 64 and
        // 0xFFFFFFFF becomes 127.
        const auto top7 = static_cast<std::uint8_t>(w1 >> 25);
        e.kind = 1;
        e.status = static_cast<std::uint8_t>((op << 4) | ch);
        e.value32 = w1;
        switch (op) {
        case 0x8:
        case 0x9:
            e.data1 = n;
            // A MIDI 1.0 note-on with velocity 0 means note-off, so a velocity that narrows to 0
            // is raised to 1. For w1 0x01000000, data2 is 1 while value32 keeps 0x0100.
            e.data2 = op == 0x9 && top7 == 0 ? 1 : top7;
            e.value32 = w1 >> 16;
            break;
        case 0xA:
        case 0xB:
            e.data1 = n;
            e.data2 = top7;
            break;
        case 0xC:
            // The program number fills the top byte as it is, so it is not scaled like the
            // controller values.
            e.data1 = static_cast<std::uint8_t>(w1 >> 24);
            break;
        case 0xD:
            e.data1 = top7;
            break;
        case 0xE:
            // Pitch bend keeps its top 14 bits, low half in data1 and high half in data2. The
            // centre 0x80000000 gives 0 and 64, which is 8192.
            e.data1 = static_cast<std::uint8_t>((w1 >> 18) & 0x7F);
            e.data2 = top7;
            break;
        case 0x6:
            // For kinds 2 and 3 status holds just the channel, not a status byte, so readers must
            // check kind first.
            e.kind = 2;
            e.status = ch;
            e.data1 = n;
            break;
        case 0x0:
        case 0x1:
            e.kind = 3;
            e.status = ch;
            e.data1 = n;
            e.index2 = static_cast<std::uint8_t>(w0 & 0xFF);
            break;
        default:
            return false;
        }
        out = e;
        return true;
    }
    default:
        return false;
    }
}

namespace {

template <class Packet>
WindowsMidiQueueStats burst_stats(const MidiInputSource<Packet>& source) {
    // Copies only the counters that push can change without an owner; the remaining fields keep
    // their defaults because these packets are never drained.
    WindowsMidiQueueStats s;
    s.callback_packets = source.callback_packets.load(std::memory_order_relaxed);
    s.callback_drops = source.callback_drops.load(std::memory_order_relaxed);
    s.invalid_packets = source.invalid_packets.load(std::memory_order_relaxed);
    s.panic_requests = source.panic_requests.load(std::memory_order_relaxed);
    s.maximum_callback_depth = source.maximum_depth.load(std::memory_order_relaxed);
    return s;
}

} // namespace

WindowsMidiQueueStats winmm_callback_burst_for_test(std::uint64_t packets) {
    auto context = std::make_unique<WinmmInputContext>();
    WinmmCallbackPacket p;
    p.length = 3;
    p.data[0] = 0x90;
    p.data[1] = 0x3C;
    p.data[2] = 0x64;
    for (std::uint64_t i = 0; i < packets; ++i) {
        p.time_ms = static_cast<std::uint32_t>(i);
        context->push(p);
    }
    return burst_stats(*context);
}

WindowsMidiQueueStats midi_services_callback_burst_for_test(std::uint64_t packets) {
    auto context = std::make_unique<UmpConnectionContext>();
    UmpCallbackPacket p;
    p.word_count = 2;
    // A MIDI 2.0 note-on for note 0x3C on channel 0 of group 0, with the full 16-bit velocity
    // 0xFFFF.
    p.words = {0x40903C00u, 0xFFFF0000u, 0, 0};
    for (std::uint64_t i = 0; i < packets; ++i) {
        p.timestamp = i;
        context->push(p);
    }
    return burst_stats(*context);
}

TimestampSequenceResult
timestamp_sequence_for_test(const std::vector<std::uint64_t>& native_timestamps,
                            const std::vector<std::uint64_t>& arrival_qpc,
                            std::uint64_t native_frequency, std::uint64_t qpc_frequency,
                            bool wraps_at_32_bits) {
    TimestampSequenceResult result;
    const std::size_t n = std::min(native_timestamps.size(), arrival_qpc.size());
    if (n == 0)
        return result;
    // The first pair is the base, so the first stamp should map to its own arrival time. Refused
    // stamps are left out, so positions in mapped_qpc need not match the input.
    MidiTimestampMapper mapper;
    mapper.base_native = native_timestamps[0];
    mapper.base_qpc = arrival_qpc[0];
    mapper.native_frequency = native_frequency;
    mapper.qpc_frequency = qpc_frequency;
    mapper.wraps_at_32_bits = wraps_at_32_bits;
    result.mapped_qpc.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t q = 0;
        if (map_timestamp_to_qpc(mapper, native_timestamps[i], arrival_qpc[i], q))
            result.mapped_qpc.push_back(q);
    }
    result.regressions = mapper.regressions;
    result.future_clamps = mapper.future_clamps;
    return result;
}

std::vector<MidiInEvent> windows_midi_decode_ump_for_test(const std::vector<std::uint32_t>& words,
                                                          std::uint64_t host_time) {
    std::vector<MidiInEvent> events;
    std::size_t i = 0;
    while (i < words.size()) {
        const std::uint32_t size = ump_words_for_type(words[i] >> 28);
        if (i + size > words.size())
            break;
        MidiInEvent e;
        // A packet that cannot be decoded is still stepped over by its full size, which keeps the
        // following packets aligned.
        if (decode_ump_packet(&words[i], size, host_time, e))
            events.push_back(e);
        i += size;
    }
    return events;
}

} // namespace sorvel
