/*
 * Turns a plug-in path into a loaded module with a live factory. The path is first resolved to one
 * binary file, which load then inspects, maps, initialises and asks for its factory, in that
 * order. The object's fields are filled only once every step has succeeded, so they show either a
 * complete module or nothing. Trace lines written along the way share one process-wide file.
 */
#include "engine/plugins/vst3/vst3_module.h"

#include "engine/platform/text.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace sorvel {
namespace {

std::FILE* trace_file() {
    static std::once_flag once;
    static std::FILE* file = nullptr;
    // The variable is read on the first trace call only; if it is unset then, or the open fails,
    // tracing stays off until the process ends.
    std::call_once(once, [] {
        const char* target = std::getenv("SORVEL_VST3_LOAD_TRACE");
        if (target && *target)
            file = std::fopen(target, "a");
    });
    return file;
}

bool ends_with(const std::string& text, const char* suffix) {
    const std::string_view s(suffix);
    // The size test must come first: with "a" and ".so", 1 - 3 would wrap to a huge position and
    // compare would throw.
    return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
}

} // namespace

void vst3_load_trace(const char* event, const char* detail) {
    std::FILE* file = trace_file();
    if (!file)
        return;
    const int pid = static_cast<int>(::getpid());
    // One formatted write per line, so lines from several threads never interleave.
    if (detail && *detail)
        std::fprintf(file, "[pid %d] %s: %s\n", pid, event, detail);
    else
        std::fprintf(file, "[pid %d] %s\n", pid, event);
    // Flushed per line because load traces just before it maps the plug-in: the last line survives
    // a crash in there.
    std::fflush(file);
}

std::string resolve_vst3_binary(const std::string& path) {
    namespace fs = std::filesystem;
    const std::string native = extended_path_to_utf8(utf8_to_extended_path(path));
    // Without this return, an empty path would make the folder below relative, and the search
    // would run in the current directory.
    if (native.empty())
        return {};
    std::error_code ec;
    const fs::path bundle(native);
    if (fs::is_regular_file(bundle, ec))
        return native;
    const fs::path folder = bundle / vst3::kBundleContentsFolder / vst3::kBundleArchitectureFolder;
    if (!fs::is_directory(folder, ec))
        return {};
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        // An entry whose type cannot be read ends the search: no later entry is chosen over
        // one that might have been the binary.
        const bool regular = entry.is_regular_file(ec);
        if (ec)
            break;
        // "synth.so" matches, while "synth.so.1" and a directory named "synth.so" are passed over.
        if (regular && ends_with(entry.path().filename().string(), vst3::kBundleBinarySuffix))
            return entry.path().string();
    }
    return {};
}

bool VST3Module::load(const std::string& binary) {
    // Dropped before the new binary is checked, so a failed load leaves the object empty, not
    // holding the earlier module.
    if (module)
        unload();
    const PeModuleCheck check = inspect_pe_module(binary);
    if (!check.ok) {
        std::fprintf(stderr, "VST3: rejected '%s': %s\n", binary.c_str(), check.error.c_str());
        return false;
    }
    vst3_load_trace("module.LoadLibraryExW", binary.c_str());
    std::string error;
    ModuleHandle handle = load_module_secure(binary, &error);
    if (!handle) {
        std::fprintf(stderr, "VST3: LoadLibraryExW failed for '%s': %s\n", binary.c_str(),
                     error.c_str());
        vst3_load_trace("module.LoadLibraryExW FAILED", error.c_str());
        return false;
    }
    // The module's own initialisation takes the handle it was loaded with.
    if (auto entry = reinterpret_cast<vst3::ModuleEntryProc>(
            find_module_symbol(handle, vst3::kModuleEntryName));
        entry && !entry(handle)) {
        std::fprintf(stderr, "VST3: InitDll() returned false for '%s'\n", binary.c_str());
        free_module(handle);
        return false;
    }
    auto get_factory = reinterpret_cast<vst3::GetFactoryProc>(
        find_module_symbol(handle, vst3::kGetPluginFactoryName));
    vst3::IPluginFactory* obtained = get_factory ? get_factory() : nullptr;
    if (!obtained) {
        if (!get_factory)
            std::fprintf(stderr, "VST3: GetPluginFactory export not found in '%s'\n",
                         binary.c_str());
        else
            std::fprintf(stderr, "VST3: GetPluginFactory() returned null for '%s'\n",
                         binary.c_str());
        // The exit procedure is code inside the module, so it has to run before the handle is
        // freed.
        if (auto exit_proc = reinterpret_cast<vst3::ModuleExitProc>(
                find_module_symbol(handle, vst3::kModuleExitName)))
            exit_proc();
        free_module(handle);
        return false;
    }
    // This is the reference that unload releases.
    obtained->addRef();
    module = handle;
    factory = obtained;
    binary_path = binary;
    vst3_load_trace("module.GetPluginFactory ok");
    return true;
}

void VST3Module::unload() {
    // Null after a failed load or an earlier unload, so repeated calls, including the
    // destructor's, release nothing twice.
    if (factory)
        factory->release();
    factory = nullptr;
    module = nullptr;
    binary_path.clear();
}

} // namespace sorvel
