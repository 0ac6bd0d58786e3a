#pragma once
// The WinMM half of the endpoint inventory: one record per WinMM port with the most durable
// identity the port offers (its Plug and Play device interface, else its capabilities).
#include "engine/midi/midi_endpoint_info.h"
#include "engine/platform/sim/midi_setupapi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sorvel {

struct WinmmPnpIdentity {
    std::string device_interface_path;
    std::string device_instance_id;
    std::string hardware_id;
    std::string friendly_name;
    std::string manufacturer;
    bool interface_unique = false;
};

// [midi] Every WinMM input, then every output, in device-id order; ports whose capability
// query fails are left out. Colliding capability keys get their slot; ids are computed.
std::vector<WindowsMidiEndpointInfo> enumerate_winmm_endpoints();

// [midi] Appends the record of one WinMM port (its stable key without the slot suffix).
void make_winmm_endpoint_info(std::vector<WindowsMidiEndpointInfo>& list, std::uint32_t device_id,
                              bool is_input, const std::u16string& device_name,
                              std::uint16_t manufacturer_id, std::uint16_t product_id,
                              std::uint32_t driver_version);

// [midi] The driver's device interface path of a port; empty when it reports none.
std::u16string query_winmm_device_interface(std::uint32_t device_id, bool is_input);

// [midi] The Plug and Play identity behind a port's interface path; empty without a path.
WinmmPnpIdentity query_pnp_identity(std::uint32_t device_id, bool is_input);

// [midi] A registry property as UTF-8 (the first string of a multi-string); empty on failure.
std::string device_registry_property(sim::DevInfoHandle set, const sim::DeviceInfoData* device,
                                     std::uint32_t property);

} // namespace sorvel
