#include "engine/platform/shared_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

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
    // The loader hands back an object already loaded under the same name instead of reading the
    // file: the name must never be used twice while a copy is loaded under it, so the descriptor
    // stays open as long as the copy (its number is not reused meanwhile). It names the process
    // rather than "self", so a debugger attached to the process reads this file, not a descriptor
    // of its own with that number.
    void* copy = open_local(
        ("/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd)).c_str(), error);
    if (!copy)
        ::close(fd);
    return copy;
}

bool unload_shared_library_copy(void* handle) noexcept {
    try {
        const std::string path = mapped_path(handle);
        const std::string fd_prefix = "/proc/" + std::to_string(::getpid()) + "/fd/";
        if (path.compare(0, fd_prefix.size(), fd_prefix) != 0)
            return false; // not a copy: the file is the system's, kept loaded
        const int fd = std::stoi(path.substr(fd_prefix.size()));
        if (::dlclose(handle) != 0)
            return false;
        // Only a copy the loader really unmapped gives its descriptor back: while it stays loaded
        // (another reference, a library marked never to be unloaded), its name must not be taken
        // by the next copy's descriptor, or that copy's load would hand back this one.
        if (void* still = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
            ::dlclose(still);
            return false;
        }
        ::close(fd);
        return true;
    } catch (...) {
        return false;
    }
}

void* shared_library_symbol(void* handle, const char* name) noexcept {
    return handle ? ::dlsym(handle, name) : nullptr;
}

namespace {

#if defined(__x86_64__)
constexpr ElfW(Word) kJumpSlot = R_X86_64_JUMP_SLOT;
constexpr ElfW(Word) kGlobalData = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr ElfW(Word) kJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr ElfW(Word) kGlobalData = R_AARCH64_GLOB_DAT;
#endif

// The parts of a loaded object's dynamic section that name its imports.
struct ImportTables {
    const ElfW(Sym) * symbols = nullptr;
    const char* names = nullptr;
    const ElfW(Rela) * plt = nullptr; // the jump slots
    std::size_t plt_bytes = 0;
    bool plt_is_rela = false;
    const ElfW(Rela) * data = nullptr; // other relocations (addresses taken of imports)
    std::size_t data_bytes = 0;
};

ImportTables import_tables(const link_map& map) {
    // glibc stores these addresses relocated where the section is writable and as offsets
    // where it is not; an offset lies below the object's load address.
    const ElfW(Addr) base = map.l_addr;
    auto at = [base](ElfW(Addr) a) { return a < base ? a + base : a; };
    ImportTables t;
    for (const ElfW(Dyn)* d = map.l_ld; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
        case DT_SYMTAB:
            t.symbols = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr));
            break;
        case DT_STRTAB:
            t.names = reinterpret_cast<const char*>(at(d->d_un.d_ptr));
            break;
        case DT_JMPREL:
            t.plt = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr));
            break;
        case DT_PLTRELSZ:
            t.plt_bytes = d->d_un.d_val;
            break;
        case DT_PLTREL:
            t.plt_is_rela = d->d_un.d_val == DT_RELA;
            break;
        case DT_RELA:
            t.data = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr));
            break;
        case DT_RELASZ:
            t.data_bytes = d->d_un.d_val;
            break;
        default:
            break;
        }
    }
    return t;
}

// Whether `address` lies on a page the loader made read-only after relocating the object
// loaded at `base` (its RELRO segment); the rest of its data stays writable.
bool on_read_only_page(ElfW(Addr) base, ElfW(Addr) address) {
    struct Query {
        ElfW(Addr) base;
        ElfW(Addr) address;
        long page;
        bool read_only = false;
    } query{base, address, ::sysconf(_SC_PAGESIZE)};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& q = *static_cast<Query*>(data);
            if (info->dlpi_addr != q.base)
                return 0;
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_GNU_RELRO)
                    continue;
                const auto mask = ~static_cast<ElfW(Addr)>(q.page - 1);
                const ElfW(Addr) begin = (q.base + ph.p_vaddr) & mask;
                const ElfW(Addr) end = (q.base + ph.p_vaddr + ph.p_memsz) & mask;
                q.read_only = q.address >= begin && q.address < end;
            }
            return 1;
        },
        &query);
    return query.read_only;
}

// Writes one pointer slot of the object loaded at `base`, opening a read-only page for the
// length of the write.
bool write_slot(ElfW(Addr) base, void** slot, void* value) {
    const auto address = reinterpret_cast<ElfW(Addr)>(slot);
    const bool read_only = on_read_only_page(base, address);
    void* page =
        reinterpret_cast<void*>(address & ~static_cast<ElfW(Addr)>(::sysconf(_SC_PAGESIZE) - 1));
    const auto page_size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (read_only && ::mprotect(page, page_size, PROT_READ | PROT_WRITE) != 0)
        return false;
    __atomic_store_n(slot, value, __ATOMIC_RELEASE); // a call through it may be starting
    if (read_only)
        ::mprotect(page, page_size, PROT_READ);
    return true;
}

// Calls visit(name, slot) for every import slot of the loaded object `handle` (its jump slots and
// the other slots that hold an imported address); the object's base address goes to `base`. False
// when its tables cannot be read.
template <class Visit>
bool for_each_import(void* handle, ElfW(Addr) & base, Visit visit) noexcept {
#if defined(__x86_64__) || defined(__aarch64__)
    link_map* map = nullptr;
    if (!handle || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_ld)
        return false;
    const ImportTables t = import_tables(*map);
    if (!t.symbols || !t.names)
        return false;
    base = map->l_addr;
    auto walk = [&](const ElfW(Rela) * table, std::size_t bytes) {
        for (std::size_t i = 0; table && i < bytes / sizeof(ElfW(Rela)); ++i) {
            const ElfW(Rela)& r = table[i];
            const auto type = static_cast<ElfW(Word)>(ELF64_R_TYPE(r.r_info));
            const auto symbol = ELF64_R_SYM(r.r_info);
            if ((type != kJumpSlot && type != kGlobalData) || symbol == 0)
                continue;
            visit(t.names + t.symbols[symbol].st_name,
                  reinterpret_cast<void**>(map->l_addr + r.r_offset));
        }
    };
    if (t.plt_is_rela)
        walk(t.plt, t.plt_bytes);
    walk(t.data, t.data_bytes);
    return true;
#else
    (void)handle;
    (void)base;
    (void)visit;
    return false;
#endif
}

} // namespace

bool redirect_library_import(void* handle, const char* name, void* replacement) noexcept {
    bool redirected = false;
    bool failed = false;
    ElfW(Addr) base = 0;
    const bool read = for_each_import(handle, base, [&](const char* imported, void** slot) {
        if (std::strcmp(imported, name) != 0)
            return;
        if (write_slot(base, slot, replacement))
            redirected = true;
        else
            failed = true;
    });
    return read && redirected && !failed;
}

int redirect_library_imports_to(void* handle, void* provider, const char* prefix) noexcept {
    const std::size_t prefix_length = std::strlen(prefix);
    int redirected = 0;
    bool failed = false;
    ElfW(Addr) base = 0;
    const bool read = for_each_import(handle, base, [&](const char* imported, void** slot) {
        if (std::strncmp(imported, prefix, prefix_length) != 0)
            return;
        void* definition = ::dlsym(provider, imported);
        if (!definition)
            return;
        if (write_slot(base, slot, definition))
            ++redirected;
        else
            failed = true;
    });
    return read && !failed ? redirected : -1;
}

} // namespace sorvel
