#pragma once
// MIDI endpoint records, their stable identity and the de-duplication of WinMM and MIDI
// Services records that describe the same port. Keys and ids are stored by applications:
// their forms and the hash must never change.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

// The built-in test input ("SORVELMI") and the UMP test destination ("SORVELMO"), the eight
// letters read as a big-endian number.
inline constexpr std::uint64_t kMidiTestInputId = 0x534F5256454C4D49ull;
inline constexpr std::uint64_t kMidiTestOutputId = 0x534F5256454C4D4Full;

struct WindowsMidiEndpointInfo {
    std::uint64_t unique_id = 0;
    std::string stable_key;
    std::string name;
    std::string manufacturer;
    std::string backend;
    std::string protocol;
    std::string transport;
    std::string endpoint_device_id;
    std::string device_interface_id;
    std::string device_instance_id;
    std::string hardware_id;
    std::string product_name;
    std::string user_name;
    std::string identity_strength;
    std::uint32_t group = 0;
    std::uint32_t winmm_device_index = 0;
    bool input = false;
    bool output = false;
    bool available = false;
    bool selected = false;
    bool identity_ambiguous = false;

    // Every field but `selected`: a change of selection alone is no inventory change.
    bool operator==(const WindowsMidiEndpointInfo& other) const;
};

struct MidiSelectionResolution {
    std::uint64_t unique_id = 0;
    std::string stable_identity;
    bool all_inputs = true;
    bool connected = true;
    bool identity_ambiguous = false;
};

// [any] 64-bit FNV-1a over the key's bytes with this system's own offset basis; never 0.
std::uint64_t stable_key_hash(std::string_view key) noexcept;

// [any] ASCII letters to lower case, every other byte (UTF-8 sequences included) unchanged.
std::string lowercase_key(std::string_view text);

// [any] The key under which records describe the same endpoint group.
std::string endpoint_identity_key(const WindowsMidiEndpointInfo& record);

// [any] Merges records of one endpoint group, preferring an available MIDI Services record;
// keeps the order of first appearance of each key.
std::vector<WindowsMidiEndpointInfo>
deduplicate_midi_endpoints(std::vector<WindowsMidiEndpointInfo> records);

} // namespace sorvel
