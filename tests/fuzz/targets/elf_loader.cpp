// The ELF loader: any bytes give an image that fits the board's memories, or a one-line error
// naming the file.
#include <cstdint>
#include <optional>
#include <vector>

#include "bus/bus.hpp"
#include "fuzz_check.hpp"
#include "loader/elf_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ksim;
    const std::string name = "input.elf";
    std::optional<ElfImage> image;
    try {
        image = ElfImage::parse(name, std::vector<std::uint8_t>(data, data + size));
    } catch (const LoadError& e) {
        fuzz::check_one_line_error(e.what(), name + ": ");
        return 0;
    }
    FUZZ_CHECK(!image->segments().empty(), "an image with nothing to load");
    for (const auto& seg : image->segments())
        FUZZ_CHECK(seg.bytes.size() <= seg.memsz, "segment at 0x{:08X}: {} file bytes, memsz {}", seg.paddr,
                   seg.bytes.size(), seg.memsz);
    std::vector<std::uint8_t> flash(memmap::kFlashSize, 0xFF);
    std::vector<std::uint8_t> sram(memmap::kSramSize, 0);
    try {
        image->place(flash, sram);
    } catch (const LoadError& e) {
        FUZZ_CHECK(false, "an accepted image does not fit the board: {}", e.what());
    }
    (void)image->symbol_address("main");
    return 0;
}
