#pragma once
// Breakpoints and watchpoints a debugger has set, as the core sees them: instruction addresses to
// stop at, and address ranges whose reads or writes stop the core. Any number of each; setting the
// same point twice needs removing twice (a debugger may insert a software and a hardware one).
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ksim {

class DebugPoints {
public:
    enum class Watch : std::uint8_t { Write = 1, Read = 2, Access = 3 };

    void add_breakpoint(std::uint32_t address) {
        ++breakpoints_[address & ~1u];
        ++generation_;
    }
    bool remove_breakpoint(std::uint32_t address) { return drop(breakpoints_, address & ~1u); }
    bool has_breakpoint(std::uint32_t address) const { return breakpoints_.contains(address & ~1u); }
    // Whether a breakpoint lies in [first, last].
    bool breakpoint_within(std::uint32_t first, std::uint32_t last) const {
        auto it = breakpoints_.lower_bound(first);
        return it != breakpoints_.end() && it->first <= last;
    }

    void add_watchpoint(std::uint32_t address, std::uint32_t length, Watch kind) {
        ++watchpoints_[Key{address, length, kind}];
        ++generation_;
    }
    bool remove_watchpoint(std::uint32_t address, std::uint32_t length, Watch kind) {
        return drop(watchpoints_, Key{address, length, kind});
    }
    bool has_watchpoints() const { return !watchpoints_.empty(); }
    struct WatchHit {
        std::uint32_t address;  // the first watched byte the access touches
        Watch kind;             // of the watchpoint hit
    };
    // The watchpoint an access of `width` bytes at `address` hits, if any.
    std::optional<WatchHit> watch_hit(std::uint32_t address, unsigned width, bool write) const {
        const auto wanted = static_cast<std::uint8_t>(write ? Watch::Write : Watch::Read);
        for (const auto& [key, count] : watchpoints_) {
            if ((static_cast<std::uint8_t>(key.kind) & wanted) == 0) continue;
            const std::uint64_t end = std::uint64_t{key.address} + key.length;
            if (address < end && std::uint64_t{address} + width > key.address)
                return WatchHit{std::max(address, key.address), key.kind};
        }
        return std::nullopt;
    }

    // Address and length of each watchpoint.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> watched_ranges() const {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        for (const auto& [key, count] : watchpoints_) out.emplace_back(key.address, key.length);
        return out;
    }
    std::vector<std::uint32_t> breakpoint_addresses() const {
        std::vector<std::uint32_t> out;
        for (const auto& [address, count] : breakpoints_) out.push_back(address);
        return out;
    }
    // Changes with every insertion and removal, so the core can tell when to look again.
    std::uint64_t generation() const { return generation_; }

    bool empty() const { return breakpoints_.empty() && watchpoints_.empty(); }
    void clear() {
        breakpoints_.clear();
        watchpoints_.clear();
        ++generation_;
    }

private:
    struct Key {
        std::uint32_t address;
        std::uint32_t length;
        Watch kind;
        auto operator<=>(const Key&) const = default;
    };
    template <typename Map, typename K>
    bool drop(Map& map, const K& key) {
        auto it = map.find(key);
        if (it == map.end()) return false;
        if (--it->second == 0) map.erase(it);
        ++generation_;
        return true;
    }

    std::map<std::uint32_t, unsigned> breakpoints_;
    std::map<Key, unsigned> watchpoints_;
    std::uint64_t generation_ = 0;
};

// Why the core halted for a debugger (Cpu::Stop::Halted).
struct DebugHalt {
    enum class Cause : std::uint8_t { None, Breakpoint, Watchpoint, Bkpt, Fault };
    Cause cause = Cause::None;
    std::uint32_t address = 0;  // watchpoint: the watched address the access touched
    DebugPoints::Watch watch = DebugPoints::Watch::Write;  // watchpoint: the kind hit
    std::string why;            // fault: what happened
};

}  // namespace ksim
