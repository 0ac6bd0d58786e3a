#pragma once
// Plug-in module files: a header check before anything of the module runs, loading with
// readable error texts, symbol lookup. Paths are UTF-8; a path that is not valid UTF-8 is
// treated as a file that cannot be opened.
//
// Threads: everything here runs on the calling control thread and keeps no state.
// Ownership: a module handle from load_module_secure belongs to the caller, who frees it
// with free_module or keeps it loaded for the life of the process.
#include <cstdint>
#include <string>

namespace sorvel {

// The result of inspect_pe_module. The name is kept for every loader and scanner; on this
// platform the header read is the ELF header.
struct PeModuleCheck {
    std::string architecture; // empty when the header could not be read
    bool ok = false;          // the module may be loaded
    std::string error;        // empty when ok
};

using ModuleHandle = void*;

// [control] Reads the module's ELF header, its program header table and, for a module of this
// machine, what the system loader reads through the dynamic section (elf_dynamic_check.h). Only
// a 64-bit little-endian x86_64 module whose table and segments lie inside the file and whose
// dynamic section and tables are sound is loadable (the loader maps segments from the file and
// trusts those tables: one past a truncated end, or zeros where a table belongs, would fault
// inside it); texts: "cannot read plug-in module: <strerror>", "invalid or truncated ELF plug-in
// module" (also for a segment past the end or unsound tables, with the architecture still
// named), "incompatible architecture: <name>". Reads nothing the loader does not read.
PeModuleCheck inspect_pe_module(const std::string& path);

// [any] The architecture name of an ELF machine code: "x86", "arm", "x86_64", "arm64", else
// "unknown-0x" and four upper-case hexadecimal digits.
std::string pe_machine_name(std::uint16_t machine);

// [any] The file-system form of a UTF-8 engine path; empty when the text is not valid UTF-8.
std::string native_path(const std::string& path);

// [control] The UTF-8 path when it names a regular file (links followed); empty when it is
// missing, not valid UTF-8, a directory or any other kind of file.
std::string regular_file_path(const std::string& path);

// [control] Loads the module with every symbol resolved now and kept local to it. On
// failure returns null and, when error is given, the loader's text (prefixed "module or
// dependency is missing: " when the file or a dependency could not be found). A path
// without a slash is taken relative to the working directory, never searched for.
ModuleHandle load_module_secure(const std::string& path, std::string* error = nullptr);

// [control] The address of an exported symbol, or null when either argument is missing or
// the module does not export it.
void* find_module_symbol(ModuleHandle module, const char* name);

// [control] Drops one load reference of the module; nothing for null.
void free_module(ModuleHandle module);

} // namespace sorvel
