#pragma once
// Busy-poll fast-forward: the core does not interpret, iteration after iteration, a loop that
// cannot change anything before the next scheduled event; its time jumps to the iteration in which
// that event falls, and the run goes on from there exactly as it would have.
//
// A loop is the code from a backward B or B<cond> back to its target. It is skipped only when
//  - its code lies in read-only memory, and the instructions an iteration can reach from the
//    target (going on, or by forward branches, up to a return that leaves the loop) are nothing
//    but instructions that change registers and flags, word stores (no system instruction, no
//    call) and forward branches;
//  - one whole iteration, interpreted for real within one instruction run, read only memory or
//    peripheral registers whose model declares them safe to poll (Peripheral::poll_safe), and
//    either stored nothing and ended with every register and flag as it began (a poll), or is a
//    counting loop (counting_loop.hpp): the iterations after it do the same with registers moved
//    on by constant steps, up to the one in which a flag changes, which is interpreted;
//  - no breakpoint lies in it and no watchpoint is set.
// Events only happen between the core's instruction runs, and only the DMA (itself an event)
// writes memory while the core does not: so every iteration that ends at or before the run's cycle
// limit reads what the measured one read and does what it did, and an interrupt, which only an
// event can make pending, is taken at the same instruction boundary as without the skip. The
// accesses a recording bus would have seen are added to its record with their times. Only B and
// B<cond> to a lower address close a loop (not calls, returns or computed jumps), and a loop whose
// measured iteration changes a register in another way is given up for good, its branch marked in
// the core's decoded code, so watching costs nothing where nothing is skipped. A counting loop is
// planned only when enough of its iterations fit before the limit to pay for it, and planning
// allocates nothing.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/counting_loop.hpp"
#include "time/scheduler.hpp"

namespace ksim {

class Cpu;

class FastForward {
public:
    struct Counters {
        std::uint64_t skips = 0;         // times a loop was fast-forwarded
        std::uint64_t iterations = 0;    // iterations not interpreted
        std::uint64_t instructions = 0;  // their instructions
        std::uint64_t cycles = 0;        // their cycles
    };

    explicit FastForward(Cpu& cpu) : cpu_(cpu) {}
    FastForward(const FastForward&) = delete;
    FastForward& operator=(const FastForward&) = delete;

    void set_enabled(bool on);
    bool enabled() const { return enabled_; }
    const Counters& counters() const { return counters_; }

    // The core's hooks.
    // After a taken branch to an address at or below the branch's own (`from`), in the code
    // region whose bytes are at host address `region`.
    void backward_branch(std::uint32_t from, const std::uint8_t* region) {
        // A loop mostly turns where it turned last time: when that is no loop to skip, or one not
        // to measure again yet (a counter), this is all it costs.
        if (from == last_from_ && region == last_region_ && (last_site_ == nullptr || last_site_->wait != 0)) {
            if (last_site_ != nullptr) --last_site_->wait;
            probe_.active = false;
            return;
        }
        turn(from);
    }
    // A load the core's memory fast path did not serve, while an iteration is being measured,
    // and then the value it read.
    bool measuring() const { return probe_.active; }
    void note_read(std::uint32_t address, unsigned width);
    void note_value(std::uint32_t value) {
        if (probe_.read_pending) probe_.reads[probe_.read_count - 1].value = value;
        probe_.read_pending = false;
    }
    // The core's instruction run ended: events or exceptions may change what a loop sees.
    void interrupted() { probe_.active = false; }
    // Decoded code was dropped: memory may hold other code now.
    void forget();

private:
    // A loop without stores may be a poll (every iteration the same) or count; one with word
    // stores may only count, keeping a variable in memory.
    enum class Shape : std::uint8_t { Unknown, Loop, LoopWithStores, NotALoop };
    // One backward branch, keyed by where its bytes are, so that an alias shares it.
    struct Site {
        const std::uint8_t* code = nullptr;
        Shape shape = Shape::Unknown;
        std::uint8_t misses = 0;  // measured iterations in a row that read what may not be polled
        std::uint16_t wait = 0;   // iterations to let pass before measuring again
        bool counts = false;      // the last measured iteration was a counting loop's
        std::uint32_t period = 0; // its cycles
    };
    // The iteration being measured: the state at its start.
    struct Probe {
        bool active = false;
        bool pollable = true;
        bool again = false;  // the iteration before it was measured too, and changed something
        const std::uint8_t* code = nullptr;  // the branch, as in Site
        std::uint32_t from = 0;
        std::array<std::uint32_t, 15> regs{};
        unsigned flags = 0;
        std::uint64_t cycles = 0;
        std::uint64_t instructions = 0;
        std::size_t records = 0;
        // What a counting loop needs: the reads of anything but plain memory, in order, and the
        // words the loop's stores would write, as they were.
        std::array<counting_loop::Read, 16> reads{};
        unsigned read_count = 0;
        bool read_pending = false;
        bool reads_overflow = false;
        std::array<counting_loop::Kept, 4> kept{};
        unsigned kept_count = 0;
    };

    static constexpr unsigned kSites = 256;
    static constexpr std::uint32_t kLongestLoop = 512;  // bytes
    static constexpr unsigned kMostMisses = 7;          // waits of up to 63 iterations
    // Planning costs about as much as interpreting a few iterations: a counting loop is measured
    // and planned only when at least this many of its iterations fit before the limit.
    static constexpr std::uint64_t kLeastToPlan = 8;

    void turn(std::uint32_t from);
    void find_site(std::uint32_t from);
    Shape classify(const std::uint8_t* code, std::uint32_t from, std::uint32_t target) const;
    bool blocked_by_debug_points(std::uint32_t first, std::uint32_t last) const;
    unsigned flags() const;
    void start(const std::uint8_t* code, std::uint32_t from);
    bool repeats() const;
    void miss(Site& site, std::uint32_t from);
    void give_up(Site& site, std::uint32_t from);
    void snapshot_stores(std::uint32_t from);
    bool plan_counting(std::uint32_t from);
    // Whole iterations up to the limit (and no more than `plan->more`, a counting loop's), each
    // like the measured one, or moved on by the plan's steps.
    bool skip(const counting_loop::Plan* plan);
    // Skips `iterations` of `period` cycles and `instructions` each; a counting loop's registers
    // and kept words go to their values `done + iterations` iterations after its plan's.
    void advance(const counting_loop::Plan* plan, std::uint64_t done, std::uint64_t iterations, std::uint64_t period,
                 std::uint64_t instructions);
    // The kept plan of the loop at `site`, when the iteration that just ended is the next one it
    // foresaw and the loop would read what it read: its iterations up to the limit are skipped
    // without measuring one.
    bool skip_as_planned(const Site& site);
    // A peripheral register's value, read as the core would, when reading it changes nothing.
    bool peek(std::uint32_t address, unsigned width, std::uint32_t& value);
    // The core's time at a cycle count (the clock does not change within a run).
    Picos time_at(std::uint64_t cycle) const;
    // Adds the accesses of the skipped iterations to the bus record, each value moved on by its
    // step in the plan; false when the plan does not account for one the bus recorded.
    bool replay_records(const counting_loop::Plan* plan, std::uint64_t first_cycle, std::uint64_t period,
                        std::uint64_t iterations);

    Cpu& cpu_;
    bool enabled_ = true;
    std::array<Site, kSites> sites_{};
    // The branch seen last (its address, in the code region at this host address) and its site,
    // nullptr when it does not close a loop that could be skipped.
    std::uint32_t last_from_ = 0;
    const std::uint8_t* last_region_ = nullptr;
    Site* last_site_ = nullptr;
    Probe probe_;
    counting_loop::Plan plan_;  // the counting loop being skipped
    // The last counting loop planned: most run until the next event and on after it, where the
    // plan still holds when nothing it read has changed. Checking that costs far less than
    // measuring an iteration and planning again.
    struct Kept {
        const std::uint8_t* code = nullptr;  // its site's; nullptr when there is none
        counting_loop::Plan plan;
        unsigned flags = 0;  // at the end of every iteration the plan foresees
        std::uint64_t period = 0, instructions = 0;
        unsigned code_ws = 0;     // the fetch's wait states the period holds
        std::uint64_t done = 0;   // iterations since the measured one
    } kept_;
    Counters counters_;
};

}  // namespace ksim
