#pragma once
// The device clock and mix tap of one simulated render endpoint, and the loopback capture
// clients that read the tap.
//
// Every frame the endpoint plays passes through the tap: the blocks its streams render, and the
// silence it plays while no data arrives (a stalled render loop). The tap counts those frames
// (the device position) and hands a copy of each played piece to every loopback client, which
// gives it back as capture packets in the endpoint's mix format. A client keeps at most four
// seconds of packets; older ones are lost and the next packet says so (data discontinuity).
#include "engine/platform/sim/wasapi_records.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sorvel::sim {

inline constexpr std::uint32_t kBufferFlagDataDiscontinuity = 0x1;
inline constexpr std::uint32_t kBufferFlagSilent = 0x2;
inline constexpr std::uint32_t kBufferFlagTimestampError = 0x4;
inline constexpr std::uint32_t kLoopbackStreamFlags = 0xA0000; // loopback | no persistence

// The endpoint's shared-mode mix format as the audio client reports it.
struct MixFormat {
    std::uint16_t channels = 2;
    std::uint16_t bits_per_sample = 32; // container
    std::uint16_t valid_bits = 32;
    bool ieee_float = true;
    std::uint32_t sample_rate = 48000;
};

// [any] The WAVEFORMATEXTENSIBLE of a mix format.
WaveFormatExtensible wave_format_of(const MixFormat& format);

class LoopbackCapture;

class MixTap {
public:
    explicit MixTap(const MixFormat& format) : format_(format) {}

    // [any] The endpoint played `frames` frames of interleaved float audio with `channels`
    // channels (extra mix channels silent, surplus ones dropped); null `data` plays silence.
    void play(const float* data, std::uint64_t frames, int channels);
    // [any] Frames played since the endpoint was added (the device clock).
    std::uint64_t position() const;
    // [any] The format changed; every loopback client on the tap loses its device.
    void change_format(const MixFormat& format);
    // [any] The endpoint went away or left the active state: clients lose their device.
    void invalidate();
    MixFormat format() const;

    // [any] A started client receives what is played until it is detached or destroyed.
    void attach(const std::weak_ptr<LoopbackCapture>& client);
    void detach(const LoopbackCapture* client);

private:
    mutable std::mutex mutex_;
    MixFormat format_;
    std::uint64_t position_ = 0;
    std::vector<std::weak_ptr<LoopbackCapture>> clients_;
};

// One loopback audio client with its capture client (IAudioClient + IAudioCaptureClient).
class LoopbackCapture : public std::enable_shared_from_this<LoopbackCapture> {
public:
    // Calls on the client first consult the failures injected for `endpoint_id`.
    LoopbackCapture(std::shared_ptr<MixTap> tap, const MixFormat& format, std::string endpoint_id);
    ~LoopbackCapture();

    // [any] Packets are queued only while started.
    Hresult start();
    Hresult stop();
    // [any] Frames of the next packet, 0 when none; AUDCLNT_E_DEVICE_INVALIDATED once the
    // endpoint went away.
    Hresult get_next_packet_size(std::uint32_t* frames);
    // [any] The next packet; the data stays valid until release_buffer.
    Hresult get_buffer(const std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags,
                       std::uint64_t* device_position, std::uint64_t* qpc_position);
    Hresult release_buffer(std::uint32_t frames);
    const MixFormat& format() const noexcept { return format_; }

    // Called by the tap with its mutex held.
    void push(const std::vector<float>& mixed, std::uint64_t frames, std::uint64_t position,
              bool silent);
    void lose_device();

private:
    struct Packet {
        std::vector<std::uint8_t> bytes;
        std::uint32_t frames = 0;
        std::uint32_t flags = 0;
        std::uint64_t device_position = 0;
        std::uint64_t qpc_position = 0;
    };

    Hresult injected(int call) const;

    std::shared_ptr<MixTap> tap_;
    MixFormat format_;
    std::string endpoint_id_;
    std::mutex mutex_;
    std::deque<Packet> packets_;
    std::uint64_t queued_frames_ = 0;
    bool started_ = false;
    bool lost_ = false;
    bool held_ = false; // get_buffer handed out the front packet
};

} // namespace sorvel::sim
