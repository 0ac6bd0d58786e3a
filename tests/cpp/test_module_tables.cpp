// The inspection of what the system loader reads through a module's dynamic section: the
// project's gain plug-ins with tables cut off by a zero-filled end (a download that stopped early
// but kept its size), zeroed where a table belongs, or pointing outside the file or the image.
// What the inspection passes must load; what it refuses would end the process inside dlopen.
#include "engine/plugins/module_loader.h"
#include "engine/plugins/vst3/vst3_module.h"

#include "fixtures/test_plugins.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace sorvel {
namespace {

const std::string kInvalid = "invalid or truncated ELF plug-in module";

// A copy of a built module's bytes, with what the tests need to know of its layout (read also
// from the section headers, which the loader never reads).
class ModuleBytes {
public:
    explicit ModuleBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }

    std::vector<unsigned char> bytes;

    template <class Record>
    Record at(std::size_t offset) const {
        Record record;
        std::memcpy(&record, bytes.data() + offset, sizeof record);
        return record;
    }
    template <class Record>
    void put(std::size_t offset, const Record& record) {
        std::memcpy(bytes.data() + offset, &record, sizeof record);
    }

    Elf64_Ehdr header() const { return at<Elf64_Ehdr>(0); }
    std::vector<Elf64_Phdr> segments() const {
        std::vector<Elf64_Phdr> out;
        for (int i = 0; i < header().e_phnum; ++i)
            out.push_back(at<Elf64_Phdr>(header().e_phoff + i * sizeof(Elf64_Phdr)));
        return out;
    }
    std::size_t segment_header_offset(std::uint32_t type) const {
        for (int i = 0; i < header().e_phnum; ++i) {
            const std::size_t offset = header().e_phoff + i * sizeof(Elf64_Phdr);
            if (at<Elf64_Phdr>(offset).p_type == type)
                return offset;
        }
        throw std::runtime_error("no such segment");
    }
    // The end of the bytes the load segments map.
    std::size_t image_end() const {
        std::size_t end = 0;
        for (const Elf64_Phdr& s : segments())
            if (s.p_type == PT_LOAD)
                end = std::max<std::size_t>(end, s.p_offset + s.p_filesz);
        return end;
    }
    Elf64_Shdr section(const std::string& name) const {
        const Elf64_Shdr names =
            at<Elf64_Shdr>(header().e_shoff + header().e_shstrndx * sizeof(Elf64_Shdr));
        for (int i = 0; i < header().e_shnum; ++i) {
            const auto s = at<Elf64_Shdr>(header().e_shoff + i * sizeof(Elf64_Shdr));
            if (name == reinterpret_cast<const char*>(bytes.data() + names.sh_offset + s.sh_name))
                return s;
        }
        throw std::runtime_error("no section " + name);
    }
    // The file offset of the dynamic entry with this tag.
    std::size_t dynamic_entry(std::int64_t tag) const {
        const Elf64_Phdr dynamic = at<Elf64_Phdr>(segment_header_offset(PT_DYNAMIC));
        for (std::size_t at_entry = dynamic.p_offset;; at_entry += sizeof(Elf64_Dyn)) {
            const auto entry = at<Elf64_Dyn>(at_entry);
            if (entry.d_tag == tag)
                return at_entry;
            if (entry.d_tag == DT_NULL)
                throw std::runtime_error("no such dynamic entry");
        }
    }
    void set_dynamic(std::int64_t tag, std::int64_t new_tag, std::uint64_t value) {
        put(dynamic_entry(tag), Elf64_Dyn{new_tag, {value}});
    }
    std::uint64_t dynamic_value(std::int64_t tag) const {
        return at<Elf64_Dyn>(dynamic_entry(tag)).d_un.d_val;
    }

    void zero(std::size_t from, std::size_t length) {
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), length, 0);
    }
    void zero_from(std::size_t from) { zero(from, bytes.size() - from); }
    void zero_section(const std::string& name) {
        const Elf64_Shdr s = section(name);
        zero(s.sh_offset, s.sh_size);
    }

    void write(const std::string& path) const {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
};

std::string built_module(const std::string& format) {
    return format == "Clap" ? test::test_plugin_path(test::kClapGainFile)
                            : resolve_vst3_binary(test::test_plugin_path(test::kVst3GainBundle));
}

enum class LoaderAnswer { Loads, Refuses, EndsTheProcess };

// What the system loader does with the module, asked in a child process (a module it cannot
// take may end the process that loads it).
LoaderAnswer load_in_a_child(const std::string& path) {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) ? 0 : 1);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return LoaderAnswer::EndsTheProcess;
    return WEXITSTATUS(status) == 0 ? LoaderAnswer::Loads : LoaderAnswer::Refuses;
}

struct TableCase {
    std::string name;
    std::function<void(ModuleBytes&)> damage;
    bool loads;

    friend void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }
};

// The first entry of a relocation section, rewritten by `change`.
std::function<void(ModuleBytes&)> first_relocation(const std::string& section,
                                                   std::function<void(Elf64_Rela&)> change) {
    return [section, change](ModuleBytes& m) {
        const std::size_t offset = m.section(section).sh_offset;
        auto entry = m.at<Elf64_Rela>(offset);
        change(entry);
        m.put(offset, entry);
    };
}

// The first version-need record and its first auxiliary record, rewritten by `change`; the
// names are offsets into the dynamic string table, whose size `change` is given.
std::function<void(ModuleBytes&)>
first_version_need(std::function<void(Elf64_Verneed&, Elf64_Vernaux&, std::uint64_t)> change) {
    return [change](ModuleBytes& m) {
        const std::size_t offset = m.section(".gnu.version_r").sh_offset;
        auto need = m.at<Elf64_Verneed>(offset);
        auto aux = m.at<Elf64_Vernaux>(offset + need.vn_aux);
        change(need, aux, m.dynamic_value(DT_STRSZ));
        m.put(offset, need);
        m.put(offset + need.vn_aux, aux);
    };
}

// The dynamic string table copied to the end of the file as the last table the loader reads,
// followed by `padding` zero bytes: the last load segment is stretched over it (its part the
// loader zero-fills is written out as zeros) and the section headers, which lay past it, go.
std::function<void(ModuleBytes&)> strings_last_in_the_file(std::size_t padding) {
    return [padding](ModuleBytes& m) {
        const Elf64_Shdr dynstr = m.section(".dynstr");
        const auto strings_at = m.bytes.begin() + static_cast<std::ptrdiff_t>(dynstr.sh_offset);
        const std::vector<unsigned char> strings(
            strings_at, strings_at + static_cast<std::ptrdiff_t>(dynstr.sh_size));
        std::size_t last_header = 0;
        for (int i = 0; i < m.header().e_phnum; ++i) {
            const std::size_t offset = m.header().e_phoff + i * sizeof(Elf64_Phdr);
            const auto segment = m.at<Elf64_Phdr>(offset);
            if (segment.p_type == PT_LOAD &&
                (last_header == 0 || segment.p_offset > m.at<Elf64_Phdr>(last_header).p_offset))
                last_header = offset;
        }
        auto last = m.at<Elf64_Phdr>(last_header);
        const std::size_t start = last.p_offset + last.p_memsz;
        m.bytes.resize(last.p_offset + last.p_filesz);
        m.bytes.resize(start, 0);
        m.bytes.insert(m.bytes.end(), strings.begin(), strings.end());
        m.bytes.resize(m.bytes.size() + padding, 0);
        last.p_filesz = last.p_memsz = start - last.p_offset + strings.size();
        m.put(last_header, last);
        m.set_dynamic(DT_STRTAB, DT_STRTAB, last.p_vaddr + (start - last.p_offset));
        Elf64_Ehdr header = m.header();
        header.e_shoff = 0;
        header.e_shnum = 0;
        header.e_shstrndx = SHN_UNDEF;
        m.put(0, header);
    };
}

const TableCase kCases[] = {
    {"Unchanged", [](ModuleBytes&) {}, true},
    // What the loader never reads.
    {"SectionHeaderTableZeroed", [](ModuleBytes& m) { m.zero_from(m.header().e_shoff); }, true},
    {"EverythingAfterTheImageZeroed", [](ModuleBytes& m) { m.zero_from(m.image_end()); }, true},
    {"DebuggerSymbolsZeroed",
     [](ModuleBytes& m) {
         m.zero_section(".symtab");
         m.zero_section(".strtab");
     },
     true},
    // A download that stopped early but kept its size.
    {"OneKilobyteReal", [](ModuleBytes& m) { m.zero_from(1024); }, false},
    {"TailFromTheStrings", [](ModuleBytes& m) { m.zero_from(m.section(".dynstr").sh_offset); },
     false},
    {"TailFromTheCode", [](ModuleBytes& m) { m.zero_from(m.section(".text").sh_offset); }, false},
    {"TailFromTheDynamicSection",
     [](ModuleBytes& m) { m.zero_from(m.section(".dynamic").sh_offset); }, false},
    // The string and symbol tags stay; the loader would apply no relocation.
    {"TailFromTheRelocationTags", [](ModuleBytes& m) { m.zero_from(m.dynamic_entry(DT_RELA)); },
     false},
    // Catch a string table judged by its terminator alone: one whose last name ends the file, or
    // is followed by zero padding only, was taken for cut off and a sound module refused. Zeros
    // from inside its last name on do cut it off.
    {"StringTableLastInTheFile", strings_last_in_the_file(0), true},
    {"StringTableLastBeforeZeroPadding", strings_last_in_the_file(4096), true},
    {"StringTableLastCutOffInItsLastName",
     [](ModuleBytes& m) {
         strings_last_in_the_file(0)(m);
         m.zero_from(m.bytes.size() - 3);
     },
     false},
    // Holes where a table belongs.
    {"DynamicSectionZeroed", [](ModuleBytes& m) { m.zero_section(".dynamic"); }, false},
    {"RelocationsZeroed", [](ModuleBytes& m) { m.zero_section(".rela.dyn"); }, false},
    {"PltRelocationsZeroed", [](ModuleBytes& m) { m.zero_section(".rela.plt"); }, false},
    {"DynamicSymbolsZeroed", [](ModuleBytes& m) { m.zero_section(".dynsym"); }, false},
    {"DynamicStringsZeroed", [](ModuleBytes& m) { m.zero_section(".dynstr"); }, false},
    {"GnuHashZeroed", [](ModuleBytes& m) { m.zero_section(".gnu.hash"); }, false},
    // Tables outside the file or the image, and tags without their partners.
    {"DynamicSectionOutsideTheImage",
     [](ModuleBytes& m) {
         const std::size_t offset = m.segment_header_offset(PT_DYNAMIC);
         auto dynamic = m.at<Elf64_Phdr>(offset);
         dynamic.p_vaddr += 0x1000000;
         m.put(offset, dynamic);
     },
     false},
    {"UnterminatedDynamicSection",
     [](ModuleBytes& m) {
         const Elf64_Shdr dynamic = m.section(".dynamic");
         for (std::size_t at = dynamic.sh_offset; at < dynamic.sh_offset + dynamic.sh_size;
              at += sizeof(Elf64_Dyn))
             if (m.at<Elf64_Dyn>(at).d_tag == DT_NULL)
                 m.put(at, Elf64_Dyn{DT_DEBUG, {0}});
     },
     false},
    {"RelocationEntrySizeMissing", [](ModuleBytes& m) { m.set_dynamic(DT_RELAENT, DT_DEBUG, 0); },
     false},
    {"VersionNeedCountMissing", [](ModuleBytes& m) { m.set_dynamic(DT_VERNEEDNUM, DT_DEBUG, 0); },
     false},
    {"StringTablePastTheFile",
     [](ModuleBytes& m) { m.set_dynamic(DT_STRSZ, DT_STRSZ, std::uint64_t{1} << 40); }, false},
    {"RelativeCountPastTheTable",
     [](ModuleBytes& m) {
         m.set_dynamic(DT_RELACOUNT, DT_RELACOUNT,
                       m.dynamic_value(DT_RELASZ) / sizeof(Elf64_Rela) + 1);
     },
     false},
    {"GnuHashWithoutBuckets",
     [](ModuleBytes& m) { m.put<std::uint32_t>(m.section(".gnu.hash").sh_offset, 0); }, false},
    {"InitialiserArrayOutsideTheImage",
     [](ModuleBytes& m) { m.set_dynamic(DT_INIT_ARRAY, DT_INIT_ARRAY, 0x7fff0000); }, false},
    {"RelocationWritesOutsideTheImage",
     first_relocation(".rela.dyn", [](Elf64_Rela& r) { r.r_offset = 0x7fff0000; }), false},
    {"RelocationNamesAMissingSymbol",
     first_relocation(
         ".rela.plt",
         [](Elf64_Rela& r) { r.r_info = ELF64_R_INFO(0xFFFFFF, ELF64_R_TYPE(r.r_info)); }),
     false},
    // Catches a symbol index compared with "greater than" the count instead of "not below" it:
    // the loader would read the record one past the symbol table.
    {"RelocationNamesTheSymbolAtTheCount",
     [](ModuleBytes& m) {
         const std::uint64_t count = m.section(".dynsym").sh_size / sizeof(Elf64_Sym);
         first_relocation(".rela.plt", [count](Elf64_Rela& r) {
             r.r_info = ELF64_R_INFO(count, ELF64_R_TYPE(r.r_info));
         })(m);
     },
     false},
    // Catch a version-need name not held to the string table (the loader would read the name
    // from past its end); each offset is the table's size, the first one outside.
    {"VersionNeedFileOutsideTheStrings",
     first_version_need([](Elf64_Verneed& need, Elf64_Vernaux&, std::uint64_t strings) {
         need.vn_file = static_cast<Elf64_Word>(strings);
     }),
     false},
    {"VersionNeedNameOutsideTheStrings",
     first_version_need([](Elf64_Verneed&, Elf64_Vernaux& aux, std::uint64_t strings) {
         aux.vna_name = static_cast<Elf64_Word>(strings);
     }),
     false},
};

class ModuleTables : public ::testing::TestWithParam<std::tuple<std::string, TableCase>> {};

TEST_P(ModuleTables, RefusesWhatTheLoaderCannotSurviveAndPassesTheRest) {
    const auto& [format, table_case] = GetParam();
    ModuleBytes module(built_module(format));
    ASSERT_GT(module.bytes.size(), 4096u);
    table_case.damage(module);
    test::TempDir dir;
    const std::string path = dir.file("damaged.so");
    module.write(path);

    const PeModuleCheck check = inspect_pe_module(path);
    EXPECT_EQ(check.ok, table_case.loads);
    EXPECT_EQ(check.error, table_case.loads ? "" : kInvalid);
    EXPECT_EQ(check.architecture, "x86_64");
    if (table_case.loads) {
        EXPECT_EQ(load_in_a_child(path), LoaderAnswer::Loads);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ModuleTables,
                         ::testing::Combine(::testing::Values("Clap", "Vst3"),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto& param_info) {
                             return std::get<0>(param_info.param) + "_" +
                                    std::get<1>(param_info.param).name;
                         });

// Every place a download could have stopped inside the mapped image: what the inspection passes
// never ends the loader (zeros only after the tables it reads, or program headers so cut that it
// refuses the module by itself), the rest is refused.
class ZeroFilledTails : public ::testing::TestWithParam<std::string> {};

TEST_P(ZeroFilledTails, NoModuleThatPassesEndsTheLoader) {
    const ModuleBytes built(built_module(GetParam()));
    test::TempDir dir;
    const std::string path = dir.file("tail.so");
    int passed = 0, refused = 0;
    for (std::size_t start = 64; start < built.image_end(); start += 64) {
        ModuleBytes module = built;
        module.zero_from(start);
        module.write(path);
        const PeModuleCheck check = inspect_pe_module(path);
        if (!check.ok) {
            EXPECT_EQ(check.error, kInvalid) << start;
            ++refused;
            continue;
        }
        ++passed;
        EXPECT_NE(load_in_a_child(path), LoaderAnswer::EndsTheProcess)
            << "zeros from " << start << " passed the inspection";
    }
    EXPECT_GT(refused, 0);
    std::printf("%s: %d of %d tails refused\n", GetParam().c_str(), refused, refused + passed);
}

INSTANTIATE_TEST_SUITE_P(Formats, ZeroFilledTails, ::testing::Values("Clap", "Vst3"),
                         [](const auto& param_info) { return param_info.param; });

} // namespace
} // namespace sorvel
