/*
 * Spells a plug-in's class id as fixed-width hexadecimal text through a digit table.
 */
#include "engine/plugins/plugin_info.h"

namespace sorvel {

std::string PluginInfo::uid_string() const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(uid.size() * 2);
    for (const std::uint8_t byte : uid) {
        // Byte 0x0A gives "0A": the leading zero stays.
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

} // namespace sorvel
