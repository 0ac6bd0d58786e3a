/*
 * Answers SetupAPI-style queries about simulated MIDI ports from copies of their specs. A caller
 * creates a set, opens an interface by path, passes the resulting index through the detail query
 * to get device information, and reads the instance id or registry properties with that. A set has
 * no lock of its own, so calls on one set must not overlap across threads.
 */
#include "engine/platform/sim/midi_setupapi.h"

#include "engine/platform/sim/midi_world_state.h"

#include <cstring>
#include <vector>

namespace sorvel::sim {

struct DeviceInfoSet {
    // Snapshots of the devices opened into the set; SetupAPI's set likewise keeps what it read.
    std::vector<SimMidiPortSpec> devices;
};

namespace {

const SimMidiPortSpec* device_of(DevInfoHandle set, std::uint32_t index) {
    // Index 0 means none, so entries count from 1: in a set of two, 1 and 2 are valid and 3 gives
    // null. The pointer goes stale at the next open into the set, because push_back may move the
    // entries.
    if (!set || index == 0 || index > set->devices.size())
        return nullptr;
    return &set->devices[index - 1];
}

bool copy_out(const void* data, std::uint32_t size, std::uint8_t* buffer, std::uint32_t capacity,
              std::uint32_t* required) {
    // Reported before the capacity check, so a failed call still tells how much to allocate: 4
    // bytes with a capacity of 0 set *required to 4 and return false.
    if (required)
        *required = size;
    if (!buffer || capacity < size)
        return false;
    std::memcpy(buffer, data, size);
    return true;
}

std::vector<char16_t> with_zero(const std::u16string& s) {
    std::vector<char16_t> units(s.begin(), s.end());
    units.push_back(0);
    return units;
}

} // namespace

DevInfoHandle setup_di_create_device_info_list() {
    return new DeviceInfoSet;
}

bool setup_di_open_device_interface(DevInfoHandle set, const std::u16string& path,
                                    DeviceInterfaceData* interface_data) {
    if (!set || !interface_data)
        return false;
    if (sim_midi_take_failure(MidiFailPoint::SetupApiOpen))
        return false;
    auto spec = sim_midi_find_by_interface(path);
    if (!spec || spec->pnp != SimMidiPortSpec::PnpRecord::Present)
        return false;
    set->devices.push_back(*spec);
    // Taken after the push, so the first entry gets index 1.
    interface_data->index = static_cast<std::uint32_t>(set->devices.size());
    return true;
}

bool setup_di_get_device_interface_detail(DevInfoHandle set, const DeviceInterfaceData* iface,
                                          DeviceInfoData* device) {
    if (!iface || !device_of(set, iface->index))
        return false;
    // A bad index also returns false; device->index is written just for a valid one, which is how
    // a caller tells the two apart.
    if (device)
        device->index = iface->index;
    return false; // a size query: fails with the buffer too small, as SetupAPI does
}

bool setup_di_get_device_instance_id(DevInfoHandle set, const DeviceInfoData* device,
                                     char16_t* buffer, std::uint32_t buffer_units,
                                     std::uint32_t* required_units) {
    const SimMidiPortSpec* spec = device ? device_of(set, device->index) : nullptr;
    if (!spec)
        return false;
    const auto units = with_zero(spec->instance_id);
    if (required_units)
        *required_units = static_cast<std::uint32_t>(units.size());
    // An id of 20 units needs 21 with its zero; a buffer of 20 gets nothing rather than a cut
    // string.
    if (!buffer || buffer_units < units.size())
        return false;
    std::memcpy(buffer, units.data(), units.size() * sizeof(char16_t));
    return true;
}

bool setup_di_get_device_registry_property(DevInfoHandle set, const DeviceInfoData* device,
                                           std::uint32_t property, std::uint8_t* buffer,
                                           std::uint32_t buffer_bytes,
                                           std::uint32_t* required_bytes) {
    const SimMidiPortSpec* spec = device ? device_of(set, device->index) : nullptr;
    if (!spec)
        return false;
    std::vector<char16_t> units;
    switch (property) {
    case kSpdrpCapabilities: {
        const std::uint32_t caps =
            spec->uniqueness == SimMidiPortSpec::Uniqueness::Unique ? kCmDevcapUniqueId : 0;
        return copy_out(&caps, sizeof caps, buffer, buffer_bytes, required_bytes);
    }
    case kSpdrpHardwareId:
        if (spec->hardware_ids.empty())
            return false;
        // Each id ends in a zero and one more closes the list: ids of 3 and 5 units make 4 + 6 + 1
        // = 11 units, 22 bytes.
        for (const auto& id : spec->hardware_ids) {
            units.insert(units.end(), id.begin(), id.end());
            units.push_back(0);
        }
        units.push_back(0);
        break;
    case kSpdrpFriendlyName:
        if (spec->friendly_name.empty())
            return false;
        units = with_zero(spec->friendly_name);
        break;
    case kSpdrpMfg:
        if (spec->manufacturer.empty())
            return false;
        units = with_zero(spec->manufacturer);
        break;
    default:
        return false;
    }
    return copy_out(units.data(), static_cast<std::uint32_t>(units.size() * sizeof(char16_t)),
                    buffer, buffer_bytes, required_bytes);
}

bool setup_di_delete_device_interface_data(DevInfoHandle set, DeviceInterfaceData* iface) {
    // Checks the index and leaves the entry in place, so the other indexes stay valid until the
    // set is destroyed.
    return set && iface && device_of(set, iface->index);
}

bool setup_di_destroy_device_info_list(DevInfoHandle set) {
    delete set;
    return set != nullptr;
}

} // namespace sorvel::sim
