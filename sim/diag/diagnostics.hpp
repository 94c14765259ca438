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

    const std::vector<Report>& reports() const { return reports_; }
    bool any(Finding kind) const;
    void clear() { reports_.clear(); }

private:
    std::function<Picos()> time_;
    std::function<std::uint32_t()> pc_;
    std::function<void(const Report&)> sink_;
    std::vector<Report> reports_;
    bool strict_ = false;
    bool muted_ = false;
};

// "12.345678901 s" style rendering used in every message.
std::string format_time(Picos t);

}  // namespace ksim
