// Opening and closing the WinMM input ports of the current selection.
#include "engine/midi/windows_midi_backend_impl.h"

namespace sorvel {

namespace {

// Registered with every open port; runs on the port's delivery thread. Incoming messages are
// not consumed by this backend yet, so it only has to return at once.
void winmm_input_callback(sim::MidiInHandle, std::uint32_t, std::uintptr_t instance, std::uintptr_t,
                          std::uintptr_t) {
    (void)instance;
}

// Returns the port's buffers, unprepares them and closes the port.
void close_port(WinmmInputContext& context) {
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
    std::lock_guard lock(input_mutex);
    close_winmm_inputs();
    for (const auto& r : list) {
        if (!r.input || r.backend != "WinMM" || (selected != 0 && selected != r.unique_id))
            continue;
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
            ok =
                sim::midi_in_prepare_header(context->handle, &header, sizeof header) ==
                    sim::kMmNoError &&
                sim::midi_in_add_buffer(context->handle, &header, sizeof header) == sim::kMmNoError;
        }
        ok = ok && sim::midi_in_start(context->handle) == sim::kMmNoError;
        if (!ok) {
            close_port(*context);
            continue;
        }
        winmm_inputs.push_back(std::move(context));
    }
}

void WindowsMidiBackend::Impl::close_winmm_inputs() {
    for (auto& context : winmm_inputs) {
        if (!context->handle)
            continue;
        sim::midi_in_stop(context->handle);
        close_port(*context);
    }
    winmm_inputs.clear();
}

} // namespace sorvel
