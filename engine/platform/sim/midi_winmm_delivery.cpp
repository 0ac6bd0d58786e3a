// The delivery thread of an open WinMM-shaped input port: simulated messages one at a time,
// JACK events as a driver reads a byte stream, with each event's own time.
#include "engine/platform/clock.h"
#include "engine/platform/sim/midi_winmm_port.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace sorvel::sim {

namespace {

// How long a SysEx waits for the client to queue its next buffer (it re-queues each one it is
// handed, within milliseconds; a loaded machine may take far longer) before the rest of the
// message is given up.
constexpr auto kBufferWait = std::chrono::seconds(2);

std::uint32_t ms_since(std::uint64_t start_ns, std::uint64_t ns) {
    return ns > start_ns ? static_cast<std::uint32_t>((ns - start_ns) / 1'000'000) : 0;
}

void mark_done(MidiHeader& h) {
    h.flags = (h.flags & ~kMhdrInQueue) | kMhdrDone;
}

} // namespace

void MidiInPort::call(std::uint32_t message, std::uintptr_t p1, std::uintptr_t p2) {
    if (!callback)
        return;
    std::lock_guard lock(callback_mutex);
    callback(this, message, instance, p1, p2);
}

void MidiInPort::take_all_buffers(std::deque<MidiHeader*>& out) {
    if (filling)
        out.push_back(std::exchange(filling, nullptr));
    for (MidiHeader* h : buffers)
        out.push_back(h);
    buffers.clear();
    for (MidiHeader* h : out) {
        mark_done(*h);
        h->bytes_recorded = 0;
    }
}

void MidiInPort::deliver(const std::vector<std::uint8_t>& bytes, std::uint32_t ms) {
    if (bytes.empty())
        return;
    if (bytes.size() <= 3 && bytes[0] != 0xF0) {
        std::uint32_t packed = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i)
            packed |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
        call(kMimData, packed, ms);
        return;
    }
    // Long data fills queued buffers in order, as many as the message needs.
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        MidiHeader* h = nullptr;
        {
            std::lock_guard lock(mutex);
            if (!buffers.empty()) {
                h = buffers.front();
                buffers.pop_front();
            }
        }
        if (!h) {
            call(kMimError, bytes[offset], ms);
            return;
        }
        const std::size_t n = std::min<std::size_t>(bytes.size() - offset, h->buffer_length);
        std::memcpy(h->data, bytes.data() + offset, n);
        h->bytes_recorded = static_cast<std::uint32_t>(n);
        mark_done(*h);
        offset += n;
        call(kMimLongData, reinterpret_cast<std::uintptr_t>(h), ms);
    }
}

void MidiInPort::run() {
    std::unique_lock lock(mutex);
    for (;;) {
        auto ready = [&] { return closing || (started && !pending.empty()); };
        if (link)
            wake.wait_for(lock, std::chrono::milliseconds(1), ready);
        else
            wake.wait(lock, ready);
        if (closing)
            return;
        if (!started)
            continue;
        const std::uint64_t start = start_ns;
        if (!pending.empty()) {
            const std::vector<std::uint8_t> message = std::move(pending.front());
            pending.pop_front();
            lock.unlock();
            deliver(message, ms_since(start, steady_now_ns()));
            lock.lock();
        } else if (link) {
            lock.unlock();
            drain_link(start);
            lock.lock();
        }
    }
}

void MidiInPort::drain_link(std::uint64_t start) {
    // What the link lost is reported before what it kept, as a driver reports an overrun.
    if (const std::uint64_t lost = link->take_lost())
        call(kMimDataLost, static_cast<std::uintptr_t>(lost), ms_since(start, steady_now_ns()));
    std::uint64_t ns = 0;
    while (link->read(event_, ns)) {
        event_ms_ = ms_since(start, ns);
        stream_.feed(event_.data(), event_.size(), *this);
    }
}

bool MidiInPort::take_buffer(std::unique_lock<std::mutex>& lock) {
    wake.wait_for(lock, kBufferWait, [&] { return closing || !started || !buffers.empty(); });
    if (closing || !started || buffers.empty())
        return false;
    filling = buffers.front();
    buffers.pop_front();
    filling->bytes_recorded = 0;
    return true;
}

void MidiInPort::finish_long(std::uint32_t message) {
    MidiHeader* h = nullptr;
    {
        std::unique_lock lock(mutex);
        // An abort right after a buffer went back full still has to reach the client, whose
        // SysEx is in progress: in a fresh, empty buffer.
        if (!filling && message == kMimLongError)
            take_buffer(lock);
        h = std::exchange(filling, nullptr);
    }
    if (!h)
        return;
    mark_done(*h);
    call(message, reinterpret_cast<std::uintptr_t>(h), event_ms_);
}

void MidiInPort::short_message(std::uint32_t packed) {
    call(kMimData, packed, event_ms_);
}

void MidiInPort::sysex_byte(std::uint8_t byte) {
    if (byte == 0xF0)
        long_lost_ = false;
    if (long_lost_)
        return;
    MidiHeader* full = nullptr;
    {
        std::unique_lock lock(mutex);
        if (!filling && !take_buffer(lock)) {
            long_lost_ = true;
            lock.unlock();
            call(kMimError, byte, event_ms_);
            return;
        }
        filling->data[filling->bytes_recorded++] = static_cast<char>(byte);
        if (filling->bytes_recorded == filling->buffer_length)
            full = std::exchange(filling, nullptr);
    }
    if (full) {
        mark_done(*full);
        call(kMimLongData, reinterpret_cast<std::uintptr_t>(full), event_ms_);
    }
}

void MidiInPort::sysex_end() {
    if (!std::exchange(long_lost_, false))
        finish_long(kMimLongData);
}

void MidiInPort::sysex_abort() {
    if (!std::exchange(long_lost_, false))
        finish_long(kMimLongError);
}

void MidiInPort::stray(std::uint8_t byte) {
    call(kMimError, byte, event_ms_);
}

} // namespace sorvel::sim
