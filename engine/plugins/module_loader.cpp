#include "engine/plugins/module_loader.h"

#include "engine/platform/regular_file.h"
#include "engine/platform/text.h"
#include "engine/plugins/elf_dynamic_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sorvel {
namespace {

// ELF identification and header fields used by the check.
constexpr std::size_t kIdentSize = 16;
constexpr std::size_t kMachineOffset = 18;
constexpr std::size_t kHeaderSize32 = 52;
constexpr std::size_t kHeaderSize64 = 64;
constexpr unsigned char kClass32 = 1, kClass64 = 2;
constexpr unsigned char kDataLittle = 1, kDataBig = 2;
constexpr std::uint16_t kMachineX86_64 = 62;

// Where the program header table is described, and where one entry keeps its fields, per class.
struct ElfClassLayout {
    std::size_t table_offset_field, table_offset_size; // e_phoff
    std::size_t entry_size_field, entry_count_field;   // e_phentsize, e_phnum (2 bytes each)
    std::size_t entry_size;                            // one program header
    std::size_t offset_field, vaddr_field, file_size_field, memory_size_field, word_size;
};
constexpr ElfClassLayout kLayout64{32, 8, 54, 56, 56, 8, 16, 32, 40, 8};
constexpr ElfClassLayout kLayout32{28, 4, 42, 44, 32, 4, 8, 16, 20, 4};
// An entry count of 0xFFFF moves the real count into the first section header, which no
// loadable plug-in needs; such a module is taken as invalid.
constexpr std::uint64_t kExtendedEntryCount = 0xFFFF;

// An unsigned field of `size` bytes (at most 8) in the module's byte order.
std::uint64_t read_field(const unsigned char* at, std::size_t size, bool little) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t k = little ? size - 1 - i : i;
        value = (value << 8) | at[k];
    }
    return value;
}

// Whether `length` bytes from `offset` lie inside a file of `file_bytes`, without overflow.
bool inside_file(std::uint64_t offset, std::uint64_t length, std::uint64_t file_bytes) noexcept {
    return offset <= file_bytes && length <= file_bytes - offset;
}

// The program headers, when the table and every segment's file bytes lie inside the file. The
// loader maps segments straight from the file, so one that reaches past a truncated end faults
// (SIGBUS) on first touch inside the loader, before any error could be returned.
std::optional<std::vector<ElfSegment>> segments_inside_file(std::FILE* file,
                                                            const unsigned char* header, bool is64,
                                                            bool little, std::uint64_t file_bytes) {
    const ElfClassLayout& layout = is64 ? kLayout64 : kLayout32;
    const std::uint64_t table =
        read_field(header + layout.table_offset_field, layout.table_offset_size, little);
    const std::uint64_t entry_size = read_field(header + layout.entry_size_field, 2, little);
    const std::uint64_t count = read_field(header + layout.entry_count_field, 2, little);
    std::vector<ElfSegment> segments;
    if (count == 0)
        return segments;
    if (count == kExtendedEntryCount || entry_size < layout.entry_size ||
        !inside_file(table, count * entry_size, file_bytes))
        return std::nullopt;
    std::vector<unsigned char> entries(static_cast<std::size_t>(count * entry_size));
    if (::fseeko(file, static_cast<off_t>(table), SEEK_SET) != 0 ||
        std::fread(entries.data(), 1, entries.size(), file) != entries.size())
        return std::nullopt;
    for (std::uint64_t i = 0; i < count; ++i) {
        const unsigned char* entry = entries.data() + i * entry_size;
        const auto field = [&](std::size_t at) {
            return read_field(entry + at, layout.word_size, little);
        };
        ElfSegment segment;
        segment.type = static_cast<std::uint32_t>(read_field(entry, 4, little));
        segment.offset = field(layout.offset_field);
        segment.vaddr = field(layout.vaddr_field);
        segment.file_bytes = field(layout.file_size_field);
        segment.memory_bytes = field(layout.memory_size_field);
        if (!inside_file(segment.offset, segment.file_bytes, file_bytes))
            return std::nullopt;
        segments.push_back(segment);
    }
    return segments;
}

} // namespace

// The file-system form of a UTF-8 engine path; empty when the text is not valid UTF-8.
std::string native_path(const std::string& path) {
    return extended_path_to_utf8(utf8_to_extended_path(path));
}

std::string regular_file_path(const std::string& path) {
    const std::string native = native_path(path);
    struct stat status {};
    if (native.empty() || native.find('\0') != std::string::npos ||
        ::stat(native.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return {};
    return native;
}

std::string pe_machine_name(std::uint16_t machine) {
    switch (machine) {
    case 3:
        return "x86";
    case 40:
        return "arm";
    case 62:
        return "x86_64";
    case 183:
        return "arm64";
    default: {
        char text[16];
        std::snprintf(text, sizeof text, "unknown-0x%04X", static_cast<unsigned>(machine));
        return text;
    }
    }
}

PeModuleCheck inspect_pe_module(const std::string& path) {
    PeModuleCheck check;
    const std::string native = native_path(path);
    // Only a regular file is read, so a FIFO named as a module never blocks the inspection.
    std::uint64_t bytes = 0;
    std::string reason = std::strerror(ENOENT);
    const int fd = native.empty() ? -1 : open_regular_file(native, bytes, reason);
    FilePtr file(fd < 0 ? nullptr : ::fdopen(fd, "rb"));
    if (!file) {
        if (fd >= 0)
            ::close(fd);
        check.error = "cannot read plug-in module: " + reason;
        return check;
    }
    unsigned char header[kHeaderSize64] = {};
    const std::size_t got = std::fread(header, 1, sizeof header, file.get());
    const bool magic = got >= kIdentSize && header[0] == 0x7F && header[1] == 'E' &&
                       header[2] == 'L' && header[3] == 'F';
    const unsigned char elf_class = got >= kIdentSize ? header[4] : 0;
    const unsigned char data = got >= kIdentSize ? header[5] : 0;
    const std::size_t needed = elf_class == kClass64 ? kHeaderSize64 : kHeaderSize32;
    if (!magic || (elf_class != kClass32 && elf_class != kClass64) ||
        (data != kDataLittle && data != kDataBig) || got < needed) {
        check.error = "invalid or truncated ELF plug-in module";
        return check;
    }
    const bool little = data == kDataLittle;
    const auto machine = static_cast<std::uint16_t>(read_field(header + kMachineOffset, 2, little));
    check.architecture = pe_machine_name(machine);
    const auto segments =
        segments_inside_file(file.get(), header, elf_class == kClass64, little, bytes);
    if (!segments) {
        check.error = "invalid or truncated ELF plug-in module";
        return check;
    }
    if (elf_class != kClass64 || data != kDataLittle || machine != kMachineX86_64) {
        check.error = "incompatible architecture: " + check.architecture;
        return check;
    }
    if (!dynamic_tables_sound(file.get(), bytes, *segments)) {
        check.error = "invalid or truncated ELF plug-in module";
        return check;
    }
    check.ok = true;
    return check;
}

ModuleHandle load_module_secure(const std::string& path, std::string* error) {
    std::string native = native_path(path);
    if (native.empty()) {
        // dlopen of an empty name would hand back the main program.
        if (error)
            *error = std::string("module or dependency is missing: ") + std::strerror(ENOENT);
        return nullptr;
    }
    if (native.find('/') == std::string::npos)
        native = "./" + native;
    // dlerror() is per thread, but its text is only valid until the next dl call on this
    // thread; it is copied at once.
    ModuleHandle handle = ::dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle && error) {
        const char* text = ::dlerror();
        std::string message = text ? text : "dlopen failed";
        if (message.find("cannot open shared object file") != std::string::npos)
            message = "module or dependency is missing: " + message;
        *error = std::move(message);
    }
    return handle;
}

void* find_module_symbol(ModuleHandle module, const char* name) {
    if (!module || !name)
        return nullptr;
    return ::dlsym(module, name);
}

void free_module(ModuleHandle module) {
    if (module)
        ::dlclose(module);
}

} // namespace sorvel
