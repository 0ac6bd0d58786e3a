/*
 * Finds VST 3 and CLAP plug-ins on disk, loads each module just long enough to ask its factory
 * what it contains, and returns the answers as PluginInfo records. Folder walks yield paths; each
 * module is then checked, loaded, initialized, read, shut down and freed, in that order. A key set
 * shared by one scan drops ids already seen, so the first path to offer a plug-in wins. A module
 * that is refused or fails to load adds a record with ok false and an error text to the same list.
 * Scans over several paths end sorted by name.
 */
#include "engine/plugins/plugin_scanner.h"

#include "engine/platform/text.h"
#include "engine/plugins/abi/clap.h"
#include "engine/plugins/abi/vst3_base.h"
#include "engine/plugins/module_loader.h"
#include "engine/plugins/vst3/vst3_module.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace sorvel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnsupportedArchitecture = "unsupported Windows plug-in architecture";
constexpr const char* kLoadFailed = "LoadLibraryExW failed";
constexpr const char* kInitRefused = "VST3 InitDll refused module initialization";
constexpr const char* kNoFactoryExport = "GetPluginFactory export is missing";

// Touches A to Z only, so the result does not depend on the locale and the bytes of UTF-8 names
// pass through unchanged.
char fold_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), fold_ascii);
    return out;
}

// The extension of a file name: from its last dot, none for "." and "..", and none when the
// only dot is the first character.
std::string_view name_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // "Synth.vst3" gives ".vst3", and a file named just ".vst3" gives nothing. The name ".." needs
    // its own test because its last dot is at index 1.
    if (dot == std::string_view::npos || dot == 0 || name == "..")
        return {};
    return name.substr(dot);
}

bool has_extension(std::string_view name, std::string_view wanted) {
    const std::string_view ext = name_extension(name);
    // The wanted extension includes its dot. Comparing sizes first avoids building two lower-case
    // copies for names that cannot match.
    return ext.size() == wanted.size() && lower_ascii(ext) == lower_ascii(wanted);
}

// A status error that means "nothing to tell" rather than a failing file system: the entry
// went away, a link points nowhere, or links loop.
bool type_unknowable(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::too_many_symbolic_link_levels;
}

void list_folder(const std::string& folder, std::string_view extension,
                 std::vector<std::string>& out) {
    std::error_code ec;
    const fs::path root(native_path(folder));
    if (root.empty() || !fs::is_directory(root, ec))
        return;
    // With these options linked folders are not descended into, and a folder that cannot be read
    // sets ec, which ends the walk. Paths found up to then stay in the list.
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (!has_extension(path.filename().native(), extension))
            continue;
        // A bundle's inside is never searched for further bundles.
        it.disable_recursion_pending();
        std::error_code status_error;
        // Follows links, so a bundle that is itself a link is still listed when its target exists.
        const fs::file_status status = fs::status(path, status_error);
        if (status_error) {
            // A dangling or looping link costs only that entry. Any other error ends the walk of
            // this folder and keeps the paths already collected.
            if (type_unknowable(status_error))
                continue;
            return;
        }
        if (fs::is_regular_file(status) || fs::is_directory(status))
            out.push_back(path.native());
    }
}

// Module strings sit in fixed-size arrays that may be filled to the last byte without a
// terminator. The length search stops at the capacity, so a full 64-byte field yields 64
// characters and no read beyond it.
std::string bounded_text(const char* text, std::size_t capacity) {
    return std::string(text, ::strnlen(text, capacity));
}

template <std::size_t N>
std::string bounded_text(const char (&text)[N]) {
    // The capacity comes from the array's type, so callers cannot pass a wrong size.
    return bounded_text(text, N);
}

// No name could be read from the module, so the file's stem stands in: "/x/Synth.vst3" is listed
// as "Synth". The uid and CLAP id keep their defaults.
PluginInfo failure_record(PluginFormat format, const std::string& path,
                          const std::string& architecture, std::string error) {
    PluginInfo info;
    info.name = fs::path(path).stem().native();
    info.module_path = path;
    info.format = format;
    info.architecture = architecture;
    info.ok = false;
    info.error = std::move(error);
    return info;
}

// Checks and loads a module for a scan; on failure appends the failure record and returns
// null. The caller frees the handle.
ModuleHandle load_for_scan(PluginFormat format, const std::string& record_path,
                           const std::string& module_path, std::string& architecture,
                           std::vector<PluginInfo>& results) {
    // The file is inspected before it is loaded, because loading can already run the module's own
    // code. The architecture is handed back even on failure. Records carry record_path, which for
    // VST 3 is the bundle and not the binary inside it.
    const PeModuleCheck check = inspect_pe_module(module_path);
    architecture = check.architecture;
    if (!check.ok) {
        results.push_back(
            failure_record(format, record_path, architecture,
                           check.error.empty() ? kUnsupportedArchitecture : check.error));
        return nullptr;
    }
    std::string error;
    ModuleHandle module = load_module_secure(module_path, &error);
    if (!module)
        results.push_back(failure_record(format, record_path, architecture,
                                         error.empty() ? kLoadFailed : std::move(error)));
    return module;
}

void read_vst3_classes(vst3::IPluginFactory& factory, const std::string& bundle_path,
                       const std::string& architecture, std::vector<PluginInfo>& results,
                       PluginKeySet& keys) {
    vst3::IPluginFactory2* factory2 = nullptr;
    void* queried = nullptr;
    // A successful query hands over a reference of its own, which is released at the end of this
    // function. If the interface is absent, the records simply lack the extra fields.
    if (factory.queryInterface(vst3::IPluginFactory2::iid.data(), &queried) == vst3::kResultOk)
        factory2 = static_cast<vst3::IPluginFactory2*>(queried);
    const vst3::int32 count = factory.countClasses();
    for (vst3::int32 index = 0; index < count; ++index) {
        vst3::PClassInfo info{};
        // A factory also lists classes that are not audio processors, such as edit controllers;
        // the category test leaves those out.
        if (factory.getClassInfo(index, &info) != vst3::kResultOk ||
            bounded_text(info.category) != vst3::kVstAudioEffectClass)
            continue;
        PluginInfo record;
        std::memcpy(record.uid.data(), info.cid, record.uid.size());
        // Inserting and testing in one step drops a class whose id was already recorded, whether
        // by this module or an earlier one in the scan.
        if (!keys.insert(record.uid_string()).second)
            continue;
        record.name = bounded_text(info.name);
        record.module_path = bundle_path;
        record.architecture = architecture;
        record.format = PluginFormat::VST3;
        vst3::PClassInfo2 info2{};
        // Replaces the basic name with the one from the richer record. If this call fails, the
        // name set above remains and vendor and version stay empty.
        if (factory2 && factory2->getClassInfo2(index, &info2) == vst3::kResultOk) {
            record.name = bounded_text(info2.name);
            record.vendor = bounded_text(info2.vendor);
            record.category = bounded_text(info2.category);
            record.version = bounded_text(info2.version);
            record.subcategories = split_subcategories(bounded_text(info2.subCategories).c_str());
            record.is_instrument = std::any_of(
                record.subcategories.begin(), record.subcategories.end(),
                [](const std::string& s) { return s.find("Instrument") != std::string::npos; });
        }
        if (record.category.empty())
            record.category = bounded_text(info.category);
        results.push_back(std::move(record));
    }
    if (factory2)
        factory2->release();
}

void read_clap_descriptors(const clap_plugin_factory_t& factory, const std::string& path,
                           const std::string& architecture, std::vector<PluginInfo>& results,
                           PluginKeySet& keys) {
    if (!factory.get_plugin_count || !factory.get_plugin_descriptor)
        return;
    const std::uint32_t count = factory.get_plugin_count(&factory);
    for (std::uint32_t index = 0; index < count; ++index) {
        const clap_plugin_descriptor_t* d = factory.get_plugin_descriptor(&factory, index);
        // The order of the tests matters: id must be known to be non-null before it becomes a key,
        // and a descriptor without a name must not use up its id.
        if (!d || !d->id || !d->name || !keys.insert(d->id).second)
            continue;
        PluginInfo record;
        record.clap_id = d->id;
        record.name = d->name;
        record.vendor = d->vendor ? d->vendor : "";
        record.version = d->version ? d->version : "";
        record.architecture = architecture;
        record.module_path = path;
        record.format = PluginFormat::CLAP;
        // The feature list ends with a null pointer and may itself be null, which counts as an
        // empty list.
        for (const char* const* f = d->features; f && *f; ++f) {
            const std::string_view feature(*f);
            record.subcategories.emplace_back(feature);
            const char* category = nullptr;
            if (feature == "instrument")
                record.is_instrument = true;
            else if (feature == "audio-effect")
                category = "Audio Effect";
            else if (feature == "analyzer")
                category = "Analyzer";
            else if (feature == "note-effect")
                category = "Note Effect";
            // The first feature that maps to a category wins: "analyzer" followed by
            // "audio-effect" gives "Analyzer". "instrument" sets the flag but no category, so it
            // counts for the category only through the fallback below.
            if (category && record.category.empty())
                record.category = category;
        }
        if (record.category.empty())
            record.category = record.is_instrument ? "Instrument" : "CLAP";
        results.push_back(std::move(record));
    }
}

// Searches the whole path, so "/a.b/tool" gives ".b/tool". That matches neither known extension,
// and scan_bundle returns an empty list for it.
std::string bundle_extension(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : lower_ascii(path.substr(dot));
}

} // namespace

// The order matters when the same plug-in is installed twice: the system folders come first, so
// their copy is recorded ahead of the one in the home folder. Without HOME only the system folders
// are searched.
std::vector<std::string> default_vst3_search_paths() {
    std::vector<std::string> folders = {"/usr/lib/vst3", "/usr/local/lib/vst3"};
    if (const char* home = std::getenv("HOME"))
        folders.push_back(std::string(home) + "/.vst3");
    return folders;
}

std::vector<std::string> clap_search_paths() {
    std::vector<std::string> folders = {"/usr/lib/clap"};
    if (const char* home = std::getenv("HOME"))
        folders.push_back(std::string(home) + "/.clap");
    return folders;
}

// Keeps the order of the folders. Overlapping folders can list a path twice; the key set drops the
// repeated plug-ins later.
std::vector<std::string> list_bundle_paths(const std::vector<std::string>& folders,
                                           std::string_view extension) {
    std::vector<std::string> out;
    for (const std::string& folder : folders)
        list_folder(folder, extension, out);
    return out;
}

std::vector<std::string> list_vst3_paths() {
    return list_bundle_paths(default_vst3_search_paths(), ".vst3");
}

std::vector<std::string> list_clap_paths() {
    return list_bundle_paths(clap_search_paths(), ".clap");
}

void scan_vst3_module(const std::string& bundle_path, const std::string& module_path,
                      std::vector<PluginInfo>& results, PluginKeySet& keys) {
    std::string architecture;
    ModuleHandle module =
        load_for_scan(PluginFormat::VST3, bundle_path, module_path, architecture, results);
    if (!module)
        return;
    // The entry function is optional: a module without one goes on, and only one that is present
    // and returns false counts as a refusal.
    if (auto entry = reinterpret_cast<vst3::ModuleEntryProc>(
            find_module_symbol(module, vst3::kModuleEntryName));
        entry && !entry(module)) {
        results.push_back(
            failure_record(PluginFormat::VST3, bundle_path, architecture, kInitRefused));
        // The exit function is not called here, because initialization did not succeed.
        free_module(module);
        return;
    }
    const auto exit_proc =
        reinterpret_cast<vst3::ModuleExitProc>(find_module_symbol(module, vst3::kModuleExitName));
    const auto get_factory = reinterpret_cast<vst3::GetFactoryProc>(
        find_module_symbol(module, vst3::kGetPluginFactoryName));
    if (!get_factory) {
        results.push_back(
            failure_record(PluginFormat::VST3, bundle_path, architecture, kNoFactoryExport));
    } else if (vst3::IPluginFactory* factory = get_factory()) {
        read_vst3_classes(*factory, bundle_path, architecture, results, keys);
        factory->release();
    }
    // The factory must be released before this call and the module freed after it, since both the
    // factory and the exit function live in the module's code.
    if (exit_proc)
        exit_proc();
    free_module(module);
}

std::vector<PluginInfo> scan_vst3_bundle(const std::string& path) {
    std::vector<PluginInfo> results;
    PluginKeySet keys;
    // A path for which no binary can be resolved gives an empty result, without a failure record.
    if (const std::string module = resolve_vst3_binary(path); !module.empty())
        scan_vst3_module(path, module, results, keys);
    return results;
}

void scan_clap_library(const std::string& path, std::vector<PluginInfo>& results,
                       PluginKeySet& keys) {
    if (regular_file_path(path).empty())
        return;
    std::string architecture;
    ModuleHandle module = load_for_scan(PluginFormat::CLAP, path, path, architecture, results);
    if (!module)
        return;
    const auto* entry =
        static_cast<const clap_plugin_entry_t*>(find_module_symbol(module, CLAP_ENTRY_SYMBOL));
    // A missing entry or a refused init adds no record here. deinit is skipped because init did
    // not succeed.
    if (!entry || !entry->init || !entry->init(path.c_str())) {
        free_module(module);
        return;
    }
    const auto* factory =
        entry->get_factory
            ? static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID))
            : nullptr;
    // The descriptors' strings belong to the module, so they are copied into the records before
    // deinit and the unload below.
    if (factory)
        read_clap_descriptors(*factory, path, architecture, results, keys);
    if (entry->deinit)
        entry->deinit();
    free_module(module);
}

std::vector<PluginInfo> scan_vst3_paths(const std::vector<std::string>& paths) {
    std::vector<PluginInfo> results;
    // One key set for the whole run, so a plug-in found under several paths is listed once.
    PluginKeySet keys;
    for (const std::string& path : paths)
        if (const std::string module = resolve_vst3_binary(path); !module.empty())
            scan_vst3_module(path, module, results, keys);
    sort_plugin_infos(results);
    return results;
}

std::vector<PluginInfo> scan_clap_paths(const std::vector<std::string>& paths) {
    std::vector<PluginInfo> results;
    PluginKeySet keys;
    for (const std::string& path : paths)
        scan_clap_library(path, results, keys);
    sort_plugin_infos(results);
    return results;
}

std::vector<PluginInfo> scan_vst3_plugins() {
    return scan_vst3_paths(list_vst3_paths());
}

std::vector<PluginInfo> scan_clap_plugins() {
    return scan_clap_paths(list_clap_paths());
}

std::vector<PluginInfo> scan_all_plugins() {
    // Each format is scanned with its own key set, so a plug-in installed as both VST 3 and CLAP
    // appears twice, once per format.
    std::vector<PluginInfo> all = scan_vst3_plugins();
    std::vector<PluginInfo> clap = scan_clap_plugins();
    all.insert(all.end(), std::make_move_iterator(clap.begin()),
               std::make_move_iterator(clap.end()));
    sort_plugin_infos(all);
    return all;
}

std::vector<PluginInfo> scan_bundle(const std::string& path) {
    // The extension is already in lower case, so "Synth.VST3" is accepted as well. Results stay in
    // the module's own order.
    const std::string extension = bundle_extension(path);
    if (extension == ".clap") {
        std::vector<PluginInfo> results;
        PluginKeySet keys;
        scan_clap_library(path, results, keys);
        return results;
    }
    if (extension == ".vst3")
        return scan_vst3_bundle(path);
    return {};
}

// Splits on '|', trims blanks and tabs and drops empty pieces: "Fx| Delay ||Stereo" gives "Fx",
// "Delay" and "Stereo". A null text gives an empty list.
std::vector<std::string> split_subcategories(const char* text) {
    std::vector<std::string> pieces;
    if (!text)
        return pieces;
    const std::string_view all(text);
    std::size_t start = 0;
    // start may equal the size, after a trailing '|' or for an empty text. That last piece is
    // empty and is dropped, and start then moves past the size, which ends the loop.
    while (start <= all.size()) {
        std::size_t stop = all.find('|', start);
        if (stop == std::string_view::npos)
            stop = all.size();
        std::string_view piece = all.substr(start, stop - start);
        const std::size_t first = piece.find_first_not_of(" \t");
        if (first != std::string_view::npos) {
            piece = piece.substr(first, piece.find_last_not_of(" \t") - first + 1);
            pieces.emplace_back(piece);
        }
        start = stop + 1;
    }
    return pieces;
}

// Compares bytes, so upper case comes before lower case: "Zed" sorts ahead of "amp". Records with
// equal names come out in no guaranteed order, because std::sort is not stable.
void sort_plugin_infos(std::vector<PluginInfo>& infos) {
    std::sort(infos.begin(), infos.end(),
              [](const PluginInfo& a, const PluginInfo& b) { return a.name < b.name; });
}

} // namespace sorvel
