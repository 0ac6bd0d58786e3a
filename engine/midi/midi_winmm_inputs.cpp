// Opening and closing the WinMM input ports of the current selection.
#include "engine/midi/windows_midi_backend_impl.h"
#include "engine/platform/clock.h"

#include <algorithm>
#include <cstring>

namespace sorvel {

namespace {

// Registered with every open port; runs on the port's delivery thread. It only copies the
// message into the port's ring and counts: no lock, no allocation, never blocks.
void winmm_input_callback(sim::MidiInHandle, std::uint32_t message, std::uintptr_t instance,
                          std::uintptr_t param1, std::uintptr_t param2) {
    // The instance value is the context address that open_winmm_inputs gave to midi_in_open.
    auto* context = reinterpret_cast<WinmmInputContext*>(instance);
    if (!context)
        return;
    WinmmCallbackPacket packet;
    packet.time_ms = static_cast<std::uint32_t>(param2);
    switch (message) {
    case sim::kMimData:
    case sim::kMimMoreData: {
        // WinMM packs a short message into param1 with the status in the low byte: 0x643C90
        // unpacks to 90 3C 64. The length comes from the status, so bytes past it in data carry no
        // meaning.
        const auto status = static_cast<std::uint8_t>(param1 & 0xFF);
        packet.data[0] = status;
        packet.data[1] = static_cast<std::uint8_t>((param1 >> 8) & 0xFF);
        packet.data[2] = static_cast<std::uint8_t>((param1 >> 16) & 0xFF);
        packet.length = static_cast<std::uint16_t>(midi1_message_length(status));
        context->push(packet);
        return;
    }
    case sim::kMimLongData:
    case sim::kMimLongError: {
        const auto* header = reinterpret_cast<const sim::MidiHeader*>(param1);
        if (!header || !header->data) {
            context->invalid_packets.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // Longer data is cut to 256 bytes and flagged: 300 recorded bytes are pushed as 256 with
        // error set, then counted as invalid.
        const bool oversized = header->bytes_recorded > 256;
        packet.long_data = 1;
        packet.length =
            static_cast<std::uint16_t>(std::min<std::uint32_t>(header->bytes_recorded, 256));
        packet.error = message == sim::kMimLongError || oversized ? 1 : 0;
        // WinMM hands back unused buffers with zero bytes recorded when a port is reset; those do
        // not enter the ring.
        if (packet.length > 0) {
            std::memcpy(packet.data.data(), header->data, packet.length);
            context->push(packet);
        }
        if (oversized || message == sim::kMimLongError)
            context->count_invalid_and_panic();
        return;
    }
    case sim::kMimError:
        context->count_invalid_and_panic();
        return;
    case sim::kMimDataLost:
        // Messages the driver lost before this callback saw them: lost as a full ring loses.
        context->count_lost_and_panic(param1);
        return;
    default:
        return;
    }
}

// Returns the port's buffers, unprepares them and closes the port.
void close_port(WinmmInputContext& context) {
    // The reset must come first: it makes the driver give back queued buffers, and a buffer still
    // queued can be neither unprepared nor left behind at close. The flag test skips headers that
    // were not prepared because opening stopped halfway.
    sim::midi_in_reset(context.handle);
    for (auto& header : context.headers)
        if (header.flags & sim::kMhdrPrepared)
            sim::midi_in_unprepare_header(context.handle, &header, sizeof header);
    sim::midi_in_close(context.handle);
    context.handle = nullptr;
}

} // namespace

void WindowsMidiBackend::Impl::open_winmm_inputs(const std::vector<WindowsMidiEndpointInfo>& list,
                                                 std::uint64_t selected) {
    // Held across closing and reopening, so other holders of input_mutex never see a half-built
    // port list.
    std::lock_guard lock(input_mutex);
    close_winmm_inputs();
    for (const auto& r : list) {
        // A selection of 0 opens each WinMM input in the list; any other value opens only the port
        // with that id.
        if (!r.input || r.backend != "WinMM" || (selected != 0 && selected != r.unique_id))
            continue;
        // On the heap because the driver keeps raw pointers to the context, its headers and its
        // buffers; moving the unique_ptr into the vector leaves those addresses unchanged.
        auto context = std::make_unique<WinmmInputContext>();
        context->device_index = r.winmm_device_index;
        context->unique_id = r.unique_id;
        if (sim::midi_in_open(&context->handle, r.winmm_device_index, winmm_input_callback,
                              reinterpret_cast<std::uintptr_t>(context.get()),
                              sim::kCallbackFunction) != sim::kMmNoError) {
            context->handle = nullptr;
            continue;
        }
        bool ok = true;
        for (int i = 0; i < WinmmInputContext::kBufferCount && ok; ++i) {
            auto& header = context->headers[static_cast<std::size_t>(i)];
            header = {};
            header.data = context->buffers[static_cast<std::size_t>(i)].data();
            header.buffer_length = WinmmInputContext::kBufferBytes;
            // WinMM accepts only prepared buffers, so prepare precedes add. The first failure ends
            // the loop and leads to close_port below; the remaining ports are still tried.
            ok =
                sim::midi_in_prepare_header(context->handle, &header, sizeof header) ==
                    sim::kMmNoError &&
                sim::midi_in_add_buffer(context->handle, &header, sizeof header) == sim::kMmNoError;
        }
        const std::uint64_t before = qpc_now();
        ok = ok && sim::midi_in_start(context->handle) == sim::kMmNoError;
        const std::uint64_t after = qpc_now();
        if (!ok) {
            close_port(*context);
            continue;
        }
        context->mapper.base_native = 0;
        // WinMM stamps count milliseconds from the start call, so native time 0 is placed midway
        // between the two readings: 1000 and 1040 give 1020. Should the second reading be lower,
        // it is used alone, as the unsigned difference would wrap.
        context->mapper.base_qpc = after < before ? after : before + (after - before) / 2;
        context->mapper.native_frequency = 1000;
        context->mapper.qpc_frequency = static_cast<std::uint64_t>(counter_frequency);
        // The stamps are 32-bit milliseconds and start again at 0 after about 49.7 days.
        context->mapper.wraps_at_32_bits = true;
        winmm_inputs.push_back(std::move(context));
    }
}

// Takes no lock itself; open_winmm_inputs calls it with input_mutex held. fold_closed runs after
// the port is closed, when the driver no longer calls into the context, and the contexts are
// destroyed only after that.
void WindowsMidiBackend::Impl::close_winmm_inputs() {
    for (auto& context : winmm_inputs) {
        if (!context->handle)
            continue;
        sim::midi_in_stop(context->handle);
        close_port(*context);
        fold_closed(*context);
    }
    winmm_inputs.clear();
}

} // namespace sorvel
