#include "core/counting_loop.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>

#include "bus/bus.hpp"

namespace ksim::counting_loop {

namespace {

constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();
constexpr unsigned kN = 8, kZ = 4, kC = 2, kV = 1;
constexpr std::uint32_t kSign = 0x8000'0000u;

// A value during the iteration followed again: `ok` false when it changes in a way not followed,
// `known` false when only its step is known (it came from an operation not followed, on values
// that do not change).
struct Value {
    bool ok = true;
    bool known = true;
    std::uint32_t base = 0;
    std::uint32_t step = 0;
    bool constant() const { return ok && step == 0; }
};

Value fixed(std::uint32_t v) { return {true, true, v, 0}; }
Value unfollowed() { return {false, false, 0, 0}; }
Value add(Value a, Value b) { return {a.ok && b.ok, a.known && b.known, a.base + b.base, a.step + b.step}; }
Value inverted(Value a) { return {a.ok, a.known, ~a.base, 0u - a.step}; }  // ~x = -x - 1
Value shifted_left(Value a, unsigned k) { return {a.ok, a.known, a.base << k, a.step << k}; }
Value times(Value a, Value b) {
    if (a.constant() && a.known) return {b.ok, b.known, b.base * a.base, b.step * a.base};
    if (b.constant() && b.known) return {a.ok, a.known, a.base * b.base, a.step * b.base};
    if (a.constant() && b.constant()) return {true, false, 0, 0};
    return unfollowed();
}
// Any other operation: followed only on values that do not change.
template <typename F>
Value constant_only(std::initializer_list<Value> in, F f) {
    bool known = true;
    for (const Value& v : in) {
        if (!v.constant()) return unfollowed();
        known = known && v.known;
    }
    return {true, known, known ? f() : 0u, 0};
}

std::uint32_t add_with_carry(std::uint32_t a, std::uint32_t b, bool carry, unsigned& nzcv) {
    const std::uint64_t wide = std::uint64_t{a} + b + (carry ? 1 : 0);
    const auto r = static_cast<std::uint32_t>(wide);
    nzcv = (r >> 31 ? kN : 0) | (r == 0 ? kZ : 0) | ((wide >> 32) != 0 ? kC : 0) |
           ((((a ^ r) & (b ^ r)) >> 31) != 0 ? kV : 0);
    return r;
}

unsigned nz(std::uint32_t r) { return (r >> 31 ? kN : 0) | (r == 0 ? kZ : 0); }

// Further iterations for which v = v0 + j * step stays between the same two boundaries (0 is
// always one), moving the way its step points.
std::uint64_t stay_between(std::uint32_t v0, std::uint32_t step, std::initializer_list<std::uint32_t> points) {
    if (step == 0) return kForever;
    std::uint32_t lo = 0, hi = 0xFFFF'FFFFu;
    for (const std::uint32_t p : points) {
        if (p <= v0) lo = std::max(lo, p);
        else hi = std::min(hi, p - 1);
    }
    if (step < kSign) return (hi - v0) / step;
    return (v0 - lo) / (0u - step);
}

bool condition_holds(Op op, unsigned f) {
    const bool n = f & kN, z = f & kZ, c = f & kC, v = f & kV;
    switch (op) {
        case Op::Beq: return z;
        case Op::Bne: return !z;
        case Op::Bcs: return c;
        case Op::Bcc: return !c;
        case Op::Bmi: return n;
        case Op::Bpl: return !n;
        case Op::Bvs: return v;
        case Op::Bvc: return !v;
        case Op::Bhi: return c && !z;
        case Op::Bls: return !c || z;
        case Op::Bge: return n == v;
        case Op::Blt: return n != v;
        case Op::Bgt: return !z && n == v;
        case Op::Ble: return z || n != v;
        default: return true;  // B
    }
}

unsigned flags_read(Op op) {
    switch (op) {
        case Op::Beq: case Op::Bne: return kZ;
        case Op::Bcs: case Op::Bcc: return kC;
        case Op::Bmi: case Op::Bpl: return kN;
        case Op::Bvs: case Op::Bvc: return kV;
        case Op::Bhi: case Op::Bls: return kC | kZ;
        case Op::Bge: case Op::Blt: return kN | kV;
        case Op::Bgt: case Op::Ble: return kZ | kN | kV;
        default: return 0;
    }
}

bool is_branch(Op op) { return op >= Op::Beq && op <= Op::B; }

// The measured iteration, followed again.
class Follower {
public:
    explicit Follower(const Iteration& it) : it_(it) {
        for (unsigned i = 0; i < 15; ++i) regs_[i] = {true, true, it.start_regs[i], it.end_regs[i] - it.start_regs[i]};
        for (const Kept& k : it.kept) {
            const std::uint8_t* p = it.bus->is_writable_memory(k.address) ? it.bus->host(k.address, 4) : nullptr;
            if (p == nullptr || words_.full()) {
                failed_ = true;
                return;
            }
            const std::uint32_t now = word(p);
            words_.push_back({k.address, now, {true, true, k.value, now - k.value}, false, false});
        }
    }

    bool run(Plan& plan);

private:
    struct Word {
        std::uint32_t address;
        std::uint32_t end;  // its value now, after the measured iteration
        Value value;
        bool loaded, stored;
    };

    static std::uint32_t word(const std::uint8_t* p) {
        return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
    Value get(unsigned r, std::uint32_t pc) {
        if (r == 15) return fixed(pc + 4);
        if (!(written_ & (1u << r))) live_in_ |= 1u << r;
        return regs_[r];
    }
    void put(unsigned r, Value v) {
        if (r == 15) failed_ = true;
        written_ |= 1u << r;
        regs_[r] = v;
    }
    // Flags from an instruction: those in `mask`, `values` when `known`, the same for `stay` more
    // iterations.
    void set_flags(unsigned mask, unsigned values, bool known, std::uint64_t stay) {
        flags_ = (flags_ & ~mask) | (values & mask);
        unknown_ = known ? unknown_ & ~mask : unknown_ | mask;
        set_ |= mask;
        more_ = std::min(more_, stay);
    }
    void flags_of_sum(Value a, Value b, bool carry);
    void flags_of(Value result, unsigned mask = kN | kZ);
    Value load(Value address, unsigned width);
    void store(Value address, Value v);
    void step(const Decoded& d, std::uint32_t pc, std::uint32_t& next);

    const Iteration& it_;
    std::array<Value, 15> regs_;
    std::uint32_t written_ = 0, live_in_ = 0;
    unsigned flags_ = 0, unknown_ = 0, set_ = 0, read_early_ = 0;
    std::uint64_t more_ = kForever;
    std::size_t next_read_ = 0;
    Few<Word, kMostKept> words_;
    Few<Access, kMostAccesses> accesses_;
    bool failed_ = false;
};

void Follower::flags_of_sum(Value a, Value b, bool carry) {
    if (!a.ok || !b.ok) {
        failed_ = true;
        return;
    }
    unsigned f = 0;
    const bool known = a.known && b.known;
    if (known) add_with_carry(a.base, b.base, carry, f);
    std::uint64_t stay = kForever;
    if (a.step != 0 || b.step != 0) {
        // One operand moves, the other is a known constant: every flag of constant + value is the
        // same between 0, 2^31, -K, -K + 1 and 2^31 - K, K being the constant plus the carry.
        if ((a.step != 0 && b.step != 0) || !known) {
            failed_ = true;
            return;
        }
        const Value& moving = a.step != 0 ? a : b;
        const Value& other = a.step != 0 ? b : a;
        const std::uint32_t minus_k = 0u - other.base - (carry ? 1u : 0u);
        stay = stay_between(moving.base, moving.step, {0u, kSign, minus_k, minus_k + 1, kSign + minus_k});
    }
    set_flags(kN | kZ | kC | kV, f, known, stay);
}

void Follower::flags_of(Value result, unsigned mask) {
    if (!result.ok || (result.step != 0 && !result.known)) {
        failed_ = true;
        return;
    }
    set_flags(mask, nz(result.base), result.known, stay_between(result.base, result.step, {0u, 1u, kSign}));
}

Value Follower::load(Value address, unsigned width) {
    if (!address.ok || !address.known || address.step != 0) return failed_ = true, unfollowed();
    const std::uint32_t a = address.base;
    for (Word& w : words_) {
        if (a + width <= w.address || w.address + 4 <= a) continue;
        if (a != w.address || width != 4) return failed_ = true, unfollowed();
        if (!w.stored) w.loaded = true;
        if (!accesses_.push_back({a, 4, false, Access::Kind::Kept, w.value.step, 0})) failed_ = true;
        return w.value;
    }
    std::uint32_t v = 0;
    auto kind = Access::Kind::Memory;
    if (const std::uint8_t* p = it_.bus->host(a, width)) {
        // Plain memory the loop does not write: only the DMA writes it, at an event.
        for (unsigned i = 0; i < width; ++i) v |= std::uint32_t{p[i]} << (8 * i);
    } else {
        kind = Access::Kind::Register;
        // A register safe to poll (the measurement saw that): the same value until the next event.
        if (next_read_ >= it_.reads.size()) return failed_ = true, unfollowed();
        const Read& r = it_.reads[next_read_++];
        if (r.address != a || r.width != width) return failed_ = true, unfollowed();
        v = r.value;
    }
    if (!accesses_.push_back({a, static_cast<std::uint8_t>(width), false, kind, 0, v})) failed_ = true;
    return fixed(v);
}

void Follower::store(Value address, Value v) {
    if (!address.ok || !address.known || address.step != 0 || !v.ok) {
        failed_ = true;
        return;
    }
    for (Word& w : words_) {
        if (w.address != address.base) continue;
        // Only a word the loop reads back: anything else it stores is a result someone else reads.
        if (!w.loaded) break;
        w.value = v;
        w.stored = true;
        if (!accesses_.push_back({w.address, 4, true, Access::Kind::Kept, v.step, 0})) failed_ = true;
        return;
    }
    failed_ = true;
}

void Follower::step(const Decoded& d, std::uint32_t pc, std::uint32_t& next) {
    auto r = [&](unsigned n) { return get(n, pc); };
    auto sum = [&](Value a, Value b, bool carry) {
        flags_of_sum(a, b, carry);
        return add(add(a, b), fixed(carry ? 1u : 0u));
    };
    next = pc + instruction_size(d.op);
    switch (d.op) {
        case Op::LslImm: {
            const Value m = r(d.m);
            if (d.imm == 0) {
                flags_of(m);
            } else {
                if (!m.constant()) return void(failed_ = true);
                set_flags(kC, ((m.base >> (32 - d.imm)) & 1u) ? kC : 0, m.known, kForever);
                flags_of(shifted_left(m, d.imm));
            }
            put(d.d, shifted_left(m, d.imm));
            return;
        }
        case Op::LsrImm:
        case Op::AsrImm: {
            const Value m = r(d.m);
            const bool arithmetic = d.op == Op::AsrImm;
            auto shift = [&] {
                const unsigned k = d.imm;
                if (arithmetic) return static_cast<std::uint32_t>(static_cast<std::int32_t>(m.base) >> (k == 32 ? 31 : k));
                return k == 32 ? 0u : m.base >> k;
            };
            const Value v = constant_only({m}, shift);
            if (!v.ok) return void(failed_ = true);
            set_flags(kC, ((m.base >> (d.imm - 1)) & 1u) ? kC : 0, m.known, kForever);
            flags_of(v);
            put(d.d, v);
            return;
        }
        case Op::AddReg: put(d.d, sum(r(d.n), r(d.m), false)); return;
        case Op::SubReg: put(d.d, sum(r(d.n), inverted(r(d.m)), true)); return;
        case Op::AddImm3:
        case Op::AddImm8: put(d.d, sum(r(d.n), fixed(d.imm), false)); return;
        case Op::SubImm3:
        case Op::SubImm8: put(d.d, sum(r(d.n), fixed(~d.imm), true)); return;
        case Op::CmpImm: sum(r(d.n), fixed(~d.imm), true); return;
        case Op::CmpReg: sum(r(d.d), inverted(r(d.m)), true); return;
        case Op::CmpHi: sum(r(d.n), inverted(r(d.m)), true); return;
        case Op::Cmn: sum(r(d.d), r(d.m), false); return;
        case Op::Rsb: put(d.d, sum(inverted(r(d.m)), fixed(0), true)); return;
        case Op::MovImm: flags_of(fixed(d.imm)); put(d.d, fixed(d.imm)); return;
        case Op::Mvn: {
            const Value v = inverted(r(d.m));
            flags_of(v);
            put(d.d, v);
            return;
        }
        case Op::Mul: {
            const Value v = times(r(d.d), r(d.m));
            flags_of(v);
            put(d.d, v);
            return;
        }
        case Op::And:
        case Op::Eor:
        case Op::Orr:
        case Op::Bic:
        case Op::Tst: {
            const Value a = r(d.d), b = r(d.m);
            const Value v = constant_only({a, b}, [&] {
                switch (d.op) {
                    case Op::Eor: return a.base ^ b.base;
                    case Op::Orr: return a.base | b.base;
                    case Op::Bic: return a.base & ~b.base;
                    default: return a.base & b.base;
                }
            });
            flags_of(v);
            if (d.op != Op::Tst) put(d.d, v);
            return;
        }
        case Op::AddHi:
        case Op::MovHi: {
            Value v = d.op == Op::AddHi ? add(r(d.n), r(d.m)) : r(d.m);
            if (d.d == 13) {
                // SP keeps bits 1:0 clear: followed while base and step are words.
                if ((v.base & 3u) != 0 || (v.step & 3u) != 0 || !v.known) return void(failed_ = true);
            }
            put(d.d, v);
            return;
        }
        case Op::Adr: put(d.d, fixed(((pc + 4) & ~3u) + d.imm)); return;
        case Op::AddRdSp: put(d.d, add(r(13), fixed(d.imm))); return;
        case Op::AddSp: put(13, add(r(13), fixed(d.imm))); return;
        case Op::SubSp: put(13, add(r(13), fixed(0u - d.imm))); return;
        case Op::Sxth:
        case Op::Sxtb:
        case Op::Uxth:
        case Op::Uxtb:
        case Op::Rev:
        case Op::Rev16:
        case Op::Revsh: {
            const Value m = r(d.m);
            put(d.d, constant_only({m}, [&]() -> std::uint32_t {
                    switch (d.op) {
                        case Op::Sxth: return static_cast<std::uint32_t>(static_cast<std::int16_t>(m.base));
                        case Op::Sxtb: return static_cast<std::uint32_t>(static_cast<std::int8_t>(m.base));
                        case Op::Uxth: return m.base & 0xFFFFu;
                        case Op::Uxtb: return m.base & 0xFFu;
                        default: return 0;
                    }
                }));
            if (d.op == Op::Rev || d.op == Op::Rev16 || d.op == Op::Revsh) regs_[d.d].known = false;
            return;
        }
        case Op::Nop:
        case Op::Dsb:
        case Op::Dmb:
        case Op::Isb: return;
        case Op::Mrs: put(d.d, {true, false, 0, 0}); return;  // special registers the loop cannot change
        case Op::LdrLit: put(d.d, load(fixed(((pc + 4) & ~3u) + d.imm), 4)); return;
        case Op::LdrImm:
        case Op::LdrSp: put(d.d, load(add(r(d.n), fixed(d.imm)), 4)); return;
        case Op::LdrhImm: put(d.d, load(add(r(d.n), fixed(d.imm)), 2)); return;
        case Op::LdrbImm: put(d.d, load(add(r(d.n), fixed(d.imm)), 1)); return;
        case Op::LdrReg: put(d.d, load(add(r(d.n), r(d.m)), 4)); return;
        case Op::LdrhReg: put(d.d, load(add(r(d.n), r(d.m)), 2)); return;
        case Op::LdrbReg: put(d.d, load(add(r(d.n), r(d.m)), 1)); return;
        case Op::LdrshReg: {
            Value v = load(add(r(d.n), r(d.m)), 2);
            v.base = static_cast<std::uint32_t>(static_cast<std::int16_t>(v.base));
            put(d.d, v);
            return;
        }
        case Op::LdrsbReg: {
            Value v = load(add(r(d.n), r(d.m)), 1);
            v.base = static_cast<std::uint32_t>(static_cast<std::int8_t>(v.base));
            put(d.d, v);
            return;
        }
        case Op::StrImm:
        case Op::StrSp: store(add(r(d.n), fixed(d.imm)), r(d.d)); return;
        case Op::StrReg: store(add(r(d.n), r(d.m)), r(d.d)); return;
        default:
            if (!is_branch(d.op)) {
                failed_ = true;
                return;
            }
            {
                const unsigned used = flags_read(d.op);
                if (used & unknown_) return void(failed_ = true);
                read_early_ |= used & ~set_;
                const unsigned f = (flags_ & set_) | (it_.start_flags & ~set_);
                if (condition_holds(d.op, f)) next = pc + 4 + d.imm;
            }
            return;
    }
}

bool Follower::run(Plan& plan) {
    std::uint64_t count = 0;
    std::uint32_t pc = it_.target;
    for (;;) {
        if (failed_) return false;
        // The path the measured iteration took was decoded on the way; a slot not decoded (or
        // holding a breakpoint's check) is off that path.
        const Decoded d = it_.slots[(pc - it_.base) >> 1];
        if (d.op == Op::Undecoded || d.op == Op::BreakpointSlot) return false;
        std::uint32_t next = 0;
        step(d, pc, next);
        ++count;
        if (pc == it_.from) {
            if (next != it_.target) return false;
            break;
        }
        // Forward only, and within the loop: anything else is another path than the measured one.
        if (next <= pc || next > it_.from) return false;
        pc = next;
    }
    if (failed_ || count != it_.instructions || next_read_ != it_.reads.size()) return false;
    // The flags it ends with, and those read before set, as measured.
    const unsigned end = (flags_ & set_) | (it_.start_flags & ~set_);
    if (((end ^ it_.end_flags) & ~unknown_) != 0) return false;
    if (((it_.start_flags ^ it_.end_flags) & read_early_) != 0) return false;

    plan.more = more_;
    for (unsigned i = 0; i < 15; ++i) {
        const Value& v = regs_[i];
        if (!v.ok || (v.known && v.base != it_.end_regs[i])) return false;
        // A register read before it is written moves on by the same step every iteration.
        if ((live_in_ & written_ & (1u << i)) && v.step != it_.end_regs[i] - it_.start_regs[i]) return false;
        plan.regs[i] = {it_.end_regs[i], v.step};
    }
    plan.kept.clear();
    for (const Word& w : words_) {
        if (!w.stored) continue;
        if (!w.value.ok || w.value.step != w.end - it_.kept[static_cast<std::size_t>(&w - words_.data())].value) return false;
        if (w.value.known && w.value.base != w.end) return false;
        plan.kept.push_back({w.address, {w.end, w.value.step}});
    }
    plan.accesses = accesses_;
    return true;
}

}  // namespace

bool plan(const Iteration& it, Plan& out) {
    Follower follower(it);
    return follower.run(out);
}

}  // namespace ksim::counting_loop
