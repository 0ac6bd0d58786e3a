#pragma once
// The description of one plug-in class as a scan reads it, without instantiating it.
//
// Ownership: a plain value; scans return independent copies.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sorvel {

enum class PluginFormat : std::uint8_t { VST3 = 0, CLAP = 1 };

struct PluginInfo {
    std::array<std::uint8_t, 16> uid{}; // VST 3 class id; all zero for CLAP and failures
    std::string name;
    std::string vendor;
    std::string category;
    std::vector<std::string> subcategories;
    std::string module_path;
    bool is_instrument = false;
    PluginFormat format = PluginFormat::VST3;
    std::string clap_id;
    std::string architecture;
    std::string version;
    bool ok = true; // false: a module that could not be scanned; error says why
    std::string error;

    // [any] The class id as 32 upper-case hexadecimal digits, byte 0 first, high nibble
    // first. Also the key that keeps one record per VST 3 class in a scan. Allocates.
    std::string uid_string() const;
};

} // namespace sorvel
