#include "engine/plugins/elf_dynamic_check.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <optional>
#include <sys/types.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace sorvel {
namespace {

// The module's records are read by copying their bytes, as the loader (on this same machine)
// uses them.
static_assert(std::endian::native == std::endian::little);

// Longer version chains than this are no real module's (the loader follows them to their end).
constexpr std::uint64_t kMaxVersionRecords = 1 << 16;
// Hash chains are read this many entries at a time.
constexpr std::uint64_t kChainBlock = 4096;

bool all_zero(const unsigned char* bytes, std::size_t length) {
    return std::all_of(bytes, bytes + length, [](unsigned char b) { return b == 0; });
}

// The module's image as the loader maps it, read from the file on demand.
//
// A download that stopped early but kept its size ends in a run of zeros. A table is cut off by
// it when its last record (the unit the caller names) lies wholly inside that run; zeros the
// file holds after a table's last record (padding a packager left, a hole in a sparse file) are
// not looked at beyond the first byte that is not zero, and holes are skipped without reading,
// so the time taken does not grow with a zero run that no table reaches.
class ModuleImage {
public:
    ModuleImage(std::FILE* file, std::uint64_t file_bytes, const std::vector<ElfSegment>& segments)
        : fd_(::fileno(file)), file_bytes_(file_bytes), segments_(segments) {}

    // Whether `length` bytes at `vaddr` lie inside one load segment's memory.
    bool mapped(std::uint64_t vaddr, std::uint64_t length) const {
        return std::any_of(segments_.begin(), segments_.end(), [&](const ElfSegment& s) {
            return s.type == PT_LOAD && within(vaddr, length, s.vaddr, s.memory_bytes);
        });
    }

    // The `length` bytes at `vaddr` when one load segment maps them from the file, whatever they
    // hold; none otherwise.
    std::optional<std::vector<unsigned char>> bytes_at(std::uint64_t vaddr, std::uint64_t length) {
        const std::optional<std::uint64_t> offset = file_offset(vaddr, length);
        if (!offset)
            return std::nullopt;
        std::vector<unsigned char> bytes(static_cast<std::size_t>(length));
        if (length != 0 && !read_file(*offset, bytes.data(), bytes.size()))
            return std::nullopt;
        return bytes;
    }

    // Whether the table at `vaddr`, of which `bytes` were read and the first `used` are the ones
    // the loader reads, is cut off by the zero run that ends the file: its last `unit` bytes
    // (one record) are zeros, and so is everything after them.
    bool cut_off(std::uint64_t vaddr, const std::vector<unsigned char>& bytes, std::uint64_t used,
                 std::uint64_t unit) {
        if (used == 0)
            return false;
        const std::uint64_t last = std::min(unit, used);
        if (!all_zero(bytes.data() + (used - last), static_cast<std::size_t>(last)))
            return false;
        const std::optional<std::uint64_t> offset = file_offset(vaddr, used);
        return !offset || zeros_to_end(*offset + used);
    }

    // The `length` bytes at `vaddr` when one load segment maps them from the file and the zero
    // run that ends the file does not cut them off (records of `unit` bytes); none otherwise.
    std::optional<std::vector<unsigned char>> read(std::uint64_t vaddr, std::uint64_t length,
                                                   std::uint64_t unit) {
        auto bytes = bytes_at(vaddr, length);
        if (!bytes || cut_off(vaddr, *bytes, length, unit))
            return std::nullopt;
        return bytes;
    }

    // How many bytes from `vaddr` on one load segment maps from the file (0 for none).
    std::uint64_t file_backed_from(std::uint64_t vaddr) const {
        for (const ElfSegment& s : segments_)
            if (s.type == PT_LOAD && within(vaddr, 0, s.vaddr, s.file_bytes))
                return s.file_bytes - (vaddr - s.vaddr);
        return 0;
    }

    template <class Record>
    std::optional<Record> read_record(std::uint64_t vaddr) {
        static_assert(std::is_trivially_copyable_v<Record>);
        const auto bytes = read(vaddr, sizeof(Record), sizeof(Record));
        if (!bytes)
            return std::nullopt;
        Record record;
        std::memcpy(&record, bytes->data(), sizeof record);
        return record;
    }

private:
    // Whether [vaddr, vaddr + length) lies inside [start, start + size), without overflow.
    static bool within(std::uint64_t vaddr, std::uint64_t length, std::uint64_t start,
                       std::uint64_t size) {
        return vaddr >= start && vaddr - start <= size && length <= size - (vaddr - start);
    }

    // Where in the file the `length` bytes at `vaddr` lie, when one load segment maps them all
    // from the file.
    std::optional<std::uint64_t> file_offset(std::uint64_t vaddr, std::uint64_t length) const {
        for (const ElfSegment& s : segments_)
            if (s.type == PT_LOAD && within(vaddr, length, s.vaddr, s.file_bytes))
                return s.offset + (vaddr - s.vaddr);
        return std::nullopt;
    }

    // Reads without moving the file's position, so the caller's stream stays as it was.
    bool read_file(std::uint64_t offset, unsigned char* into, std::size_t length) const {
        std::size_t done = 0;
        while (done < length) {
            const ssize_t got =
                ::pread(fd_, into + done, length - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    // Whether every byte from `from` to the end of the file is zero. Reads forward only until
    // the first byte that is not zero, and skips holes of a sparse file unread; the answers
    // found are kept, so each byte is read at most once per inspection. A file that cannot be
    // read counts as zeros (no table the loader could use is there).
    bool zeros_to_end(std::uint64_t from) {
        if (nonzero_at_ && from <= *nonzero_at_)
            return false;
        if (from >= zeros_from_)
            return true;
        // The hole probes move the file's position; it is put back for the caller's stream.
        const off_t kept = ::lseek(fd_, 0, SEEK_CUR);
        const bool zeros = scan_for_data(from);
        if (kept >= 0)
            ::lseek(fd_, kept, SEEK_SET);
        if (zeros)
            zeros_from_ = std::min(zeros_from_, from);
        return zeros;
    }

    bool scan_for_data(std::uint64_t from) {
        constexpr std::size_t kBlock = 64 * 1024;
        std::vector<unsigned char> block(kBlock);
        for (std::uint64_t at = from; at < file_bytes_;) {
            // Where the next bytes the file stores begin: what lies before is a hole (zeros).
            off_t data = ::lseek(fd_, static_cast<off_t>(at), SEEK_DATA);
            if (data < 0) {
                if (errno == ENXIO)
                    return true;               // only a hole from here to the end
                data = static_cast<off_t>(at); // no hole information: read everything
            }
            off_t hole = ::lseek(fd_, data, SEEK_HOLE);
            auto stored_end = static_cast<std::uint64_t>(hole);
            if (hole <= data || stored_end > file_bytes_)
                stored_end = file_bytes_;
            for (auto pos = static_cast<std::uint64_t>(data); pos < stored_end;) {
                const auto length =
                    static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, stored_end - pos));
                if (!read_file(pos, block.data(), length))
                    return true;
                const auto nonzero = std::find_if(block.begin(), block.begin() + length,
                                                  [](unsigned char b) { return b != 0; });
                if (nonzero != block.begin() + length) {
                    nonzero_at_ = pos + static_cast<std::uint64_t>(nonzero - block.begin());
                    return false;
                }
                pos += length;
            }
            at = stored_end;
        }
        return true;
    }

    int fd_;
    std::uint64_t file_bytes_;
    const std::vector<ElfSegment>& segments_;
    std::optional<std::uint64_t> nonzero_at_; // a byte known not to be zero
    std::uint64_t zeros_from_ = UINT64_MAX;   // known to be zeros from here to the end
};

// The entries of the dynamic section up to its terminator.
class DynamicSection {
public:
    explicit DynamicSection(std::vector<Elf64_Dyn> entries) : entries_(std::move(entries)) {}

    // The value of the tag's last entry (the loader keeps the last), or none.
    std::optional<std::uint64_t> value(std::int64_t tag) const {
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
            if (it->d_tag == tag)
                return it->d_un.d_val;
        return std::nullopt;
    }
    bool has(std::int64_t tag) const { return value(tag).has_value(); }
    const std::vector<Elf64_Dyn>& entries() const { return entries_; }

private:
    std::vector<Elf64_Dyn> entries_;
};

// The entries before DT_NULL, when the section holds one.
std::optional<DynamicSection> read_dynamic(ModuleImage& image, const ElfSegment& dynamic) {
    const auto bytes = image.bytes_at(dynamic.vaddr, dynamic.file_bytes);
    if (!bytes)
        return std::nullopt;
    std::vector<Elf64_Dyn> entries;
    for (std::size_t at = 0; at + sizeof(Elf64_Dyn) <= bytes->size(); at += sizeof(Elf64_Dyn)) {
        Elf64_Dyn entry;
        std::memcpy(&entry, bytes->data() + at, sizeof entry);
        if (entry.d_tag == DT_NULL) {
            // The loader reads up to the terminator; a terminator that the zero run made hides
            // the entries that stood there.
            if (image.cut_off(dynamic.vaddr, *bytes, at + sizeof entry, sizeof entry))
                return std::nullopt;
            return DynamicSection(std::move(entries));
        }
        entries.push_back(entry);
    }
    return std::nullopt; // the loader would read on past the section
}

// The tags every module the loader can look a symbol up in has, and the tags that the format
// requires together (the loader takes the partner's presence for granted).
bool tags_complete(const DynamicSection& d) {
    if (!d.has(DT_STRTAB) || !d.has(DT_STRSZ) || !d.has(DT_SYMTAB) ||
        d.value(DT_SYMENT) != sizeof(Elf64_Sym) || (!d.has(DT_GNU_HASH) && !d.has(DT_HASH)))
        return false;
    if (d.has(DT_RELA) && (!d.has(DT_RELASZ) || d.value(DT_RELAENT) != sizeof(Elf64_Rela)))
        return false;
    if (d.has(DT_JMPREL) && (!d.has(DT_PLTRELSZ) || d.value(DT_PLTREL) != std::uint64_t{DT_RELA}))
        return false;
    if (d.has(DT_RELACOUNT) &&
        (!d.has(DT_RELA) || *d.value(DT_RELACOUNT) > *d.value(DT_RELASZ) / sizeof(Elf64_Rela)))
        return false;
    if (d.has(DT_RELR) && (!d.has(DT_RELRSZ) || d.value(DT_RELRENT) != sizeof(Elf64_Addr)))
        return false;
    const std::pair<std::int64_t, std::int64_t> pairs[] = {{DT_INIT_ARRAY, DT_INIT_ARRAYSZ},
                                                           {DT_FINI_ARRAY, DT_FINI_ARRAYSZ},
                                                           {DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ},
                                                           {DT_VERNEED, DT_VERNEEDNUM},
                                                           {DT_VERDEF, DT_VERDEFNUM}};
    return std::all_of(std::begin(pairs), std::end(pairs),
                       [&](const auto& pair) { return !d.has(pair.first) || d.has(pair.second); });
}

// A view of the dynamic string table: NUL-terminated names, the first one empty.
class StringTable {
public:
    explicit StringTable(const std::vector<unsigned char>& bytes) : bytes_(bytes) {}
    bool well_formed() const {
        return !bytes_.empty() && bytes_.front() == 0 && bytes_.back() == 0;
    }
    bool holds(std::uint64_t offset) const { return offset < bytes_.size(); }
    // A name the loader looks up or opens: inside the table and not empty.
    bool names(std::uint64_t offset) const { return holds(offset) && bytes_[offset] != 0; }

private:
    const std::vector<unsigned char>& bytes_;
};

bool names_sound(const DynamicSection& d, const StringTable& strings) {
    for (const Elf64_Dyn& entry : d.entries()) {
        const std::uint64_t offset = entry.d_un.d_val;
        if (entry.d_tag == DT_NEEDED && !strings.names(offset))
            return false;
        if ((entry.d_tag == DT_SONAME || entry.d_tag == DT_RPATH || entry.d_tag == DT_RUNPATH) &&
            !strings.holds(offset))
            return false;
    }
    return true;
}

// The symbol count a GNU hash table implies (one past the last symbol its chains reach), or
// none when the table is unusable: no buckets (the loader divides by their count), no bloom
// words (it masks with their count less one), or a bucket below the first hashed symbol.
std::optional<std::uint64_t> gnu_hash_symbols(ModuleImage& image, std::uint64_t at) {
    const auto header = image.read_record<std::array<std::uint32_t, 4>>(at);
    if (!header)
        return std::nullopt;
    const auto [buckets_count, first, bloom_words, shift] = *header;
    (void)shift;
    if (buckets_count == 0 || bloom_words == 0)
        return std::nullopt;
    const std::uint64_t buckets_at = at + 16 + std::uint64_t{bloom_words} * 8;
    const auto buckets = image.read(buckets_at, std::uint64_t{buckets_count} * 4, 4);
    if (!image.read(at + 16, std::uint64_t{bloom_words} * 8, 8) || !buckets)
        return std::nullopt;
    std::uint32_t last = 0;
    for (std::size_t i = 0; i < buckets_count; ++i) {
        std::uint32_t bucket;
        std::memcpy(&bucket, buckets->data() + i * 4, 4);
        if (bucket != 0 && bucket < first)
            return std::nullopt;
        last = std::max(last, bucket);
    }
    if (last == 0)
        return first;
    // The chain of the highest bucket ends at the last hashed symbol (its low bit set). Only the
    // words up to that one are the loader's: a block read past it may hold anything (the zeros
    // a packager left after the table), and its terminator, not being zero, is never cut off.
    const std::uint64_t chains_at = buckets_at + std::uint64_t{buckets_count} * 4;
    for (std::uint64_t symbol = last;;) {
        const std::uint64_t at_chain = chains_at + (symbol - first) * 4;
        const std::uint64_t words = std::min(kChainBlock, image.file_backed_from(at_chain) / 4);
        const auto block = image.bytes_at(at_chain, words * 4);
        if (!block || words == 0)
            return std::nullopt;
        for (std::size_t i = 0; i < block->size(); i += 4, ++symbol) {
            std::uint32_t hash;
            std::memcpy(&hash, block->data() + i, 4);
            if (hash & 1)
                return symbol + 1;
        }
    }
}

// The symbol count of a System V hash table (its chain count), or none when it is unusable: no
// buckets, or a bucket or chain naming a symbol it does not count.
std::optional<std::uint64_t> sysv_hash_symbols(ModuleImage& image, std::uint64_t at) {
    const auto header = image.read_record<std::array<std::uint32_t, 2>>(at);
    if (!header || (*header)[0] == 0)
        return std::nullopt;
    const std::uint64_t chains = (*header)[1];
    const auto words = image.read(at + 8, (std::uint64_t{(*header)[0]} + chains) * 4, 4);
    if (!words)
        return std::nullopt;
    for (std::size_t i = 0; i + 4 <= words->size(); i += 4) {
        std::uint32_t symbol;
        std::memcpy(&symbol, words->data() + i, 4);
        if (symbol >= chains)
            return std::nullopt;
    }
    return chains;
}

// The number of dynamic symbols, from the hash tables the loader searches.
std::optional<std::uint64_t> symbol_count(ModuleImage& image, const DynamicSection& d) {
    std::uint64_t count = 0;
    for (const auto& [tag, reader] :
         {std::pair{DT_GNU_HASH, &gnu_hash_symbols}, std::pair{DT_HASH, &sysv_hash_symbols}}) {
        if (!d.has(tag))
            continue;
        const auto symbols = reader(image, *d.value(tag));
        if (!symbols)
            return std::nullopt;
        count = std::max(count, *symbols);
    }
    return count;
}

// The version records the loader follows until a record's next offset is 0: each record and
// its auxiliary records inside the file, their names inside the string table.
template <class Record, class Aux>
bool version_chain_sound(ModuleImage& image, std::uint64_t at, const StringTable& strings) {
    for (std::uint64_t records = 0; records < kMaxVersionRecords; ++records) {
        const auto record = image.read_record<Record>(at);
        if (!record)
            return false;
        std::uint64_t aux_at = at;
        std::uint64_t aux_count = 0, aux_next = 0, next = 0;
        if constexpr (std::is_same_v<Record, Elf64_Verneed>) {
            if (!strings.holds(record->vn_file))
                return false;
            aux_at += record->vn_aux;
            aux_count = record->vn_cnt;
            next = record->vn_next;
        } else {
            aux_at += record->vd_aux;
            aux_count = record->vd_cnt;
            next = record->vd_next;
        }
        for (std::uint64_t i = 0; i < aux_count; ++i, aux_at += aux_next) {
            const auto aux = image.read_record<Aux>(aux_at);
            if (!aux)
                return false;
            if constexpr (std::is_same_v<Aux, Elf64_Vernaux>) {
                if (!strings.holds(aux->vna_name))
                    return false;
                aux_next = aux->vna_next;
            } else {
                if (!strings.holds(aux->vda_name))
                    return false;
                aux_next = aux->vda_next;
            }
            if (aux_next == 0)
                break;
        }
        if (next == 0)
            return true;
        at += next;
    }
    return false;
}

// How many bytes a relocation of this type writes.
std::uint64_t written_bytes(std::uint32_t type) {
    switch (type) {
    case R_X86_64_32:
    case R_X86_64_32S:
    case R_X86_64_PC32:
    case R_X86_64_DTPOFF32:
    case R_X86_64_TPOFF32:
        return 4;
    case R_X86_64_TLSDESC:
        return 16;
    default:
        return 8;
    }
}

// What a relocation table must hold for the loader to apply it safely.
struct RelocationRules {
    std::uint64_t relative_first = 0; // entries the loader applies as relative without looking
    bool plt = false;                 // only the types a PLT table may hold
};

bool relocations_sound(ModuleImage& image, std::uint64_t at, std::uint64_t size,
                       const RelocationRules& rules, const std::vector<unsigned char>& symbols,
                       const StringTable& strings) {
    const auto table = image.read(at, size, sizeof(Elf64_Rela));
    if (!table || size % sizeof(Elf64_Rela) != 0 ||
        (size != 0 && all_zero(table->data(), table->size())))
        return false;
    const std::uint64_t symbol_count = symbols.size() / sizeof(Elf64_Sym);
    for (std::uint64_t i = 0; i < size / sizeof(Elf64_Rela); ++i) {
        Elf64_Rela entry;
        std::memcpy(&entry, table->data() + i * sizeof entry, sizeof entry);
        const auto type = static_cast<std::uint32_t>(ELF64_R_TYPE(entry.r_info));
        const std::uint64_t symbol = ELF64_R_SYM(entry.r_info);
        if (i < rules.relative_first && type != R_X86_64_RELATIVE)
            return false;
        if (rules.plt && type != R_X86_64_JUMP_SLOT && type != R_X86_64_IRELATIVE &&
            type != R_X86_64_TLSDESC)
            return false;
        if (type == R_X86_64_NONE)
            continue;
        if (!image.mapped(entry.r_offset, written_bytes(type)))
            return false;
        if (symbol == 0)
            continue;
        if (symbol >= symbol_count)
            return false;
        const unsigned char* record = symbols.data() + symbol * sizeof(Elf64_Sym);
        Elf64_Sym sym;
        std::memcpy(&sym, record, sizeof sym);
        // A symbol the loader looks up by name needs one; a zeroed record is no symbol at all.
        if (all_zero(record, sizeof sym) ||
            (ELF64_ST_BIND(sym.st_info) != STB_LOCAL && !strings.names(sym.st_name)))
            return false;
    }
    return true;
}

// The initialiser and finaliser entry points and arrays the loader calls through.
bool initialisers_mapped(const ModuleImage& image, const DynamicSection& d) {
    for (const std::int64_t tag : {DT_INIT, DT_FINI})
        if (d.has(tag) && !image.mapped(*d.value(tag), 1))
            return false;
    const std::pair<std::int64_t, std::int64_t> arrays[] = {{DT_INIT_ARRAY, DT_INIT_ARRAYSZ},
                                                            {DT_FINI_ARRAY, DT_FINI_ARRAYSZ},
                                                            {DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ}};
    for (const auto& [array, size] : arrays) {
        if (!d.has(array))
            continue;
        const std::uint64_t bytes = *d.value(size);
        if (bytes % sizeof(Elf64_Addr) != 0 || !image.mapped(*d.value(array), bytes))
            return false;
    }
    return true;
}

} // namespace

bool dynamic_tables_sound(std::FILE* file, std::uint64_t file_bytes,
                          const std::vector<ElfSegment>& segments) {
    const ElfSegment* dynamic = nullptr;
    for (const ElfSegment& segment : segments)
        if (segment.type == PT_DYNAMIC)
            dynamic = &segment; // the loader takes the last
    if (!dynamic)
        return true;
    ModuleImage image(file, file_bytes, segments);
    const std::optional<DynamicSection> d = read_dynamic(image, *dynamic);
    if (!d || !tags_complete(*d))
        return false;

    // The table's last name ends in its terminator: it is cut off only when the zeros begin
    // before that terminator, so its last two bytes are the unit judged.
    const auto string_bytes = image.read(*d->value(DT_STRTAB), *d->value(DT_STRSZ), 2);
    if (!string_bytes)
        return false;
    const StringTable strings(*string_bytes);
    if (!strings.well_formed() || !names_sound(*d, strings))
        return false;

    const std::optional<std::uint64_t> count = symbol_count(image, *d);
    if (!count)
        return false;
    const auto symbols =
        image.read(*d->value(DT_SYMTAB), *count * sizeof(Elf64_Sym), sizeof(Elf64_Sym));
    if (!symbols)
        return false;
    if (d->has(DT_VERSYM) &&
        !image.read(*d->value(DT_VERSYM), *count * sizeof(Elf64_Half), sizeof(Elf64_Half)))
        return false;
    if (d->has(DT_VERNEED) &&
        !version_chain_sound<Elf64_Verneed, Elf64_Vernaux>(image, *d->value(DT_VERNEED), strings))
        return false;
    if (d->has(DT_VERDEF) &&
        !version_chain_sound<Elf64_Verdef, Elf64_Verdaux>(image, *d->value(DT_VERDEF), strings))
        return false;

    if (d->has(DT_RELA) &&
        !relocations_sound(image, *d->value(DT_RELA), *d->value(DT_RELASZ),
                           {d->value(DT_RELACOUNT).value_or(0), false}, *symbols, strings))
        return false;
    if (d->has(DT_JMPREL) && !relocations_sound(image, *d->value(DT_JMPREL), *d->value(DT_PLTRELSZ),
                                                {0, true}, *symbols, strings))
        return false;
    if (d->has(DT_RELR) &&
        !image.read(*d->value(DT_RELR), *d->value(DT_RELRSZ), sizeof(Elf64_Addr)))
        return false;
    return initialisers_mapped(image, *d);
}

} // namespace sorvel
