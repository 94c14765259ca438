#include "core/fast_forward.hpp"

#include <algorithm>
#include <bitset>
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

// A return or a computed jump: its path leaves the loop (a call would come back, so it is none).
bool leaves_the_loop(const Decoded& d) {
    switch (d.op) {
        case Op::Bx: return true;
        case Op::AddHi:
        case Op::MovHi: return d.d == 15;
        case Op::Pop: return (d.imm & 0x8000) != 0;
        default: return false;
    }
}

}  // namespace

void FastForward::set_enabled(bool on) {
    enabled_ = on;
    kept_.code = nullptr;
    probe_.active = false;
}

void FastForward::forget() {
    sites_ = {};
    kept_.code = nullptr;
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
    if (kept_.code == site->code) {
        if (skip_as_planned(*site)) {
            probe_.active = false;
            return;
        }
        kept_.code = nullptr;
    }
    if (probe_.active && probe_.code == site->code && probe_.from == from) {
        // Once no whole iteration fits before the limit (as after a skip), none will in this run.
        const std::uint64_t period = c.cycles_ - probe_.cycles;
        if (c.limit_ - c.cycles_ < period) {
            probe_.active = false;
            return;
        }
        if (!probe_.pollable) {
            miss(*site, from);
            return;
        }
        site->misses = 0;
        site->period = static_cast<std::uint32_t>(std::min<std::uint64_t>(period, ~std::uint32_t{0}));
        const bool repeated = site->shape == Shape::Loop && repeats();
        if (!repeated && site->shape == Shape::Loop && !probe_.again) {
            // A poll's first iteration after an interrupt mostly ends with what it read afresh:
            // the next one repeats, and costs less to measure than a plan.
            start(site->code, from);
            probe_.again = true;
            return;
        }
        site->counts = !repeated;
        if (!site->counts) {
            skip(nullptr);
        } else {
            // A counting loop, or one that changes what it works on in another way: the latter
            // will not be skipped, now or later.
            const std::uint64_t instructions = c.instructions_ - probe_.instructions;
            const unsigned end_flags = flags();
            if (!plan_counting(from) || !skip(&plan_)) {
                give_up(*site, from);
                return;
            }
            if (kept_.done < plan_.more) {
                kept_.code = site->code;
                kept_.plan = plan_;
                kept_.flags = end_flags;
                kept_.period = period;
                kept_.instructions = instructions;
                kept_.code_ws = c.code_ws_;
            }
        }
        if (c.limit_ - c.cycles_ < period) {
            probe_.active = false;
            return;
        }
    }
    // Planning a counting loop costs as much as interpreting some iterations: worth it only when
    // many fit before the limit.
    if (site->counts && c.limit_ - c.cycles_ < kLeastToPlan * std::uint64_t{site->period}) {
        probe_.active = false;
        return;
    }
    start(site->code, from);
}

void FastForward::find_site(std::uint32_t from) {
    Cpu& c = cpu_;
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
    if (site.shape == Shape::Loop || site.shape == Shape::LoopWithStores) {
        last_site_ = &site;
    } else {
        c.mark_no_loop(from);
    }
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
    // The instructions an iteration may run: those reached from the target by going on or by
    // forward branches. An instruction that leaves the loop (a return, a computed jump) ends its
    // path, and what only follows it is not looked at: compilers put a loop's exit inside it.
    std::bitset<kLongestLoop / 2 + 1> reached;
    reached[0] = true;
    std::uint32_t address = target;
    bool stores = false;
    while (address < from) {
        const Decoded d = decode_at(address);
        const std::uint32_t size = instruction_size(d.op);
        const std::uint32_t at = (address - target) / 2;
        address += size;
        if (!reached[at]) continue;
        bool goes_on = true;
        if (is_branch(d.op)) {
            // Forward branches only: one iteration runs each instruction at most once.
            const std::uint32_t destination = address - size + 4 + d.imm;
            if (destination <= address - size) return Shape::NotALoop;
            if (destination <= from) reached[(destination - target) / 2] = true;
            goes_on = d.op != Op::B;
        } else if (leaves_the_loop(d)) {
            goes_on = false;
        } else if (counting_loop::is_word_store(d.op)) {
            stores = true;
        } else if (!changes_only_registers(d)) {
            return Shape::NotALoop;
        }
        if (goes_on && address <= from) reached[(address - target) / 2] = true;
    }
    if (address != from) return Shape::NotALoop;
    return stores ? Shape::LoopWithStores : Shape::Loop;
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
    probe_.again = false;
    probe_.pollable = true;
    probe_.code = code;
    probe_.from = from;
    std::copy_n(c.r_, probe_.regs.size(), probe_.regs.begin());
    probe_.flags = flags();
    probe_.cycles = c.cycles_;
    probe_.instructions = c.instructions_;
    probe_.records = c.bus_.records().size();
    probe_.read_count = 0;
    probe_.read_pending = false;
    probe_.reads_overflow = false;
    probe_.kept_count = 0;
    if (last_site_ != nullptr && last_site_->shape == Shape::LoopWithStores) snapshot_stores(from);
}

void FastForward::snapshot_stores(std::uint32_t from) {
    Cpu& c = cpu_;
    const std::uint32_t target = c.r_[15];
    for (std::uint32_t address = target; address < from;) {
        // The core decoded the loop as it ran it, unless it entered the loop part way.
        Decoded d = c.code_decoded_[(address - c.code_base_) >> 1];
        if (d.op == Op::Undecoded || d.op == Op::BreakpointSlot) d = c.decode_at(address - c.code_base_);
        address += instruction_size(d.op);
        if (!counting_loop::is_word_store(d.op)) continue;
        // Where the store goes if its address does not change; if it does, the plan finds no word.
        const std::uint32_t at = c.r_[d.n] + (d.op == Op::StrReg ? c.r_[d.m] : d.imm);
        const std::uint8_t* word = (at & 3u) == 0 && c.bus_.is_writable_memory(at) ? c.bus_.host(at, 4) : nullptr;
        if (word == nullptr || probe_.kept_count == probe_.kept.size()) continue;
        bool seen = false;
        for (unsigned i = 0; i < probe_.kept_count; ++i) seen = seen || probe_.kept[i].address == at;
        if (!seen) probe_.kept[probe_.kept_count++] = {at, word[0] | word[1] << 8 | word[2] << 16 | static_cast<std::uint32_t>(word[3]) << 24};
    }
}

bool FastForward::plan_counting(std::uint32_t from) {
    const Cpu& c = cpu_;
    if (probe_.reads_overflow || c.code_decoded_ == nullptr) return false;
    counting_loop::Iteration it{};
    it.slots = c.code_decoded_;
    it.base = c.code_base_;
    it.from = from;
    it.target = c.r_[15];
    it.start_regs = probe_.regs;
    std::copy_n(c.r_, it.end_regs.size(), it.end_regs.begin());
    it.start_flags = probe_.flags;
    it.end_flags = flags();
    it.instructions = c.instructions_ - probe_.instructions;
    it.reads = {probe_.reads.data(), probe_.read_count};
    it.kept = {probe_.kept.data(), probe_.kept_count};
    it.bus = &c.bus_;
    return counting_loop::plan(it, plan_);
}

bool FastForward::repeats() const {
    return flags() == probe_.flags && std::equal(probe_.regs.begin(), probe_.regs.end(), cpu_.r_);
}

void FastForward::give_up(Site& site, std::uint32_t from) {
    site.shape = Shape::NotALoop;
    if (last_site_ == &site) last_site_ = nullptr;
    probe_.active = false;
    cpu_.mark_no_loop(from);
}

void FastForward::miss(Site& site, std::uint32_t from) {
    // A read that is not safe to poll now may be later (a timer's flag once its interrupt is
    // enabled): such loops are measured less and less often.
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
    // Plain memory is read again from the host when the loop is planned.
    if (!PrivateBus::contains(address) && c.bus_.host(address, width) != nullptr) return;
    if (probe_.read_count == probe_.reads.size()) {
        probe_.reads_overflow = true;
        return;
    }
    probe_.reads[probe_.read_count++] = {address, width, 0};
    probe_.read_pending = true;
}

bool FastForward::skip(const counting_loop::Plan* plan) {
    Cpu& c = cpu_;
    const std::uint64_t period = c.cycles_ - probe_.cycles;
    kept_.done = 0;
    // Without a limit (no event, no deadline) the loop never ends: left to the interpreter.
    if (period == 0 || c.limit_ == std::numeric_limits<std::uint64_t>::max() || c.limit_ <= c.cycles_) return true;
    // Whole iterations that end at or before the limit; the one holding it is interpreted, and so
    // is a counting loop's iteration whose flags differ.
    std::uint64_t iterations = (c.limit_ - c.cycles_) / period;
    if (plan != nullptr) iterations = std::min(iterations, plan->more);
    if (iterations == 0) return true;
    if (c.bus_.records().size() > probe_.records && !replay_records(plan, c.cycles_, period, iterations)) return false;
    advance(plan, 0, iterations, period, c.instructions_ - probe_.instructions);
    kept_.done = iterations;
    return true;
}

void FastForward::advance(const counting_loop::Plan* plan, std::uint64_t done, std::uint64_t iterations,
                          std::uint64_t period, std::uint64_t instructions) {
    Cpu& c = cpu_;
    c.cycles_ += iterations * period;
    c.instructions_ += iterations * instructions;
    if (plan != nullptr) {
        const std::uint64_t after = done + iterations;
        for (unsigned r = 0; r < plan->regs.size(); ++r) c.r_[r] = plan->regs[r].after(after);
        for (const counting_loop::KeptWord& kept : plan->kept) {
            const std::uint32_t v = kept.value.after(after);
            std::uint8_t* p = c.bus_.host(kept.address, 4);
            for (unsigned i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    }
    ++counters_.skips;
    counters_.iterations += iterations;
    counters_.instructions += iterations * instructions;
    counters_.cycles += iterations * period;
}

bool FastForward::skip_as_planned(const Site& site) {
    Cpu& c = cpu_;
    Kept& k = kept_;
    const counting_loop::Plan& plan = k.plan;
    const std::uint64_t done = ++k.done;
    // The iteration that just ended is the one after the last the plan accounts for; past `more`
    // its flags may differ. A bus that records needs the measured iteration's accesses.
    if (done >= plan.more || site.shape == Shape::NotALoop || k.code_ws != c.code_ws_ || flags() != k.flags ||
        c.bus_.recording())
        return false;
    for (unsigned r = 0; r < plan.regs.size(); ++r)
        if (c.r_[r] != plan.regs[r].after(done)) return false;
    auto kept_value = [&](std::uint32_t address, std::uint32_t& value) {
        for (const counting_loop::KeptWord& kept : plan.kept) {
            if (kept.address != address) continue;
            value = kept.value.after(done);
            return true;
        }
        return false;
    };
    for (const counting_loop::KeptWord& kept : plan.kept) {
        const std::uint8_t* p = c.bus_.host(kept.address, 4);
        const std::uint32_t now = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        if (now != kept.value.after(done)) return false;
    }
    // What the loop reads is what it read when it was planned (an event or a handler may have
    // changed it since).
    for (const counting_loop::Access& a : plan.accesses) {
        if (a.write) continue;
        std::uint32_t now = 0;
        switch (a.kind) {
            case counting_loop::Access::Kind::Kept:
                if (!kept_value(a.address, now)) return false;
                continue;
            case counting_loop::Access::Kind::Memory: {
                const std::uint8_t* p = c.bus_.host(a.address, a.width);
                if (p == nullptr) return false;
                for (unsigned i = 0; i < a.width; ++i) now |= std::uint32_t{p[i]} << (8 * i);
                break;
            }
            case counting_loop::Access::Kind::Register:
                if (!peek(a.address, a.width, now)) return false;
                break;
        }
        if (now != a.value) return false;
    }
    const std::uint64_t iterations = std::min((c.limit_ - c.cycles_) / k.period, plan.more - done);
    if (iterations == 0) return true;
    advance(&plan, done, iterations, k.period, k.instructions);
    k.done += iterations;
    return true;
}

bool FastForward::peek(std::uint32_t address, unsigned width, std::uint32_t& value) {
    Cpu& c = cpu_;
    if (PrivateBus::contains(address))
        return c.private_bus_.poll_safe(address, width) && c.private_bus_.read(address, width, value);
    return c.bus_.poll_safe(address, width) && c.bus_.read(address, width, value, Master::Core);
}

Picos FastForward::time_at(std::uint64_t cycle) const {
    return cpu_.clock_.time_of(cycle);
}

bool FastForward::replay_records(const counting_loop::Plan* plan, std::uint64_t first_cycle, std::uint64_t period,
                                 std::uint64_t iterations) {
    Cpu& c = cpu_;
    struct Access {
        AccessRecord record;
        std::uint64_t offset;  // cycles into the iteration
        std::uint32_t step;
    };
    // Only while the bus records (tests and tools): allocating here costs a normal run nothing.
    std::vector<Access> one;
    const auto& records = c.bus_.records();
    // The record holds the accesses the bus saw, a subsequence of the plan's.
    std::size_t next = 0;
    for (std::size_t i = probe_.records; i < records.size(); ++i) {
        const AccessRecord& r = records[i];
        std::uint32_t step = 0;
        if (plan != nullptr) {
            const auto& planned = plan->accesses;
            while (next < planned.size() &&
                   (planned[next].address != r.address || planned[next].width != r.width || planned[next].write != r.write))
                ++next;
            if (next == planned.size()) return false;
            step = planned[next++].step;
        }
        one.push_back({r, c.cycle_at(r.time) - probe_.cycles, step});
    }
    for (std::uint64_t k = 0; k < iterations; ++k) {
        for (Access& a : one) {
            a.record.time = time_at(first_cycle + k * period + a.offset);
            a.record.value += a.step;
            c.bus_.add_record(a.record);
        }
    }
    return true;
}

}  // namespace ksim
