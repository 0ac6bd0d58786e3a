#include "engine/platform/sim/render_path.h"

#include "engine/platform/clock.h"
#include "engine/platform/sim/mix_tap.h"

#include <algorithm>
#include <utility>

namespace sorvel::sim {

RenderClient::RenderClient(std::uint32_t buffer_frames, std::uint32_t block_align,
                           std::uint32_t rate, MixTap* tap)
    : buffer_frames_(buffer_frames), block_align_(block_align), rate_(rate), tap_(tap),
      scratch_(std::size_t{buffer_frames} * block_align, 0) {}

Hresult RenderClient::get_current_padding(std::uint32_t* padding) {
    if (const Hresult hr = std::exchange(faults_.padding, kSOk); failed(hr))
        return hr;
    catch_up();
    *padding = queued_;
    return kSOk;
}

Hresult RenderClient::get_buffer(std::uint32_t frames, std::uint8_t** data) {
    if (const Hresult hr = std::exchange(faults_.get_buffer, kSOk); failed(hr))
        return hr;
    if (held_ != 0)
        return kAudclntEOutOfOrder;
    catch_up();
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
    catch_up();    // what the device missed before this release is silence, not these frames
    queued_ += frames;
    return kSOk;
}

Hresult RenderClient::clock_frequency(std::uint64_t* frequency) const {
    *frequency = rate_;
    return kSOk;
}

Hresult RenderClient::clock_position(std::uint64_t* position, std::uint64_t* qpc) {
    catch_up();
    *position = played_;
    *qpc = qpc_now();
    return kSOk;
}

void RenderClient::consume(std::uint64_t frames) {
    play(frames);
}

std::uint64_t RenderClient::play(std::uint64_t frames) noexcept {
    const auto taken = static_cast<std::uint32_t>(std::min<std::uint64_t>(queued_, frames));
    queued_ -= taken;
    played_ += frames;
    const bool silent = taken < frames;
    // Data played in between ends a spell; a play that had nothing at all continues it.
    if (silent && !(dry_ && taken == 0))
        ++dry_spells_;
    dry_ = silent;
    return frames - taken;
}

void RenderClient::run_on_wall_clock(std::uint64_t start_ticks,
                                     std::uint32_t period_frames) noexcept {
    clock_start_ticks_ = start_ticks;
    period_frames_ = period_frames;
    periods_taken_ = 0;
}

std::uint64_t RenderClient::next_period_ticks() noexcept {
    if (period_frames_ == 0)
        return 0;
    catch_up();
    return period_end_ticks(periods_taken_ + 1);
}

bool RenderClient::has_room_for(std::uint32_t frames) noexcept {
    catch_up();
    return frames <= buffer_frames_ - queued_;
}

std::uint64_t RenderClient::period_end_ticks(std::uint64_t period) const noexcept {
    // Whole frames first, so the division by the rate loses less than one tick per period.
    const std::uint64_t frames = period * period_frames_;
    return clock_start_ticks_ + frames / rate_ * kQpcFrequency +
           frames % rate_ * kQpcFrequency / rate_;
}

// The stream hands each block to the tap as it renders it, ahead of the device. Silence is played
// only once everything queued (so everything already in the tap) has been played, so the tap
// hears what the device plays, in its order.
void RenderClient::catch_up() noexcept {
    if (period_frames_ == 0)
        return;
    const std::uint64_t now = qpc_now();
    while (period_end_ticks(periods_taken_ + 1) <= now) {
        const std::uint64_t silence = play(period_frames_);
        ++periods_taken_;
        if (silence > 0 && tap_) // the buffer ran dry: the endpoint plays silence
            tap_->play(nullptr, silence, 0);
    }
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
