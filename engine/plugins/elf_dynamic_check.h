#pragma once
// The part of a plug-in module's inspection that reads what the system loader reads through the
// dynamic section before any of the module's code runs: the dynamic section itself, the string
// and symbol tables, the hash tables, the relocation tables, the version tables and the
// initialiser arrays. The loader trusts all of them: a table outside the file or the image, or
// zeros where a table belongs (a download that stopped early but kept its size, or left holes),
// makes it read or write out of bounds or call into nowhere, which ends the process inside
// dlopen. Nothing the loader does not read (section headers, symbols for debuggers) is looked
// at.
//
// Threads: runs on the calling control thread and keeps no state.
#include <cstdint>
#include <cstdio>
#include <vector>

namespace sorvel {

// One program header of a 64-bit module.
struct ElfSegment {
    std::uint32_t type = 0;
    std::uint64_t offset = 0; // in the file
    std::uint64_t vaddr = 0;
    std::uint64_t file_bytes = 0;
    std::uint64_t memory_bytes = 0;
};

// [control] Whether the dynamic section of a 64-bit little-endian x86_64 module, and every table
// it names, lies inside the file and inside the image the segments map, and holds what the
// loader relies on: the tags that must come in pairs do, the hash tables have buckets, the
// relocations the loader applies without looking (the counted relative ones) are relative,
// every relocation writes inside the image and names a symbol that exists, the names it looks up
// are not empty, and no table's last record lies in the run of zeros that ends a file whose
// download stopped early. Only the bytes the loader reads are judged: zeros after them (padding
// a packager left after the tables it moved to the end) do not refuse a module; the bytes after
// a table are read only when its last record is zeros, up to the first byte that is not, and the
// holes of a sparse file are never read, so a long zero run after the tables costs no time. A
// module without a dynamic section passes (the loader refuses it by itself). `segments` are the
// module's program headers, already known to lie inside the file; the file's position is kept.
bool dynamic_tables_sound(std::FILE* file, std::uint64_t file_bytes,
                          const std::vector<ElfSegment>& segments);

} // namespace sorvel
