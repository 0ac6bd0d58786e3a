/*
 * Holds the values and byte layouts that the simulated endpoints, streams and clients have to
 * agree on, with no state and no call order. Calls answer with an Hresult, which callers test
 * through failed() before they use any output. A wave format is a WaveFormatEx header that
 * WaveFormatExtensible embeds first and extends, with a Guid naming the sample type.
 * WasapiStreamInfo carries per-stream settings as flag bits plus plain values. Static asserts
 * after the records stop the build if a size or a checked offset moves.
 */
#pragma once
// Our own declarations of the Windows audio records that cross the audio library's interface,
// laid out as the 64-bit Windows ABI lays them out (32-bit `unsigned long`, packed wave formats),
// with the Windows constants the simulated audio system and the device services use.
#include "engine/platform/sim/hresult.h"

#include <cstddef>
#include <cstdint>

namespace sorvel::sim {

// ---- result codes ------------------------------------------------------------------------
inline constexpr Hresult kEPointer = static_cast<Hresult>(0x80004003u);
inline constexpr Hresult kEInvalidArg = static_cast<Hresult>(0x80070057u);
inline constexpr Hresult kEOutOfMemory = static_cast<Hresult>(0x8007000Eu);
inline constexpr Hresult kEAccessDenied = static_cast<Hresult>(0x80070005u);
inline constexpr Hresult kENotFound = static_cast<Hresult>(0x80070490u);
// Codes 0x88890006 and 0x88890007 of this range are declared in render_path.h, next to the render
// client that returns them.
inline constexpr Hresult kAudclntENotInitialized = static_cast<Hresult>(0x88890001u);
inline constexpr Hresult kAudclntEAlreadyInitialized = static_cast<Hresult>(0x88890002u);
inline constexpr Hresult kAudclntEDeviceInvalidated = static_cast<Hresult>(0x88890004u);
inline constexpr Hresult kAudclntENotStopped = static_cast<Hresult>(0x88890005u);
inline constexpr Hresult kAudclntEUnsupportedFormat = static_cast<Hresult>(0x88890008u);
inline constexpr Hresult kAudclntEDeviceInUse = static_cast<Hresult>(0x8889000Au);
inline constexpr Hresult kAudclntEServiceNotRunning = static_cast<Hresult>(0x88890010u);

// The top bit of a result marks failure, so the sign decides: 0x88890004 is negative once cast and
// fails, while 0 and positive codes such as 1 count as success.
inline constexpr bool failed(Hresult hr) noexcept {
    return hr < 0;
}

// ---- endpoints ---------------------------------------------------------------------------
// Device state bits.
inline constexpr std::uint32_t kDeviceStateActive = 0x1;
// Each state is its own bit, so states can be joined into a mask: active or unplugged is 0x1 | 0x8
// = 0x9.
inline constexpr std::uint32_t kDeviceStateDisabled = 0x2;
inline constexpr std::uint32_t kDeviceStateNotPresent = 0x4;
inline constexpr std::uint32_t kDeviceStateUnplugged = 0x8;

// These are plain values, not bits: Render | Capture would give 1, which is Capture, so both
// directions need All.
enum class DataFlow : std::uint32_t { Render = 0, Capture = 1, All = 2 };
enum class Role : std::uint32_t { Console = 0, Multimedia = 1, Communications = 2 };
// Must grow with Role, whose values run from 0 to 2 without a gap and so can index an array of
// this size.
inline constexpr int kRoleCount = 3;

// Endpoint form factors.
enum class FormFactor : std::int32_t {
    RemoteNetworkDevice = 0,
    Speakers = 1,
    LineLevel = 2,
    Headphones = 3,
    Microphone = 4,
    Headset = 5,
    Handset = 6,
    UnknownDigitalPassthrough = 7,
    Spdif = 8,
    DigitalAudioDisplayDevice = 9,
    UnknownFormFactor = 10,
};

// ---- wave formats ------------------------------------------------------------------------
inline constexpr std::uint16_t kWaveFormatPcm = 0x0001;
inline constexpr std::uint16_t kWaveFormatIeeeFloat = 0x0003;
inline constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;

struct Guid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};

#pragma pack(push, 1)
// Packing matters here: the fields add up to 18 bytes, and natural alignment would pad the record
// to 20. For PCM or float, block_align is channels * bits_per_sample / 8 and avg_bytes_per_sec is
// samples_per_sec * block_align; stereo 32-bit at 48000 gives 8 and 384000.
struct WaveFormatEx {
    std::uint16_t format_tag;
    std::uint16_t channels;
    std::uint32_t samples_per_sec;
    std::uint32_t avg_bytes_per_sec;
    std::uint16_t block_align;
    std::uint16_t bits_per_sample;
    std::uint16_t extra_size; // bytes that follow this header
};

// The extension adds 2 + 4 + 16 = 22 bytes, the extra_size that goes with kWaveFormatExtensible.
// The packed header puts channel_mask at 20 and sub_format at 24.
struct WaveFormatExtensible {
    WaveFormatEx format;
    std::uint16_t valid_bits_per_sample;
    std::uint32_t channel_mask;
    Guid sub_format;
};
#pragma pack(pop)

static_assert(sizeof(Guid) == 16);
static_assert(sizeof(WaveFormatEx) == 18);
static_assert(offsetof(WaveFormatEx, samples_per_sec) == 4);
static_assert(offsetof(WaveFormatEx, bits_per_sample) == 14);
static_assert(sizeof(WaveFormatExtensible) == 40);
static_assert(offsetof(WaveFormatExtensible, channel_mask) == 20);
static_assert(offsetof(WaveFormatExtensible, sub_format) == 24);

// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT and KSDATAFORMAT_SUBTYPE_PCM.
inline constexpr Guid kSubtypeIeeeFloat{
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
// Differs from the float subtype only in data1, which equals the matching plain format tag (1 for
// PCM, 3 for float).
inline constexpr Guid kSubtypePcm{
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// ---- the audio library's WASAPI stream settings ------------------------------------------
inline constexpr std::int32_t kWasapiHostApiType = 13;

// Flags of WasapiStreamInfo::flags.
inline constexpr std::uint32_t kWasapiExclusive = 1;
inline constexpr std::uint32_t kWasapiRedirectHostProcessor = 2;
inline constexpr std::uint32_t kWasapiUseChannelMask = 4;
inline constexpr std::uint32_t kWasapiPolling = 8;
inline constexpr std::uint32_t kWasapiThreadPriority = 16;
inline constexpr std::uint32_t kWasapiExplicitSampleFormat = 32;
inline constexpr std::uint32_t kWasapiAutoConvert = 64;

// Thread priorities and stream categories used by the engine.
inline constexpr std::int32_t kWasapiThreadPriorityProAudio = 6;
inline constexpr std::int32_t kWasapiStreamCategoryMedia = 11;

// Lies outside the packed region, so natural alignment applies: five 4-byte fields end at 20,
// padding moves the first pointer to 24, and the last field ends at 52, padded to 56.
struct WasapiStreamInfo {
    std::uint32_t size;         // 56
    std::int32_t host_api_type; // 13
    std::uint32_t version;      // 1
    std::uint32_t flags;        // the kWasapi* flags above
    std::uint32_t channel_mask;
    void* host_processor_output; // unused here
    void* host_processor_input;  // unused here
    std::int32_t thread_priority;
    std::int32_t stream_category;
    std::int32_t stream_option;
};

static_assert(sizeof(WasapiStreamInfo) == 56);
static_assert(offsetof(WasapiStreamInfo, flags) == 12);
static_assert(offsetof(WasapiStreamInfo, host_processor_output) == 24);
static_assert(offsetof(WasapiStreamInfo, thread_priority) == 40);
static_assert(offsetof(WasapiStreamInfo, stream_option) == 48);

} // namespace sorvel::sim
