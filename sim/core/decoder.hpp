#pragma once
// ARMv6-M Thumb decoding, kept apart from execution: a halfword (or BL's pair) becomes a compact
// Decoded record that the core can cache per address. Decoding depends only on the instruction
// bits, never on the address, so the same record serves flash and its alias at 0.
#include <cstdint>

namespace ksim {

// Every operation the decoder produces. The list drives both the enum and the core's dispatch
// table, so the two cannot fall out of step.
#define KSIM_THUMB_OPS(X)                                                                              \
    /* an empty cache slot; a slot with a breakpoint (never decoded); UDF and every unallocated */    \
    /* encoding (HardFault) */                                                                         \
    X(Undecoded) X(BreakpointSlot) X(Undefined)                                                        \
    /* shift by immediate, add/subtract (three registers or 3-bit immediate) */                       \
    X(LslImm) X(LsrImm) X(AsrImm) X(AddReg) X(SubReg) X(AddImm3) X(SubImm3)                            \
    /* 8-bit immediate */                                                                              \
    X(MovImm) X(CmpImm) X(AddImm8) X(SubImm8)                                                          \
    /* data processing (two low registers) */                                                          \
    X(And) X(Eor) X(LslReg) X(LsrReg) X(AsrReg) X(Adc) X(Sbc) X(Ror) X(Tst) X(Rsb) X(CmpReg) X(Cmn)    \
    X(Orr) X(Mul) X(Bic) X(Mvn)                                                                        \
    /* high registers and branch-exchange */                                                           \
    X(AddHi) X(CmpHi) X(MovHi) X(Bx) X(Blx)                                                            \
    /* loads and stores */                                                                             \
    X(LdrLit) X(StrReg) X(StrhReg) X(StrbReg) X(LdrsbReg) X(LdrReg) X(LdrhReg) X(LdrbReg) X(LdrshReg)  \
    X(StrImm) X(LdrImm) X(StrbImm) X(LdrbImm) X(StrhImm) X(LdrhImm) X(StrSp) X(LdrSp)                  \
    /* address generation and SP adjustment */                                                         \
    X(Adr) X(AddRdSp) X(AddSp) X(SubSp)                                                                \
    /* extend and reverse */                                                                           \
    X(Sxth) X(Sxtb) X(Uxth) X(Uxtb) X(Rev) X(Rev16) X(Revsh)                                           \
    /* multiple */                                                                                     \
    X(Push) X(Pop) X(Stm) X(Ldm)                                                                       \
    /* miscellaneous */                                                                                \
    X(Cps) X(Bkpt) X(Nop) X(Wfi) X(Wfe) X(Sev) X(Svc)                                                  \
    /* conditional branches, one op per condition (EQ..LE), then B */                                  \
    X(Beq) X(Bne) X(Bcs) X(Bcc) X(Bmi) X(Bpl) X(Bvs) X(Bvc) X(Bhi) X(Bls) X(Bge) X(Blt) X(Bgt) X(Ble)  \
    X(B)                                                                                               \
    /* 32-bit encodings: everything from Bl on is 4 bytes long */                                      \
    X(Bl) X(Msr) X(Mrs) X(Dsb) X(Dmb) X(Isb) X(Undefined32)

enum class Op : std::uint8_t {
#define KSIM_OP_ENUMERATOR(name) name,
    KSIM_THUMB_OPS(KSIM_OP_ENUMERATOR)
#undef KSIM_OP_ENUMERATOR
};

// Operands, by op:
//   d, n, m    register numbers (Rd/Rt, Rn, Rm)
//   imm        immediate (already scaled), a branch offset from the instruction's address + 4,
//              a register list (bit 14 = LR for PUSH, bit 15 = PC for POP), SYSm, or CPS's disable bit
//   m for Push/Pop/Stm/Ldm is the number of registers in the list
struct Decoded {
    Op op;
    std::uint8_t d;
    std::uint8_t n;
    std::uint8_t m;
    std::uint32_t imm;
};
static_assert(sizeof(Decoded) == 8);

constexpr bool is_32bit_prefix(std::uint16_t hw) { return (hw >> 11) >= 0b11101; }
constexpr unsigned instruction_size(Op op) { return op >= Op::Bl ? 4 : 2; }

// `hw2` is only looked at when `hw1` starts a 32-bit encoding.
Decoded decode(std::uint16_t hw1, std::uint16_t hw2);

}  // namespace ksim
