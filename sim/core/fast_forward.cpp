#include "core/fast_forward.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/cpu.hpp"

namespace ksim {

namespace {

bool is_branch(Op op) { return op >= Op::Beq && op <= Op::B; }

// Instructions whose only effects are on registers and flags (and the loads they make).
bool changes_only_registers(const Decoded& d) {
    switch (d.op) {
        case Op::LslImm: case Op::LsrImm: case Op::AsrImm: case Op::AddReg: case Op::SubReg:
        case Op::AddImm3: case Op::SubImm3: case Op::MovImm: case Op::CmpImm: case Op::AddImm8:
        case Op::SubImm8: case Op::And: case Op::Eor: case Op::LslReg: case Op::LsrReg: case Op::AsrReg:
        case Op::Adc: case Op::Sbc: case Op::Ror: case Op::Tst: case Op::Rsb: case Op::CmpReg: case Op::Cmn:
        case Op::Orr: case Op::Mul: case Op::Bic: case Op::Mvn: case Op::CmpHi:
        case Op::LdrLit: case Op::LdrsbReg: case Op::LdrReg: case Op::LdrhReg: case Op::LdrbReg:
        case Op::LdrshReg: case Op::LdrImm: case Op::LdrbImm: case Op::LdrhImm: case Op::LdrSp: case Op::Ldm:
        case Op::Adr: case Op::AddRdSp: case Op::AddSp: case Op::SubSp:
        case Op::Sxth: case Op::Sxtb: case Op::Uxth: case Op::Uxtb: case Op::Rev: case Op::Rev16: case Op::Revsh:
        case Op::Nop: case Op::Mrs: case Op::Dsb: case Op::Dmb: case Op::Isb:
            return true;
        case Op::AddHi:
        case Op::MovHi: return d.d != 15;
        case Op::Pop: return (d.imm & 0x8000) == 0;
        default: return false;
    }
}

}  // namespace

void FastForward::set_enabled(bool on) {
    enabled_ = on;
    probe_.active = false;
}

void FastForward::forget() {
    sites_ = {};
    last_region_ = nullptr;
    last_site_ = nullptr;
    probe_.active = false;
}

void FastForward::turn(std::uint32_t from) {
    const Cpu& c = cpu_;
    if (from != last_from_ || c.code_host_ != last_region_) find_site(from);
    Site* site = last_site_;
    if (site == nullptr || site->wait != 0) {
        if (site != nullptr) --site->wait;
        probe_.active = false;
        return;
    }
    // The run ends at the next instruction boundary at or after its limit: an iteration measured
    // from here on would end in another run, which measures afresh.
    if (c.cycles_ >= c.limit_) {
        probe_.active = false;
        return;
    }
    const std::uint32_t target = c.r_[15];
    if (blocked_by_debug_points(target, from)) {
        probe_.active = false;
        return;
    }
    if (probe_.active && probe_.code == site->code && probe_.from == from) {
        // Once no whole iteration fits before the limit (as after a skip), none will in this run.
        const std::uint64_t period = c.cycles_ - probe_.cycles;
        if (c.limit_ - c.cycles_ < period) {
            probe_.active = false;
            return;
        }
        if (!probe_.pollable || !repeats()) {
            miss(*site, from);
            return;
        }
        site->misses = 0;
        skip();
        if (c.limit_ - c.cycles_ < period) {
            probe_.active = false;
            return;
        }
    }
    start(site->code, from);
}

void FastForward::find_site(std::uint32_t from) {
    const Cpu& c = cpu_;
    last_from_ = from;
    last_region_ = c.code_host_;
    last_site_ = nullptr;
    const std::uint32_t target = c.r_[15];
    // Only code the core decodes once: read-only memory, which nothing rewrites while it runs.
    const std::uint32_t offset = from - c.code_base_;
    if (c.code_decoded_ == nullptr || offset >= c.code_size_ || target - c.code_base_ >= c.code_size_) return;
    const std::uint8_t* code = c.code_host_ + offset;
    Site& site = sites_[(reinterpret_cast<std::uintptr_t>(code) >> 1) % kSites];
    if (site.code != code) site = Site{code};
    if (site.shape == Shape::Unknown) site.shape = classify(code, from, target);
    if (site.shape == Shape::Loop) last_site_ = &site;
}

FastForward::Shape FastForward::classify(const std::uint8_t* code, std::uint32_t from, std::uint32_t target) const {
    if (from - target > kLongestLoop) return Shape::NotALoop;
    auto decode_at = [&](std::uint32_t address) {
        const std::uint8_t* p = code - (from - address);
        const auto hw1 = static_cast<std::uint16_t>(p[0] | p[1] << 8);
        const auto hw2 = is_32bit_prefix(hw1) ? static_cast<std::uint16_t>(p[2] | p[3] << 8) : std::uint16_t{0};
        return decode(hw1, hw2);
    };
    const Decoded closing = decode_at(from);
    if (!is_branch(closing.op) || from + 4 + closing.imm != target) return Shape::NotALoop;
    std::uint32_t address = target;
    while (address < from) {
        const Decoded d = decode_at(address);
        // Forward branches only: one iteration runs each instruction at most once.
        if (is_branch(d.op) ? address + 4 + d.imm <= address : !changes_only_registers(d)) return Shape::NotALoop;
        address += instruction_size(d.op);
    }
    return address == from ? Shape::Loop : Shape::NotALoop;
}

bool FastForward::blocked_by_debug_points(std::uint32_t first, std::uint32_t last) const {
    const DebugPoints& points = cpu_.debug_points_;
    return !points.empty() && (points.has_watchpoints() || points.breakpoint_within(first, last));
}

unsigned FastForward::flags() const {
    const Cpu& c = cpu_;
    return (c.n_ ? 8u : 0u) | (c.z_ ? 4u : 0u) | (c.c_ ? 2u : 0u) | (c.v_ ? 1u : 0u);
}

void FastForward::start(const std::uint8_t* code, std::uint32_t from) {
    const Cpu& c = cpu_;
    probe_.active = true;
    probe_.pollable = true;
    probe_.code = code;
    probe_.from = from;
    std::copy_n(c.r_, probe_.regs.size(), probe_.regs.begin());
    probe_.flags = flags();
    probe_.cycles = c.cycles_;
    probe_.instructions = c.instructions_;
    probe_.records = c.bus_.records().size();
}

bool FastForward::repeats() const {
    return flags() == probe_.flags && std::equal(probe_.regs.begin(), probe_.regs.end(), cpu_.r_);
}

void FastForward::miss(Site& site, std::uint32_t from) {
    // Loops that keep changing (a counter) are measured less and less often.
    site.misses = static_cast<std::uint8_t>(std::min<unsigned>(site.misses + 1u, kMostMisses));
    site.wait = static_cast<std::uint16_t>((1u << (site.misses - 1)) - 1);
    if (site.wait == 0) {
        start(site.code, from);
    } else {
        probe_.active = false;
    }
}

void FastForward::note_read(std::uint32_t address, unsigned width) {
    Cpu& c = cpu_;
    const bool safe = PrivateBus::contains(address) ? c.private_bus_.poll_safe(address, width)
                                                    : c.bus_.poll_safe(address, width);
    if (!safe) probe_.pollable = false;
}

void FastForward::skip() {
    Cpu& c = cpu_;
    const std::uint64_t period = c.cycles_ - probe_.cycles;
    // Without a limit (no event, no deadline) the loop never ends: left to the interpreter.
    if (period == 0 || c.limit_ == std::numeric_limits<std::uint64_t>::max() || c.limit_ <= c.cycles_) return;
    // Whole iterations that end at or before the limit; the one holding it is interpreted.
    const std::uint64_t iterations = (c.limit_ - c.cycles_) / period;
    if (iterations == 0) return;
    const std::uint64_t instructions = c.instructions_ - probe_.instructions;
    if (c.bus_.records().size() > probe_.records) replay_records(c.cycles_, period, iterations);
    c.cycles_ += iterations * period;
    c.instructions_ += iterations * instructions;
    ++counters_.skips;
    counters_.iterations += iterations;
    counters_.instructions += iterations * instructions;
    counters_.cycles += iterations * period;
}

Picos FastForward::time_at(std::uint64_t cycle) const {
    return cpu_.clock_.time_of(cycle);
}

void FastForward::replay_records(std::uint64_t first_cycle, std::uint64_t period, std::uint64_t iterations) {
    Cpu& c = cpu_;
    struct Access {
        AccessRecord record;
        std::uint64_t offset;  // cycles into the iteration
    };
    std::vector<Access> one;
    const auto& records = c.bus_.records();
    for (std::size_t i = probe_.records; i < records.size(); ++i)
        one.push_back({records[i], c.cycle_at(records[i].time) - probe_.cycles});
    for (std::uint64_t k = 0; k < iterations; ++k) {
        for (Access& a : one) {
            a.record.time = time_at(first_cycle + k * period + a.offset);
            c.bus_.add_record(a.record);
        }
    }
}

}  // namespace ksim
