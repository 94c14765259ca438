#include "diag/diagnostics.hpp"

#include <cstdio>

namespace ksim {

const char* finding_name(Finding f) {
    switch (f) {
        case Finding::UnclockedAccess: return "unclocked access";
        case Finding::BrrWriteWhileEnabled: return "BRR written while UE set";
        case Finding::DmaTransferError: return "DMA transfer error";
        case Finding::BusError: return "bus error";
        case Finding::HardFault: return "HardFault";
        case Finding::Lockup: return "lockup";
        case Finding::GuestError: return "guest error";
        case Finding::Contention: return "contention";
        case Finding::UnmodelledBlock: return "unmodelled block";
    }
    return "?";
}

std::string format_time(Picos t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%llu.%012llu s", static_cast<unsigned long long>(t / kPsPerSecond),
                  static_cast<unsigned long long>(t % kPsPerSecond));
    return buf;
}

void Diagnostics::report(Finding kind, std::string message) {
    if (muted_) return;
    Report r{time_ ? time_() : 0, pc_ ? pc_() : 0, kind, std::move(message)};
    if (sink_) sink_(r);
    ++count_;
    seen_ |= 1u << static_cast<unsigned>(kind);
    if (reports_.size() < kKept) reports_.push_back(std::move(r));
}

}  // namespace ksim
