#pragma once
// Loading a shared library whose global state must be thrown away and started afresh without
// unloading it (a library that cannot be shut down once its service is gone).
#include <string>

namespace sorvel {

// [control] Maps the library named `soname` (found as the dynamic loader finds it) with local
// symbol binding. With `fresh_copy`, maps a new copy of the same file from an anonymous
// in-memory file instead: a copy with globals of its own, sharing only the libraries it depends
// on, and private to its caller (nothing else in the process reaches it by name). The handle
// is never closed (but see unload_shared_library_copy), and a copy keeps one descriptor open
// while it is loaded. Null, with `error` set, on failure.
void* load_shared_library(const char* soname, bool fresh_copy, std::string* error);

// [control, no thread inside the copy] Unloads a copy that load_shared_library made with
// `fresh_copy`, and closes its descriptor once the loader has unmapped it. The caller proves
// first that no thread runs, or will return into, the copy's code, and that nothing keeps an
// address of its code or data (its functions handed to another library, texts it returned).
// True once the copy's mappings are gone; false when the loader keeps the copy loaded (it then
// stays for the process with its descriptor, whose name is therefore never reused).
bool unload_shared_library_copy(void* handle) noexcept;

// [any] The address of `name` in a library loaded above, or null.
void* shared_library_symbol(void* handle, const char* name) noexcept;

// [control, no call into the library running] Makes the library's own calls of the function
// `name` it imports (from another library) go to `replacement`, which must have the same
// signature; other users of `name` are unaffected. False when the library imports no such
// function or its import table cannot be changed.
bool redirect_library_import(void* handle, const char* name, void* replacement) noexcept;

// [control, no call into the library running] Makes every function and datum the library imports
// under a name starting with `prefix` go to the definition of that name in `provider` (a library
// loaded above, which may be the library itself), wherever the loader bound it; imports that
// `provider` does not define are left alone. The number of names redirected, or -1 when an import
// table cannot be changed.
int redirect_library_imports_to(void* handle, void* provider, const char* prefix) noexcept;

} // namespace sorvel
