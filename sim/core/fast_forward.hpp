#pragma once
// Busy-poll fast-forward: the core does not interpret, iteration after iteration, a loop that
// cannot change anything before the next scheduled event; its time jumps to the iteration in which
// that event falls, and the run goes on from there exactly as it would have.
//
// A loop is the code from a backward B or B<cond> back to its target. It is skipped only when
//  - its code lies in read-only memory and holds nothing but instructions that change registers
//    and flags (no store, no system instruction, no call) and forward branches;
//  - one whole iteration, interpreted for real within one instruction run, ends with every
//    register and flag as it began, and read only memory or peripheral registers whose model
//    declares them safe to poll (Peripheral::poll_safe);
//  - no breakpoint lies in it and no watchpoint is set.
// Events only happen between the core's instruction runs, and only the DMA (itself an event)
// writes memory while the core does not: so every iteration that ends at or before the run's cycle
// limit reads what the measured one read and does what it did, and an interrupt, which only an
// event can make pending, is taken at the same instruction boundary as without the skip. The
// accesses a recording bus would have seen are added to its record with their times. Loops that
// keep changing (a counter) are measured less and less often, so watching them costs little.
#include <array>
#include <cstddef>
#include <cstdint>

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
    // A load the core's memory fast path did not serve, while an iteration is being measured.
    bool measuring() const { return probe_.active; }
    void note_read(std::uint32_t address, unsigned width);
    // The core's instruction run ended: events or exceptions may change what a loop sees.
    void interrupted() { probe_.active = false; }
    // Decoded code was dropped: memory may hold other code now.
    void forget();

private:
    enum class Shape : std::uint8_t { Unknown, Loop, NotALoop };
    // One backward branch, keyed by where its bytes are, so that an alias shares it.
    struct Site {
        const std::uint8_t* code = nullptr;
        Shape shape = Shape::Unknown;
        std::uint8_t misses = 0;  // measured iterations in a row that did not repeat
        std::uint16_t wait = 0;   // iterations to let pass before measuring again
    };
    // The iteration being measured: the state at its start.
    struct Probe {
        bool active = false;
        bool pollable = true;
        const std::uint8_t* code = nullptr;  // the branch, as in Site
        std::uint32_t from = 0;
        std::array<std::uint32_t, 15> regs{};
        unsigned flags = 0;
        std::uint64_t cycles = 0;
        std::uint64_t instructions = 0;
        std::size_t records = 0;
    };

    static constexpr unsigned kSites = 64;
    static constexpr std::uint32_t kLongestLoop = 512;  // bytes
    static constexpr unsigned kMostMisses = 7;          // waits of up to 63 iterations

    void turn(std::uint32_t from);
    void find_site(std::uint32_t from);
    Shape classify(const std::uint8_t* code, std::uint32_t from, std::uint32_t target) const;
    bool blocked_by_debug_points(std::uint32_t first, std::uint32_t last) const;
    unsigned flags() const;
    void start(const std::uint8_t* code, std::uint32_t from);
    bool repeats() const;
    void miss(Site& site, std::uint32_t from);
    void skip();
    // The core's time at a cycle count (the clock does not change within a run).
    Picos time_at(std::uint64_t cycle) const;
    void replay_records(std::uint64_t first_cycle, std::uint64_t period, std::uint64_t iterations);

    Cpu& cpu_;
    bool enabled_ = true;
    std::array<Site, kSites> sites_{};
    // The branch seen last (its address, in the code region at this host address) and its site,
    // nullptr when it does not close a loop that could be skipped.
    std::uint32_t last_from_ = 0;
    const std::uint8_t* last_region_ = nullptr;
    Site* last_site_ = nullptr;
    Probe probe_;
    Counters counters_;
};

}  // namespace ksim
