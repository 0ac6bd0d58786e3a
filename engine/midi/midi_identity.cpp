/*
 * Decides when MIDI endpoint records describe the same device and turns a saved selection string
 * back into an endpoint. Records are grouped by a key built from a device id and the group number,
 * and each set of duplicates is reduced with preference for available WindowsMidiServices records.
 * A saved identity is resolved either as a number after the legacy prefix or by matching
 * stable_key. Grouping and key matching both go through lowercase_key, so ASCII letter case makes
 * no difference to them. The functions work on their arguments and keep no state between calls.
 */
#include "engine/midi/midi_endpoint_info.h"
#include "engine/midi/windows_midi_backend.h"

#include <cctype>
#include <optional>

namespace sorvel {

namespace {

constexpr std::uint64_t kHashBasis = 0x14650FB0739D0383ull;
constexpr std::uint64_t kHashPrime = 0x100000001B3ull;
constexpr std::string_view kLegacyPrefix = "legacy-unique-id:";

bool is_services(const WindowsMidiEndpointInfo& r) {
    return r.backend == "WindowsMidiServices";
}

// strtoull's reading of the text after the legacy prefix: leading white space, one optional
// sign (a minus negates modulo 2^64), decimal digits up to the first non-digit. Empty when
// there is no digit or the number does not fit.
std::optional<std::uint64_t> parse_legacy_number(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    std::uint64_t value = 0;
    bool any = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tested before multiplying, because unsigned overflow wraps silently. With
        // 1844674407370955161 read so far, a next digit of 5 gives exactly UINT64_MAX and passes,
        // while 6 lowers the bound to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
        any = true;
    }
    if (!any)
        return std::nullopt;
    // "-1" gives UINT64_MAX, the same value resolve_selection falls back on when the text cannot
    // be parsed.
    return negative ? 0 - value : value;
}

} // namespace

// The selected flag takes no part, so records that differ only in it compare equal. A field added
// to the struct counts only once it is listed here.
bool WindowsMidiEndpointInfo::operator==(const WindowsMidiEndpointInfo& o) const {
    return unique_id == o.unique_id && stable_key == o.stable_key && name == o.name &&
           manufacturer == o.manufacturer && backend == o.backend && protocol == o.protocol &&
           transport == o.transport && endpoint_device_id == o.endpoint_device_id &&
           device_interface_id == o.device_interface_id &&
           device_instance_id == o.device_instance_id && hardware_id == o.hardware_id &&
           product_name == o.product_name && user_name == o.user_name &&
           identity_strength == o.identity_strength && group == o.group &&
           winmm_device_index == o.winmm_device_index && input == o.input && output == o.output &&
           available == o.available && identity_ambiguous == o.identity_ambiguous;
}

std::uint64_t stable_key_hash(std::string_view key) noexcept {
    std::uint64_t h = kHashBasis;
    // Read as unsigned char so that bytes from 0x80 up mix in the same value whether or not plain
    // char is signed.
    for (unsigned char b : key) {
        h ^= b;
        h *= kHashPrime;
    }
    // Zero is kept out of the results because service_inputs takes a selected id of 0 to mean no
    // filter.
    return h == 0 ? 1 : h;
}

// Changes only ASCII A to Z, independent of the locale; UTF-8 bytes from 0x80 up pass through
// unchanged.
std::string lowercase_key(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The first non-empty id wins, with stable_key as the last resort. The group is part of the key,
// so the groups of one device stay separate: device id "AB" in group 2 gives "ab:group=2".
std::string endpoint_identity_key(const WindowsMidiEndpointInfo& r) {
    const std::string& base = !r.endpoint_device_id.empty()   ? r.endpoint_device_id
                              : !r.device_instance_id.empty() ? r.device_instance_id
                                                              : r.stable_key;
    return lowercase_key(base) + ":group=" + std::to_string(r.group);
}

// Results come out in the order in which each key first appears. A set with an available services
// record is merged around it; otherwise the set is thinned record by record.
std::vector<WindowsMidiEndpointInfo>
deduplicate_midi_endpoints(std::vector<WindowsMidiEndpointInfo> records) {
    std::vector<std::string> keys;
    keys.reserve(records.size());
    for (const auto& r : records)
        keys.push_back(endpoint_identity_key(r));
    std::vector<bool> taken(records.size(), false);
    std::vector<WindowsMidiEndpointInfo> out;
    out.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (taken[i])
            continue;
        std::vector<std::size_t> group;
        for (std::size_t j = i; j < records.size(); ++j)
            if (!taken[j] && keys[j] == keys[i]) {
                taken[j] = true;
                group.push_back(j);
            }
        std::optional<std::size_t> preferred;
        // The first available services record becomes the base, so input order decides between
        // several.
        for (std::size_t j : group)
            if (is_services(records[j]) && records[j].available) {
                preferred = j;
                break;
            }
        if (preferred) {
            WindowsMidiEndpointInfo merged = records[*preferred];
            // Directions are gathered from the services records first, because the two loops below
            // test overlap against the finished merged.input and merged.output.
            for (std::size_t j : group)
                if (j != *preferred && is_services(records[j])) {
                    merged.input = merged.input || records[j].input;
                    merged.output = merged.output || records[j].output;
                }
            for (std::size_t j : group) {
                const auto& r = records[j];
                if (j != *preferred &&
                    (is_services(r) || (r.input && merged.input) || (r.output && merged.output)))
                    merged.selected = merged.selected || r.selected;
            }
            out.push_back(merged);
            // A record of another backend survives only if it shares no direction with the merged
            // one. With a merged input-only record, an output-only record stays and an input
            // record is dropped.
            for (std::size_t j : group) {
                const auto& r = records[j];
                if (j != *preferred && !is_services(r) && !(r.input && merged.input) &&
                    !(r.output && merged.output))
                    out.push_back(r);
            }
            continue;
        }
        // Folding looks only at results from here on, so records with other keys are never merged
        // into this set.
        const std::size_t group_start = out.size();
        for (std::size_t j : group) {
            const auto& r = records[j];
            // No services record in this set is available, or it would have been preferred. It
            // gives way to an available record of another backend that covers one of its
            // directions.
            if (is_services(r)) {
                bool shadowed = false;
                for (std::size_t k : group) {
                    const auto& other = records[k];
                    if (k != j && other.backend != r.backend && other.available &&
                        ((other.input && r.input) || (other.output && r.output)))
                        shadowed = true;
                }
                if (shadowed)
                    continue;
            }
            bool folded = false;
            for (std::size_t k = group_start; k < out.size(); ++k) {
                auto& kept = out[k];
                // Only records with equal backend and directions fold together; the first one
                // keeps its names and ids.
                if (kept.backend == r.backend && kept.input == r.input && kept.output == r.output) {
                    kept.available = kept.available || r.available;
                    kept.selected = kept.selected || r.selected;
                    folded = true;
                    break;
                }
            }
            if (!folded)
                out.push_back(r);
        }
    }
    return out;
}

MidiSelectionResolution
WindowsMidiBackend::resolve_selection(const std::vector<WindowsMidiEndpointInfo>& endpoints,
                                      const std::string& identity) {
    MidiSelectionResolution result;
    result.stable_identity = identity;
    if (identity.empty())
        return result;
    result.all_inputs = false;
    result.connected = false;
    // Stands as the reported id when no record matches; a match below replaces it.
    result.unique_id = stable_key_hash(identity);
    if (identity.size() >= kLegacyPrefix.size() && identity.starts_with(kLegacyPrefix)) {
        const auto number = parse_legacy_number(std::string_view(identity).substr(17));
        // The prefix is 17 characters long, so the number starts at index 17. The prefix test is
        // case-sensitive, unlike the key match below.
        result.unique_id = number.value_or(UINT64_MAX);
        for (const auto& r : endpoints)
            if (r.input && r.unique_id == result.unique_id) {
                result.connected = r.available;
                result.identity_ambiguous = r.identity_ambiguous;
            }
        return result;
    }
    const std::string wanted = lowercase_key(identity);
    int matches = 0;
    for (const auto& r : endpoints) {
        if (!r.input || lowercase_key(r.stable_key) != wanted)
            continue;
        ++matches;
        result.unique_id = r.unique_id;
        result.connected = result.connected || r.available;
        result.identity_ambiguous = result.identity_ambiguous || r.identity_ambiguous;
    }
    // Several matches make the identity ambiguous even if no record carries the flag itself; the
    // last match supplies unique_id.
    if (matches > 1)
        result.identity_ambiguous = true;
    return result;
}

} // namespace sorvel
