#include "loader/elf_image.hpp"

#include <cxxabi.h>
#include <gelf.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "bus/bus.hpp"

namespace ksim {

namespace {

struct ElfCloser {
    void operator()(Elf* e) const { elf_end(e); }
};
using ElfHandle = std::unique_ptr<Elf, ElfCloser>;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

bool within(std::uint64_t addr, std::uint64_t len, std::uint32_t base, std::uint32_t size) {
    return addr >= base && len <= size && addr - base <= size - len;
}

bool in_flash(std::uint64_t addr, std::uint64_t len) { return within(addr, len, memmap::kFlashBase, memmap::kFlashSize); }
bool in_sram(std::uint64_t addr, std::uint64_t len) { return within(addr, len, memmap::kSramBase, memmap::kSramSize); }
bool starts_in_sram(std::uint64_t addr) { return addr >= memmap::kSramBase && addr - memmap::kSramBase < memmap::kSramSize; }

// Whether `count` entries of `entsize` bytes from `offset` lie inside a file of `size` bytes.
bool table_fits(std::uint64_t offset, std::uint64_t count, std::uint64_t entsize, std::uint64_t size) {
    return offset <= size && (entsize == 0 || count <= (size - offset) / entsize);
}

std::string range(std::uint64_t addr, std::uint64_t len) {
    return fmt::format("0x{:08X}..0x{:08X}", addr, addr + len);
}

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) throw LoadError(fmt::format("{}: cannot open: {}", path, std::strerror(errno)));
    std::vector<std::uint8_t> file;
    std::uint8_t buf[65536];
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
        file.insert(file.end(), buf, buf + n);
        if (n < sizeof buf) break;
    }
    if (std::ferror(f.get())) throw LoadError(fmt::format("{}: read error", path));
    return parse(path, std::move(file));
}

ElfImage ElfImage::parse(const std::string& path, std::vector<std::uint8_t> file) {
    auto fail = [&path](const std::string& why) { return LoadError(fmt::format("{}: {}", path, why)); };
    const std::uint64_t size = file.size();

    // The identification bytes first: libelf would read a 64-bit or big-endian file happily.
    if (size < SELFMAG || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) throw fail("not an ELF file");
    if (size < EI_NIDENT) throw fail("truncated: the ELF identification is incomplete");
    if (file[EI_CLASS] != ELFCLASS32)
        throw fail(fmt::format("ELF class {} is not 32-bit (ELFCLASS32 expected)", file[EI_CLASS]));
    if (file[EI_DATA] != ELFDATA2LSB)
        throw fail(fmt::format("data encoding {} is not little-endian (ELFDATA2LSB expected)", file[EI_DATA]));
    if (size < sizeof(Elf32_Ehdr)) throw fail("truncated: the ELF header is incomplete");

    elf_version(EV_CURRENT);
    ElfHandle elf(elf_memory(reinterpret_cast<char*>(file.data()), file.size()));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) throw fail(fmt::format("not an ELF file ({})", elf_errmsg(-1)));
    GElf_Ehdr eh;
    if (!gelf_getehdr(elf.get(), &eh)) throw fail(fmt::format("unreadable ELF header ({})", elf_errmsg(-1)));
    if (eh.e_machine != EM_ARM) throw fail(fmt::format("machine {} is not ARM (EM_ARM expected)", eh.e_machine));
    if (eh.e_type != ET_EXEC) throw fail(fmt::format("not an executable (e_type {}, ET_EXEC expected)", eh.e_type));

    std::size_t phnum = 0;
    std::size_t shnum = 0;
    if (elf_getphdrnum(elf.get(), &phnum) != 0) throw fail("unreadable program header table");
    if (phnum == 0) throw fail("no program headers: nothing to load");
    if (eh.e_phentsize != sizeof(Elf32_Phdr) || !table_fits(eh.e_phoff, phnum, eh.e_phentsize, size))
        throw fail("truncated: the program header table ends past the end of the file");
    if (elf_getshdrnum(elf.get(), &shnum) != 0) throw fail("unreadable section header table");
    // From the header itself: libelf quietly sees no sections when their table is cut off.
    const std::uint64_t sections = std::max<std::uint64_t>({shnum, eh.e_shnum, eh.e_shoff != 0 ? 1u : 0u});
    if (sections > 0 && (eh.e_shentsize != sizeof(Elf32_Shdr) || !table_fits(eh.e_shoff, sections, eh.e_shentsize, size)))
        throw fail("truncated: the section header table ends past the end of the file");

    ElfImage image;
    image.path_ = path;
    image.entry_ = static_cast<std::uint32_t>(eh.e_entry);

    for (std::size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(elf.get(), static_cast<int>(i), &ph)) throw fail(fmt::format("unreadable program header {}", i));
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        if (ph.p_filesz > ph.p_memsz) throw fail(fmt::format("segment {}: file size exceeds memory size", i));
        if (ph.p_offset > size || ph.p_filesz > size - ph.p_offset)
            throw fail(fmt::format("truncated: segment {} ({} bytes at file offset 0x{:X}) ends past the end of the file",
                                   i, ph.p_filesz, ph.p_offset));
        if (!in_flash(ph.p_vaddr, ph.p_memsz) && !in_sram(ph.p_vaddr, ph.p_memsz))
            throw fail(fmt::format("segment {} runs at {}, outside flash and SRAM", i, range(ph.p_vaddr, ph.p_memsz)));
        // Its load image: in SRAM the whole memsz is set up here, in flash only the file bytes.
        const bool lma_in_sram = starts_in_sram(ph.p_paddr);
        const std::uint64_t lma_len = lma_in_sram ? ph.p_memsz : ph.p_filesz;
        if (lma_in_sram ? !in_sram(ph.p_paddr, lma_len) : !in_flash(ph.p_paddr, lma_len))
            throw fail(fmt::format("segment {} loads at {}, outside flash and SRAM", i, range(ph.p_paddr, lma_len)));
        Segment seg{static_cast<std::uint32_t>(ph.p_paddr), static_cast<std::uint32_t>(ph.p_vaddr),
                    static_cast<std::uint32_t>(ph.p_memsz),
                    std::vector<std::uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(ph.p_offset),
                                              file.begin() + static_cast<std::ptrdiff_t>(ph.p_offset + ph.p_filesz))};
        image.segments_.push_back(std::move(seg));
    }
    if (image.segments_.empty()) throw fail("no loadable segment");

    std::vector<std::pair<std::string, Symbol>> source_names;
    for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn != nullptr; scn = elf_nextscn(elf.get(), scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh)) throw fail("unreadable section header");
        if (sh.sh_type != SHT_NOBITS && (sh.sh_offset > size || sh.sh_size > size - sh.sh_offset))
            throw fail(fmt::format("truncated: section {} ends past the end of the file", elf_ndxscn(scn)));
        if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data) throw fail("unreadable symbol table");
        const std::size_t count = sh.sh_size / sh.sh_entsize;
        for (std::size_t i = 0; i < count; ++i) {
            GElf_Sym sym;
            if (!gelf_getsym(data, static_cast<int>(i), &sym)) break;
            const unsigned type = GELF_ST_TYPE(sym.st_info);
            if (sym.st_name == 0 || sym.st_shndx == SHN_UNDEF || type == STT_SECTION || type == STT_FILE) continue;
            const char* name = elf_strptr(elf.get(), sh.sh_link, sym.st_name);
            if (!name || *name == '\0') continue;
            const unsigned bind = GELF_ST_BIND(sym.st_info);
            const Symbol entry{static_cast<std::uint32_t>(sym.st_value), type == STT_FUNC,
                               bind == STB_GLOBAL || bind == STB_WEAK};
            auto [it, inserted] = image.symbols_.emplace(name, entry);
            // A global definition wins over a local of the same name.
            if (!inserted && entry.global && !it->second.global) it->second = entry;
            // A C++ variable is also found by its source name ("TimingDelay" for a file-scope
            // static, _ZL11TimingDelay); functions would demangle into whole signatures.
            if (type == STT_OBJECT && std::string_view(name).starts_with("_Z")) {
                const std::unique_ptr<char, decltype(&std::free)> demangled(
                    abi::__cxa_demangle(name, nullptr, nullptr, nullptr), &std::free);
                if (demangled) source_names.emplace_back(demangled.get(), entry);
            }
        }
    }
    // After every symbol's own name, which wins over a source name it equals.
    for (auto& [name, entry] : source_names) image.symbols_.emplace(std::move(name), entry);
    return image;
}

void ElfImage::place(std::span<std::uint8_t> flash, std::span<std::uint8_t> sram) const {
    for (const auto& seg : segments_) {
        const bool to_sram = starts_in_sram(seg.paddr);
        const std::span<std::uint8_t> target = to_sram ? sram : flash;
        const std::uint32_t offset = seg.paddr - (to_sram ? memmap::kSramBase : memmap::kFlashBase);
        const std::size_t len = to_sram ? seg.memsz : seg.bytes.size();
        if (offset > target.size() || len > target.size() - offset)
            throw LoadError(fmt::format("{}: segment at 0x{:08X} does not fit the {} given", path_, seg.paddr,
                                        to_sram ? "SRAM" : "flash"));
        std::copy(seg.bytes.begin(), seg.bytes.end(), target.begin() + offset);
        if (to_sram) std::fill(target.begin() + offset + seg.bytes.size(), target.begin() + offset + len, 0);
    }
}

std::optional<std::uint32_t> ElfImage::symbol(std::string_view name) const {
    const auto it = symbols_.find(name);
    if (it == symbols_.end()) return std::nullopt;
    return it->second.value;
}

std::optional<std::uint32_t> ElfImage::symbol_address(std::string_view name) const {
    const auto it = symbols_.find(name);
    if (it == symbols_.end()) return std::nullopt;
    return it->second.function ? it->second.value & ~1u : it->second.value;
}

}  // namespace ksim
