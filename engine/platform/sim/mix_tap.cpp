/*
 * Turns the float mix handed to a tap into packets that loopback readers fetch in the style of a
 * WASAPI capture client. Playback fits the block to the mix format's channel count and pushes it
 * to the attached clients. Each client encodes it into sample bytes and queues it until the reader
 * gets and releases it. Playback takes the tap's lock first and a client's lock inside it, so
 * client code must not call the tap while holding its own lock. A format change or invalidation
 * marks the attached clients lost, and their calls then fail.
 */
#include "engine/platform/sim/mix_tap.h"

#include "engine/platform/clock.h"
#include "engine/platform/sim/audio_system.h"
#include "engine/platform/sim/render_path.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sorvel::sim {

namespace {

constexpr std::uint64_t kCapacitySeconds = 4;

// One sample in the mix format's container, little-endian.
void encode(float x, const MixFormat& f, std::uint8_t* out) {
    // Float samples are copied unclamped, so values beyond 1.0 survive. Four bytes are written,
    // which requires a 32-bit container.
    if (f.ieee_float) {
        std::memcpy(out, &x, sizeof x);
        return;
    }
    const double clamped = std::clamp(static_cast<double>(x), -1.0, 1.0);
    const int valid = std::clamp<int>(f.valid_bits, 1, f.bits_per_sample);
    const double full = std::ldexp(1.0, valid - 1);
    auto v = static_cast<std::int64_t>(std::lround(clamped * full));
    // Full scale has no positive counterpart: with 16 valid bits, 1.0 gives 32768 and is cut to
    // 32767, while -1.0 stays -32768.
    v = std::clamp<std::int64_t>(v, static_cast<std::int64_t>(-full),
                                 static_cast<std::int64_t>(full) - 1);
    // Valid bits sit at the top of the container, so 24 valid bits in 32 are shifted left by 8 and
    // the low byte is zero.
    const auto container = static_cast<std::uint64_t>(v) << (f.bits_per_sample - valid);
    for (int i = 0; i < f.bits_per_sample / 8; ++i)
        out[i] = static_cast<std::uint8_t>(container >> (8 * i));
}

} // namespace

WaveFormatExtensible wave_format_of(const MixFormat& f) {
    WaveFormatExtensible w{};
    w.format.format_tag = kWaveFormatExtensible;
    w.format.channels = f.channels;
    w.format.samples_per_sec = f.sample_rate;
    w.format.bits_per_sample = f.bits_per_sample;
    // Stereo with 32-bit samples gives 2 * 32 / 8 = 8 bytes per frame, hence 384000 bytes per
    // second at 48000 Hz.
    w.format.block_align = static_cast<std::uint16_t>(f.channels * f.bits_per_sample / 8);
    w.format.avg_bytes_per_sec = w.format.block_align * f.sample_rate;
    w.format.extra_size = sizeof(WaveFormatExtensible) - sizeof(WaveFormatEx);
    w.valid_bits_per_sample = f.valid_bits;
    w.channel_mask = f.channels == 2 ? 0x3u : 0u;
    w.sub_format = f.ieee_float ? kSubtypeIeeeFloat : kSubtypePcm;
    return w;
}

void MixTap::play(const float* data, std::uint64_t frames, int channels) {
    std::lock_guard lock(mutex_);
    if (!clients_.empty() && frames > 0) {
        const std::size_t mix_channels = format_.channels;
        std::vector<float> mixed(frames * mix_channels, 0.0f);
        if (data) {
            // Channels are matched by index without up- or downmixing: mono into a stereo mix
            // fills the first channel and leaves the second at zero. A negative count becomes 0
            // before it could turn into a huge unsigned value.
            const std::size_t copy = std::min<std::size_t>(mix_channels, std::max(channels, 0));
            for (std::uint64_t i = 0; i < frames; ++i)
                for (std::size_t c = 0; c < copy; ++c)
                    mixed[i * mix_channels + c] = data[i * static_cast<std::size_t>(channels) + c];
        }
        for (const auto& weak : clients_)
            if (const auto client = weak.lock())
                client->push(mixed, frames, position_, data == nullptr);
    }
    // The position advances even when nobody listens, so a capture started later sees the stream's
    // position and not zero.
    position_ += frames;
}

std::uint64_t MixTap::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

void MixTap::change_format(const MixFormat& format) {
    std::lock_guard lock(mutex_);
    // Clients keep encoding in the format they were constructed with, so they are lost and dropped
    // under the same lock that changes it; no block in the new layout can reach them.
    format_ = format;
    for (const auto& weak : clients_)
        if (const auto client = weak.lock())
            client->lose_device();
    clients_.clear();
}

void MixTap::invalidate() {
    std::lock_guard lock(mutex_);
    for (const auto& weak : clients_)
        if (const auto client = weak.lock())
            client->lose_device();
    clients_.clear();
}

MixFormat MixTap::format() const {
    std::lock_guard lock(mutex_);
    return format_;
}

void MixTap::attach(const std::weak_ptr<LoopbackCapture>& client) {
    std::lock_guard lock(mutex_);
    std::erase_if(clients_, [](const auto& c) { return c.expired(); });
    clients_.push_back(client);
}

void MixTap::detach(const LoopbackCapture* client) {
    std::lock_guard lock(mutex_);
    std::erase_if(clients_, [&](const auto& c) {
        const auto locked = c.lock();
        return !locked || locked.get() == client;
    });
}

LoopbackCapture::LoopbackCapture(std::shared_ptr<MixTap> tap, const MixFormat& format,
                                 std::string endpoint_id)
    : tap_(std::move(tap)), format_(format), endpoint_id_(std::move(endpoint_id)) {}

Hresult LoopbackCapture::injected(int call) const {
    const Hresult hr = AudioSystem::instance().call(endpoint_id_, static_cast<EndpointCall>(call));
    return hr == kENotFound ? kSOk : hr; // a removed endpoint answers through lost_
}

// Destruction does not detach: the tap holds only a weak pointer, which playback skips once
// expired and a later attach or detach erases.
LoopbackCapture::~LoopbackCapture() = default;

Hresult LoopbackCapture::start() {
    // An injected failure returns before any state changes, so the call can simply be repeated.
    if (const Hresult hr = injected(static_cast<int>(EndpointCall::Start)); failed(hr))
        return hr;
    {
        std::lock_guard lock(mutex_);
        if (lost_)
            return kAudclntEDeviceInvalidated;
        if (started_)
            return kAudclntENotStopped;
        started_ = true;
    }
    // Attaching happens after mutex_ is released, because playback locks in the opposite order and
    // could deadlock. The object must be owned by a shared_ptr for shared_from_this to work.
    tap_->attach(shared_from_this());
    return kSOk;
}

Hresult LoopbackCapture::stop() {
    if (const Hresult hr = injected(static_cast<int>(EndpointCall::Stop)); failed(hr))
        return hr;
    {
        std::lock_guard lock(mutex_);
        if (lost_)
            return kAudclntEDeviceInvalidated;
        if (!started_)
            return kSFalse;
        // Cleared before detaching, so a push that arrives in between is dropped. Packets already
        // queued remain readable after the stop.
        started_ = false;
    }
    tap_->detach(this);
    return kSOk;
}

Hresult LoopbackCapture::get_next_packet_size(std::uint32_t* frames) {
    if (const Hresult hr = injected(static_cast<int>(EndpointCall::GetNextPacketSize)); failed(hr))
        return hr;
    std::lock_guard lock(mutex_);
    if (lost_)
        return kAudclntEDeviceInvalidated;
    *frames = packets_.empty() ? 0 : packets_.front().frames;
    return kSOk;
}

Hresult LoopbackCapture::get_buffer(const std::uint8_t** data, std::uint32_t* frames,
                                    std::uint32_t* flags, std::uint64_t* device_position,
                                    std::uint64_t* qpc_position) {
    if (const Hresult hr = injected(static_cast<int>(EndpointCall::GetBuffer)); failed(hr))
        return hr;
    std::lock_guard lock(mutex_);
    if (lost_)
        return kAudclntEDeviceInvalidated;
    if (held_)
        return kAudclntEOutOfOrder;
    if (packets_.empty()) {
        *frames = 0;
        return static_cast<Hresult>(0x08890001); // AUDCLNT_S_BUFFER_EMPTY
    }
    // The caller receives a pointer into the queued packet, not a copy; held_ keeps that packet
    // from being discarded until it is released.
    const Packet& p = packets_.front();
    held_ = true;
    *data = p.bytes.data();
    *frames = p.frames;
    *flags = p.flags;
    *device_position = p.device_position;
    *qpc_position = p.qpc_position;
    return kSOk;
}

Hresult LoopbackCapture::release_buffer(std::uint32_t frames) {
    if (const Hresult hr = injected(static_cast<int>(EndpointCall::ReleaseBuffer)); failed(hr))
        return hr;
    std::lock_guard lock(mutex_);
    if (lost_)
        return kAudclntEDeviceInvalidated;
    // A packet is released whole or not at all: of 480 frames, 480 removes it, 0 keeps it for
    // another read, and 200 is refused with the packet still held.
    if (!held_ || packets_.empty() || (frames != 0 && frames != packets_.front().frames))
        return kAudclntEOutOfOrder;
    held_ = false;
    if (frames == 0)
        return kSOk; // nothing read: the packet stays
    queued_frames_ -= packets_.front().frames;
    packets_.pop_front();
    return kSOk;
}

void LoopbackCapture::push(const std::vector<float>& mixed, std::uint64_t frames,
                           std::uint64_t position, bool silent) {
    std::lock_guard lock(mutex_);
    if (!started_ || lost_)
        return;
    const std::size_t sample_bytes = format_.bits_per_sample / 8u;
    Packet p;
    p.frames = static_cast<std::uint32_t>(frames);
    p.device_position = position;
    p.qpc_position = qpc_now();
    p.flags = silent ? kBufferFlagSilent : 0u;
    p.bytes.resize(mixed.size() * sample_bytes);
    for (std::size_t i = 0; i < mixed.size(); ++i)
        encode(mixed[i], format_, p.bytes.data() + i * sample_bytes);
    queued_frames_ += frames;
    packets_.push_back(std::move(p));
    // A reader that fell behind loses its oldest packets (never the one it holds).
    const std::uint64_t capacity = kCapacitySeconds * format_.sample_rate;
    // At 48000 Hz the limit is 192000 frames, or 400 packets of 480. The size condition spares the
    // newest packet even if it alone exceeds the limit, and guarantees that a successor exists to
    // carry the discontinuity flag.
    while (queued_frames_ > capacity && packets_.size() > (held_ ? 2u : 1u)) {
        auto victim = held_ ? std::next(packets_.begin()) : packets_.begin();
        queued_frames_ -= victim->frames;
        packets_.erase(victim);
        auto next = held_ ? std::next(packets_.begin()) : packets_.begin();
        next->flags |= kBufferFlagDataDiscontinuity;
    }
}

void LoopbackCapture::lose_device() {
    std::lock_guard lock(mutex_);
    // Queued packets are not freed here, but readers can no longer reach them because lost_ is
    // tested first.
    lost_ = true;
}

} // namespace sorvel::sim
