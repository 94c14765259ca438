#pragma once
// Counting loops: what one measured iteration of a loop says about the iterations after it.
//
// The iteration is followed again instruction by instruction, with every value written as
// base + j * step: its value in the measured iteration (j = 0) and how much it changes from one
// iteration to the next, the steps of the registers being their changes over the measured
// iteration. Adds, subtracts, moves, shifts left and multiplications by a constant keep that form;
// any other operation keeps it only on values that do not change. The following iterations do
// exactly what the measured one did, with every value moved on by its step, for as long as
//  - every address the loop reads or writes does not change, and every load reads a value that does
//    not change (flash, SRAM the loop does not write, a register safe to poll) or a word the loop
//    keeps in memory: one it reads back, changes and stores (a counter on the stack);
//  - every register the loop reads before writing it, and every such word, ends the iteration
//    moved on by exactly its step;
//  - every flag-setting instruction sets the same flags: its operands are a constant and one value
//    that moves by its step, and the flags of `constant + value` stay the same while the value stays
//    between the same two of a few boundaries (where the result or either operand wraps or changes
//    sign, or the result is zero), which gives how many more iterations that holds for.
// Then every branch goes the same way, and the iterations up to that count can be skipped with
// every register and kept word set to base + count * step. The iteration in which a flag would
// change is interpreted.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/decoder.hpp"

namespace ksim {

class Bus;

namespace counting_loop {

// A list of at most N, kept in place: planning allocates nothing.
template <typename T, std::size_t N>
class Few {
public:
    bool push_back(const T& v) {
        if (size_ == N) return false;
        items_[size_++] = v;
        return true;
    }
    void clear() { size_ = 0; }
    std::size_t size() const { return size_; }
    bool full() const { return size_ == N; }
    T* data() { return items_.data(); }
    const T* data() const { return items_.data(); }
    T* begin() { return items_.data(); }
    T* end() { return items_.data() + size_; }
    const T* begin() const { return items_.data(); }
    const T* end() const { return items_.data() + size_; }
    const T& operator[](std::size_t i) const { return items_[i]; }
    T& operator[](std::size_t i) { return items_[i]; }

private:
    std::array<T, N> items_{};
    std::size_t size_ = 0;
};

// A value over the iterations: `base` in the measured one, `step` more in each after it.
struct Affine {
    std::uint32_t base = 0;
    std::uint32_t step = 0;
    std::uint32_t after(std::uint64_t iterations) const {
        return base + static_cast<std::uint32_t>(iterations) * step;
    }
};

// A read the measured iteration made of something other than plain memory, in order.
struct Read {
    std::uint32_t address;
    unsigned width;
    std::uint32_t value;
};

// A word the loop may keep in memory, with its value when the measured iteration began.
struct Kept {
    std::uint32_t address;
    std::uint32_t value;
};

struct Iteration {
    // The loop's instructions as the core decoded them while it ran the measured iteration: the
    // slot of the halfword at `address` is slots[(address - base) / 2].
    const Decoded* slots;
    std::uint32_t base;
    std::uint32_t from, target;
    std::array<std::uint32_t, 15> start_regs, end_regs;  // r0-r14
    unsigned start_flags, end_flags;                     // NZCV as bits 3..0
    std::uint64_t instructions;
    std::span<const Read> reads;
    std::span<const Kept> kept;
    // Plain memory is read through its host bytes.
    Bus* bus;
};

struct Access {
    enum class Kind : std::uint8_t { Kept, Memory, Register };
    std::uint32_t address;
    std::uint8_t width;
    bool write;
    Kind kind;           // a kept word, other plain memory, or a peripheral's register
    std::uint32_t step;  // of the value read or written
    std::uint32_t value; // a load of memory or a register: what every iteration reads
};

// What a loop keeps in memory and reads: a few words, a few accesses an iteration.
constexpr std::size_t kMostKept = 4;
constexpr std::size_t kMostAccesses = 16;

struct KeptWord {
    std::uint32_t address;
    Affine value;
};

struct Plan {
    std::uint64_t more = 0;  // iterations after the measured one that repeat it, moved on
    std::array<Affine, 15> regs{};
    Few<KeptWord, kMostKept> kept;           // words kept in memory
    Few<Access, kMostAccesses> accesses;     // loads and stores, in order
};

// The stores a counting loop may hold: word stores, the only kind a kept word takes.
constexpr bool is_word_store(Op op) { return op == Op::StrImm || op == Op::StrSp || op == Op::StrReg; }

// False when the iteration does not have that form.
bool plan(const Iteration& it, Plan& out);

}  // namespace counting_loop

}  // namespace ksim
