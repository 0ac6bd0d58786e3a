#include "engine/platform/shared_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvel {

namespace {

void* open_local(const char* path, std::string* error) {
    void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle && error) {
        const char* why = ::dlerror();
        *error = why ? why : "dlopen failed";
    }
    return handle;
}

// The file the loader mapped for `handle`.
std::string mapped_path(void* handle) {
    link_map* map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name)
        return {};
    return map->l_name;
}

// Copies `path` into an anonymous in-memory file; its descriptor, or -1.
int copy_to_memory(const std::string& path) {
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -1;
    struct stat st {};
    int out = -1;
    if (::fstat(in, &st) == 0)
        out = ::memfd_create("sorvel-library-copy", MFD_CLOEXEC);
    off_t offset = 0;
    while (out >= 0 && offset < st.st_size) {
        const ssize_t n = ::sendfile(out, in, &offset, static_cast<size_t>(st.st_size - offset));
        if (n <= 0) {
            ::close(out);
            out = -1;
        }
    }
    ::close(in);
    return out;
}

} // namespace

void* load_shared_library(const char* soname, bool fresh_copy, std::string* error) {
    void* system_copy = open_local(soname, error);
    if (!system_copy || !fresh_copy)
        return system_copy;
    // The loader keeps one mapping per file (by device and inode): only a new file gives new
    // globals. The copy's own references to the library's exported names bind to itself, since
    // no copy is ever in the global scope.
    const std::string path = mapped_path(system_copy);
    const int fd = path.empty() ? -1 : copy_to_memory(path);
    if (fd < 0) {
        if (error)
            *error = "cannot copy " + (path.empty() ? std::string(soname) : path);
        return nullptr;
    }
    void* copy = open_local(("/proc/self/fd/" + std::to_string(fd)).c_str(), error);
    ::close(fd); // the mapping keeps the file
    return copy;
}

void* shared_library_symbol(void* handle, const char* name) noexcept {
    return handle ? ::dlsym(handle, name) : nullptr;
}

} // namespace sorvel
