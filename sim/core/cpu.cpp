// The instruction loop.
#include "core/cpu.hpp"

#include <fmt/format.h>

#include "core/cpu_memory_fast_path.hpp"

namespace ksim {
namespace {

using cpu_detail::halfword;

constexpr std::uint32_t align4(std::uint32_t a) { return a & ~3u; }

// The halfwords of the instruction at `pc`, for a fault message. Out of line: the threaded
// dispatch may not jump out of a scope that holds a string (Clang refuses it).
std::string instruction_text(Bus& bus, std::uint32_t pc, Op op) {
    const std::uint8_t* p = bus.host(pc, instruction_size(op));
    if (p == nullptr) return "?";
    return op == Op::Undefined ? fmt::format("0x{:04X}", halfword(p))
                               : fmt::format("0x{:04X} 0x{:04X}", halfword(p), halfword(p + 2));
}

constexpr std::uint32_t kSemihostingBkpt = 0xAB;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Execution
//
// Cycle counts are the Cortex-M0's: ALU 1, load/store 2, taken branch 3 (not taken 1), BL 4,
// BX/BLX 3, LDM/STM/PUSH/POP 1+N, POP with PC 4+N, MULS 1 (fast multiplier), MRS/MSR/barriers 4.
// Flash wait states: the prefetch buffer hides them on sequential fetches, so a fetch after a
// change of flow (branch, exception entry or return) and a data read from flash each pay them
// once. With the buffer off (PRFTBE = 0) every 32-bit word the core fetches pays them too.

// The dispatch is threaded: each handler ends with its own fetch and indirect jump (labels as
// values, a GCC/Clang extension), which the host predicts far better than one shared switch.
#define KSIM_DISPATCH()                                                               \
    do {                                                                              \
        if (cycles_ >= limit_) [[unlikely]]                                           \
            return;                                                                   \
        pc = r[15];                                                                   \
        const std::uint32_t code_offset = pc - code_base_;                            \
        if (code_offset < code_size_ && code_decoded_ != nullptr) [[likely]] {        \
            d = code_decoded_[code_offset >> 1];                                      \
        } else {                                                                      \
            goto fetch_slowly;                                                        \
        }                                                                             \
        ++instructions_;                                                              \
        next = pc + 2;                                                                \
        goto* kHandlers[static_cast<unsigned>(d.op)];                                 \
    } while (0)
// The usual end of an instruction: on to the next halfword after `cycles`.
#define KSIM_RETIRE(cycles)   \
    do {                      \
        r[15] = next;         \
        cycles_ += (cycles);  \
        KSIM_DISPATCH();      \
    } while (0)
#define KSIM_BRANCH_IF(condition)          \
    do {                                   \
        if (condition) {                   \
            jump(pc + 4 + d.imm, d.d);     \
            KSIM_DISPATCH();               \
        }                                  \
        KSIM_RETIRE(1);                    \
    } while (0)

template <bool kWatch>
void Cpu::execute_block() {
    static void* const kHandlers[] = {
#define KSIM_OP_LABEL(name) &&op_##name,
        KSIM_THUMB_OPS(KSIM_OP_LABEL)
#undef KSIM_OP_LABEL
    };
    std::uint32_t* const r = r_;
    std::uint32_t pc = 0, next = 0, value = 0;
    Decoded d{};

    KSIM_DISPATCH();

fetch_slowly: {
    // Outside the cached region, or in writable memory (decoded every time).
    bool ok = false;
    d = fetch_slow(pc, ok);
    if (!ok) KSIM_DISPATCH();  // the fetch faulted: on to the handler
    ++instructions_;
    next = pc + 2;
    goto* kHandlers[static_cast<unsigned>(d.op)];
}
op_Undecoded: {
    bool ok = false;
    d = fetch_slow(pc, ok);  // fills the cache slot
    goto* kHandlers[static_cast<unsigned>(d.op)];
}
op_BreakpointSlot:
    if (breakpoint_halts(pc)) return;
    d = decode_at(pc - code_base_);
    goto* kHandlers[static_cast<unsigned>(d.op)];

    // --- shifts by immediate, add/subtract
op_LslImm: {
    const std::uint32_t m = r[d.m];
    if (d.imm != 0) c_ = (m >> (32 - d.imm)) & 1;
    r[d.d] = m << d.imm;
    set_nz(r[d.d]);
    KSIM_RETIRE(1);
}
op_LsrImm: {
    const std::uint32_t m = r[d.m];
    c_ = (m >> (d.imm - 1)) & 1;
    r[d.d] = d.imm == 32 ? 0 : m >> d.imm;
    set_nz(r[d.d]);
    KSIM_RETIRE(1);
}
op_AsrImm: {
    const auto m = static_cast<std::int32_t>(r[d.m]);
    c_ = (static_cast<std::uint32_t>(m) >> (d.imm - 1)) & 1;
    r[d.d] = static_cast<std::uint32_t>(m >> (d.imm == 32 ? 31 : d.imm));
    set_nz(r[d.d]);
    KSIM_RETIRE(1);
}
op_AddReg:
    r[d.d] = add_with_carry(r[d.n], r[d.m], false);
    KSIM_RETIRE(1);
op_SubReg:
    r[d.d] = add_with_carry(r[d.n], ~r[d.m], true);
    KSIM_RETIRE(1);
op_AddImm3:
op_AddImm8:
    r[d.d] = add_with_carry(r[d.n], d.imm, false);
    KSIM_RETIRE(1);
op_SubImm3:
op_SubImm8:
    r[d.d] = add_with_carry(r[d.n], ~d.imm, true);
    KSIM_RETIRE(1);
op_MovImm:
    r[d.d] = d.imm;
    set_nz(d.imm);
    KSIM_RETIRE(1);
op_CmpImm:
    add_with_carry(r[d.n], ~d.imm, true);
    KSIM_RETIRE(1);

    // --- data processing
op_And:
    set_nz(r[d.d] &= r[d.m]);
    KSIM_RETIRE(1);
op_Eor:
    set_nz(r[d.d] ^= r[d.m]);
    KSIM_RETIRE(1);
op_Orr:
    set_nz(r[d.d] |= r[d.m]);
    KSIM_RETIRE(1);
op_Bic:
    set_nz(r[d.d] &= ~r[d.m]);
    KSIM_RETIRE(1);
op_Mvn:
    set_nz(r[d.d] = ~r[d.m]);
    KSIM_RETIRE(1);
op_Tst:
    set_nz(r[d.d] & r[d.m]);
    KSIM_RETIRE(1);
op_Mul:
    set_nz(r[d.d] *= r[d.m]);
    KSIM_RETIRE(1);
op_Adc:
    r[d.d] = add_with_carry(r[d.d], r[d.m], c_);
    KSIM_RETIRE(1);
op_Sbc:
    r[d.d] = add_with_carry(r[d.d], ~r[d.m], c_);
    KSIM_RETIRE(1);
op_Rsb:
    r[d.d] = add_with_carry(~r[d.m], 0, true);
    KSIM_RETIRE(1);
op_CmpReg:
    add_with_carry(r[d.d], ~r[d.m], true);
    KSIM_RETIRE(1);
op_Cmn:
    add_with_carry(r[d.d], r[d.m], false);
    KSIM_RETIRE(1);
op_LslReg: {
    const std::uint32_t s = r[d.m] & 0xFF, x = r[d.d];
    if (s != 0) {
        c_ = s <= 32 ? (x >> (32 - s)) & 1 : 0;
        r[d.d] = s < 32 ? x << s : 0;
    }
    set_nz(r[d.d]);
    KSIM_RETIRE(1);
}
op_LsrReg: {
    const std::uint32_t s = r[d.m] & 0xFF, x = r[d.d];
    if (s != 0) {
        c_ = s <= 32 ? (x >> (s - 1)) & 1 : 0;
        r[d.d] = s < 32 ? x >> s : 0;
    }
    set_nz(r[d.d]);
    KSIM_RETIRE(1);
}
op_AsrReg: {
    const std::uint32_t s = r[d.m] & 0xFF;
    const auto x = static_cast<std::int32_t>(r[d.d]);
    if (s != 0) {
        const std::uint32_t k = s < 32 ? s : 32;
        c_ = (static_cast<std::uint32_t>(x) >> (k - 1)) & 1;
        r[d.d] = static_cast<std::uint32_t>(x >> (k == 32 ? 31 : k));
    }
    set_nz(r[d.d]);
    KSIM_RETIRE(1);
}
op_Ror: {
    const std::uint32_t s = r[d.m] & 0xFF;
    if (s != 0) {
        r[d.d] = std::rotr(r[d.d], static_cast<int>(s & 31));
        c_ = r[d.d] >> 31;
    }
    set_nz(r[d.d]);
    KSIM_RETIRE(1);
}

    // --- high registers
op_AddHi: {
    const std::uint32_t a = d.n == 15 ? pc + 4 : r[d.n];
    const std::uint32_t b = d.m == 15 ? pc + 4 : r[d.m];
    if (d.d == 15) {
        branch(a + b, 3);
        KSIM_DISPATCH();
    }
    r[d.d] = d.d == 13 ? ((a + b) & ~3u) : a + b;
    KSIM_RETIRE(1);
}
op_CmpHi:
    add_with_carry(r[d.n], ~r[d.m], true);
    KSIM_RETIRE(1);
op_MovHi: {
    const std::uint32_t m = d.m == 15 ? pc + 4 : r[d.m];
    if (d.d == 15) {
        branch(m, 3);
        KSIM_DISPATCH();
    }
    r[d.d] = d.d == 13 ? (m & ~3u) : m;
    KSIM_RETIRE(1);
}
op_Bx:
    branch_exchange(d.m == 15 ? pc + 4 : r[d.m], pc, 3, true);
    KSIM_DISPATCH();
op_Blx: {
    const std::uint32_t target = r[d.m];
    r[14] = next | 1;
    branch_exchange(target, pc, 3, false);
    KSIM_DISPATCH();
}

    // --- loads and stores (a faulting access has already entered HardFault)
#define KSIM_LOAD(width, address, convert)                 \
    do {                                                   \
        if (!load<width, kWatch>((address), value)) KSIM_DISPATCH(); \
        r[d.d] = convert;                                  \
        KSIM_RETIRE(2);                                    \
    } while (0)
#define KSIM_STORE(width, address)                           \
    do {                                                     \
        if (!store<width, kWatch>((address), r[d.d])) KSIM_DISPATCH(); \
        KSIM_RETIRE(2);                                      \
    } while (0)
op_LdrLit:
    KSIM_LOAD(4, align4(pc + 4) + d.imm, value);
op_LdrReg:
    KSIM_LOAD(4, r[d.n] + r[d.m], value);
op_LdrhReg:
    KSIM_LOAD(2, r[d.n] + r[d.m], value);
op_LdrbReg:
    KSIM_LOAD(1, r[d.n] + r[d.m], value);
op_LdrshReg:
    KSIM_LOAD(2, r[d.n] + r[d.m], static_cast<std::uint32_t>(static_cast<std::int16_t>(value)));
op_LdrsbReg:
    KSIM_LOAD(1, r[d.n] + r[d.m], static_cast<std::uint32_t>(static_cast<std::int8_t>(value)));
op_LdrImm:
op_LdrSp:
    KSIM_LOAD(4, r[d.n] + d.imm, value);
op_LdrhImm:
    KSIM_LOAD(2, r[d.n] + d.imm, value);
op_LdrbImm:
    KSIM_LOAD(1, r[d.n] + d.imm, value);
op_StrReg:
    KSIM_STORE(4, r[d.n] + r[d.m]);
op_StrhReg:
    KSIM_STORE(2, r[d.n] + r[d.m]);
op_StrbReg:
    KSIM_STORE(1, r[d.n] + r[d.m]);
op_StrImm:
op_StrSp:
    KSIM_STORE(4, r[d.n] + d.imm);
op_StrhImm:
    KSIM_STORE(2, r[d.n] + d.imm);
op_StrbImm:
    KSIM_STORE(1, r[d.n] + d.imm);
#undef KSIM_LOAD
#undef KSIM_STORE

    // --- address generation
op_Adr:
    r[d.d] = align4(pc + 4) + d.imm;
    KSIM_RETIRE(1);
op_AddRdSp:
    r[d.d] = r[13] + d.imm;
    KSIM_RETIRE(1);
op_AddSp:
    r[13] += d.imm;
    KSIM_RETIRE(1);
op_SubSp:
    r[13] -= d.imm;
    KSIM_RETIRE(1);

    // --- extend and reverse
op_Sxth:
    r[d.d] = static_cast<std::uint32_t>(static_cast<std::int16_t>(r[d.m]));
    KSIM_RETIRE(1);
op_Sxtb:
    r[d.d] = static_cast<std::uint32_t>(static_cast<std::int8_t>(r[d.m]));
    KSIM_RETIRE(1);
op_Uxth:
    r[d.d] = r[d.m] & 0xFFFF;
    KSIM_RETIRE(1);
op_Uxtb:
    r[d.d] = r[d.m] & 0xFF;
    KSIM_RETIRE(1);
op_Rev:
    r[d.d] = __builtin_bswap32(r[d.m]);
    KSIM_RETIRE(1);
op_Rev16: {
    const std::uint32_t m = r[d.m];
    r[d.d] = ((m & 0x00FF00FF) << 8) | ((m >> 8) & 0x00FF00FF);
    KSIM_RETIRE(1);
}
op_Revsh: {
    const std::uint32_t m = r[d.m];
    r[d.d] = static_cast<std::uint32_t>(static_cast<std::int16_t>(((m & 0xFF) << 8) | ((m >> 8) & 0xFF)));
    KSIM_RETIRE(1);
}

    // --- multiple
op_Push: {
    const std::uint32_t start = r[13] - 4u * d.m;
    std::uint32_t addr = start;
    for (std::uint32_t list = d.imm; list != 0; list &= list - 1, addr += 4)
        if (!store<4, kWatch>(addr, r[std::countr_zero(list)])) KSIM_DISPATCH();
    r[13] = start;
    KSIM_RETIRE(1 + d.m);
}
op_Stm: {
    std::uint32_t addr = r[d.n];
    for (std::uint32_t list = d.imm; list != 0; list &= list - 1, addr += 4)
        if (!store<4, kWatch>(addr, r[std::countr_zero(list)])) KSIM_DISPATCH();
    r[d.n] = addr;
    KSIM_RETIRE(1 + d.m);
}
op_Ldm: {
    std::uint32_t addr = r[d.n];
    std::uint32_t loaded[8];
    for (std::uint32_t list = d.imm; list != 0; list &= list - 1, addr += 4)
        if (!load<4, kWatch>(addr, loaded[std::countr_zero(list)])) KSIM_DISPATCH();
    // Writeback unless the base is in the list (then it takes the loaded value).
    r[d.n] = addr;
    for (std::uint32_t list = d.imm; list != 0; list &= list - 1) {
        const int i = std::countr_zero(list);
        r[i] = loaded[i];
    }
    KSIM_RETIRE(1 + d.m);
}
op_Pop: {
    std::uint32_t addr = r[13];
    std::uint32_t loaded[16];
    for (std::uint32_t list = d.imm; list != 0; list &= list - 1, addr += 4)
        if (!load<4, kWatch>(addr, loaded[std::countr_zero(list)])) KSIM_DISPATCH();
    for (std::uint32_t list = d.imm & 0xFF; list != 0; list &= list - 1) {
        const int i = std::countr_zero(list);
        r[i] = loaded[i];
    }
    r[13] = addr;
    if (d.imm & 0x8000) {
        branch_exchange(loaded[15], pc, 4 + d.m, true);
        KSIM_DISPATCH();
    }
    KSIM_RETIRE(1 + d.m);
}

    // --- miscellaneous
op_Cps:
    primask_ = d.imm != 0;
    look_again();
    KSIM_RETIRE(1);
op_Nop:
    KSIM_RETIRE(1);
op_Sev:
    event_register_ = true;
    KSIM_RETIRE(1);
op_Wfi:
op_Wfe:
    r[15] = next;
    cycles_ += 2;
    sleep(d.op == Op::Wfe);
    KSIM_DISPATCH();
op_Bkpt:
    if (d.imm == kSemihostingBkpt) {
        semihosting_call(pc);
        KSIM_DISPATCH();
    }
    if (bkpt_halts(pc)) return;
    // Without a debugger a breakpoint escalates to HardFault.
    fault(pc, fmt::format("BKPT 0x{:02X} without a debugger", d.imm));
    KSIM_DISPATCH();
op_Svc:
    cycles_ += 1;
    if (exceptions_.priority(exc::kSvcall) < exceptions_.execution_priority(primask_)) {
        take_exception(exc::kSvcall, next);
    } else {
        fault(pc, "SVC where SVCall cannot be taken (priority or PRIMASK)", next);
    }
    KSIM_DISPATCH();

    // --- branches
op_Beq:
    KSIM_BRANCH_IF(z_);
op_Bne:
    KSIM_BRANCH_IF(!z_);
op_Bcs:
    KSIM_BRANCH_IF(c_);
op_Bcc:
    KSIM_BRANCH_IF(!c_);
op_Bmi:
    KSIM_BRANCH_IF(n_);
op_Bpl:
    KSIM_BRANCH_IF(!n_);
op_Bvs:
    KSIM_BRANCH_IF(v_);
op_Bvc:
    KSIM_BRANCH_IF(!v_);
op_Bhi:
    KSIM_BRANCH_IF(c_ && !z_);
op_Bls:
    KSIM_BRANCH_IF(!c_ || z_);
op_Bge:
    KSIM_BRANCH_IF(n_ == v_);
op_Blt:
    KSIM_BRANCH_IF(n_ != v_);
op_Bgt:
    KSIM_BRANCH_IF(!z_ && n_ == v_);
op_Ble:
    KSIM_BRANCH_IF(z_ || n_ != v_);
op_B:
    jump(pc + 4 + d.imm, d.d);
    KSIM_DISPATCH();
op_Bl:
    r[14] = (pc + 4) | 1;
    branch(pc + 4 + d.imm, 4);
    KSIM_DISPATCH();

    // --- 32-bit system instructions
op_Msr:
    write_special(d.imm, r[d.n]);
    next = pc + 4;
    KSIM_RETIRE(4);
op_Mrs:
    r[d.d] = read_special(d.imm);
    next = pc + 4;
    KSIM_RETIRE(4);
op_Dsb:
op_Dmb:
op_Isb:
    next = pc + 4;
    KSIM_RETIRE(4);

op_Undefined:
op_Undefined32:
    fault(pc, "undefined instruction " + instruction_text(bus_, pc, d.op));
    KSIM_DISPATCH();
}

#undef KSIM_DISPATCH
#undef KSIM_RETIRE
#undef KSIM_BRANCH_IF

template void Cpu::execute_block<true>();
template void Cpu::execute_block<false>();

}  // namespace ksim
