/*
 * Builds the list of WinMM ports and gives each record a key and an id derived from it. For each
 * port, enumerate_winmm_endpoints reads the capabilities and make_winmm_endpoint_info adds what
 * query_pnp_identity finds through the device interface path. A port with a path is keyed by it;
 * one without is keyed by its capabilities, which identical devices can share. Ids are therefore
 * hashed only at the end, once the whole list is known and shared capability keys have been told
 * apart.
 */
#include "engine/midi/midi_winmm_inventory.h"

#include "engine/platform/sim/midi_winmm.h"
#include "engine/platform/text.h"

#include <map>

namespace sorvel {

namespace {

// Both the label stored in a record and the mark by which the enumeration finds records keyed by
// capabilities.
constexpr const char* kCapsStrength = "winmm-caps-fallback";

std::u16string caps_name(const sim::MidiCaps& caps) {
    std::u16string name;
    // Stops at the first zero or at the end of the array, so a name that fills the array without a
    // terminator is still read within bounds.
    for (char16_t c : caps.name) {
        if (c == 0)
            break;
        name += c;
    }
    return name;
}

} // namespace

std::u16string query_winmm_device_interface(std::uint32_t device_id, bool is_input) {
    auto message = is_input ? sim::midi_in_message : sim::midi_out_message;
    std::uint32_t size = 0;
    if (message(device_id, sim::kDrvQueryDeviceInterfaceSize,
                reinterpret_cast<std::uintptr_t>(&size), 0) != sim::kMmNoError ||
        size <= 1)
        return {};
    // The size is in bytes, and one extra zeroed unit guarantees a terminator: 10 bytes give 6
    // units, of which the driver may fill 5.
    std::vector<char16_t> buffer(size / sizeof(char16_t) + 1, 0);
    if (message(device_id, sim::kDrvQueryDeviceInterface,
                reinterpret_cast<std::uintptr_t>(buffer.data()), size) != sim::kMmNoError ||
        buffer[0] == 0)
        return {};
    return std::u16string(buffer.data());
}

std::string device_registry_property(sim::DevInfoHandle set, const sim::DeviceInfoData* device,
                                     std::uint32_t property) {
    std::uint32_t size = 0;
    // Asks only for the size. With no buffer the call is expected to fail, so its result is
    // ignored and size is checked instead.
    sim::setup_di_get_device_registry_property(set, device, property, nullptr, 0, &size);
    if (size < 2)
        return {};
    // Two spare zero bytes end the text even if the stored value has no terminator; the loop below
    // also copes with an odd size.
    std::vector<std::uint8_t> buffer(size + 2, 0);
    if (!sim::setup_di_get_device_registry_property(set, device, property, buffer.data(), size,
                                                    &size))
        return {};
    std::u16string text;
    for (std::size_t i = 0; i + 1 < buffer.size(); i += 2) {
        // The low byte comes first: 4D 00 becomes the unit 0x004D.
        const auto unit = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
        if (unit == 0)
            break;
        text += unit;
    }
    return wide_to_utf8(text);
}

WinmmPnpIdentity query_pnp_identity(std::uint32_t device_id, bool is_input) {
    WinmmPnpIdentity identity;
    const std::u16string path = query_winmm_device_interface(device_id, is_input);
    if (path.empty())
        return identity;
    // Set before the device lookup, so a port whose lookup fails still has its path and is keyed
    // by it.
    identity.device_interface_path = wide_to_utf8(path);
    sim::DevInfoHandle set = sim::setup_di_create_device_info_list();
    if (!set)
        return identity;
    sim::DeviceInterfaceData iface;
    if (sim::setup_di_open_device_interface(set, path, &iface)) {
        sim::DeviceInfoData device;
        sim::setup_di_get_device_interface_detail(set, &iface, &device); // size query only
        std::uint32_t units = 0;
        sim::setup_di_get_device_instance_id(set, &device, nullptr, 0, &units);
        // The count includes the terminator, so 1 means an empty id.
        if (units > 1) {
            std::vector<char16_t> id(units, 0);
            if (sim::setup_di_get_device_instance_id(set, &device, id.data(), units, &units))
                identity.device_instance_id = wide_to_utf8(id.data());
        }
        identity.hardware_id = device_registry_property(set, &device, sim::kSpdrpHardwareId);
        identity.friendly_name = device_registry_property(set, &device, sim::kSpdrpFriendlyName);
        identity.manufacturer = device_registry_property(set, &device, sim::kSpdrpMfg);
        std::uint32_t capabilities = 0;
        std::uint32_t size = 0;
        // Read as a raw number, because device_registry_property would decode the bytes as text.
        // If the read fails, interface_unique stays false and the port is treated as bound to its
        // location.
        if (sim::setup_di_get_device_registry_property(
                set, &device, sim::kSpdrpCapabilities,
                reinterpret_cast<std::uint8_t*>(&capabilities), sizeof capabilities, &size))
            identity.interface_unique = (capabilities & sim::kCmDevcapUniqueId) != 0;
        sim::setup_di_delete_device_interface_data(set, &iface);
    }
    sim::setup_di_destroy_device_info_list(set);
    return identity;
}

void make_winmm_endpoint_info(std::vector<WindowsMidiEndpointInfo>& list, std::uint32_t device_id,
                              bool is_input, const std::u16string& device_name,
                              std::uint16_t manufacturer_id, std::uint16_t product_id,
                              std::uint32_t driver_version) {
    WindowsMidiEndpointInfo r;
    r.name = wide_to_utf8(device_name);
    r.user_name = r.name;
    r.backend = "WinMM";
    r.protocol = "MIDI 1.0";
    r.transport = "WinMM";
    r.winmm_device_index = device_id;
    r.input = is_input;
    r.output = !is_input;
    r.available = true;
    const WinmmPnpIdentity pnp = query_pnp_identity(device_id, is_input);
    r.device_interface_id = pnp.device_interface_path;
    r.device_instance_id = pnp.device_instance_id;
    r.hardware_id = pnp.hardware_id;
    // Plug and Play names are preferred. Without them, the capability name and the decimal
    // manufacturer number stand in, so neither field depends on the lookup having worked.
    r.product_name = pnp.friendly_name.empty() ? r.name : pnp.friendly_name;
    r.manufacturer = pnp.manufacturer.empty() ? std::to_string(manufacturer_id) : pnp.manufacturer;
    const std::string direction = is_input ? "input" : "output";
    if (!pnp.device_interface_path.empty()) {
        // The direction is part of the key, so an input and an output with the same path get
        // different keys. The path goes through lowercase_key so that a change of case alone does
        // not make a new key.
        r.stable_key =
            "winmm:" + direction + ":interface:" + lowercase_key(pnp.device_interface_path);
        r.identity_strength = pnp.interface_unique ? "pnp-device-interface-unique"
                                                   : "pnp-device-interface-location-bound";
        r.identity_ambiguous = !pnp.interface_unique;
        r.transport = "WinMM/PnP";
    } else {
        // Manufacturer 1, product 2 and driver version 256 on an input give
        // "winmm:input:caps:1:2:256:" followed by the name. Two units of one model produce the
        // same text, hence the ambiguous mark.
        r.stable_key = "winmm:" + direction + ":caps:" + std::to_string(manufacturer_id) + ":" +
                       std::to_string(product_id) + ":" + std::to_string(driver_version) + ":" +
                       lowercase_key(r.name);
        r.identity_strength = kCapsStrength;
        r.identity_ambiguous = true;
    }
    list.push_back(std::move(r));
}

std::vector<WindowsMidiEndpointInfo> enumerate_winmm_endpoints() {
    const std::uint32_t inputs = sim::midi_in_get_num_devs();
    const std::uint32_t outputs = sim::midi_out_get_num_devs();
    std::vector<WindowsMidiEndpointInfo> list;
    list.reserve(inputs + outputs);
    for (int pass = 0; pass < 2; ++pass) {
        const bool is_input = pass == 0;
        const std::uint32_t count = is_input ? inputs : outputs;
        for (std::uint32_t id = 0; id < count; ++id) {
            sim::MidiCaps caps;
            const auto rc = is_input ? sim::midi_in_get_dev_caps(id, &caps)
                                     : sim::midi_out_get_dev_caps(id, &caps);
            // A skipped port leaves a gap, so a record's place in the list is not its device id;
            // use winmm_device_index for that.
            if (rc != sim::kMmNoError)
                continue;
            make_winmm_endpoint_info(list, id, is_input, caps_name(caps), caps.manufacturer_id,
                                     caps.product_id, caps.driver_version);
        }
    }
    // Counted in a pass of its own, since the first of two equal keys can't be recognised as
    // shared until the second has been seen.
    std::map<std::string, int> capability_keys;
    for (const auto& r : list)
        if (r.identity_strength == kCapsStrength)
            ++capability_keys[r.stable_key];
    for (auto& r : list) {
        // Each port that shares a key gets a suffix, the first included: devices 0 and 2 end in
        // "=0" and "=2", while a key used once stays as it is. Such a key follows the device
        // index, so it changes if the ports are renumbered.
        if (r.identity_strength == kCapsStrength && capability_keys[r.stable_key] > 1)
            r.stable_key += ":ambiguous-slot=" + std::to_string(r.winmm_device_index);
        // Hashed after the suffix is added; before it, ports with a shared key would get the same
        // id.
        r.unique_id = stable_key_hash(r.stable_key);
    }
    return list;
}

} // namespace sorvel
