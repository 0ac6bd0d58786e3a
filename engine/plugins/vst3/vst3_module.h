#pragma once
// A loaded VST 3 module and its factory, the resolution of a bundle to its binary, and the
// optional plug-in load trace.
//
// Threads: [control] throughout; the trace may be written from any thread.
// Ownership: VST3Module holds one factory reference of its own. A module whose factory was
// obtained is never unloaded: dropping the module only forgets the handle, so plug-in code
// that is still referenced somewhere stays mapped until the process ends.
#include "engine/plugins/abi/vst3_base.h"
#include "engine/plugins/module_loader.h"

#include <string>

namespace sorvel {

// [control] The binary of a VST 3 bundle: the path itself when it names a regular file,
// else the first regular file ending in ".so" (exact case) in <path>/Contents/x86_64-linux,
// in the order the file system lists them; empty when there is none, or when an entry's type
// cannot be read before one is found. Follows links. A listing error throws
// std::filesystem::filesystem_error.
std::string resolve_vst3_binary(const std::string& path);

// [any] Appends one line to the load trace named by SORVEL_VST3_LOAD_TRACE (opened once per
// process, in append mode): "[pid N] event: detail", or "[pid N] event" without a detail.
// Nothing when the variable is unset or empty or the file cannot be opened.
void vst3_load_trace(const char* event, const char* detail = nullptr);

struct VST3Module {
    ModuleHandle module = nullptr;
    vst3::IPluginFactory* factory = nullptr;
    std::string binary_path;

    VST3Module() = default;
    VST3Module(const VST3Module&) = delete;
    VST3Module& operator=(const VST3Module&) = delete;
    ~VST3Module() { reset(); }

    // [control] Checks, loads and initialises the binary and takes its factory. A module
    // already held is dropped first. Failures print one "VST3: " line to standard error,
    // unload what was loaded and return false.
    bool load(const std::string& binary);

    // [control] Releases the factory reference and forgets the module without unloading it.
    void unload();
    void reset() { unload(); }
};

} // namespace sorvel
