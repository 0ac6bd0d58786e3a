#include "engine/platform/sim/render_path.h"

#include "engine/platform/clock.h"

#include <algorithm>
#include <utility>

namespace sorvel::sim {

RenderClient::RenderClient(std::uint32_t buffer_frames, std::uint32_t block_align,
                           std::uint32_t rate)
    : buffer_frames_(buffer_frames), block_align_(block_align), rate_(rate),
      scratch_(std::size_t{buffer_frames} * block_align, 0) {}

Hresult RenderClient::get_current_padding(std::uint32_t* padding) {
    if (const Hresult hr = std::exchange(faults_.padding, kSOk); failed(hr))
        return hr;
    *padding = queued_;
    return kSOk;
}

Hresult RenderClient::get_buffer(std::uint32_t frames, std::uint8_t** data) {
    if (const Hresult hr = std::exchange(faults_.get_buffer, kSOk); failed(hr))
        return hr;
    if (held_ != 0)
        return kAudclntEOutOfOrder;
    if (frames > buffer_frames_ - queued_)
        return kAudclntEBufferTooLarge;
    held_ = frames;
    *data = scratch_.data();
    return kSOk;
}

Hresult RenderClient::release_buffer(std::uint32_t frames, std::uint32_t /*flags*/) {
    if (frames > held_)
        return kAudclntEOutOfOrder;
    held_ = 0;
    if (const Hresult hr = std::exchange(faults_.release_buffer, kSOk); failed(hr))
        return hr; // the frames written are lost
    queued_ += frames;
    return kSOk;
}

Hresult RenderClient::clock_frequency(std::uint64_t* frequency) const {
    *frequency = rate_;
    return kSOk;
}

Hresult RenderClient::clock_position(std::uint64_t* position, std::uint64_t* qpc) const {
    *position = played_;
    *qpc = qpc_now();
    return kSOk;
}

void RenderClient::consume(std::uint64_t frames) {
    queued_ -= static_cast<std::uint32_t>(std::min<std::uint64_t>(queued_, frames));
    played_ += frames;
}

Hresult plain_process_output_buffer(RenderClient& client, std::uint32_t frames, RenderFill fill,
                                    void* context) {
    std::uint8_t* data = nullptr;
    const Hresult hr = client.get_buffer(frames, &data);
    if (hr == kAudclntEBufferTooLarge)
        return kSOk; // the host interface's own rule: skip this write
    if (failed(hr))
        return hr;
    fill(data, frames, context);
    return client.release_buffer(frames, 0);
}

} // namespace sorvel::sim
