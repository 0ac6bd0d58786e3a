#pragma once
// SetupAPI-shaped Plug and Play identity of the simulated MIDI devices: a device information
// set, a device interface opened by its path, the device instance id and registry properties.
// Sizes are in bytes for properties and in UTF-16 units for the instance id, as SetupAPI has
// them; a size query with a null buffer fails and reports the size needed.
#include <cstdint>
#include <string>

namespace sorvel::sim {

inline constexpr std::uint32_t kSpdrpHardwareId = 0x01;
inline constexpr std::uint32_t kSpdrpMfg = 0x0B;
inline constexpr std::uint32_t kSpdrpFriendlyName = 0x0C;
inline constexpr std::uint32_t kSpdrpCapabilities = 0x0F;
inline constexpr std::uint32_t kCmDevcapUniqueId = 0x10;

struct DeviceInfoSet;
using DevInfoHandle = DeviceInfoSet*;

struct DeviceInterfaceData {
    std::uint32_t index = 0; // position in its set; 0 = none
};

struct DeviceInfoData {
    std::uint32_t index = 0;
};

// [any] An empty set; null when it cannot be made.
DevInfoHandle setup_di_create_device_info_list();
// [any] Adds the interface named by the path to the set; false when no present device has it.
bool setup_di_open_device_interface(DevInfoHandle set, const std::u16string& path,
                                    DeviceInterfaceData* interface_data);
// [any] Device information of an opened interface (the detail record itself is not modelled:
// callers make the size query, which fills `device`).
bool setup_di_get_device_interface_detail(DevInfoHandle set, const DeviceInterfaceData* iface,
                                          DeviceInfoData* device);
// [any] The device instance id; a size query with a null buffer reports the units needed.
bool setup_di_get_device_instance_id(DevInfoHandle set, const DeviceInfoData* device,
                                     char16_t* buffer, std::uint32_t buffer_units,
                                     std::uint32_t* required_units);
// [any] Strings are UTF-16 with their terminating zero; the hardware id is a multi-string;
// the capabilities are a 4-byte value.
bool setup_di_get_device_registry_property(DevInfoHandle set, const DeviceInfoData* device,
                                           std::uint32_t property, std::uint8_t* buffer,
                                           std::uint32_t buffer_bytes,
                                           std::uint32_t* required_bytes);
// [any] Releases an interface opened into the set, then the set itself.
bool setup_di_delete_device_interface_data(DevInfoHandle set, DeviceInterfaceData* iface);
bool setup_di_destroy_device_info_list(DevInfoHandle set);

} // namespace sorvel::sim
