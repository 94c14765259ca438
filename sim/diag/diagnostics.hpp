#pragma once
// Findings about the firmware's use of the chip, each with the simulated time and the PC.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "time/scheduler.hpp"

namespace ksim {

enum class Finding {
    UnclockedAccess,     // register access to a peripheral whose RCC clock is off
    BrrWriteWhileEnabled,
    DmaTransferError,
    BusError,            // access to nothing, or a width the target does not take
    HardFault,
    Lockup,
    GuestError,          // anything else the manual calls wrong or unpredictable
    Contention,          // two drivers fight on a net
    UnmodelledBlock,     // access to a block of the chip the virtual board does not have
};

const char* finding_name(Finding f);

struct Report {
    Picos time;
    std::uint32_t pc;
    Finding kind;
    std::string message;
};

class Diagnostics {
public:
    void set_context(std::function<Picos()> time, std::function<std::uint32_t()> pc) {
        time_ = std::move(time);
        pc_ = std::move(pc);
    }
    // In strict mode every finding is printed on stderr as it happens and fails the run.
    void set_strict(bool strict) { strict_ = strict; }
    bool strict() const { return strict_; }
    void set_sink(std::function<void(const Report&)> sink) { sink_ = std::move(sink); }
    // While muted, findings are dropped: a debugger's accesses are not the firmware's.
    void set_muted(bool muted) { muted_ = muted; }

    void report(Finding kind, std::string message);

    // A program that misuses a register in a loop, or a DMA channel hammering one, reports on every
    // pass: the list keeps the first kKept findings, the count and the kinds seen cover them all.
    static constexpr std::size_t kKept = 1000;
    const std::vector<Report>& reports() const { return reports_; }
    std::uint64_t count() const { return count_; }
    bool any(Finding kind) const { return (seen_ & (1u << static_cast<unsigned>(kind))) != 0; }
    void clear() {
        reports_.clear();
        count_ = 0;
        seen_ = 0;
    }

private:
    std::function<Picos()> time_;
    std::function<std::uint32_t()> pc_;
    std::function<void(const Report&)> sink_;
    std::vector<Report> reports_;
    std::uint64_t count_ = 0;
    std::uint32_t seen_ = 0;  // bit n: a finding of kind n
    bool strict_ = false;
    bool muted_ = false;
};

// "12.345678901 s" style rendering used in every message.
std::string format_time(Picos t);

}  // namespace ksim
