#pragma once
// Plug-in discovery and scanning: the search folders, the listing of candidate bundles, and
// the reading of a VST 3 module's or a CLAP library's classes into PluginInfo records without
// instantiating any plug-in.
//
// Threads: [control] throughout; scans share nothing, so separate calls may run at once
// (they meet only in the plug-in modules themselves).
// Loading: listing never loads a module; a scan loads each module once and unloads it before
// the next. A plug-in that crashes or hangs while it is scanned takes the calling process with
// it: an application scans in a child process that installed the scan crash guard
// (platform/scan_guard.h) and gives it a time-out.
// Failures: a module that cannot be scanned gives one record with ok false and the reason;
// the scan goes on with the next path. The one exception is a file-system error while the
// binary folder of a VST 3 bundle is listed (std::filesystem::filesystem_error).
#include "engine/plugins/plugin_info.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

// Keys of the classes a scan has recorded: uid_string for VST 3, the plug-in id for CLAP.
using PluginKeySet = std::set<std::string>;

// [control] VST 3 folders, in search order: /usr/lib/vst3, /usr/local/lib/vst3, then
// $HOME/.vst3 when HOME is set. No existence test.
std::vector<std::string> default_vst3_search_paths();

// [control] CLAP folders, in search order: /usr/lib/clap, then $HOME/.clap when HOME is set.
std::vector<std::string> clap_search_paths();

// [control] The entries below the folders whose name has the extension (5 bytes with the
// dot, compared with A-Z folded to lower case) and whose type, links followed, is regular file
// or directory; in folder order, then walk order. The walk does not follow directory links
// and does not enter a matching directory. A matching entry whose type cannot be told (gone,
// a dangling link, a link loop) is skipped; any other error ends the walk of that folder only.
std::vector<std::string> list_bundle_paths(const std::vector<std::string>& folders,
                                           std::string_view extension);

// [control] list_bundle_paths over the VST 3 folders with ".vst3", and over the CLAP folders
// with ".clap".
std::vector<std::string> list_vst3_paths();
std::vector<std::string> list_clap_paths();

// [control] Appends the "Audio Module Class" classes of the VST 3 binary at module_path that
// are not in keys yet (recorded with bundle_path as their module path), or one failure
// record.
void scan_vst3_module(const std::string& bundle_path, const std::string& module_path,
                      std::vector<PluginInfo>& results, PluginKeySet& keys);

// [control] The classes of one VST 3 bundle (or module file), with a fresh key set; nothing
// when the bundle holds no binary.
std::vector<PluginInfo> scan_vst3_bundle(const std::string& path);

// [control] Appends the plug-ins of the CLAP library at path that are not in keys yet, or one
// failure record; nothing when the path is not a regular file.
void scan_clap_library(const std::string& path, std::vector<PluginInfo>& results,
                       PluginKeySet& keys);

// [control] Scans of the given bundle paths with one key set, sorted by name.
std::vector<PluginInfo> scan_vst3_paths(const std::vector<std::string>& paths);
std::vector<PluginInfo> scan_clap_paths(const std::vector<std::string>& paths);

// [control] The scans of the search folders, each sorted by name; scan_all_plugins appends
// the CLAP records to the VST 3 ones (separate key sets) and sorts the whole list again.
std::vector<PluginInfo> scan_vst3_plugins();
std::vector<PluginInfo> scan_clap_plugins();
std::vector<PluginInfo> scan_all_plugins();

// [control] One bundle, chosen by the extension of the whole path (from its last dot,
// lower-cased): ".clap" or ".vst3"; any other path gives an empty list. Not sorted.
std::vector<PluginInfo> scan_bundle(const std::string& path);

// [any] The pieces of a "|"-separated subcategory text, blanks and tabs trimmed, empty pieces
// dropped; empty for null or empty text.
std::vector<std::string> split_subcategories(const char* text);

// [any] Sorts by name, bytes compared as unsigned values; records with equal names keep no
// particular order.
void sort_plugin_infos(std::vector<PluginInfo>& infos);

} // namespace sorvel
