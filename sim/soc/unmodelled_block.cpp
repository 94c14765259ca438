#include "soc/unmodelled_block.hpp"

#include <fmt/format.h>

namespace ksim {

std::uint32_t UnmodelledBlock::read(std::uint32_t offset, unsigned /*width*/) {
    note(offset, false);
    return 0;
}

void UnmodelledBlock::write(std::uint32_t offset, unsigned /*width*/, std::uint32_t /*value*/) { note(offset, true); }

void UnmodelledBlock::note(std::uint32_t offset, bool write) {
    if (reported_) return;
    reported_ = true;
    diag_.report(Finding::UnmodelledBlock,
                 fmt::format("{} (0x{:08X}) is not modelled: it reads as zero and ignores writes (first access: "
                             "{} at offset 0x{:02X})",
                             name(), base_, write ? "a write" : "a read", offset));
}

}  // namespace ksim
